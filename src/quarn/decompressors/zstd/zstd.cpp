/*
 * Registers a ZSTD decompressor that wraps a compressed source in a zstdsource, which does the
 * decoding.
 */
#include "quarn/decompressors/zstd/zstd.h"

#include "quarn/pwr/compression.h"
#include "quarn/zstdsource/zstdsource.h"

namespace quarn::decompressors::zstd {
namespace {

class Decompressor final : public pwr::Decompressor {
 public:
  // `compressed` is passed on by reference, so no ownership is handed over.
  std::unique_ptr<keplin::Source> Apply(keplin::Source& compressed) const override {
    return zstdsource::New(compressed);
  }
};

}  // namespace

void Register() {
  pwr::RegisterDecompressor(pwr::CompressionAlgorithm::ZSTD, std::make_shared<Decompressor>());
}

}  // namespace quarn::decompressors::zstd
