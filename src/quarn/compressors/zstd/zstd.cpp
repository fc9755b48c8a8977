#include "quarn/compressors/zstd/zstd.h"

#include <zstd.h>

#include <vector>

#include "core/error.h"

namespace quarn::compressors::zstd {
namespace {

class Writer final : public core::io::WriteCloser {
 public:
  Writer(core::io::Writer& dst, int32_t level)
      : dst_(dst), cctx_(ZSTD_createCCtx()), out_(ZSTD_CStreamOutSize()) {
    if (cctx_ == nullptr) throw core::New("zstd: cannot create compressor");
    Check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level));
  }
  ~Writer() override { ZSTD_freeCCtx(cctx_); }

  void Write(core::io::ConstByteSpan data) override {
    if (closed_) throw core::New("zstd: write after close");
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) Step(in, ZSTD_e_continue);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    ZSTD_inBuffer in{nullptr, 0, 0};
    while (Step(in, ZSTD_e_end) != 0) {
    }
  }

 private:
  size_t Step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    size_t left = Check(ZSTD_compressStream2(cctx_, &out, &in, mode));
    if (out.pos > 0) dst_.Write(core::io::ConstByteSpan(out_.data(), out.pos));
    return left;
  }
  static size_t Check(size_t r) {
    if (ZSTD_isError(r)) throw core::Errorf("zstd: {}", ZSTD_getErrorName(r));
    return r;
  }

  core::io::Writer& dst_;
  ZSTD_CCtx* cctx_;
  std::vector<std::byte> out_;
  bool closed_ = false;
};

class Compressor final : public pwr::Compressor {
 public:
  std::unique_ptr<core::io::WriteCloser> Apply(core::io::Writer& dst, int32_t quality) const override {
    return NewWriter(dst, quality);
  }
};

}  // namespace

std::unique_ptr<core::io::WriteCloser> NewWriter(core::io::Writer& dst, int32_t level) {
  return std::make_unique<Writer>(dst, level);
}

void Register() {
  pwr::RegisterCompressor(pwr::CompressionAlgorithm::ZSTD, std::make_shared<Compressor>());
}

}  // namespace quarn::compressors::zstd
