// Our brotli decoder against libbrotlidec on the shared corpus (compressed
// once with libbrotlienc, quality 9, 22 window bits). The "ratio" counter
// of ours is its throughput over the library's; "save_share" is the extra
// time of a save at every meta-block boundary, as a share of a plain decode.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdlib>
#include <span>
#include <vector>

#include "corpus.h"
#include "vartl/brotli/brotli.h"

namespace bench::decoders {
namespace {

const std::vector<uint8_t>& Compressed() {
  static const std::vector<uint8_t> z = [] {
    auto data = Corpus();
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
    size_t len = out.size();
    if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                               &len, out.data())) {
      std::abort();
    }
    out.resize(len);
    return out;
  }();
  return z;
}

// libbrotlidec's streaming decoding of the whole of `z`.
size_t DecodeLibbrotlidec(const std::vector<uint8_t>& z, std::span<std::byte> buf) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  const uint8_t* next_in = z.data();
  size_t avail_in = z.size();
  size_t total = 0;
  for (;;) {
    auto* next_out = reinterpret_cast<uint8_t*>(buf.data());
    size_t avail_out = buf.size();
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    total += buf.size() - avail_out;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_ERROR) std::abort();
  }
  BrotliDecoderDestroyInstance(s);
  return total;
}

[[maybe_unused]] const bool registered =
    RegisterResumableDecoder("Brotli", "Libbrotlidec", Compressed, DecodeLibbrotlidec,
                             [](core::io::SpanInput& in) { return vartl::brotli::NewSaverReader(in); });

}  // namespace
}  // namespace bench::decoders
