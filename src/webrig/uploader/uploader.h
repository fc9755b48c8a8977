// One byte stream, whose length is known only at its end, uploaded into a
// resumable upload session of the service's storage (the wire form of
// Google Cloud Storage's resumable uploads). The caller opens the session
// and hands over its address, then only writes and finally closes; the
// upload cuts the stream into 256 KiB blocks, sends groups of up to 64
// blocks with one PUT and a Content-Range each, resumes after partial
// commits, asks the session's status after server errors, and retries with
// exponential back-off.
//
//   auto up = webrig::uploader::NewResumableUpload(session_url);
//   up->SetConsumer(consumer);
//   up->Write(bytes);           // throws once the upload has failed
//   up->Close();                // waits; throws the upload's first error
//
// Thread safety: Write and Close belong to one thread (the producer); the
// upload runs two threads of its own, which end before Close returns or
// the upload is destroyed. The progress listener is called from the HTTP
// client's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/io/io.h"
#include "core/time.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace webrig::timeout {
class Client;
}  // namespace webrig::timeout

namespace webrig::uploader {

inline constexpr int64_t kBlockSize = 256 * 1024;

// Bytes the storage has committed so far.
using ProgressListenerFunc = std::function<void(int64_t uploaded)>;

class ResumableUpload {
 public:
  virtual ~ResumableUpload() = default;
  // Ends the stream and waits until the upload has finished or failed.
  // Throws the upload's first error (core::Error); a second Close returns
  // at once (throwing that error again, if any).
  virtual void Close() = 0;
  // Debug lines and retry messages go here; set before the first Write.
  virtual void SetConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) = 0;
  virtual void SetProgressListener(ProgressListenerFunc listener) = 0;
  // Takes all of `data` and returns its length; returns 0 after Close.
  // Throws the upload's first error once it has failed.
  virtual size_t Write(core::io::ConstByteSpan data) = 0;
};

struct Settings {
  int64_t MaxChunkGroup = 64;  // the largest number of blocks in one request
  // Test seams: the client that sends the requests (default: a client of
  // its own with the QUARN_* time-outs) and the retry context's sleep.
  std::shared_ptr<webrig::timeout::Client> Client{};
  std::function<void(core::Duration)> FakeSleep{};
};
using Option = std::function<void(Settings&)>;

// Starts an upload into the session at `upload_url`. Never fails.
std::unique_ptr<ResumableUpload> NewResumableUpload(std::string upload_url, const std::vector<Option>& options = {});

// Reads QUARN_MAX_RETRIES (tries, default 15), QUARN_CONNECT_TIMEOUT (30 s)
// and QUARN_IDLE_TIMEOUT (60 s): a set variable that parses as a decimal
// integer replaces the default, with "Override set: <name> = <value>" on the
// standard logger. Called once by main before any command runs.
void ReadEnvironment();

int64_t MaxRetries();
core::Duration ConnectTimeout();
core::Duration IdleTimeout();

}  // namespace webrig::uploader
