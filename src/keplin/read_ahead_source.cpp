/*
 * Moves a fixed pool of chunks round between two threads: the read-ahead thread takes one from
 * free_, fills it from the inner source and queues it in filled_; Borrow takes it as cur_ and
 * gives it back once consumed. No chunk is made after construction, so a slow reader leaves the
 * thread waiting for a free one. mu_ guards both queues and the end, stop and error state while
 * the thread runs.
 */
#include "keplin/read_ahead_source.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"

namespace keplin {

namespace {

struct Chunk {
  std::unique_ptr<std::byte[]> data;
  size_t size = 0;
};

class ReadAheadSource final : public Source {
 public:
  ReadAheadSource(Source& inner, ReadAheadOptions o) : inner_(inner), chunk_size_(o.ChunkSize) {
    for (size_t i = 0; i < o.Chunks; i++) {
      // Not initialised: only the bytes the thread filled are read.
      free_.push_back(Chunk{std::unique_ptr<std::byte[]>(new std::byte[chunk_size_]), 0});
    }
  }
  // Run watches stop_, not the jthread's stop token, so a join without Stop could wait forever.
  ~ReadAheadSource() override { Stop(); }

  SourceFeatures Features() const override { return {"readahead", ResumeSupportNone}; }
  // Tells how far the inner source has got, which may be ahead of what the reader consumed.
  double Progress() const override { return progress_.load(std::memory_order_relaxed); }
  void WantSave() override {}
  // Nothing is ever saved, so no consumer is kept.
  void SetSourceSaveConsumer(std::shared_ptr<SourceSaveConsumer>) override {}

  int64_t Resume(std::shared_ptr<SourceCheckpoint> checkpoint) override {
    if (checkpoint) throw core::New("read-ahead source: can't resume from a checkpoint");
    // Joining first leaves this thread alone with the queues and the inner source, so the reset
    // below needs no lock.
    Stop();
    // Stays false if the inner Resume throws or lands elsewhere than 0, so that Borrow then throws
    // instead of waiting for a thread that was never started.
    resumed_ = false;
    if (cur_.data) free_.push_back(std::move(cur_));
    while (!filled_.empty()) {
      free_.push_back(std::move(filled_.front()));
      filled_.pop_front();
    }
    cur_ = Chunk{};
    pos_ = 0;
    ended_ = false;
    error_.reset();
    stop_ = false;
    int64_t got = inner_.Resume(nullptr);
    if (got != 0) throw core::Errorf("read-ahead source: expected source to resume at 0, got {}", got);
    progress_.store(inner_.Progress(), std::memory_order_relaxed);
    resumed_ = true;
    thread_ = std::jthread([this] { Run(); });
    return 0;
  }

  core::io::ConstByteSpan Borrow() override {
    if (!resumed_) throw ErrUninitializedSource();
    while (pos_ == cur_.size) {
      std::unique_lock lock(mu_);
      // The used-up chunk goes back before the wait; with Chunks = 1 the thread would otherwise
      // have nothing to fill and both sides would wait forever.
      if (cur_.data) {
        free_.push_back(std::move(cur_));
        cur_ = Chunk{};
        pos_ = 0;
        cv_.notify_all();
      }
      cv_.wait(lock, [&] { return !filled_.empty() || ended_ || error_; });
      // Queued chunks come before the end or the error. Both states last until the next Resume, so
      // further calls give the same result.
      if (filled_.empty()) {
        if (error_) throw *error_;
        return {};
      }
      cur_ = std::move(filled_.front());
      filled_.pop_front();
      pos_ = 0;
    }
    return core::io::ConstByteSpan(cur_.data.get() + pos_, cur_.size - pos_);
  }

  void Consume(size_t n) override {
    assert(n <= cur_.size - pos_);
    pos_ += n;
  }

 private:
  void Stop() {
    {
      // Setting the flag under the lock keeps the thread from missing the wake-up between its
      // check and its wait.
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  // Fills free chunks from the inner source until it ends, fails or the
  // reader stops us.
  void Run() {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        c = std::move(free_.back());
        free_.pop_back();
      }
      c.size = 0;
      bool end = false;
      std::optional<core::Error> err;
      try {
        // Fills the whole chunk unless the input ends or fails: with 256 KiB chunks and views of
        // 100 KiB it takes 100, 100 and 56. A stop request is seen only after this loop.
        while (c.size < chunk_size_) {
          core::io::ConstByteSpan view = inner_.Borrow();
          if (view.empty()) {
            end = true;
            break;
          }
          size_t take = std::min(view.size(), chunk_size_ - c.size);
          std::memcpy(c.data.get() + c.size, view.data(), take);
          inner_.Consume(take);
          c.size += take;
        }
        progress_.store(inner_.Progress(), std::memory_order_relaxed);
      } catch (...) {
        err = core::FromCurrentException();
      }
      // The chunk and the end or error are published under one lock, so the reader can't see the
      // end without the last bytes.
      std::lock_guard lock(mu_);
      // What was read before a failure is delivered before it.
      if (c.size > 0) {
        filled_.push_back(std::move(c));
      } else {
        free_.push_back(std::move(c));
      }
      if (err) error_ = std::move(err);
      if (end) ended_ = true;
      cv_.notify_all();
      if (end || error_ || stop_) return;
    }
  }

  Source& inner_;
  const size_t chunk_size_;
  std::atomic<double> progress_{0};

  // The reader's side, outside the lock.
  bool resumed_ = false;
  Chunk cur_;
  size_t pos_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Chunk> free_;
  std::deque<Chunk> filled_;
  bool ended_ = false;
  bool stop_ = false;
  std::optional<core::Error> error_;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Source> NewReadAheadSource(Source& inner, ReadAheadOptions options) {
  assert(options.ChunkSize > 0 && options.Chunks > 0);
  return std::make_unique<ReadAheadSource>(inner, options);
}

}  // namespace keplin
