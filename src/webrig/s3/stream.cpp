#include "webrig/s3/stream.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/io/buffer.h"
#include "core/io/pipe.h"

namespace webrig::s3 {

namespace {

const core::Error& ErrAbandoned() {
  static const core::Error* err = new core::Error(core::Sentinel("s3: upload abandoned before its end"));
  return *err;
}

}  // namespace

struct StreamUpload::Rep {
  explicit Rep(size_t buffer_size) : bw(&pipe.writer, buffer_size) {}
  core::io::PipeEnds pipe = core::io::Pipe();
  core::io::BufferedWriter bw;
  std::mutex mu;
  std::optional<core::Error> transfer_err;  // guarded by mu
  std::optional<core::Error> err;           // the first error Write saw
  bool closed = false;
  int64_t total = 0;
  std::function<void(int64_t)> progress;
  std::jthread transfer;

  std::optional<core::Error> TransferError() {
    std::lock_guard lock(mu);
    return transfer_err;
  }
};

StreamUpload::StreamUpload(std::shared_ptr<const Client> client, std::string bucket, std::string key,
                           UploadOptions options, size_t buffer_size)
    : rep_(std::make_unique<Rep>(buffer_size)) {
  Rep* rep = rep_.get();
  rep->transfer = std::jthread([rep, client = std::move(client), bucket = std::move(bucket),
                                key = std::move(key), options] {
    core::io::BufferedReader br(&rep->pipe.reader, kDefaultBufferSize);
    try {
      Upload(*client, core::Context(), bucket, key, br, options);
      rep->pipe.reader.Close();
    } catch (...) {
      core::Error e = core::FromCurrentException();
      {
        std::lock_guard lock(rep->mu);
        rep->transfer_err = e;
      }
      // A writer still writing gets this error instead of waiting.
      rep->pipe.reader.CloseWithError(e);
    }
  });
}

StreamUpload::~StreamUpload() {
  if (!rep_->closed) rep_->pipe.writer.CloseWithError(ErrAbandoned());
  if (rep_->transfer.joinable()) rep_->transfer.join();
}

size_t StreamUpload::Write(core::io::ConstByteSpan data) {
  Rep& r = *rep_;
  if (!r.err) r.err = r.TransferError();
  if (r.err) throw *r.err;
  if (r.closed) throw core::io::ErrClosedPipe();
  try {
    r.bw.Write(data);
  } catch (...) {
    // The pipe reports the transfer's error; prefer the one it recorded.
    std::optional<core::Error> transfer = r.TransferError();
    r.err = transfer ? *transfer : core::FromCurrentException();
    throw *r.err;
  }
  r.total += static_cast<int64_t>(data.size());
  if (r.progress) r.progress(r.total);
  return data.size();
}

void StreamUpload::Close() {
  Rep& r = *rep_;
  if (!r.closed) {
    r.closed = true;
    try {
      r.bw.Flush();
    } catch (const core::Error&) {
      // The transfer's error, reported below.
    }
    r.pipe.writer.Close();
    if (r.transfer.joinable()) r.transfer.join();
  }
  if (auto e = r.TransferError()) throw *e;
}

void StreamUpload::SetProgressListener(std::function<void(int64_t)> listener) {
  rep_->progress = std::move(listener);
}

}  // namespace webrig::s3
