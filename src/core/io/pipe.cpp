/*
 * Passes bytes from a writer to its readers without a buffer: Write publishes the caller's span in
 * the shared PipeState and sleeps until the readers open at that moment have copied it or closed.
 * Reader and writer ends are thin handles on that state, and closing either end wakes the threads
 * that wait on it. Locks are taken in the order write_mu, then mu; only Write takes both.
 */
#include "core/io/pipe.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace core::io {

const Error& ErrClosedPipe() {
  static const Error e = Sentinel("io: read/write on closed pipe");
  return e;
}

namespace detail {

struct PipeState {
  struct Slot {
    bool closed = false;
    bool in_chunk = false;  // must take the chunk being offered
    size_t taken = 0;       // bytes of that chunk taken so far
  };

  std::mutex write_mu;  // one write at a time, held for the whole hand-over
  std::mutex mu;        // guards everything below
  std::condition_variable cv;

  std::vector<Slot> slots;
  size_t open_readers = 0;

  bool offering = false;
  ConstByteSpan chunk;  // the bytes of the write in progress
  size_t pending = 0;   // readers that still have to take the chunk
  size_t completed = 0; // readers that took all of it

  bool writer_closed = false;
  std::optional<Error> writer_err;  // unset: a clean end of stream
  std::optional<Error> reader_err;  // the first CloseWithError of a reader

  // Needs mu held once other threads can reach the state. The new slot is not in the current
  // chunk, so a reader added during a write starts with the next one.
  size_t AddReader() {
    slots.push_back(Slot{});
    ++open_readers;
    return slots.size() - 1;
  }

  void CloseReader(size_t i, const Error* err) {
    std::lock_guard lock(mu);
    Slot& s = slots[i];
    if (s.closed) return;
    s.closed = true;
    --open_readers;
    // A reader leaving in mid-chunk is taken off pending, or Write would wait for it for ever, but
    // it does not count as completed.
    if (s.in_chunk) {
      s.in_chunk = false;
      --pending;
    }
    if (err != nullptr && !reader_err) reader_err = *err;
    cv.notify_all();
  }

  void CloseWriter(const Error* err) {
    std::lock_guard lock(mu);
    if (writer_closed) return;
    writer_closed = true;
    if (err != nullptr) writer_err = *err;
    cv.notify_all();
  }

  // REQUIRES: mu held.
  void ThrowIfWriteImpossible() const {
    if (writer_closed) throw ErrClosedPipe();
    if (reader_err) throw *reader_err;
    if (open_readers == 0) throw ErrClosedPipe();
  }

  void Write(ConstByteSpan data) {
    std::lock_guard write_lock(write_mu);
    std::unique_lock lock(mu);
    ThrowIfWriteImpossible();
    // Checked after the call above, so that an empty write still reports a closed pipe.
    if (data.empty()) return;
    offering = true;
    chunk = data;
    completed = 0;
    pending = 0;
    for (Slot& s : slots) {
      if (s.closed) continue;
      s.in_chunk = true;
      s.taken = 0;
      ++pending;
    }
    cv.notify_all();
    // With a 5-byte chunk and a reader whose buffer holds 3, taken goes to 3, then 5, and only
    // then does pending drop.
    cv.wait(lock, [&] { return pending == 0 || writer_closed || reader_err; });
    // Withdraw the chunk before returning: readers must never touch the
    // caller's bytes afterwards.
    offering = false;
    chunk = {};
    for (Slot& s : slots) s.in_chunk = false;
    if (writer_closed) throw ErrClosedPipe();
    if (reader_err) throw *reader_err;
    // pending also reaches 0 when the readers close in mid-chunk; one reader that took everything
    // is enough for success.
    if (completed == 0) throw ErrClosedPipe();
  }

  size_t Read(size_t i, ByteSpan buf) {
    std::unique_lock lock(mu);
    for (;;) {
      // Looked up again after each wait, because AddReader may grow slots meanwhile and move its
      // elements.
      Slot& s = slots[i];
      if (s.closed) throw ErrClosedPipe();
      if (buf.empty()) return 0;
      if (offering && s.in_chunk) {
        size_t n = std::min(buf.size(), chunk.size() - s.taken);
        std::memcpy(buf.data(), chunk.data() + s.taken, n);
        s.taken += n;
        if (s.taken == chunk.size()) {
          s.in_chunk = false;
          --pending;
          ++completed;
          if (pending == 0) cv.notify_all();
        }
        return n;
      }
      if (writer_closed) {
        if (writer_err) throw *writer_err;
        // 0 for a non-empty buffer is the end of the stream.
        return 0;
      }
      cv.wait(lock);
    }
  }
};

}  // namespace detail

// --- PipeReader ---

PipeReader::PipeReader(std::shared_ptr<detail::PipeState> state, size_t slot)
    : state_(std::move(state)), slot_(slot) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    if (state_) state_->CloseReader(slot_, nullptr);
    state_ = std::move(other.state_);
    slot_ = other.slot_;
  }
  return *this;
}

PipeReader::~PipeReader() {
  if (state_) state_->CloseReader(slot_, nullptr);
}

size_t PipeReader::Read(ByteSpan buf) {
  assert(state_);
  return state_->Read(slot_, buf);
}

void PipeReader::Close() {
  assert(state_);
  state_->CloseReader(slot_, nullptr);
}

void PipeReader::CloseWithError(const Error& err) {
  assert(state_);
  state_->CloseReader(slot_, &err);
}

// --- PipeWriter ---

PipeWriter::PipeWriter(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    if (state_) state_->CloseWriter(&ErrClosedPipe());
    state_ = std::move(other.state_);
  }
  return *this;
}

PipeWriter::~PipeWriter() {
  // After a Close this changes nothing, since the first close wins; a writer dropped without one
  // gives its readers ErrClosedPipe, so that cut-off data does not pass for a complete stream.
  if (state_) state_->CloseWriter(&ErrClosedPipe());
}

void PipeWriter::Write(ConstByteSpan data) {
  assert(state_);
  state_->Write(data);
}

void PipeWriter::Close() {
  assert(state_);
  state_->CloseWriter(nullptr);
}

void PipeWriter::CloseWithError(const Error& err) {
  assert(state_);
  state_->CloseWriter(&err);
}

PipeReader PipeWriter::NewReader() {
  assert(state_);
  std::lock_guard lock(state_->mu);
  return PipeReader(state_, state_->AddReader());
}

PipeEnds Pipe() {
  auto state = std::make_shared<detail::PipeState>();
  size_t slot = state->AddReader();
  return PipeEnds{PipeReader(state, slot), PipeWriter(state)};
}

MultiPipeEnds MultiPipe(size_t readers) {
  auto state = std::make_shared<detail::PipeState>();
  MultiPipeEnds ends{PipeWriter(state), {}};
  ends.readers.reserve(readers);
  // No lock is needed here, as no other thread has the state yet.
  for (size_t i = 0; i < readers; ++i) ends.readers.push_back(PipeReader(state, state->AddReader()));
  return ends;
}

}  // namespace core::io
