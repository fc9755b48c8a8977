// Opening an archive (by extension or by signature) and extracting from it.
#include "sz/drevko_impl.h"

#include <sched.h>

#include <algorithm>

namespace drevko {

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

namespace {

// One element of the PROPVARIANT array that ISetProperties reads: 16 bytes,
// unlike our padded PropVariant.
struct PropIn {
  uint16_t vt;
  uint16_t r1, r2, r3;
  uint64_t value;
};
static_assert(sizeof(PropIn) == 16);

}  // namespace

// The processors this process may run on (at least 1). The library counts
// every processor of the machine, also when the process is pinned to a few.
uint32_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
}

// The xz handler decodes a stream of several blocks (what `xz -T` writes) on
// one thread per processor, each thread holding a whole block, packed and
// decoded: about 28 MiB more for every block in flight, all of them on a
// machine with as many processors. Bounded: no more threads than the process
// may use, and no more than kXzMemory for all of them; the library takes
// fewer threads where blocks are larger (one, streaming, where even one block
// does not fit). One thread alone would keep to the dictionary's memory, but
// two cores decode a stream of xz -6 blocks (24 MiB each, two fit) 1.3x faster.
constexpr uint64_t kXzMemory = 96ull << 20;

void ConfigureHandler(const Format& f, void* handler) {
  if (Lower(f.name) != "xz") return;
  void* props = nullptr;
  if (Call<HRESULT>(handler, 0, static_cast<const Guid*>(&g_codec.iid_set_properties), &props) != kOk ||
      props == nullptr) {
    return;  // a handler that cannot be told keeps its defaults
  }
  const wchar_t* names[] = {L"mt", L"memuse"};
  const PropIn values[] = {{kVtUi4, 0, 0, 0, UsableProcessors()}, {kVtUi8, 0, 0, 0, kXzMemory}};
  Call<HRESULT>(props, g_codec.layout.base, static_cast<const wchar_t* const*>(names),
                static_cast<const PropIn*>(values), uint32_t{2});
  ComRelease(props);
}

archive* OpenArchive(lib* l, in_stream* s, bool by_signature) {
  l->Fail(DREVKO_ERR_NO_ERROR);
  std::vector<size_t> candidates = Candidates(s, by_signature);
  for (size_t idx : candidates) {
    const Format& f = g_codec.formats[idx];
    void* handler = NewHandler(f);
    if (handler == nullptr) continue;
    ConfigureHandler(f, handler);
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
  if (hr != kOk) {
    a->owner->Fail(cb->password_asked    ? DREVKO_ERR_NEED_PASSWORD
                   : hr == kOutOfMemory ? DREVKO_ERR_OUT_OF_MEMORY
                                        : DREVKO_ERR_UNKNOWN);
  }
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

}  // namespace drevko
