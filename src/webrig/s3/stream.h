// StreamUpload: a body written piece by piece into a multipart upload that
// runs on a transfer thread of its own (manager.h), for callers that
// produce the body as they go (the patch writer of a push). Writes are
// copied straight into part buffers of the part size; each full part is
// handed to the transfer whole, so the transfer thread wakes once per part
// and not once per write. Part buffers are reused once their upload ends.
//
//   s3::StreamUpload up(client, "bucket", "builds/1/patch");
//   up.Write(bytes);   // as often as needed
//   up.Close();        // throws when the object was not stored
//
// A failed transfer is never taken for success: once it has failed, every
// Write throws the transfer's own error, and Close throws it too, even when
// a Write reported it already. Destroying an upload that was not closed
// cancels it (the incomplete upload is aborted, never completed with a cut
// body) and waits for the transfer thread.
//
// Memory: about Concurrency + 3 parts (the parts in flight, the one the
// transfer holds while it waits for a free slot, the one being handed over
// and the one being filled).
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
  // upload). Never fails: a failure to create the upload comes from the
  // next Write or Close.
  // REQUIRES: client != nullptr, options.PartSize > 0.
  StreamUpload(std::shared_ptr<const Client> client, std::string bucket, std::string key,
               UploadOptions options = {});

  StreamUpload(const StreamUpload&) = delete;
  StreamUpload& operator=(const StreamUpload&) = delete;
  ~StreamUpload();

  // Takes all of `data`; returns its size. Waits while the transfer has no
  // room for another part. Throws the transfer's error (core::Error) once
  // it has failed, also for every later call; core::io::ErrClosedPipe()
  // after Close.
  size_t Write(core::io::ConstByteSpan data);

  // Hands over the last part, ends the body and waits until the store has
  // completed (or the transfer failed and aborted) the upload. Throws the
  // transfer's error. A second Close returns (or throws) the same at once.
  void Close();

  // Called after each Write with the bytes accepted so far.
  void SetProgressListener(std::function<void(int64_t accepted)> listener);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace webrig::s3
