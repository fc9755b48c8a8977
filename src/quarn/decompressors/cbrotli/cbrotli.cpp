/*
 * Registers a BROTLI decompressor that wraps a compressed source in a keplin::brotlisource, which
 * does the decoding.
 */
#include "quarn/decompressors/cbrotli/cbrotli.h"

#include "keplin/brotli_source.h"
#include "quarn/pwr/compression.h"

namespace quarn::decompressors::cbrotli {
namespace {

class Decompressor final : public pwr::Decompressor {
 public:
  // `compressed` is passed on by reference, so no ownership is handed over.
  std::unique_ptr<keplin::Source> Apply(keplin::Source& compressed) const override {
    return keplin::brotlisource::New(compressed);
  }
};

}  // namespace

void Register() {
  pwr::RegisterDecompressor(pwr::CompressionAlgorithm::BROTLI, std::make_shared<Decompressor>());
}

}  // namespace quarn::decompressors::cbrotli
