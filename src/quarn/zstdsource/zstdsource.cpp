#include "quarn/zstdsource/zstdsource.h"

#include <zstd.h>

#include <cassert>
#include <vector>

#include "core/error.h"

namespace quarn::zstdsource {
namespace {

struct DStreamDeleter {
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};

class ZstdSource final : public keplin::Source {
 public:
  explicit ZstdSource(keplin::Source& source) : source_(source) {}

  keplin::SourceFeatures Features() const override {
    return {.Name = "zsrd", .ResumeSupport = keplin::ResumeSupportNone};
  }
  double Progress() const override { return source_.Progress(); }

  int64_t Resume(std::shared_ptr<keplin::SourceCheckpoint> checkpoint) override {
    if (checkpoint != nullptr) throw core::New("zstdsource: checkpoints not supported");
    int64_t pos = 0;
    try {
      pos = source_.Resume(nullptr);
    } catch (const core::Error& e) {
      throw core::WithCause(e.what(), e);
    }
    if (pos != 0) throw core::Errorf("expected underlying source to resume at 0, but got {}", pos);
    zd_.reset(ZSTD_createDStream());
    if (!zd_) throw core::New("zstd: cannot create decoder");
    ZSTD_initDStream(zd_.get());
    if (out_.empty()) out_.resize(ZSTD_DStreamOutSize());
    begin_ = end_ = 0;
    in_frame_ = false;
    started_ = false;
    flush_ = false;
    return 0;
  }

  void SetSourceSaveConsumer(std::shared_ptr<keplin::SourceSaveConsumer>) override {}
  void WantSave() override {}

  core::io::ConstByteSpan Borrow() override {
    if (!zd_) throw core::Wrap(keplin::ErrUninitializedSource(), "zstdsource");
    while (begin_ == end_) {
      if (!Fill()) return {};
    }
    return core::io::ConstByteSpan(out_.data() + begin_, end_ - begin_);
  }
  void Consume(size_t n) override {
    assert(n <= end_ - begin_);
    begin_ += n;
  }

 private:
  // Decodes more into out_; false at the end of the compressed stream.
  bool Fill() {
    begin_ = end_ = 0;
    for (;;) {
      core::io::ConstByteSpan in = source_.Borrow();
      if (in.empty() && !flush_) {
        // Our coder writes at least one frame, even for no data: a part
        // with no frame at all was cut.
        if (in_frame_ || !started_) throw core::Wrap(core::ErrUnexpectedEOF(), "zstd");
        return false;
      }
      started_ = true;
      ZSTD_inBuffer ib{in.data(), in.size(), 0};
      ZSTD_outBuffer ob{out_.data(), out_.size(), 0};
      size_t r = ZSTD_decompressStream(zd_.get(), &ob, &ib);
      source_.Consume(ib.pos);
      if (ZSTD_isError(r)) throw core::Errorf("zstd: {}", ZSTD_getErrorName(r));
      // r == 0: a frame is complete; a following frame starts fresh. A
      // full output buffer may leave decoded bytes inside the decoder.
      in_frame_ = r != 0;
      flush_ = ob.pos == ob.size;
      if (ob.pos > 0) {
        end_ = ob.pos;
        return true;
      }
    }
  }

  keplin::Source& source_;
  std::unique_ptr<ZSTD_DStream, DStreamDeleter> zd_;
  std::vector<std::byte> out_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool in_frame_ = false;
  bool started_ = false;  // any compressed byte seen since Resume
  bool flush_ = false;
};

}  // namespace

std::unique_ptr<keplin::Source> New(keplin::Source& source) {
  return std::make_unique<ZstdSource>(source);
}

}  // namespace quarn::zstdsource
