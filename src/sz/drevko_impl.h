// Private to libdrevko: what its parts share. drevko.cpp holds the C
// interface, drevko_objects.cpp our COM objects, drevko_formats.cpp the
// format table, drevko_archives.cpp opening and extracting, and
// drevko_loading.cpp loading and self-testing 7z.so.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sz/com.h"
#include "sz/drevko.h"

#define DREVKO_EXPORT extern "C" __attribute__((visibility("default")))

#define DREVKO_DECLARE(result, name, params) DREVKO_EXPORT result name params;
DREVKO_FUNCTIONS(DREVKO_DECLARE)
#undef DREVKO_DECLARE

namespace drevko {

using Func_IsArc = uint32_t (*)(const uint8_t* p, size_t size);

struct Format {
  std::string name;
  Guid clsid{};
  std::vector<std::string> extensions;  // lower case
  std::vector<std::string> signatures;
  uint32_t signature_offset = 0;
  Func_IsArc is_arc = nullptr;
};

struct Codec {
  void* so = nullptr;
  HRESULT (*create_object)(const Guid*, const Guid*, void**) = nullptr;
  HRESULT (*get_number_of_formats)(uint32_t*) = nullptr;
  HRESULT (*get_handler_property2)(uint32_t, uint32_t, PropVariant*) = nullptr;
  HRESULT (*get_is_arc)(uint32_t, Func_IsArc*) = nullptr;
  uint32_t (*sys_string_byte_len)(wchar_t*) = nullptr;
  HRESULT (*variant_clear)(PropVariant*) = nullptr;
  Guid iid_in_archive = SevenZipIid(6, 0x60);
  Guid iid_in_stream = SevenZipIid(3, 3);
  Guid iid_seq_in_stream = SevenZipIid(3, 1);
  Guid iid_seq_out_stream = SevenZipIid(3, 2);
  Guid iid_progress = SevenZipIid(0, 5);
  Guid iid_open_callback = SevenZipIid(6, 0x10);
  Guid iid_extract_callback = SevenZipIid(6, 0x20);
  Guid iid_password = SevenZipIid(5, 0x10);
  Guid iid_set_properties = SevenZipIid(6, 0x03);
  Layout layout;
  std::vector<Format> formats;
  bool tried = false;
  std::string error;  // empty once loaded and self-tested
};

// The one 7z.so of the process, loaded by the first lib_new.
extern Codec g_codec;
extern std::mutex g_codec_mutex;

std::string Utf8(const wchar_t* s, size_t n);
std::string BstrText(wchar_t* b);
std::string BstrBytes(wchar_t* b);
// A malloc'ed copy, for strings the caller frees.
char* Dup(const std::string& s);

}  // namespace drevko

// Our own COM objects: the table pointer first, then a reference count. The
// handle given to the caller is the object itself; its "free" drops the
// caller's reference, so 7z.so may keep its own until it lets go.
struct ComHeader {
  void** vtbl;
  std::atomic<int> refs{1};
};

struct drevko_lib {
  std::atomic<int32_t> last_error{DREVKO_ERR_NO_ERROR};
  void Fail(int32_t code) { last_error.store(code); }
};

struct drevko_in_stream {
  ComHeader com;
  in_stream_def def{};        // written in place by the caller
  in_stream_def committed{};  // what reads and seeks use
  std::atomic<bool> freed{false};
};

struct drevko_out_stream {
  ComHeader com;
  out_stream_def def{};
  std::atomic<bool> freed{false};
};

struct drevko_extract_callback {
  extract_callback_def def{};
};

struct drevko_archive {
  lib* owner = nullptr;
  void* handler = nullptr;  // IInArchive
  in_stream* stream = nullptr;
  std::string format;
  uint32_t items = 0;
};

struct drevko_item {
  archive* arc;
  uint32_t index;
};

namespace drevko {

template <class T>
HRESULT AddRefImpl(void* self) {
  return ++static_cast<T*>(self)->com.refs;
}

template <class T>
HRESULT ReleaseImpl(void* self) {
  auto* t = static_cast<T*>(self);
  int left = --t->com.refs;
  if (left == 0) delete t;
  return left;
}

struct PasswordIface {
  void** vtbl;
  std::atomic<bool>* asked;
  void* owner;  // the object whose AddRef/Release we forward to
};

extern void* g_pw_vtbl[];

struct OpenCallback {
  ComHeader com;
  std::atomic<bool> password_asked{false};
  PasswordIface pw{g_pw_vtbl, &password_asked, this};
};

struct ExtractCallback {
  ComHeader com;
  lib* owner = nullptr;
  // Single item: the item and the caller's stream; else the caller's callback.
  uint32_t single_index = 0;
  out_stream* single_out = nullptr;
  int32_t single_result = kOpOk;
  bool single_seen = false;
  extract_callback* several = nullptr;
  bool forwarded = false;  // get stream passed on, set operation result still owed
  std::atomic<bool> password_asked{false};
  PasswordIface pw{g_pw_vtbl, &password_asked, this};
};

extern void* g_in_vtbl[];
extern void* g_out_vtbl[];
extern void* g_open_vtbl[];
extern void* g_extract_vtbl[10];

HRESULT InRead(void* self, void* data, uint32_t size, uint32_t* processed);
HRESULT InSeek(void* self, int64_t offset, uint32_t origin, uint64_t* new_position);
HRESULT ExSetResult(void* self, int32_t result);
// Fills g_extract_vtbl for the object layout found at load time.
void BuildExtractTable(const Layout& layout);

std::string Lower(std::string s);
void ReadFormats(Codec& c);
void* NewHandler(const Format& f);
bool DetectLayout(void* handler, Layout& layout);

// Sets what the handler of format `f` must be told before it opens: the xz
// handler decodes on one thread (see drevko_archives.cpp). Others untouched.
void ConfigureHandler(const Format& f, void* handler);
archive* OpenArchive(lib* l, in_stream* s, bool by_signature);
int32_t ArchiveErrorFlagsCode(archive* a);
bool RunExtract(archive* a, std::vector<uint32_t> indices, ExtractCallback* cb);

// Opens 7z.so beside this library and self-tests it; the problem, or "".
std::string LoadCodec();

}  // namespace drevko
