/*
 * Saves checkpoints on a background thread: Write queues bytes and a sync job under mu_, and Loop
 * takes them, runs the syncs and then replaces the file. Sync jobs pile up, while only the newest
 * bytes are kept. Failures are stored and thrown by a later Write, Flush or Close.
 */
#include "keplin/checkpoint_writer.h"

#include <utility>

#include "core/io/os_file.h"

namespace keplin {

// Loop may run before the constructor returns, so thread_ must be declared after the members Loop
// uses.
CheckpointWriter::CheckpointWriter(std::string path, uint32_t perm)
    : path_(std::move(path)), perm_(perm), thread_([this] { Loop(); }) {}

CheckpointWriter::~CheckpointWriter() {
  try {
    Close();
  } catch (const core::Error&) {
    // Whoever cared called Close or Flush.
  }
}

// Needs mu_ held. A sync failure stays and is thrown each time; a write failure is cleared, so it
// is reported once.
void CheckpointWriter::ThrowFailure() {
  if (sync_failure_) throw *sync_failure_;
  if (write_failure_) {
    core::Error e = std::move(*write_failure_);
    write_failure_.reset();
    throw e;
  }
}

void CheckpointWriter::Write(std::string bytes, SyncFunc sync) {
  std::lock_guard lock(mu_);
  ThrowFailure();
  if (closed_ || closing_) throw core::Wrap(core::ErrClosed(), "checkpoint " + path_);
  if (sync) syncs_.push_back(std::move(sync));
  // Replaces bytes Loop has not taken yet: two quick calls may yield one file write and raise
  // written_ by 1.
  bytes_ = std::move(bytes);
  cv_.notify_all();
}

void CheckpointWriter::Flush() {
  std::unique_lock lock(mu_);
  // Empty queues are not enough, because Loop empties them before it does the work; busy_ covers
  // that time.
  cv_.wait(lock, [this] { return !busy_ && syncs_.empty() && !bytes_; });
  ThrowFailure();
}

void CheckpointWriter::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  // Joins without the lock, which Loop needs to finish.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  closed_ = true;
  ThrowFailure();
}

int64_t CheckpointWriter::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

void CheckpointWriter::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !syncs_.empty() || bytes_; });
    // Closing drains what is queued first.
    if (syncs_.empty() && !bytes_) return;
    std::vector<SyncFunc> syncs = std::exchange(syncs_, {});
    std::optional<std::string> bytes = std::exchange(bytes_, std::nullopt);
    busy_ = true;
    lock.unlock();

    std::optional<core::Error> sync_failure;
    std::optional<core::Error> write_failure;
    try {
      for (const SyncFunc& sync : syncs) {
        if (sync) sync();
      }
    } catch (...) {
      sync_failure = core::FromCurrentException();
    }
    syncs.clear();  // the jobs' descriptors close here, off the lock
    // The checkpoint is written only after its syncs succeeded, so it never counts data that
    // failed to sync.
    if (!sync_failure && bytes) {
      try {
        core::io::WriteFileAtomic(path_, core::io::AsBytes(*bytes), perm_);
      } catch (...) {
        write_failure = core::FromCurrentException();
      }
    }

    lock.lock();
    busy_ = false;
    if (sync_failure) {
      // What was queued meanwhile counts the bytes that sync covered.
      if (!sync_failure_) sync_failure_ = std::move(sync_failure);
      syncs_.clear();
      bytes_.reset();
    } else if (write_failure) {
      if (!write_failure_) write_failure_ = std::move(write_failure);
    } else if (bytes) {
      ++written_;
    }
    cv_.notify_all();
  }
}

}  // namespace keplin
