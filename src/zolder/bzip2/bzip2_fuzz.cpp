// libFuzzer entry: any bytes as a bzip2 stream.
#include "testing/saver_reader_fuzz.h"
#include "zolder/bzip2/bzip2.h"

namespace {

// The shared fuzz driver reaches the decoder through these functions alone. ReadOffset yields the
// stream position whose byte an input handed to Resume has to deliver first.
struct Traits {
  static auto New(core::io::BufferedInput& in) { return zolder::bzip2::NewSaverReader(in); }
  static auto Resume(const zolder::bzip2::Checkpoint& c, core::io::BufferedInput& in) { return c.Resume(in); }
  static int64_t ReadOffset(const zolder::bzip2::Checkpoint& c) { return c.Roffset; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testing_support::FuzzSaverReader<Traits>(data, size);
}
