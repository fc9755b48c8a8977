#include "quarn/multiread/multiread.h"

#include <utility>

#include "core/context.h"
#include "quarn/ctxcopy/ctxcopy.h"

namespace quarn::multiread {
namespace {

class ErrReader final : public core::io::ReadCloser {
 public:
  explicit ErrReader(core::Error err) : err_(std::move(err)) {}
  size_t Read(core::io::ByteSpan) override { throw err_; }
  void Close() override {}

 private:
  core::Error err_;
};

class PipeTap final : public core::io::ReadCloser {
 public:
  explicit PipeTap(core::io::PipeReader r) : r_(std::move(r)) {}
  size_t Read(core::io::ByteSpan buf) override { return r_.Read(buf); }
  void Close() override { r_.Close(); }

 private:
  core::io::PipeReader r_;
};

// Every chunk to each tap in turn; the first failing tap fails the write.
class FanOut final : public core::io::Writer {
 public:
  explicit FanOut(std::vector<core::io::PipeWriter>& w) : w_(&w) {}
  void Write(core::io::ConstByteSpan data) override {
    for (auto& w : *w_) w.Write(data);
  }

 private:
  std::vector<core::io::PipeWriter>* w_;
};

}  // namespace

std::unique_ptr<core::io::ReadCloser> Multiread::Reader() {
  std::lock_guard lock(doingLock_);
  if (doing_) return std::make_unique<ErrReader>(core::New("multiread: cannot call Reader() after Do()"));
  auto ends = core::io::Pipe();
  writers_.push_back(std::move(ends.writer));
  return std::make_unique<PipeTap>(std::move(ends.reader));
}

void Multiread::Do(const core::Context& ctx) {
  {
    std::lock_guard lock(doingLock_);
    doing_ = true;
  }
  // writers_ no longer changes: Reader refuses from here on.
  FanOut out(writers_);
  // Every chunk costs each tap a hand-over between threads: chunks of
  // 16 KiB made the copy cost more than the diff and the hashing.
  std::vector<std::byte> buf(kChunkSize);
  try {
    ctxcopy::DoBuffer(ctx, out, *upstream_, buf);
  } catch (...) {
    const core::Error err = core::FromCurrentException();
    for (auto& w : writers_) w.CloseWithError(err);
    for (auto& w : writers_) w.Close();
    throw;
  }
  for (auto& w : writers_) w.Close();
}

void Multiread::Abort(const core::Error& err) {
  std::lock_guard lock(doingLock_);
  for (auto& w : writers_) w.CloseWithError(err);
}

}  // namespace quarn::multiread
