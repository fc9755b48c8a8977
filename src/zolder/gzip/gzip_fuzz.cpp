// libFuzzer entry: any bytes as a gzip stream.
#include "testing/saver_reader_fuzz.h"
#include "zolder/gzip/gzip.h"

namespace {

struct Traits {
  static auto New(core::io::BufferedInput& in) { return zolder::gzip::NewSaverReader(in); }
  static auto Resume(zolder::gzip::Checkpoint c, core::io::BufferedInput& in) { return c.Resume(in); }
  // From the start of the checkpoint's member: exact for the first member.
  static int64_t ReadOffset(const zolder::gzip::Checkpoint& c) { return c.Roffset; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testing_support::FuzzSaverReader<Traits>(data, size);
}
