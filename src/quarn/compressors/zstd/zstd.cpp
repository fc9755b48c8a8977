/*
 * Compresses bytes into one zstd frame and writes it to a borrowed destination through a reusable
 * output buffer. Encode drives Step, which makes one library call and forwards what it produced,
 * while Check turns zstd's error codes into exceptions.
 */
#include "quarn/compressors/zstd/zstd.h"

#include <zstd.h>

#include <vector>

#include "core/error.h"

namespace quarn::compressors::zstd {
namespace {

class Writer final : public pwr::EncoderWriter {
 public:
  Writer(core::io::Writer& dst, int32_t level, size_t buffer_size)
      : EncoderWriter("zstd", buffer_size), dst_(dst), cctx_(ZSTD_createCCtx()), out_(ZSTD_CStreamOutSize()) {
    if (cctx_ == nullptr) throw core::New("zstd: cannot create compressor");
    Check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level));
  }
  ~Writer() override { ZSTD_freeCCtx(cctx_); }

 private:
  void Encode(core::io::ConstByteSpan data, bool last) override {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    // Here only the input has to be used up; output that zstd still holds comes out with a later
    // call.
    if (!last) {
      while (in.pos < in.size) Step(in, ZSTD_e_continue);
      return;
    }
    // The result is the number of bytes left to flush, so 0 means the frame is complete. The call
    // runs at least once, which ends the frame even when `data` is empty.
    while (Step(in, ZSTD_e_end) != 0) {
    }
  }

  size_t Step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    size_t left = Check(ZSTD_compressStream2(cctx_, &out, &in, mode));
    if (out.pos > 0) dst_.Write(core::io::ConstByteSpan(out_.data(), out.pos));
    return left;
  }
  // zstd returns errors in the same size_t as sizes, so a result must pass through here before it
  // is used as a number.
  static size_t Check(size_t r) {
    if (ZSTD_isError(r)) throw core::Errorf("zstd: {}", ZSTD_getErrorName(r));
    return r;
  }

  core::io::Writer& dst_;
  ZSTD_CCtx* cctx_;
  std::vector<std::byte> out_;
};

class Compressor final : public pwr::Compressor {
 public:
  std::unique_ptr<core::io::WriteCloser> Apply(core::io::Writer& dst, int32_t quality) const override {
    return NewWriter(dst, quality);
  }
};

}  // namespace

std::unique_ptr<core::io::WriteCloser> NewWriter(core::io::Writer& dst, int32_t level,
                                                size_t buffer_size) {
  return std::make_unique<Writer>(dst, level, buffer_size);
}

void Register() {
  pwr::RegisterCompressor(pwr::CompressionAlgorithm::ZSTD, std::make_shared<Compressor>());
}

}  // namespace quarn::compressors::zstd
