/*
 * Turns the extractor, which pushes its output into a sink, into a source that is read on demand.
 * Resume creates the sink and starts a thread that runs the extraction into it; Borrow pulls
 * chunks from the sink's pipe and Consume moves through them. The two threads share the sink, the
 * stored error under its mutex, and the atomic progress. New ties them together by giving the
 * extractor a consumer that writes that progress.
 */
#include "trund/szextractor/xzsource/xzsource.h"

#include <atomic>
#include <cassert>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "trund/szextractor/singlefilesink/singlefilesink.h"
#include "trund/szextractor/szextractor.h"

namespace trund::szextractor::xzsource {

namespace {

using quarn::state::Consumer;

constexpr size_t kChunk = 64 * 1024;

class xzSource final : public keplin::Source {
 public:
  ~xzSource() override {
    // Joinable only if Resume started the task. The join must happen here, before the members that
    // the task uses are destroyed.
    if (task_.joinable()) {
      // A reader that stops early must not leave the task in its write.
      sink_->CloseRead();
      task_.join();
    }
  }

  keplin::SourceFeatures Features() const override { return {"xz", keplin::ResumeSupportNone}; }
  double Progress() const override { return progress_->load(); }

  int64_t Resume(std::shared_ptr<keplin::SourceCheckpoint> checkpoint) override {
    if (checkpoint) throw core::New("xzsource doesn't support checkpoints");
    if (sink_) throw core::New("xzsource can be resumed only once");
    // The sink must exist before the thread starts, because the task uses it at once. It also
    // marks the source as resumed.
    sink_ = singlefilesink::New();
    task_ = std::thread([this] { do_(); });
    return 0;
  }
  void SetSourceSaveConsumer(std::shared_ptr<keplin::SourceSaveConsumer>) override {}
  void WantSave() override {}

  core::io::ConstByteSpan Borrow() override {
    if (pos_ < len_) return core::io::ConstByteSpan(buf_).subspan(pos_, len_ - pos_);
    {
      // A failure is thrown again on each later call, once the chunk already lent out is consumed.
      std::lock_guard hold(mu_);
      if (err_) throw *err_;
    }
    if (!sink_) throw keplin::ErrUninitializedSource();
    if (eof_) return {};
    pos_ = len_ = 0;
    // The pipe gives 0 only once the task closed the sink; an empty write
    // of the library hands nothing over, so no byte is ever made up.
    size_t n = sink_->Read(buf_);
    if (n == 0) {
      eof_ = true;
      std::lock_guard hold(mu_);
      // The task stores its error before it closes the sink, so a reader woken by that close finds
      // it here and does not take the failure for a clean end.
      if (err_) throw *err_;
      return {};
    }
    len_ = n;
    return core::io::ConstByteSpan(buf_).subspan(0, n);
  }
  void Consume(size_t n) override {
    assert(n <= len_ - pos_);
    pos_ += n;
  }

  std::unique_ptr<SzExtractor> se;
  // Shared with the progress callback, which may outlive this object, and atomic because the task
  // stores it while the reader loads it.
  std::shared_ptr<std::atomic<double>> progress_ = std::make_shared<std::atomic<double>>(0);

 private:
  // Runs on the task's thread. An exception leaving it would end the process, so the extraction's
  // errors are kept for the reader.
  void do_() {
    try {
      se->Resume(nullptr, *sink_);
    } catch (const core::Error& err) {
      core::Error wrapped = core::Wrap(err, "decompressing xz stream with 7-zip");
      {
        std::lock_guard hold(mu_);
        err_ = wrapped;
      }
      sink_->CloseWithError(wrapped);
    } catch (...) {
      core::Error wrapped = core::Wrap(core::FromCurrentException(), "decompressing xz stream with 7-zip");
      {
        std::lock_guard hold(mu_);
        err_ = wrapped;
      }
      sink_->CloseWithError(wrapped);
    }
    sink_->Close();
  }

  std::unique_ptr<singlefilesink::Sink> sink_;
  std::thread task_;
  std::mutex mu_;
  std::optional<core::Error> err_;
  std::vector<std::byte> buf_ = std::vector<std::byte>(kChunk);
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

}  // namespace

std::unique_ptr<keplin::Source> New(core::io::File& file, std::shared_ptr<const Consumer> consumer) {
  auto src = std::make_unique<xzSource>();
  auto inner = std::make_shared<Consumer>();
  // Without an outer handler OnMessage stays unset, so there is no call through a null consumer.
  if (consumer && consumer->OnMessage) {
    inner->OnMessage = [outer = consumer](std::string_view level, std::string_view msg) {
      outer->OnMessage(level, msg);
    };
  }
  inner->OnProgress = [progress = src->progress_](double alpha) { progress->store(alpha); };
  core::Wrapped("opening xz stream with 7-zip", [&] { src->se = szextractor::New(file, inner); });
  return src;
}

}  // namespace trund::szextractor::xzsource
