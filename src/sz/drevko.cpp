// libdrevko.so: the C interface of drevko.h over the COM-style objects of 7z.so.
//
// 7z.so is opened from this library's own folder on the first lib_new; the
// format table is read once and a self-test opens and extracts a tiny 7z
// archive held in memory, so that a damaged or incompatible 7z.so (wrong
// object layout, missing codecs) is refused with a clear message up front
// instead of misbehaving inside an extraction. The parts: drevko_impl.h.
#include "sz/drevko.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sz/drevko_impl.h"

namespace drevko {

// Filled in by the first lib_new and shared by every lib handle. The functions below read it
// without taking the mutex, so a lib_new that returned a handle has to come before them.
Codec g_codec;
std::mutex g_codec_mutex;

// Takes each wchar_t as a whole code point, as on Linux where it has 32 bits, so surrogate pairs
// are not joined. U+20AC, for example, becomes E2 82 AC.
std::string Utf8(const wchar_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<uint32_t>(s[i]);
    // Surrogates and values above the Unicode range have no UTF-8 form and become U+FFFD; a
    // negative wchar_t is caught too, since the cast makes it huge.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The length comes from the BSTR itself, in bytes, hence the division. A null BSTR counts as empty
// text.
std::string BstrText(wchar_t* b) {
  if (b == nullptr) return {};
  return Utf8(b, g_codec.sys_string_byte_len(b) / sizeof(wchar_t));
}

// For BSTRs that carry binary data such as signatures: zero bytes are kept and the length need not
// be a multiple of wchar_t.
std::string BstrBytes(wchar_t* b) {
  if (b == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(b), g_codec.sys_string_byte_len(b));
}

// Uses malloc because string_free hands the pointer to free. Returns null when memory runs out.
char* Dup(const std::string& s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace drevko

using namespace drevko;

// ---------------------------------------------------------------- C interface

DREVKO_EXPORT lib* lib_new(void) {
  std::lock_guard<std::mutex> hold(g_codec_mutex);
  if (!g_codec.tried) {
    // Set before loading, so a failure is final: later calls print the stored error again and
    // return null without another attempt.
    g_codec.tried = true;
    g_codec.error = LoadCodec();
  }
  if (!g_codec.error.empty()) {
    std::fprintf(stderr, "libdrevko: %s\n", g_codec.error.c_str());
    std::fflush(stderr);
    return nullptr;
  }
  return new lib;
}

DREVKO_EXPORT int32_t lib_get_last_error(lib* l) { return l->last_error.load(); }

DREVKO_EXPORT const char* lib_get_version(lib*) { return "drevko 1.7.0"; }

DREVKO_EXPORT void lib_free(lib* l) { delete l; }

DREVKO_EXPORT in_stream* in_stream_new(void) {
  auto* s = new (std::nothrow) drevko_in_stream{};
  // OpenArchive passes the stream itself to the handler as a COM object, and calls on it start
  // from this table pointer.
  if (s != nullptr) s->com.vtbl = g_in_vtbl;
  return s;
}

DREVKO_EXPORT in_stream_def* in_stream_get_def(in_stream* s) { return &s->def; }

// Candidates reads the extension from the committed copy, so this must follow filling in the
// record and precede archive_open. The copy is shallow: the ext string stays the caller's and must
// still exist then.
DREVKO_EXPORT void in_stream_commit_def(in_stream* s) { s->committed = s->def; }

DREVKO_EXPORT void in_stream_free(in_stream* s) {
  s->freed = true;  // the handler may still hold it; no callback goes out from now on
  // Gives up the caller's reference only. An open archive holds its own, so the object then lives
  // until archive_free. The flag is set first because this call may delete the stream.
  ReleaseImpl<drevko_in_stream>(s);
}

DREVKO_EXPORT out_stream* out_stream_new(void) {
  auto* s = new (std::nothrow) drevko_out_stream{};
  if (s != nullptr) s->com.vtbl = g_out_vtbl;
  return s;
}

DREVKO_EXPORT out_stream_def* out_stream_get_def(out_stream* s) { return &s->def; }

DREVKO_EXPORT void out_stream_free(out_stream* s) {
  s->freed = true;
  ReleaseImpl<drevko_out_stream>(s);
}

DREVKO_EXPORT archive* archive_open(lib* l, in_stream* s, int32_t by_signature) {
  return OpenArchive(l, s, by_signature != 0);
}

// Closes the archive inside the handler but keeps the handler, the stream reference and the
// record, which archive_free gives back afterwards.
DREVKO_EXPORT void archive_close(archive* a) {
  Call<HRESULT>(a->handler, g_codec.layout.base + kArcClose);
}

DREVKO_EXPORT void archive_free(archive* a) {
  // The handler goes before the stream it reads from, and the record last, since both pointers are
  // read from it.
  ComRelease(a->handler);
  ReleaseImpl<drevko_in_stream>(a->stream);
  delete a;
}

DREVKO_EXPORT char* archive_get_archive_format(archive* a) { return Dup(a->format); }

DREVKO_EXPORT int64_t archive_get_item_count(archive* a) { return a->items; }

DREVKO_EXPORT item* archive_get_item(archive* a, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(a->items)) return nullptr;
  // The item points back to its archive and reads properties through it, so it is usable only
  // while the archive exists.
  return new (std::nothrow) item{a, static_cast<uint32_t>(index)};
}

DREVKO_EXPORT int32_t item_get_archive_index(item* i) { return static_cast<int32_t>(i->index); }

namespace {
// Translates the public property id to the library's own, for example DREVKO_PID_PATH (19) to
// kpidPath (3). True means the handler gave some value; checking its type is left to the caller,
// as is clearing v, whatever the result.
bool GetProp(item* i, int32_t prop, PropVariant& v) {
  uint32_t pid = 0;
  switch (prop) {
    case DREVKO_PID_PACK_SIZE: pid = kpidPackSize; break;
    case DREVKO_PID_ATTRIB: pid = kpidAttrib; break;
    case DREVKO_PID_PATH: pid = kpidPath; break;
    case DREVKO_PID_IS_DIR: pid = kpidIsDir; break;
    case DREVKO_PID_SIZE: pid = kpidSize; break;
    case DREVKO_PID_SYM_LINK: pid = kpidSymLink; break;
    case DREVKO_PID_POSIX_ATTRIB: pid = kpidPosixAttrib; break;
    case DREVKO_PID_HARD_LINK: pid = kpidHardLink; break;
    case DREVKO_PID_METHOD: pid = kpidMethod; break;
    default: return false;
  }
  HRESULT hr = Call<HRESULT>(i->arc->handler, g_codec.layout.base + kArcGetProperty, i->index, pid, &v);
  return hr == kOk && v.vt != kVtEmpty;
}
}  // namespace

DREVKO_EXPORT char* item_get_string_property(item* i, int32_t prop, int32_t* success) {
  PropVariant v;
  char* out = nullptr;
  if (GetProp(i, prop, v) && v.vt == kVtBstr) {
    out = Dup(BstrText(v.bstr));
    // Written only when the value is found; a caller that wants to detect absence sets it to 0
    // beforehand.
    if (success != nullptr) *success = 1;
  }
  // Frees the BSTR, which is possible here because Dup has already copied the text.
  g_codec.variant_clear(&v);
  return out;
}

DREVKO_EXPORT void string_free(char* s) { std::free(s); }

DREVKO_EXPORT uint64_t item_get_uint64_property(item* i, int32_t prop, int32_t* success) {
  PropVariant v;
  uint64_t out = 0;
  bool have = GetProp(i, prop, v);
  if (have) {
    switch (v.vt) {
      case kVtUi8: case kVtI8: out = v.u64; break;
      case kVtUi4: case kVtUint: out = v.u32; break;
      // Widened with its sign, so -1 comes back as 0xFFFFFFFFFFFFFFFF.
      case kVtI4: case kVtInt: out = static_cast<uint64_t>(static_cast<int64_t>(v.i32)); break;
      case kVtUi2: out = v.u16; break;
      case kVtUi1: out = v.u8; break;
      default: have = false;
    }
  }
  if (have && success != nullptr) *success = 1;
  g_codec.variant_clear(&v);
  return out;
}

DREVKO_EXPORT int32_t item_get_bool_property(item* i, int32_t prop, int32_t* success) {
  PropVariant v;
  int32_t out = 0;
  if (GetProp(i, prop, v) && v.vt == kVtBool) {
    // VARIANT_BOOL stores true as -1; callers get 1.
    out = v.boolean != 0 ? 1 : 0;
    if (success != nullptr) *success = 1;
  }
  g_codec.variant_clear(&v);
  return out;
}

DREVKO_EXPORT void item_free(item* i) { delete i; }

DREVKO_EXPORT int32_t archive_extract_item(archive* a, item* i, out_stream* s) {
  a->owner->Fail(DREVKO_ERR_NO_ERROR);
  auto* cb = new ExtractCallback{};
  cb->com.vtbl = g_extract_vtbl;
  cb->owner = a->owner;
  cb->single_index = i->index;
  cb->single_out = s;
  bool ok = RunExtract(a, {i->index}, cb);
  // RunExtract reports on the call and the archive as a whole, so a failed item has to be looked
  // up in the callback, before the release below.
  if (ok && cb->single_result != kOpOk) ok = false;  // error already set by the result
  ReleaseImpl<ExtractCallback>(cb);
  return ok ? 1 : 0;
}

DREVKO_EXPORT int32_t archive_extract_several(archive* a, int64_t* indices, int32_t count,
                                              extract_callback* callback) {
  std::vector<uint32_t> list;
  for (int32_t k = 0; k < count; ++k) {
    // The whole list is checked before extraction begins: with 5 items, {1, 7} fails at 7 and item
    // 1 is not extracted either.
    if (indices[k] < 0 || indices[k] >= static_cast<int64_t>(a->items)) {
      a->owner->Fail(DREVKO_ERR_UNKNOWN);
      return 0;
    }
    list.push_back(static_cast<uint32_t>(indices[k]));
  }
  auto* cb = new ExtractCallback{};
  cb->com.vtbl = g_extract_vtbl;
  cb->owner = a->owner;
  cb->several = callback;
  // An empty list succeeds without a library call. RunExtract sorts and removes duplicates, so {4,
  // 1, 4} is requested as 1, 4.
  bool ok = list.empty() || RunExtract(a, std::move(list), cb);
  ReleaseImpl<ExtractCallback>(cb);
  return ok ? 1 : 0;
}

DREVKO_EXPORT extract_callback* extract_callback_new(void) {
  return new (std::nothrow) drevko_extract_callback{};
}

DREVKO_EXPORT extract_callback_def* extract_callback_get_def(extract_callback* cb) { return &cb->def; }

// Deleted at once, with no reference count as streams have, so it must not be freed while an
// extraction uses it.
DREVKO_EXPORT void extract_callback_free(extract_callback* cb) { delete cb; }
