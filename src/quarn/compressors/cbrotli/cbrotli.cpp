/*
 * Compresses bytes into one brotli stream and passes the output straight on to a borrowed
 * destination. Encode receives the gathered blocks, with `last` marking the one that ends the
 * stream, and drains the encoder fully before it returns. Register makes this writer available
 * under the BROTLI algorithm.
 */
#include "quarn/compressors/cbrotli/cbrotli.h"

#include <brotli/encode.h>

#include <algorithm>

#include "core/error.h"

namespace quarn::compressors::cbrotli {
namespace {

class Writer final : public pwr::EncoderWriter {
 public:
  Writer(core::io::Writer& dst, int32_t quality, size_t buffer_size)
      : EncoderWriter("brotli", buffer_size),
        dst_(dst),
        enc_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (enc_ == nullptr) throw core::New("brotli: cannot create encoder");
    // Clamping comes before the cast to unsigned: -1 becomes 0 instead of a huge number, and 15
    // becomes 11.
    BrotliEncoderSetParameter(enc_, BROTLI_PARAM_QUALITY,
                              static_cast<uint32_t>(std::clamp(quality, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY)));
  }
  ~Writer() override { BrotliEncoderDestroyInstance(enc_); }

 private:
  void Encode(core::io::ConstByteSpan data, bool last) override {
    const BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    size_t avail_in = data.size();
    auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
    for (;;) {
      // With no output room offered, the encoder keeps its output in its own buffer, and
      // BrotliEncoderTakeOutput fetches it from there.
      size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(enc_, op, &avail_in, &next_in, &avail_out, nullptr, nullptr)) {
        throw core::New("brotli: encoder failed");
      }
      size_t n = 0;
      // The returned bytes stay valid only until the next encoder call, so they are written out at
      // once.
      const uint8_t* out = BrotliEncoderTakeOutput(enc_, &n);
      if (n > 0) dst_.Write(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(out), n));
      // Consumed input alone does not end the loop, because compressed bytes may still wait inside
      // the encoder.
      bool done = last ? BrotliEncoderIsFinished(enc_) != 0
                       : avail_in == 0 && !BrotliEncoderHasMoreOutput(enc_);
      if (done) return;
    }
  }

  // The destination is closed also when the stream could not be finished.
  void Done() override {
    if (auto* c = dynamic_cast<core::io::Closer*>(&dst_)) c->Close();
  }

  core::io::Writer& dst_;
  BrotliEncoderState* enc_;
};

class Compressor final : public pwr::Compressor {
 public:
  std::unique_ptr<core::io::WriteCloser> Apply(core::io::Writer& dst, int32_t quality) const override {
    return NewWriter(dst, quality);
  }
};

}  // namespace

std::unique_ptr<core::io::WriteCloser> NewWriter(core::io::Writer& dst, int32_t quality,
                                                size_t buffer_size) {
  return std::make_unique<Writer>(dst, quality, buffer_size);
}

void Register() {
  pwr::RegisterCompressor(pwr::CompressionAlgorithm::BROTLI, std::make_shared<Compressor>());
}

}  // namespace quarn::compressors::cbrotli
