// libFuzzer entry: any bytes as a brotli stream.
#include "testing/saver_reader_fuzz.h"
#include "vartl/brotli/brotli.h"

namespace {

// The hooks through which FuzzSaverReader creates and resumes readers. Resume takes the const
// form, which works on a copy, so the harness's checkpoint keeps its window and stays usable.
struct Traits {
  static auto New(core::io::BufferedInput& in) { return vartl::brotli::NewSaverReader(in); }
  static auto Resume(const vartl::brotli::Checkpoint& c, core::io::BufferedInput& in) { return c.Resume(in); }
  static int64_t ReadOffset(const vartl::brotli::Checkpoint& c) { return c.InputOffset; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testing_support::FuzzSaverReader<Traits>(data, size);
}
