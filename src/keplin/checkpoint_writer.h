// Replaces a checkpoint file from a background thread, so that a save does
// not stall the extraction while the disk makes the entry's bytes durable
// (on ext4 that sync waits for a journal commit, a tenth of a second).
//
// Order: each checkpoint's sync job runs first and the file is replaced only
// after it has returned, so the file never claims bytes that are not yet
// durable. A checkpoint queued while the thread is busy waits; a newer one
// supersedes it (its sync job still runs, before the newer one's), so the
// thread never falls more than one checkpoint behind.
//
// A save consumer built on it serialises the live checkpoint in
// SaveAfterSync and hands bytes and job to Write; before it answers
// AfterSaveStop it calls Flush, so that the checkpoint to resume from is on
// disk when the extraction ends.
//
// Thread safety: Write, Flush and Close are called from one thread at a
// time (the extraction's); the background thread is private. The thread is
// joined by Close and by the destructor, on every path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "keplin/save_consumer.h"

namespace keplin {

class CheckpointWriter {
 public:
  // Starts the thread. `path` is replaced through core::io::WriteFileAtomic
  // (temporary file beside it, synced, renamed, folder synced), `perm`
  // before the umask. Nothing is written until Write.
  explicit CheckpointWriter(std::string path, uint32_t perm = 0644);
  // Does what Close does, failures dropped.
  ~CheckpointWriter();
  CheckpointWriter(const CheckpointWriter&) = delete;
  CheckpointWriter& operator=(const CheckpointWriter&) = delete;

  // Queues `bytes` as the file's next content, to be written once `sync`
  // (may be empty) has returned; returns at once. Throws, and queues
  // nothing, when earlier work failed and that failure was not yet thrown
  // (see Flush), or when a sync ever failed. Throws core::ErrClosed() after
  // Close.
  void Write(std::string bytes, SyncFunc sync);

  // Waits until everything queued is written. Throws the first failure not
  // yet thrown: a failed sync job (thrown again by every later call, as
  // what the failed sync covered cannot be known durable, and no checkpoint
  // is written after it), or a failed file replacement (thrown once; later
  // checkpoints are tried again).
  void Flush();

  // Flush, then stops and joins the thread. Later calls of Close do nothing
  // more than throw a sync failure again.
  void Close();

  // Checkpoints written to the file so far. Thread-safe.
  int64_t Written() const;

 private:
  void Loop();
  // Call only while holding mu_. Throws what is to be thrown now.
  void ThrowFailure();

  const std::string path_;
  const uint32_t perm_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SyncFunc> syncs_;       // queued jobs, oldest first
  std::optional<std::string> bytes_;  // the newest checkpoint not yet begun
  bool busy_ = false;                 // the thread is working on a checkpoint
  bool closing_ = false;
  bool closed_ = false;
  std::optional<core::Error> sync_failure_;   // sticky
  std::optional<core::Error> write_failure_;  // thrown once
  int64_t written_ = 0;
  std::jthread thread_;  // last: started once everything above is set up
};

}  // namespace keplin
