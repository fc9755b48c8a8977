// libdrevko.so: the C interface of drevko.h over the COM-style objects of 7z.so.
//
// 7z.so is opened from this library's own folder on the first lib_new; the
// format table is read once and a self-test opens and extracts a tiny 7z
// archive held in memory, so that a damaged or incompatible 7z.so (wrong
// object layout, missing codecs) is refused with a clear message up front
// instead of misbehaving inside an extraction.
#include "sz/drevko.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sz/com.h"

#define DREVKO_EXPORT extern "C" __attribute__((visibility("default")))

#define DREVKO_DECLARE(result, name, params) DREVKO_EXPORT result name params;
DREVKO_FUNCTIONS(DREVKO_DECLARE)
#undef DREVKO_DECLARE

namespace drevko {
namespace {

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
  Layout layout;
  std::vector<Format> formats;
  bool tried = false;
  std::string error;  // empty once loaded and self-tested
};

Codec g_codec;
std::mutex g_codec_mutex;

std::string Utf8(const wchar_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<uint32_t>(s[i]);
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

std::string BstrText(wchar_t* b) {
  if (b == nullptr) return {};
  return Utf8(b, g_codec.sys_string_byte_len(b) / sizeof(wchar_t));
}

std::string BstrBytes(wchar_t* b) {
  if (b == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(b), g_codec.sys_string_byte_len(b));
}

char* Dup(const std::string& s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace
}  // namespace drevko

using namespace drevko;

// ---------------------------------------------------------------- objects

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

namespace {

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

// --- input stream (ISequentialInStream, IInStream)

HRESULT InQuery(void* self, const Guid* iid, void** out) {
  if (*iid == kIidUnknown || *iid == g_codec.iid_seq_in_stream || *iid == g_codec.iid_in_stream) {
    *out = self;
    AddRefImpl<drevko_in_stream>(self);
    return kOk;
  }
  *out = nullptr;
  return kNoInterface;
}

HRESULT InRead(void* self, void* data, uint32_t size, uint32_t* processed) {
  auto* s = static_cast<drevko_in_stream*>(self);
  if (processed != nullptr) *processed = 0;
  if (s->freed || s->committed.read_cb == nullptr) return kFail;
  if (size == 0) return kOk;
  int64_t got = 0;
  if (s->committed.read_cb(s->committed.id, data, size, &got) != 0) return kFail;
  if (got < 0 || got > size) return kFail;
  if (processed != nullptr) *processed = static_cast<uint32_t>(got);
  return kOk;
}

HRESULT InSeek(void* self, int64_t offset, uint32_t origin, uint64_t* new_position) {
  auto* s = static_cast<drevko_in_stream*>(self);
  if (s->freed || s->committed.seek_cb == nullptr) return kFail;
  int64_t pos = 0;
  if (s->committed.seek_cb(s->committed.id, offset, static_cast<int32_t>(origin), &pos) != 0) {
    return kFail;
  }
  if (pos < 0) return kNegativeSeek;
  if (new_position != nullptr) *new_position = static_cast<uint64_t>(pos);
  return kOk;
}

// Read and Seek sit both at slots 3/4 and 5/6, so the table serves either
// layout (the destructor slots are never called through the table).
void* g_in_vtbl[] = {
    reinterpret_cast<void*>(&InQuery), reinterpret_cast<void*>(&AddRefImpl<drevko_in_stream>),
    reinterpret_cast<void*>(&ReleaseImpl<drevko_in_stream>), reinterpret_cast<void*>(&InRead),
    reinterpret_cast<void*>(&InSeek), reinterpret_cast<void*>(&InRead),
    reinterpret_cast<void*>(&InSeek)};

// --- output stream (ISequentialOutStream)

HRESULT OutQuery(void* self, const Guid* iid, void** out) {
  if (*iid == kIidUnknown || *iid == g_codec.iid_seq_out_stream) {
    *out = self;
    AddRefImpl<drevko_out_stream>(self);
    return kOk;
  }
  *out = nullptr;
  return kNoInterface;
}

HRESULT OutWrite(void* self, const void* data, uint32_t size, uint32_t* processed) {
  auto* s = static_cast<drevko_out_stream*>(self);
  if (processed != nullptr) *processed = 0;
  if (s->freed || s->def.write_cb == nullptr) return kFail;
  if (size == 0) return kOk;
  int64_t done = 0;
  if (s->def.write_cb(s->def.id, data, size, &done) != 0) return kFail;
  if (done <= 0 || done > size) return kFail;  // no progress would loop forever
  if (processed != nullptr) *processed = static_cast<uint32_t>(done);
  return kOk;
}

void* g_out_vtbl[] = {
    reinterpret_cast<void*>(&OutQuery), reinterpret_cast<void*>(&AddRefImpl<drevko_out_stream>),
    reinterpret_cast<void*>(&ReleaseImpl<drevko_out_stream>), reinterpret_cast<void*>(&OutWrite),
    reinterpret_cast<void*>(&OutWrite), reinterpret_cast<void*>(&OutWrite)};

// --- password answer, shared by the open and extract callbacks.
// We never hold a password: asking for one ends the operation with
// "password required".

struct PasswordIface {
  void** vtbl;
  std::atomic<bool>* asked;
  void* owner;  // the object whose AddRef/Release we forward to
};

HRESULT PwQuery(void* self, const Guid* iid, void** out);
HRESULT PwAddRef(void* self) {
  auto* p = static_cast<PasswordIface*>(self);
  return Call<HRESULT>(p->owner, 1);
}
HRESULT PwRelease(void* self) {
  auto* p = static_cast<PasswordIface*>(self);
  return Call<HRESULT>(p->owner, 2);
}
HRESULT PwGet(void* self, wchar_t** password) {
  auto* p = static_cast<PasswordIface*>(self);
  if (password != nullptr) *password = nullptr;
  p->asked->store(true);
  return kAbort;
}
void* g_pw_vtbl[] = {reinterpret_cast<void*>(&PwQuery), reinterpret_cast<void*>(&PwAddRef),
                     reinterpret_cast<void*>(&PwRelease), reinterpret_cast<void*>(&PwGet),
                     reinterpret_cast<void*>(&PwGet), reinterpret_cast<void*>(&PwGet)};
HRESULT PwQuery(void* self, const Guid* iid, void** out) {
  auto* p = static_cast<PasswordIface*>(self);
  if (*iid == g_codec.iid_password) {
    *out = self;
    PwAddRef(self);
    return kOk;
  }
  return Call<HRESULT>(p->owner, 0, iid, out);
}

// --- open callback (IArchiveOpenCallback)

struct OpenCallback {
  ComHeader com;
  std::atomic<bool> password_asked{false};
  PasswordIface pw{g_pw_vtbl, &password_asked, this};
};

HRESULT OpenQuery(void* self, const Guid* iid, void** out) {
  auto* o = static_cast<OpenCallback*>(self);
  if (*iid == kIidUnknown || *iid == g_codec.iid_open_callback) {
    *out = self;
  } else if (*iid == g_codec.iid_password) {
    *out = &o->pw;
  } else {
    *out = nullptr;
    return kNoInterface;
  }
  ++o->com.refs;
  return kOk;
}
HRESULT OpenProgress(void*, const uint64_t*, const uint64_t*) { return kOk; }
void* g_open_vtbl[] = {
    reinterpret_cast<void*>(&OpenQuery), reinterpret_cast<void*>(&AddRefImpl<OpenCallback>),
    reinterpret_cast<void*>(&ReleaseImpl<OpenCallback>), reinterpret_cast<void*>(&OpenProgress),
    reinterpret_cast<void*>(&OpenProgress), reinterpret_cast<void*>(&OpenProgress),
    reinterpret_cast<void*>(&OpenProgress)};

// --- extract callback (IProgress, IArchiveExtractCallback)
// Its methods overlap between the two layouts, so its table is built for
// the layout found at load time.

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

HRESULT ExQuery(void* self, const Guid* iid, void** out) {
  auto* e = static_cast<ExtractCallback*>(self);
  if (*iid == kIidUnknown || *iid == g_codec.iid_progress || *iid == g_codec.iid_extract_callback) {
    *out = self;
  } else if (*iid == g_codec.iid_password) {
    *out = &e->pw;
  } else {
    *out = nullptr;
    return kNoInterface;
  }
  ++e->com.refs;
  return kOk;
}

HRESULT ExSetTotal(void* self, uint64_t total) {
  auto* e = static_cast<ExtractCallback*>(self);
  if (e->several != nullptr && e->several->def.set_total_cb != nullptr) {
    e->several->def.set_total_cb(e->several->def.id, static_cast<int64_t>(total));
  }
  return kOk;
}

HRESULT ExSetCompleted(void* self, const uint64_t* completed) {
  auto* e = static_cast<ExtractCallback*>(self);
  if (completed != nullptr && e->several != nullptr && e->several->def.set_completed_cb != nullptr) {
    e->several->def.set_completed_cb(e->several->def.id, static_cast<int64_t>(*completed));
  }
  return kOk;
}

HRESULT ExGetStream(void* self, uint32_t index, void** out, int32_t ask_mode) {
  auto* e = static_cast<ExtractCallback*>(self);
  *out = nullptr;
  if (ask_mode != 0) return kOk;  // test or skip: nothing to write
  if (e->several == nullptr) {
    if (index == e->single_index && e->single_out != nullptr) {
      e->single_seen = true;
      *out = e->single_out;
      AddRefImpl<drevko_out_stream>(e->single_out);
    }
    return kOk;
  }
  if (e->several->def.get_stream_cb == nullptr) return kFail;
  e->forwarded = true;
  out_stream* s = e->several->def.get_stream_cb(e->several->def.id, index);
  if (s != nullptr) {
    *out = s;
    AddRefImpl<drevko_out_stream>(s);
  }
  return kOk;
}

HRESULT ExPrepare(void*, int32_t) { return kOk; }

int32_t ErrorForResult(const ExtractCallback& e, int32_t result) {
  if (result == kOpWrongPassword || e.password_asked) return DREVKO_ERR_NEED_PASSWORD;
  switch (result) {
    case kOpUnsupportedMethod: return DREVKO_ERR_NOT_SUPPORTED_ARCHIVE;
    case kOpDataError: return DREVKO_ERR_DATA_ERROR;
    case kOpCrcError: return DREVKO_ERR_CRC_ERROR;
    case kOpUnavailable: return DREVKO_ERR_UNAVAILABLE_DATA;
    case kOpUnexpectedEnd: return DREVKO_ERR_UNEXPECTED_END;
    case kOpDataAfterEnd: return DREVKO_ERR_DATA_AFTER_END;
    case kOpIsNotArc: return DREVKO_ERR_IS_NOT_ARCHIVE;
    case kOpHeadersError: return DREVKO_ERR_HEADERS_ERROR;
    default: return DREVKO_ERR_UNKNOWN;
  }
}

HRESULT ExSetResult(void* self, int32_t result) {
  auto* e = static_cast<ExtractCallback*>(self);
  if (result != kOpOk) e->owner->Fail(ErrorForResult(*e, result));
  if (e->several == nullptr) {
    if (result != kOpOk) e->single_result = result;
    return kOk;
  }
  if (e->forwarded) {
    e->forwarded = false;
    if (e->several->def.set_operation_result_cb != nullptr) {
      e->several->def.set_operation_result_cb(e->several->def.id, result);
    }
  }
  return kOk;
}

void* g_extract_vtbl[10];

void BuildExtractTable(const Layout& layout) {
  void* methods[] = {reinterpret_cast<void*>(&ExSetTotal), reinterpret_cast<void*>(&ExSetCompleted),
                     reinterpret_cast<void*>(&ExGetStream), reinterpret_cast<void*>(&ExPrepare),
                     reinterpret_cast<void*>(&ExSetResult)};
  g_extract_vtbl[0] = reinterpret_cast<void*>(&ExQuery);
  g_extract_vtbl[1] = reinterpret_cast<void*>(&AddRefImpl<ExtractCallback>);
  g_extract_vtbl[2] = reinterpret_cast<void*>(&ReleaseImpl<ExtractCallback>);
  // Destructor slots, never called through the table; harmless if they were.
  g_extract_vtbl[3] = reinterpret_cast<void*>(&ExPrepare);
  g_extract_vtbl[4] = reinterpret_cast<void*>(&ExPrepare);
  for (int i = 0; i < 5; ++i) g_extract_vtbl[layout.base + i] = methods[i];
}

// ---------------------------------------------------------------- formats

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void ReadFormats(Codec& c) {
  uint32_t n = 0;
  if (c.get_number_of_formats(&n) != kOk) return;
  for (uint32_t i = 0; i < n; ++i) {
    Format f;
    PropVariant v;
    if (c.get_handler_property2(i, kHandlerName, &v) == kOk && v.vt == kVtBstr) f.name = BstrText(v.bstr);
    c.variant_clear(&v);
    bool have_id = false;
    if (c.get_handler_property2(i, kHandlerClassId, &v) == kOk && v.vt == kVtBstr &&
        c.sys_string_byte_len(v.bstr) == sizeof(Guid)) {
      std::memcpy(&f.clsid, v.bstr, sizeof(Guid));
      have_id = true;
    }
    c.variant_clear(&v);
    if (c.get_handler_property2(i, kHandlerExtension, &v) == kOk && v.vt == kVtBstr) {
      std::string exts = Lower(BstrText(v.bstr));
      size_t at = 0;
      while (at < exts.size()) {
        size_t sp = exts.find(' ', at);
        if (sp == std::string::npos) sp = exts.size();
        if (sp > at) f.extensions.push_back(exts.substr(at, sp - at));
        at = sp + 1;
      }
    }
    c.variant_clear(&v);
    if (c.get_handler_property2(i, kHandlerSignature, &v) == kOk && v.vt == kVtBstr) {
      std::string sig = BstrBytes(v.bstr);
      if (!sig.empty()) f.signatures.push_back(sig);
    }
    c.variant_clear(&v);
    if (c.get_handler_property2(i, kHandlerMultiSignature, &v) == kOk && v.vt == kVtBstr) {
      // A run of (length byte, bytes) records.
      std::string all = BstrBytes(v.bstr);
      size_t at = 0;
      while (at < all.size()) {
        size_t len = static_cast<uint8_t>(all[at++]);
        if (len == 0 || at + len > all.size()) break;
        f.signatures.push_back(all.substr(at, len));
        at += len;
      }
    }
    c.variant_clear(&v);
    if (c.get_handler_property2(i, kHandlerSignatureOffset, &v) == kOk && v.vt == kVtUi4) {
      f.signature_offset = v.u32;
    }
    c.variant_clear(&v);
    if (c.get_is_arc != nullptr) c.get_is_arc(i, &f.is_arc);
    if (have_id) c.formats.push_back(std::move(f));
  }
}

void* NewHandler(const Format& f) {
  void* obj = nullptr;
  if (g_codec.create_object(&f.clsid, &g_codec.iid_in_archive, &obj) != kOk) return nullptr;
  return obj;
}

// Finds the layout from the name of the function in the handler's slot 3:
// a destructor there means IUnknown has a virtual destructor. Returns false
// when the symbol cannot be named.
bool DetectLayout(void* handler, Layout& layout) {
  Dl_info info{};
  void* slot3 = (*static_cast<void***>(handler))[3];
  if (dladdr(slot3, &info) == 0 || info.dli_sname == nullptr) return false;
  std::string name = info.dli_sname;
  if (name.find("D0Ev") != std::string::npos || name.find("D1Ev") != std::string::npos ||
      name.find("D2Ev") != std::string::npos) {
    layout.base = 5;
    return true;
  }
  if (name.find("4Open") != std::string::npos) {
    layout.base = 3;
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- archives

namespace {

bool SignatureMatches(const Format& f, const std::string& head) {
  for (const auto& sig : f.signatures) {
    if (head.size() >= f.signature_offset + sig.size() &&
        head.compare(f.signature_offset, sig.size(), sig) == 0) {
      return true;
    }
  }
  return false;
}

std::string ReadHead(in_stream* s, size_t want) {
  std::string head(want, '\0');
  uint64_t pos = 0;
  if (InSeek(s, 0, 0, &pos) != kOk) return {};
  size_t got = 0;
  while (got < want) {
    uint32_t n = 0;
    if (InRead(s, head.data() + got, static_cast<uint32_t>(want - got), &n) != kOk || n == 0) break;
    got += n;
  }
  head.resize(got);
  return head;
}

// The formats to try, in order: by content, those whose signature matches
// and then those whose own test accepts the start of the stream; by name,
// those that list the extension.
std::vector<size_t> Candidates(in_stream* s, bool by_signature) {
  std::vector<size_t> out;
  if (!by_signature) {
    std::string ext = Lower(s->committed.ext != nullptr ? s->committed.ext : "");
    if (ext.empty()) return out;
    for (size_t i = 0; i < g_codec.formats.size(); ++i) {
      const auto& e = g_codec.formats[i].extensions;
      if (std::find(e.begin(), e.end(), ext) != e.end()) out.push_back(i);
    }
    return out;
  }
  std::string head = ReadHead(s, 1 << 16);
  for (size_t i = 0; i < g_codec.formats.size(); ++i) {
    if (SignatureMatches(g_codec.formats[i], head)) out.push_back(i);
  }
  for (size_t i = 0; i < g_codec.formats.size(); ++i) {
    const auto& f = g_codec.formats[i];
    if (f.is_arc == nullptr || std::find(out.begin(), out.end(), i) != out.end()) continue;
    if (!f.signatures.empty()) continue;  // its signature already said no
    uint32_t r = f.is_arc(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    if (r == 1) out.push_back(i);
  }
  return out;
}

archive* OpenArchive(lib* l, in_stream* s, bool by_signature) {
  l->Fail(DREVKO_ERR_NO_ERROR);
  std::vector<size_t> candidates = Candidates(s, by_signature);
  for (size_t idx : candidates) {
    const Format& f = g_codec.formats[idx];
    void* handler = NewHandler(f);
    if (handler == nullptr) continue;
    uint64_t pos = 0;
    if (InSeek(s, 0, 0, &pos) != kOk) {
      ComRelease(handler);
      l->Fail(DREVKO_ERR_UNKNOWN);
      return nullptr;
    }
    auto* cb = new OpenCallback{};
    cb->com.vtbl = g_open_vtbl;
    HRESULT hr = Call<HRESULT>(handler, g_codec.layout.base + kArcOpen, static_cast<void*>(s),
                               static_cast<const uint64_t*>(nullptr), static_cast<void*>(cb));
    bool asked = cb->password_asked;
    ReleaseImpl<OpenCallback>(cb);
    if (hr == kOk) {
      uint32_t n = 0;
      if (Call<HRESULT>(handler, g_codec.layout.base + kArcGetNumberOfItems, &n) != kOk) n = 0;
      auto* a = new archive{};
      a->owner = l;
      a->handler = handler;
      a->stream = s;
      AddRefImpl<drevko_in_stream>(s);
      a->format = f.name;
      a->items = n;
      return a;
    }
    Call<HRESULT>(handler, g_codec.layout.base + kArcClose);
    ComRelease(handler);
    if (asked) {
      l->Fail(DREVKO_ERR_NEED_PASSWORD);
      return nullptr;
    }
    if (s->freed) break;
  }
  l->Fail(DREVKO_ERR_NOT_SUPPORTED_ARCHIVE);
  return nullptr;
}

// The error the archive's kpidErrorFlags stand for, DREVKO_ERR_NO_ERROR
// when none (or the handler keeps no flags).
int32_t ArchiveErrorFlagsCode(archive* a) {
  PropVariant v;
  HRESULT hr = Call<HRESULT>(a->handler, g_codec.layout.base + kArcGetArchiveProperty, uint32_t{kpidErrorFlags}, &v);
  uint32_t flags = 0;
  if (hr == kOk && (v.vt == kVtUi4 || v.vt == kVtUint)) flags = v.u32;
  g_codec.variant_clear(&v);
  if (flags & kErrorFlagUnexpectedEnd) return DREVKO_ERR_UNEXPECTED_END;
  if (flags & (kErrorFlagHeadersError | kErrorFlagEncryptedHeadersError)) return DREVKO_ERR_HEADERS_ERROR;
  if (flags & kErrorFlagCrcError) return DREVKO_ERR_CRC_ERROR;
  if (flags & kErrorFlagDataError) return DREVKO_ERR_DATA_ERROR;
  if (flags & (kErrorFlagUnsupportedMethod | kErrorFlagUnsupportedFeature)) return DREVKO_ERR_UNSUPPORTED_METHOD;
  if (flags & kErrorFlagIsNotArc) return DREVKO_ERR_IS_NOT_ARCHIVE;
  return DREVKO_ERR_NO_ERROR;
}

// Runs IInArchive::Extract over sorted indices with `cb`; settles a set
// operation result still owed when the library stopped early (an abort
// for a password), so the caller's item and stream are always released.
bool RunExtract(archive* a, std::vector<uint32_t> indices, ExtractCallback* cb) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  HRESULT hr = Call<HRESULT>(a->handler, g_codec.layout.base + kArcExtract, indices.data(),
                             static_cast<uint32_t>(indices.size()), int32_t{0},
                             static_cast<void*>(cb));
  if (hr != kOk) a->owner->Fail(cb->password_asked ? DREVKO_ERR_NEED_PASSWORD : DREVKO_ERR_UNKNOWN);
  if (cb->forwarded) ExSetResult(cb, cb->password_asked ? kOpWrongPassword : 2);
  if (hr != kOk) return false;
  // Every item may have come out good from an archive that ended early or
  // whose headers were damaged: the handler says so only in its flags.
  if (int32_t code = ArchiveErrorFlagsCode(a); code != DREVKO_ERR_NO_ERROR) {
    a->owner->Fail(code);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- loading

// "hi\n" stored as a.txt in a 7z archive (method Copy, no times).
const uint8_t kTinyArchive[] = {
    0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c, 0x00, 0x04, 0x97, 0xa7, 0x8b, 0xdf, 0x03, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x2e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x91, 0x0b,
    0x35, 0xb2, 0x68, 0x69, 0x0a, 0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x03, 0x00, 0x07, 0x0b,
    0x01, 0x00, 0x01, 0x01, 0x00, 0x0c, 0x03, 0x00, 0x08, 0x0a, 0x01, 0x7a, 0x7a, 0x6f, 0xed,
    0x00, 0x00, 0x05, 0x01, 0x11, 0x0d, 0x00, 0x61, 0x00, 0x2e, 0x00, 0x74, 0x00, 0x78, 0x00,
    0x74, 0x00, 0x00, 0x00, 0x00, 0x00};

struct MemIn {
  int64_t pos = 0;
};

int32_t MemSeek(int64_t id, int64_t offset, int32_t whence, int64_t* np) {
  auto* m = reinterpret_cast<MemIn*>(id);
  int64_t base = whence == 0 ? 0 : whence == 1 ? m->pos : static_cast<int64_t>(sizeof kTinyArchive);
  m->pos = base + offset;
  *np = m->pos;
  return 0;
}

int32_t MemRead(int64_t id, void* buf, int64_t size, int64_t* processed) {
  auto* m = reinterpret_cast<MemIn*>(id);
  int64_t n = std::max<int64_t>(0, std::min<int64_t>(size, int64_t{sizeof kTinyArchive} - m->pos));
  if (n > 0) std::memcpy(buf, kTinyArchive + m->pos, static_cast<size_t>(n));
  m->pos += n;
  *processed = n;
  return 0;
}

int32_t MemWrite(int64_t id, const void* buf, int64_t size, int64_t* processed) {
  reinterpret_cast<std::string*>(id)->append(static_cast<const char*>(buf), static_cast<size_t>(size));
  *processed = size;
  return 0;
}

std::string SelfTest() {
  lib l;
  MemIn mem;
  auto* s = new drevko_in_stream{};
  s->com.vtbl = g_in_vtbl;
  s->def = in_stream_def{reinterpret_cast<int64_t>(&mem), &MemSeek, &MemRead, "7z",
                         int64_t{sizeof kTinyArchive}};
  s->committed = s->def;
  std::string problem;
  archive* a = OpenArchive(&l, s, true);
  if (a == nullptr) {
    problem = "cannot open a 7z archive";
  } else {
    std::string content;
    auto* o = new drevko_out_stream{};
    o->com.vtbl = g_out_vtbl;
    o->def = out_stream_def{reinterpret_cast<int64_t>(&content), &MemWrite};
    item it{a, 0};
    int32_t ok = 0;
    char* path = nullptr;
    if (Lower(a->format) != "7z" || a->items != 1) {
      problem = "wrong format or item count for a 7z archive";
    } else if (int32_t got = 0; (path = item_get_string_property(&it, DREVKO_PID_PATH, &got)) == nullptr ||
                                std::string(path) != "a.txt") {
      problem = "wrong item path";
    } else if ((ok = archive_extract_item(a, &it, o)) == 0 || content != "hi\n") {
      problem = "wrong extracted content";
    }
    std::free(path);
    out_stream_free(o);
    archive_close(a);
    archive_free(a);
  }
  in_stream_free(s);
  return problem;
}

std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

template <class F>
bool Sym(void* so, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(so, name));
  return out != nullptr;
}

void LoadIid(void* so, const char* name, Guid& out) {
  if (auto* p = static_cast<const Guid*>(dlsym(so, name))) out = *p;
}

// dlopen maps a truncated library and then faults on the missing pages, so
// the file is first checked to hold every segment its headers promise.
std::string CheckElf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  struct stat st {};
  Elf64_Ehdr eh{};
  std::string problem;
  if (fstat(fd, &st) != 0 || pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr)) {
    problem = path + " is not a 64-bit ELF library";
  } else {
    auto size = static_cast<uint64_t>(st.st_size);
    if (eh.e_phoff + uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr) > size ||
        eh.e_shoff + uint64_t{eh.e_shnum} * eh.e_shentsize > size) {
      problem = path + " is truncated";
    }
    for (int i = 0; problem.empty() && i < eh.e_phnum; ++i) {
      Elf64_Phdr ph{};
      if (pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) != static_cast<ssize_t>(sizeof ph) ||
          ph.p_offset + ph.p_filesz > size) {
        problem = path + " is truncated";
      }
    }
  }
  close(fd);
  return problem;
}

std::string LoadCodec() {
  Codec& c = g_codec;
  std::string path = OwnFolder() + "/7z.so";
  if (std::string bad = CheckElf(path); !bad.empty()) return bad;
  c.so = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (c.so == nullptr) {
    const char* why = dlerror();
    return "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
  }
  const char* missing = nullptr;
  if (!Sym(c.so, "CreateObject", c.create_object)) missing = "CreateObject";
  else if (!Sym(c.so, "GetNumberOfFormats", c.get_number_of_formats)) missing = "GetNumberOfFormats";
  else if (!Sym(c.so, "GetHandlerProperty2", c.get_handler_property2)) missing = "GetHandlerProperty2";
  else if (!Sym(c.so, "SysStringByteLen", c.sys_string_byte_len)) missing = "SysStringByteLen";
  else if (!Sym(c.so, "VariantClear", c.variant_clear)) missing = "VariantClear";
  if (missing != nullptr) return path + " is not a 7-Zip codec library (no " + missing + ")";
  Sym(c.so, "GetIsArc", c.get_is_arc);
  LoadIid(c.so, "IID_IInArchive", c.iid_in_archive);
  LoadIid(c.so, "IID_IInStream", c.iid_in_stream);
  LoadIid(c.so, "IID_ISequentialInStream", c.iid_seq_in_stream);
  LoadIid(c.so, "IID_ISequentialOutStream", c.iid_seq_out_stream);
  LoadIid(c.so, "IID_IProgress", c.iid_progress);
  LoadIid(c.so, "IID_IArchiveOpenCallback", c.iid_open_callback);
  LoadIid(c.so, "IID_IArchiveExtractCallback", c.iid_extract_callback);
  LoadIid(c.so, "IID_ICryptoGetTextPassword", c.iid_password);
  ReadFormats(c);
  auto seven = std::find_if(c.formats.begin(), c.formats.end(),
                            [](const Format& f) { return Lower(f.name) == "7z"; });
  if (seven == c.formats.end()) return path + " has no 7z format";
  void* probe = NewHandler(*seven);
  if (probe == nullptr) return path + " cannot create a 7z handler";
  bool known = DetectLayout(probe, c.layout);
  ComRelease(probe);
  BuildExtractTable(c.layout);
  std::string problem = SelfTest();
  if (!problem.empty()) {
    return path + " failed its self-test (" + problem + "; object layout " +
           (known ? "" : "not recognised, tried ") +
           (c.layout.base == 5 ? "with" : "without") + " a virtual destructor)";
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- C interface

DREVKO_EXPORT lib* lib_new(void) {
  std::lock_guard<std::mutex> hold(g_codec_mutex);
  if (!g_codec.tried) {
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
  if (s != nullptr) s->com.vtbl = g_in_vtbl;
  return s;
}

DREVKO_EXPORT in_stream_def* in_stream_get_def(in_stream* s) { return &s->def; }

DREVKO_EXPORT void in_stream_commit_def(in_stream* s) { s->committed = s->def; }

DREVKO_EXPORT void in_stream_free(in_stream* s) {
  s->freed = true;  // the handler may still hold it; no callback goes out from now on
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

DREVKO_EXPORT void archive_close(archive* a) {
  Call<HRESULT>(a->handler, g_codec.layout.base + kArcClose);
}

DREVKO_EXPORT void archive_free(archive* a) {
  ComRelease(a->handler);
  ReleaseImpl<drevko_in_stream>(a->stream);
  delete a;
}

DREVKO_EXPORT char* archive_get_archive_format(archive* a) { return Dup(a->format); }

DREVKO_EXPORT int64_t archive_get_item_count(archive* a) { return a->items; }

DREVKO_EXPORT item* archive_get_item(archive* a, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(a->items)) return nullptr;
  return new (std::nothrow) item{a, static_cast<uint32_t>(index)};
}

DREVKO_EXPORT int32_t item_get_archive_index(item* i) { return static_cast<int32_t>(i->index); }

namespace {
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
    if (success != nullptr) *success = 1;
  }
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
  if (ok && cb->single_result != kOpOk) ok = false;  // error already set by the result
  ReleaseImpl<ExtractCallback>(cb);
  return ok ? 1 : 0;
}

DREVKO_EXPORT int32_t archive_extract_several(archive* a, int64_t* indices, int32_t count,
                                              extract_callback* callback) {
  std::vector<uint32_t> list;
  for (int32_t k = 0; k < count; ++k) {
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
  bool ok = list.empty() || RunExtract(a, std::move(list), cb);
  ReleaseImpl<ExtractCallback>(cb);
  return ok ? 1 : 0;
}

DREVKO_EXPORT extract_callback* extract_callback_new(void) {
  return new (std::nothrow) drevko_extract_callback{};
}

DREVKO_EXPORT extract_callback_def* extract_callback_get_def(extract_callback* cb) { return &cb->def; }

DREVKO_EXPORT void extract_callback_free(extract_callback* cb) { delete cb; }
