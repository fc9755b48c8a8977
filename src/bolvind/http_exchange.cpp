// The exchange between a request's handler task and its connection: the
// response writer the handler fills, and the task that runs it.
#include <sys/socket.h>

#include <exception>

#include "bolvind/http_wire_impl.h"
#include "bolvind/workers.h"
#include "core/log.h"

namespace bolvind::httpwire {

void Exchange::Reset() {
  headers.clear();
  status = 0;
  pending.clear();
  queued = written = flush_target = 0;
  head_wanted = head_taken = finished = gone = false;
  direct_fd = -1;
  direct_keep = sent_direct = false;
  raw_out.clear();
  log_request = nullptr;
  logged = false;
  cancel = nullptr;
}

void Exchange::MarkGone() {
  {
    std::lock_guard lock(mu);
    gone = true;
    pending.clear();
  }
  cv.notify_all();
  if (cancel) cancel();
}

void Exchange::MarkWritten(uint64_t total) {
  {
    std::lock_guard lock(mu);
    written = total;
  }
  cv.notify_all();
}

void Exchange::FinishLocked() {
  finished = true;
  if (status == 0) status = 200;
  if (direct_fd >= 0 && !head_taken && !head_wanted && !gone && direct_keep && !shutting_down()) {
    bool chunked = false, close_delimited = false;
    std::string out = H1Head(*this, false, true, chunked, close_delimited);
    if (status != 204 && status != 304) out += pending;
    // The connection's socket, written from this thread: safe while it is
    // lent, which `mu` (held) guarantees (see Exchange::direct_fd).
    ssize_t n = ::send(direct_fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      head_taken = true;
      sent_direct = true;
      written = queued;
      pending.clear();
      if (size_t(n) == out.size()) {
        // The connection wakes only on the client's next bytes: log now.
        if (log_request) LogAccess(*log_request, status, written);
        logged = true;
        return;
      }
      raw_out = out.substr(size_t(n));
    }
  }
  wake();
}

void ExchangeWriter::SetHeader(std::string name, std::string value) {
  std::lock_guard lock(ex_->mu);
  if (ex_->head_taken) return;
  for (auto& [k, v] : ex_->headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  ex_->headers.emplace_back(std::move(name), std::move(value));
}

void ExchangeWriter::WriteHeader(int status) {
  std::lock_guard lock(ex_->mu);
  if (ex_->status == 0) ex_->status = status;
}

bool ExchangeWriter::Write(std::string_view data) {
  bool wake = false;
  {
    std::lock_guard lock(ex_->mu);
    if (ex_->gone || ex_->finished) return false;
    if (ex_->status == 0) ex_->status = 200;
    ex_->pending.append(data);
    ex_->queued += data.size();
    // Large bodies go out while they are made.
    wake = ex_->pending.size() >= 64 * 1024;
  }
  if (wake) ex_->wake();
  return true;
}

bool ExchangeWriter::Flush() {
  BeforeWaiting();  // the connection's own thread would wait for itself
  std::unique_lock lock(ex_->mu);
  if (ex_->gone || ex_->finished) return false;
  if (ex_->status == 0) ex_->status = 200;
  ex_->head_wanted = true;
  ex_->flush_target = ex_->queued;
  const uint64_t target = ex_->queued;
  lock.unlock();
  ex_->wake();
  lock.lock();
  ex_->cv.wait(lock, [&] { return ex_->gone || (ex_->head_taken && ex_->written >= target); });
  return !ex_->gone;
}

void ExchangeWriter::End() {
  std::lock_guard lock(ex_->mu);
  if (ex_->finished) return;
  ex_->FinishLocked();
}

bool StartHandler(const Handler& handler, std::shared_ptr<Exchange> ex,
                  std::shared_ptr<Request> req, bool quick) {
  auto run = [&handler, ex, req] {
    ExchangeWriter w(ex);
    try {
      handler(w, *req);
      BeforeAnswering();
    } catch (const std::exception& e) {
      core::log::Printf("Panic! {}", e.what());
      std::lock_guard lock(ex->mu);
      if (!ex->finished && !ex->head_taken && ex->queued == 0) {
        ex->status = 500;
        ex->headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        ex->pending = "Internal Error\n";
        ex->queued = ex->pending.size();
      }
    }
    if (ex->cancel) ex->cancel();
    // Woken under the lock: once the connection sees `finished` it may end,
    // and the server with it, so nothing may touch them afterwards.
    std::lock_guard lock(ex->mu);
    if (ex->finished) return;  // ended early by End
    ex->FinishLocked();
  };
  if (quick) {
    // Here the connection is this thread and looks at the exchange right
    // after: no wake-up is needed.
    std::function<void()> wake = std::move(ex->wake);
    ex->wake = [] {};
    const bool ran = TryInline(std::ref(run));
    bool answered;
    {
      std::lock_guard lock(ex->mu);
      ex->wake = std::move(wake);
      if (ran) return true;
      // The run itself sent nothing; an answer there is another request's
      // (a cancel of this call), and it stands: the call is over.
      answered = ex->finished;
      if (!answered) {
        // The worker starts the response afresh.
        ex->headers.clear();
        ex->status = 0;
        ex->pending.clear();
        ex->queued = 0;
        ex->head_wanted = false;
      }
    }
    if (answered) {
      if (ex->cancel) ex->cancel();
      return true;
    }
  }
  if (!ex->cancel) {
    // On a worker the request may outlive its client, whose going away
    // (MarkGone) then ends this context.
    auto [ctx, cancel] = core::WithCancel(core::Background());
    req->ctx = std::move(ctx);
    ex->cancel = std::move(cancel);
  }
  bolvind::Go(std::move(run));
  return false;
}

}  // namespace bolvind::httpwire
