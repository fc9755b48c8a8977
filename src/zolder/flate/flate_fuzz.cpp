// libFuzzer entry: any bytes as a raw deflate stream.
#include "testing/saver_reader_fuzz.h"
#include "zolder/flate/flate.h"

namespace {

struct Traits {
  static auto New(core::io::BufferedInput& in) { return zolder::flate::NewSaverReader(in); }
  static auto Resume(zolder::flate::Checkpoint c, core::io::BufferedInput& in) { return c.Resume(in); }
  static int64_t ReadOffset(const zolder::flate::Checkpoint& c) { return c.Roffset; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testing_support::FuzzSaverReader<Traits>(data, size);
}
