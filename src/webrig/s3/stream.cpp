#include "webrig/s3/stream.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/io/pipe.h"
#include "core/select.h"
#include "core/signal.h"

namespace webrig::s3 {

namespace {

const core::Error& ErrAbandoned() {
  static const core::Error* err = new core::Error(core::Sentinel("s3: upload abandoned before its end"));
  return *err;
}

using Part = std::shared_ptr<std::string>;

}  // namespace

struct StreamUpload::Rep {
  UploadOptions options;
  core::Channel<Part> parts{0};  // producer -> transfer, one part at a time
  core::Signal ended;            // closed when the transfer thread is done
  std::atomic<bool> abandoned{false};
  std::mutex mu;
  std::optional<core::Error> transfer_err;  // guarded by mu
  std::optional<core::Error> err;           // the first error Write saw
  bool closed = false;
  int64_t total = 0;
  std::function<void(int64_t)> progress;
  // Every part buffer made so far; one that only this list holds is free.
  std::vector<Part> buffers;
  Part current;
  std::jthread transfer;

  std::optional<core::Error> TransferError() {
    std::lock_guard lock(mu);
    return transfer_err;
  }

  Part FreeBuffer() {
    for (const Part& b : buffers) {
      if (b.use_count() == 1) {
        b->clear();
        return b;
      }
    }
    auto b = std::make_shared<std::string>();
    b->reserve(static_cast<size_t>(options.PartSize));
    buffers.push_back(b);
    return b;
  }

  // Hands `current` to the transfer; throws the transfer's error when it
  // ended instead of taking the part.
  void HandOver() {
    Part p = std::move(current);
    current = nullptr;
    if (core::Select(core::Send(parts, std::move(p)), core::Recv(ended)) == 1) {
      std::optional<core::Error> e = TransferError();
      throw e ? *e : ErrAbandoned();
    }
  }
};

StreamUpload::StreamUpload(std::shared_ptr<const Client> client, std::string bucket, std::string key,
                           UploadOptions options)
    : rep_(std::make_unique<Rep>()) {
  assert(client != nullptr && options.PartSize > 0);
  Rep* rep = rep_.get();
  rep->options = options;
  rep->transfer = std::jthread([rep, client = std::move(client), bucket = std::move(bucket),
                                key = std::move(key), options] {
    try {
      UploadParts(
          *client, core::Context(), bucket, key,
          [rep]() -> std::shared_ptr<const std::string> {
            std::optional<Part> p = rep->parts.Receive();
            if (p) return std::move(*p);
            if (rep->abandoned.load()) throw ErrAbandoned();
            return nullptr;
          },
          options);
    } catch (...) {
      core::Error e = core::FromCurrentException();
      std::lock_guard lock(rep->mu);
      rep->transfer_err = e;
    }
    rep->ended.Close();
  });
}

StreamUpload::~StreamUpload() {
  if (!rep_->closed) {
    rep_->abandoned.store(true);
    rep_->parts.Close();
  }
  if (rep_->transfer.joinable()) rep_->transfer.join();
}

size_t StreamUpload::Write(core::io::ConstByteSpan data) {
  Rep& r = *rep_;
  if (!r.err) r.err = r.TransferError();
  if (r.err) throw *r.err;
  if (r.closed) throw core::io::ErrClosedPipe();
  const size_t part_size = static_cast<size_t>(r.options.PartSize);
  try {
    size_t at = 0;
    while (at < data.size()) {
      if (!r.current) r.current = r.FreeBuffer();
      size_t n = std::min(data.size() - at, part_size - r.current->size());
      r.current->append(reinterpret_cast<const char*>(data.data()) + at, n);
      at += n;
      if (r.current->size() == part_size) r.HandOver();
    }
  } catch (const core::Error& e) {
    r.err = e;
    throw;
  }
  r.total += static_cast<int64_t>(data.size());
  if (r.progress) r.progress(r.total);
  return data.size();
}

void StreamUpload::Close() {
  Rep& r = *rep_;
  if (!r.closed) {
    r.closed = true;
    if (!r.err && r.current && !r.current->empty()) {
      try {
        r.HandOver();
      } catch (const core::Error&) {
        // The transfer's error, thrown below.
      }
    }
    r.current = nullptr;
    r.parts.Close();
    if (r.transfer.joinable()) r.transfer.join();
  }
  if (auto e = r.TransferError()) throw *e;
}

void StreamUpload::SetProgressListener(std::function<void(int64_t)> listener) {
  rep_->progress = std::move(listener);
}

}  // namespace webrig::s3
