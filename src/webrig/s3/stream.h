// StreamUpload: a body written piece by piece into a multipart upload that
// runs on a transfer thread of its own (manager.h), for callers that
// produce the body as they go (the patch writer of a push). Bytes pass a
// buffer (4,096 bytes unless set) and an in-memory pipe; the transfer reads
// them in parts. Each hand-over through the pipe wakes the transfer thread,
// so small writes through a small buffer cost throughput (see
// bench/http/s3_upload_bench.cpp); a larger buffer trades memory for it.
//
//   s3::StreamUpload up(client, "bucket", "builds/1/patch");
//   up.Write(bytes);   // as often as needed
//   up.Close();        // throws when the object was not stored
//
// A failed transfer is never taken for success: once it has failed, every
// Write throws the transfer's own error (not a closed-pipe error), and Close
// throws it too, even when a Write reported it already. Destroying an upload
// that was not closed cancels it (the incomplete upload is aborted, never
// completed with a cut body) and waits for the transfer thread.
//
// Thread safety: Write and Close from one thread (the producer); the
// progress listener runs on that thread too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/io/io.h"
#include "webrig/s3/client.h"
#include "webrig/s3/manager.h"

namespace webrig::s3 {

class StreamUpload {
 public:
  // Starts the transfer to bucket/key over `client` (kept alive by the
  // upload), writes buffered by `buffer_size` bytes. Never fails: a failure
  // to create the upload comes from the next Write or Close.
  // REQUIRES: client != nullptr, buffer_size > 0.
  StreamUpload(std::shared_ptr<const Client> client, std::string bucket, std::string key,
               UploadOptions options = {}, size_t buffer_size = kDefaultBufferSize);

  static constexpr size_t kDefaultBufferSize = 4096;
  StreamUpload(const StreamUpload&) = delete;
  StreamUpload& operator=(const StreamUpload&) = delete;
  ~StreamUpload();

  // Takes all of `data`; returns its size. Throws the transfer's error
  // (core::Error) once it has failed, also for every later call.
  size_t Write(core::io::ConstByteSpan data);

  // Flushes, ends the body and waits until the store has completed (or the
  // transfer failed and aborted) the upload. Throws the transfer's error.
  // A second Close returns (or throws) the same at once.
  void Close();

  // Called after each Write with the bytes accepted so far.
  void SetProgressListener(std::function<void(int64_t accepted)> listener);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace webrig::s3
