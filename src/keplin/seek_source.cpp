/*
 * Lends the bytes of a window of a seekable reader, and offers a wrapper that reports the position
 * as they are consumed. Resume seeks the reader and readies a buffer, Borrow serves a pending save
 * request and lends buffered bytes clipped to the window, and Consume moves the offset. Sections
 * are new sources over the same reader, so reading one moves the reader under the others, and each
 * must be resumed before it is read again. The counting wrapper forwards its calls and adds only a
 * byte count.
 */
#include "keplin/seek_source.h"

#include <algorithm>
#include <cassert>

#include "core/io/buffer.h"

namespace keplin::seeksource {
namespace {

// What one read of the archive asks for: the size the plain tar and zip
// extractors copy with, so that extraction makes few system calls.
constexpr size_t kReadSize = 256 * 1024;

class SeekSourceImpl final : public SeekSource {
 public:
  SeekSourceImpl(core::io::ReadSeeker& rs, int64_t start, int64_t size) : rs_(rs), start_(start), size_(size) {}

  SourceFeatures Features() const override { return {"seek", ResumeSupportBlock}; }
  double Progress() const override { return size_ < 1 ? 0.0 : static_cast<double>(offset_) / size_; }

  int64_t Resume(std::shared_ptr<SourceCheckpoint> c) override {
    int64_t off = 0;
    if (c) {
      if (c->Offset < 0) throw core::New("cannot resume from negative offset (corrupted checkpoint?)");
      off = c->Offset;
    }
    // The seek comes first: if it throws, the offset and the buffer keep their old state. The
    // buffer is reset after it, since bytes buffered from the old position no longer match.
    rs_.Seek(start_ + off, core::io::Whence::kStart);
    offset_ = off;
    // br_ stays null until the first Resume that succeeds, and Borrow takes null to mean not
    // resumed. Later calls reuse the buffer.
    if (!br_) br_ = std::make_unique<core::io::BufferedReader>(&rs_, kReadSize);
    else br_->Reset(&rs_);
    return offset_;
  }

  void SetSourceSaveConsumer(std::shared_ptr<SourceSaveConsumer> ssc) override {
    Debugf("seeksource: set source save consumer!");
    ssc_ = std::move(ssc);
  }
  void WantSave() override {
    Debugf("seeksource: want save!");
    want_save_ = true;
  }

  core::io::ConstByteSpan Borrow() override {
    if (!br_) throw ErrUninitializedSource();
    // Stands before EmitPending, so a request raised at the end is not served; it stays pending.
    if (offset_ >= size_) return {};
    EmitPending();
    core::io::ConstByteSpan v = br_->Borrow();
    // The buffer may hold bytes beyond the window: with size 30 over a 40-byte reader, a view of
    // 40 bytes is cut to 30.
    return v.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(v.size()), size_ - offset_)));
  }
  void Consume(size_t n) override {
    // Callers may consume no more than the last Borrow lent.
    assert(static_cast<int64_t>(n) <= size_ - offset_);
    br_->Consume(n);
    offset_ += static_cast<int64_t>(n);
  }

  // Offsets are relative to this source and add up: Section(10, 20), then Section(2, 5), covers
  // bytes 12 to 16 of the reader. The limit is this source's own size, and a section that ends
  // exactly there is allowed. The result refers to the reader, not to this object, which may be
  // destroyed first.
  std::unique_ptr<SeekSource> Section(int64_t start, int64_t size) override {
    if (start < 0) throw core::New("can't make section with negative start");
    if (size < 0) throw core::New("can't make section with negative size");
    if (start + size > size_) {
      throw core::Errorf("section too large: start+size ({}) > original size ({})", start + size, size_);
    }
    return std::make_unique<SeekSourceImpl>(rs_, start_ + start, size);
  }
  int64_t Size() const override { return size_; }
  int64_t Tell() const override { return offset_; }

 private:
  // The checkpoint describes the position before the bytes about to be
  // lent. A failing consumer does not stop reading.
  void EmitPending() {
    if (!want_save_) return;
    // Lowered before Save runs, so a request raised inside Save is kept for the next Borrow.
    want_save_ = false;
    if (!ssc_) return;
    auto c = std::make_shared<SourceCheckpoint>();
    c->Offset = offset_;
    Debugf("seeksource: emitting checkpoint at {}!", offset_);
    try {
      ssc_->Save(std::move(c));
    } catch (const core::Error& e) {
      Debugf("seeksource: save consumer failed: {}", e.Message());
    }
  }

  core::io::ReadSeeker& rs_;
  std::unique_ptr<core::io::BufferedReader> br_;
  std::shared_ptr<SourceSaveConsumer> ssc_;
  bool want_save_ = false;
  // Where the window begins in the reader; offset_ counts from here, so the reader position of the
  // next byte is start_ + offset_.
  int64_t start_;
  int64_t offset_ = 0;
  int64_t size_;
};

}  // namespace

std::unique_ptr<SeekSource> NewWithSize(core::io::ReadSeeker& rs, int64_t size) {
  return std::make_unique<SeekSourceImpl>(rs, 0, std::max<int64_t>(size, 0));
}

std::unique_ptr<SeekSource> FromFile(core::io::File& f) {
  int64_t size = 0;
  try {
    size = f.Stat().Size();
  } catch (const core::Error&) {
    size = 0;
  }
  return NewWithSize(f, size);
}

}  // namespace keplin::seeksource

namespace keplin::countingsource {
namespace {

constexpr int64_t kEvery = 128 * 1024;

// For a section, owned_ holds the wrapped source and s_ refers to it; for a source made by New,
// owned_ is null and the caller keeps the source alive.
class CountingSource final : public SeekSource {
 public:
  CountingSource(SeekSource& s, CountingCallback cc, std::unique_ptr<SeekSource> owned = nullptr)
      : owned_(std::move(owned)), s_(s), cc_(std::move(cc)) {}

  SourceFeatures Features() const override { return s_.Features(); }
  double Progress() const override { return s_.Progress(); }
  int64_t Resume(std::shared_ptr<SourceCheckpoint> c) override { return s_.Resume(std::move(c)); }
  void SetSourceSaveConsumer(std::shared_ptr<SourceSaveConsumer> ssc) override {
    s_.SetSourceSaveConsumer(std::move(ssc));
  }
  void WantSave() override { s_.WantSave(); }
  core::io::ConstByteSpan Borrow() override { return s_.Borrow(); }
  void Consume(size_t n) override {
    s_.Consume(n);
    read_ += static_cast<int64_t>(n);
    // Exactly 131072 bytes do not report yet, and the excess is dropped: consumed 1000 at a time,
    // the first report comes at 132000.
    if (read_ > kEvery) {
      read_ = 0;
      cc_(s_.Tell());
    }
  }
  std::unique_ptr<SeekSource> Section(int64_t start, int64_t size) override {
    auto inner = s_.Section(start, size);
    SeekSource& ref = *inner;
    // The section gets its own copy of the callback, so it does not depend on this wrapper. Its
    // offsets are shifted back to outer terms: with start 1000, position 132000 is reported as
    // 133000. Nested sections add their starts.
    CountingCallback outer = cc_;
    return std::make_unique<CountingSource>(
        ref, [outer, start](int64_t off) { outer(off + start); }, std::move(inner));
  }
  int64_t Size() const override { return s_.Size(); }
  int64_t Tell() const override { return s_.Tell(); }

 private:
  std::unique_ptr<SeekSource> owned_;
  SeekSource& s_;
  CountingCallback cc_;
  int64_t read_ = 0;
};

}  // namespace

std::unique_ptr<SeekSource> New(SeekSource& source, CountingCallback cc) {
  assert(cc);
  return std::make_unique<CountingSource>(source, std::move(cc));
}

}  // namespace keplin::countingsource
