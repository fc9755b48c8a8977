#include "keplin/keplin.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/record/describe.h"
#include "keplin/brotli_source.h"
#include "keplin/bzip2_source.h"
#include "keplin/flate_source.h"
#include "keplin/gzip_source.h"
#include "keplin/save_consumer.h"

namespace keplin {

VESTORIA_RECORD(SourceCheckpoint) {
  FIELD(Offset);
  FIELD(Data);
}

VESTORIA_RECORD(SourceFeatures) {
  FIELD(Name);
  FIELD(ResumeSupport);
}

std::string ToString(ResumeSupport r) {
  switch (r) {
    case ResumeSupportNone: return "none";
    case ResumeSupportEntry: return "entry";
    case ResumeSupportBlock: return "block";
  }
  return "unknown resume support";
}

const core::Error& ErrStop() {
  static const core::Error e = core::Sentinel("copy was stopped after save!");
  return e;
}

const core::Error& ErrUninitializedSource() {
  static const core::Error e = core::Sentinel("tried to read from source before Resume() was called");
  return e;
}

void DiscardByRead(Source& source, int64_t n) {
  std::vector<std::byte> buf(4096);
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    size_t got = source.Read(core::io::ByteSpan(buf.data(), want));
    if (got == 0) throw core::ErrEOF();
    n -= static_cast<int64_t>(got);
  }
}

bool OutputDebug() {
  static const bool on = [] {
    const char* v = std::getenv("KEPLIN_DEBUG");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

void RegisterTypes() {
  if (core::record::FindVariant("ExtractorCheckpoint") == nullptr) {
    core::record::RegisterVariant<ExtractorCheckpoint>("ExtractorCheckpoint");
  }
  if (core::record::FindVariant("SourceCheckpoint") == nullptr) {
    core::record::RegisterVariant<SourceCheckpoint>("SourceCheckpoint");
  }
  flatesource::RegisterTypes();
  gzipsource::RegisterTypes();
  bzip2source::RegisterTypes();
  brotlisource::RegisterTypes();
}

}  // namespace keplin
