/*
 * Loads a shared library at run time and forwards the libdrevko_ functions to it. DREVKO_FUNCTIONS
 * lists the functions once and is expanded twice, first into a null pointer for each and then into
 * the lookup that fills it. libdrevko_initialize must return 0 before any wrapper is called. The
 * handle and pointers are plain globals without a lock, so initialization has to finish before
 * other threads use them.
 */
#include "trund/sz/loader.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

void* g_handle = nullptr;

// An entry called lib_new becomes the pointer g_lib_new, with the result and parameter types from
// the list.
#define TRUND_SZ_SLOT(result, name, params) result(*g_##name) params = nullptr;
DREVKO_FUNCTIONS(TRUND_SZ_SLOT)
#undef TRUND_SZ_SLOT

template <class F>
bool Find(const char* name, F& slot) {
  // Stores the result even when it is null, so a failed lookup also clears a pointer from an
  // earlier load.
  slot = reinterpret_cast<F>(dlsym(g_handle, name));
  if (slot != nullptr) return true;
  std::fprintf(stderr, "Could not load symbol %s\n", name);
  std::fflush(stderr);
  return false;
}

}  // namespace

// Returns 0 on success and 1 on failure, with the reason on stderr. If the library does not open,
// the pointers keep their earlier values; if a symbol is missing, those before it in the list
// already point into the new library.
extern "C" int32_t libdrevko_initialize(const char* path) {
  // An earlier handle is not closed: objects of it may still be alive.
  g_handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (g_handle == nullptr) {
    std::fprintf(stderr, "Could not load %s\n", path);
    std::fflush(stderr);
    return 1;
  }
// #name is the exported symbol, without the libdrevko_ prefix of the wrappers. The first missing
// one ends the function.
#define TRUND_SZ_FIND(result, name, params) \
  if (!Find(#name, g_##name)) return 1;
  DREVKO_FUNCTIONS(TRUND_SZ_FIND)
#undef TRUND_SZ_FIND
  return 0;
}

extern "C" {
// The wrappers pass arguments and results through unchanged and do not check their pointer, so a
// call before a successful load would go through null.
lib* libdrevko_lib_new(void) { return g_lib_new(); }
int32_t libdrevko_lib_get_last_error(lib* l) { return g_lib_get_last_error(l); }
const char* libdrevko_lib_get_version(lib* l) { return g_lib_get_version(l); }
void libdrevko_lib_free(lib* l) { g_lib_free(l); }
in_stream* libdrevko_in_stream_new(void) { return g_in_stream_new(); }
in_stream_def* libdrevko_in_stream_get_def(in_stream* s) { return g_in_stream_get_def(s); }
void libdrevko_in_stream_commit_def(in_stream* s) { g_in_stream_commit_def(s); }
void libdrevko_in_stream_free(in_stream* s) { g_in_stream_free(s); }
out_stream* libdrevko_out_stream_new(void) { return g_out_stream_new(); }
out_stream_def* libdrevko_out_stream_get_def(out_stream* s) { return g_out_stream_get_def(s); }
void libdrevko_out_stream_free(out_stream* s) { g_out_stream_free(s); }
archive* libdrevko_archive_open(lib* l, in_stream* s, int32_t by_signature) {
  return g_archive_open(l, s, by_signature);
}
void libdrevko_archive_close(archive* a) { g_archive_close(a); }
void libdrevko_archive_free(archive* a) { g_archive_free(a); }
char* libdrevko_archive_get_archive_format(archive* a) { return g_archive_get_archive_format(a); }
int64_t libdrevko_archive_get_item_count(archive* a) { return g_archive_get_item_count(a); }
item* libdrevko_archive_get_item(archive* a, int64_t index) { return g_archive_get_item(a, index); }
int32_t libdrevko_item_get_archive_index(item* i) { return g_item_get_archive_index(i); }
char* libdrevko_item_get_string_property(item* i, int32_t prop, int32_t* success) {
  return g_item_get_string_property(i, prop, success);
}
void libdrevko_string_free(char* s) { g_string_free(s); }
uint64_t libdrevko_item_get_uint64_property(item* i, int32_t prop, int32_t* success) {
  return g_item_get_uint64_property(i, prop, success);
}
int32_t libdrevko_item_get_bool_property(item* i, int32_t prop, int32_t* success) {
  return g_item_get_bool_property(i, prop, success);
}
void libdrevko_item_free(item* i) { g_item_free(i); }
int32_t libdrevko_archive_extract_item(archive* a, item* i, out_stream* s) {
  return g_archive_extract_item(a, i, s);
}
int32_t libdrevko_archive_extract_several(archive* a, int64_t* indices, int32_t count,
                                          extract_callback* cb) {
  return g_archive_extract_several(a, indices, count, cb);
}
extract_callback* libdrevko_extract_callback_new(void) { return g_extract_callback_new(); }
extract_callback_def* libdrevko_extract_callback_get_def(extract_callback* cb) {
  return g_extract_callback_get_def(cb);
}
void libdrevko_extract_callback_free(extract_callback* cb) { g_extract_callback_free(cb); }
}
