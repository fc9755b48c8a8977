/*
 * Holds the parts that sources share: the field lists under which checkpoints and features are
 * stored, the names of the resume levels, the error for reading too early, and a loop that reads
 * and drops bytes.
 */
#include "keplin/source.h"

#include <algorithm>
#include <vector>

#include "core/record/describe.h"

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

const core::Error& ErrUninitializedSource() {
  static const core::Error e = core::Sentinel("tried to read from source before Resume() was called");
  return e;
}

void DiscardByRead(Source& source, int64_t n) {
  std::vector<std::byte> buf(4096);
  while (n > 0) {
    // Never asks for more than is left, so the source ends exactly n bytes further: 5000 takes a
    // full read of 4096 and then one of 904.
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    size_t got = source.Read(core::io::ByteSpan(buf.data(), want));
    if (got == 0) throw core::ErrEOF();
    n -= static_cast<int64_t>(got);
  }
}

}  // namespace keplin
