// The transfer engine: one thread per transport drives all its transfers
// through a curl multi handle.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "webrig/neterr/neterr.h"
#include "webrig/timeout/curl_api_impl.h"
#include "webrig/timeout/engine_impl.h"

namespace webrig::timeout::detail {

namespace {

constexpr long kMaxWaitMs = 1000;     // re-check timers at least this often while busy
constexpr long kQuietWaitMs = 30000;  // nothing running: wake-ups come from Wakeup()

SteadyTime Now() { return std::chrono::steady_clock::now(); }

// Rounds up, so a poll of this length does not end just before `when`: 0.2 ms left gives 1, where
// rounding down would give 0 and make Run spin.
long MillisUntil(SteadyTime now, SteadyTime when) {
  if (when <= now) return 0;
  return long(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

std::string LowerFirst(std::string text) {
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = char(text[0] - 'A' + 'a');
  }
  return text;
}

void TrimLineEnd(std::string_view& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 200 OK" -> proto, code, reason.
void ParseStatusLine(std::string_view line, Transfer& t) {
  // Without a space the whole line becomes the proto and the status stays 0. "HTTP/2 200" gives
  // status 200 and an empty reason.
  size_t sp = line.find(' ');
  t.proto = std::string(line.substr(0, sp));
  t.status = 0;
  t.reason.clear();
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') t.status = t.status * 10 + (rest[i++] - '0');
  t.reason = std::string(TrimBlanks(rest.substr(i)));
}

}  // namespace

// --- ByteQueue ---

void ByteQueue::Append(const char* data, size_t n) {
  if (n == 0) return;
  // The live bytes lie in [head_, head_ + size_). With cap_ 100, head_ 60 and size_ 30, appending
  // 20 would reach 110, but 30 + 20 fits, so the bytes slide to the front; appending 80 needs 110
  // and gets a new buffer of 200.
  if (head_ + size_ + n > cap_) {
    if (size_ + n <= cap_ && head_ > 0) {
      std::memmove(buf_.get(), buf_.get() + head_, size_);
    } else {
      const size_t cap = std::max(cap_ * 2, size_ + n);
      std::unique_ptr<char[]> bigger(new char[cap]);
      if (size_ > 0) std::memcpy(bigger.get(), buf_.get() + head_, size_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    head_ = 0;
  }
  std::memcpy(buf_.get() + head_ + size_, data, n);
  size_ += n;
}

size_t ByteQueue::Pop(std::byte* out, size_t n) {
  n = std::min(n, size_);
  if (n == 0) return 0;
  std::memcpy(out, buf_.get() + head_, n);
  head_ += n;
  size_ -= n;
  // An empty queue starts at the front again, so the next Append has the whole buffer without
  // moving bytes.
  if (size_ == 0) head_ = 0;
  return n;
}

void ByteQueue::Clear() {
  head_ = 0;
  size_ = 0;
  buf_.reset();
  cap_ = 0;
}

Transfer::~Transfer() {
  // Both exist only once libcurl is loaded.
  if (easy != nullptr) Curl().easy_cleanup(easy);
  if (header_list != nullptr) Curl().slist_free_all(header_list);
}

// --- callbacks ---

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const SteadyTime now = Now();
  Throttle& throttle = ThrottlerPool();
  // curl keeps the chunk of a paused callback and delivers it again after the pause, so nothing is
  // stored or charged on this path. CheckTimers queues the transfer and resumes it.
  if (!throttle.Ready(now)) {
    t->throttled = true;
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  bool wake = false;
  {
    std::lock_guard lock(t->mu);
    // After a close the bytes are dropped but still reported as taken, because a shorter count
    // would make curl fail the transfer.
    if (!t->closed) {
      size_t direct = 0;
      // A waiting reader gets the bytes straight into its own buffer, but only when the queue is
      // empty, or they would overtake older ones. A chunk of 16384 for a reader asking for 4096
      // puts 4096 there and queues 12288.
      if (t->direct != nullptr && t->data.Size() == 0) {
        direct = std::min(len, t->direct_size);
        std::memcpy(t->direct, data, direct);
        t->direct_got = direct;
        t->direct = nullptr;
      } else if (t->data.Size() >= kBodyBufferCap) {
        // The queue is measured before the append, so it can pass kBodyBufferCap by up to one
        // chunk. A kUnpause command clears `full` again.
        t->full = true;
        t->recv_paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->data.Append(data + direct, len - direct);
      wake = t->reader_waiting;
    }
  }
  if (wake) t->cv.notify_all();
  throttle.Consume(int64_t(len), now);
  DownloadMeter().Record(int64_t(len), now);
  t->last_activity = now;
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const SteadyTime now = Now();
  // Header bytes cross the connection too; they cannot wait here, so they
  // are paid for and the next body chunk waits instead.
  ThrottlerPool().Consume(int64_t(len), now);
  DownloadMeter().Record(int64_t(len), now);
  t->last_activity = now;

  std::string_view line(data, len);
  TrimLineEnd(line);
  bool done = false;
  {
    std::lock_guard lock(t->mu);
    if (t->headers_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
      ParseStatusLine(line, *t);
      t->headers = Header();
    } else if (line.empty()) {
      // A 100 or 103 block is forgotten when its blank line arrives. 101 counts as final, since no
      // other response follows it.
      if (t->status >= 100 && t->status < 200 && t->status != 101) {
        t->status = 0;  // an interim response; the real one follows
        t->headers = Header();
      } else {
        t->headers_done = true;
        done = true;
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.Add(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
    }
  }
  if (done) t->cv.notify_all();
  return len;
}

size_t OnRead(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const SteadyTime now = Now();
  if (!ThrottlerPool().Ready(now)) {
    t->throttled = true;
    t->send_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  size_t got = 0;
  if (t->body_reader) {
    try {
      // Runs on the engine thread, so a reader that blocks holds up the transport's other
      // transfers. An exception must not pass through curl's C code; it is kept for TransferError,
      // which prefers it to curl's own abort message.
      got = t->body_reader->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(data), len));
    } catch (...) {
      t->callback_error = core::Wrap(core::FromCurrentException(), "reading request body");
      return CURL_READFUNC_ABORT;
    }
  } else {
    got = std::min(len, t->body.size() - t->body_offset);
    std::memcpy(data, t->body.data() + t->body_offset, got);
    t->body_offset += got;
  }
  ThrottlerPool().Consume(int64_t(got), now);
  t->last_activity = now;
  return got;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  // curl rewinds when it re-sends a request on a fresh connection; only an
  // in-memory body can go back.
  auto* t = static_cast<Transfer*>(user);
  if (t->body_reader || origin != SEEK_SET || offset < 0 || size_t(offset) > t->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_offset = size_t(offset);
  return CURL_SEEKFUNC_OK;
}

int OnPrereq(void* user, char*, char*, int, int) {
  // Connected (or reusing a connection): from here on the idle time-out
  // applies instead of the connect time-out.
  auto* t = static_cast<Transfer*>(user);
  t->idle_armed = true;
  t->last_activity = Now();
  return CURL_PREREQFUNC_OK;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // curl asks here only for new connections, so reused ones go on while offline. The flag lets
  // TransferError tell this refusal from a real connect failure.
  if (SimulateOffline()) {
    t->refused_offline = true;
    return CURL_SOCKET_BAD;
  }
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// --- errors ---

core::Error TransferError(Transfer& t, CURLcode code) {
  // Must run before Finish, which frees the easy handle that getinfo reads. The two causes known
  // from our own callbacks come first, as curl's code says less about them.
  if (t.callback_error) return *t.callback_error;
  if (code == CURLE_COULDNT_CONNECT && t.refused_offline) {
    return neterr::NewOpError("dial", core::New("simulated offline"));
  }
  const CurlApi& curl = Curl();
  long os_errno = 0;
  curl.easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  const neterr::CurlFailure failure{int(code), int(os_errno)};
  std::string text = LowerFirst(t.error_buffer[0] != '\0' ? t.error_buffer : curl.easy_strerror(code));

  switch (code) {
    case CURLE_GOT_NOTHING:
      return core::ErrEOF();  // the server closed without a reply
    case CURLE_PARTIAL_FILE:
      return core::ErrUnexpectedEOF();
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return neterr::NewOpError("dial", core::New(std::move(text)).WithPayload(failure));
    case CURLE_OPERATION_TIMEDOUT: {
      // curl records the peer's port once the TCP connection stands (the
      // connect time is not kept for a failed connect).
      long peer_port = 0;
      curl_off_t handshaken = 0;
      curl.easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &peer_port);
      curl.easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      // TCP stood but TLS did not finish: port 443 with a handshake time of 0 is a TLS time-out,
      // while port 0 means the connection was never made and gives a dial error.
      if (t.https && peer_port != 0 && handshaken == 0) {
        return core::New("http: TLS handshake timeout").WithPayload(failure);
      }
      return neterr::NewOpError("dial", core::New(std::move(text)).WithPayload(failure));
    }
    default:
      return core::New(std::move(text)).WithPayload(failure);
  }
}

// --- engine ---

Engine::Engine(long max_idle_connections, core::Duration idle_timeout)
    : curl_(Curl()), max_idle_connections_(max_idle_connections), idle_timeout_(idle_timeout) {
  multi_ = curl_.multi_init();
  if (multi_ == nullptr) throw core::New("http transport: cannot create a transfer handle");
  curl_.multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_idle_connections_);
  throttle_subscription_ = ThrottlerPool().Subscribe([this] { Wakeup(); });
}

Engine::~Engine() {
  ThrottlerPool().Unsubscribe(throttle_subscription_);
  {
    std::lock_guard lock(cmd_mu_);
    stop_ = true;
    curl_.multi_wakeup(multi_);
  }
  if (thread_.joinable()) thread_.join();
  // Transfers whose close was still pending.
  for (auto& [easy, t] : active_) {
    curl_.multi_remove_handle(multi_, easy);
    t->cancel_watch.Stop();
  }
  active_.clear();
  curl_.multi_cleanup(multi_);
}

void Engine::Post(Command c) {
  std::lock_guard lock(cmd_mu_);
  commands_.push_back(std::move(c));
  if (!thread_.joinable() && !stop_) thread_ = std::jthread([this] { Run(); });
  // A wake-up sent while the engine is not polling makes its next poll return at once, so a
  // command posted between the swap in Run and the poll is not left waiting.
  curl_.multi_wakeup(multi_);
}

// These only queue: curl's handles are not thread-safe, so the work on them is left to the engine
// thread.
void Engine::Submit(std::shared_ptr<Transfer> t) { Post({Op::kAdd, std::move(t)}); }
void Engine::RequestClose(std::shared_ptr<Transfer> t) { Post({Op::kClose, std::move(t)}); }
void Engine::RequestUnpause(std::shared_ptr<Transfer> t) { Post({Op::kUnpause, std::move(t)}); }
void Engine::CloseIdleConnections() { Post({Op::kCloseIdle, nullptr}); }

// Holds the lock because RecycleMulti swaps multi_ under it; without it the call could reach a
// handle already cleaned up.
void Engine::Wakeup() {
  std::lock_guard lock(cmd_mu_);
  curl_.multi_wakeup(multi_);
}

void Engine::Run() {
  for (;;) {
    std::vector<Command> commands;
    bool stop = false;
    {
      std::lock_guard lock(cmd_mu_);
      // Takes the queue out so that commands run without the lock: RecycleMulti, reached from
      // Handle, locks cmd_mu_ itself and would deadlock.
      commands.swap(commands_);
      stop = stop_;
    }
    const SteadyTime now = Now();
    for (Command& c : commands) Handle(c, now);
    if (stop) return;

    int running = 0;
    curl_.multi_perform(multi_, &running);
    ReapDone();
    CheckTimers(Now());
    ReapDone();
    if (close_idle_pending_ && active_.empty()) RecycleMulti();

    curl_.multi_poll(multi_, nullptr, 0, int(NextTimeoutMs(Now())), nullptr);
  }
}

void Engine::Handle(Command& c, SteadyTime now) {
  const std::shared_ptr<Transfer>& t = c.transfer;
  switch (c.op) {
    case Op::kAdd: {
      if (close_idle_pending_) {
        // Idle connections are to be closed: neither reuse them nor keep new ones.
        curl_.easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_.easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
      }
      t->last_activity = now;
      // The transfer never got into active_, so Finish does not apply; the failure is published
      // here and the destructor frees the easy handle.
      if (curl_.multi_add_handle(multi_, t->easy) != CURLM_OK) {
        t->cancel_watch.Stop();
        std::lock_guard lock(t->mu);
        t->finished = true;
        t->error = core::New("http transport: cannot start the transfer");
        t->cv.notify_all();
        return;
      }
      active_.emplace(t->easy, t);
      return;
    }
    case Op::kClose:
      // A close may come after the transfer has ended, or twice; then the handle is gone and
      // nothing is left to do.
      if (t->easy != nullptr && active_.count(t->easy) != 0) Finish(t, std::nullopt);
      return;
    case Op::kUnpause: {
      if (t->easy == nullptr || active_.count(t->easy) == 0) return;
      {
        std::lock_guard lock(t->mu);
        t->unpause_requested = false;
        if (!t->full) return;
        t->full = false;
      }
      // If the throttle holds the transfer as well, the pause stays; with `full` now false,
      // CheckTimers lifts it when its turn comes.
      if (!t->throttled) {
        t->recv_paused = false;
        t->last_activity = now;
        ApplyPause(*t);
      }
      return;
    }
    case Op::kCloseIdle:
      if (active_.empty()) {
        RecycleMulti();
      } else {
        close_idle_pending_ = true;
      }
      return;
  }
}

// Call without t.mu held: OnWrite may run inside easy_pause and locks it.
void Engine::ApplyPause(Transfer& t) {
  // Each call sets both directions, so the mask must name a pause that is to stay, or it would be
  // lifted.
  int mask = (t.recv_paused ? CURLPAUSE_RECV : 0) | (t.send_paused ? CURLPAUSE_SEND : 0);
  // May call the callbacks at once (with the data curl held back), which
  // may pause the transfer again.
  curl_.easy_pause(t.easy, mask);
}

// Callers make sure active_ is empty, as the transfers in the old handle would be lost. If no new
// handle can be made, the old one stays in use.
void Engine::RecycleMulti() {
  // Cleaning a multi handle closes every connection in its cache.
  CURLM* fresh = curl_.multi_init();
  if (fresh == nullptr) return;
  curl_.multi_setopt(fresh, CURLMOPT_MAXCONNECTS, max_idle_connections_);
  CURLM* old = nullptr;
  {
    std::lock_guard lock(cmd_mu_);
    old = multi_;
    multi_ = fresh;
  }
  curl_.multi_cleanup(old);
  close_idle_pending_ = false;
}

void Engine::ReapDone() {
  int left = 0;
  while (CURLMsg* msg = curl_.multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Copied out first, since `msg` is no longer valid once Finish removes the handle.
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    std::optional<core::Error> err;
    if (code != CURLE_OK) {
      err = TransferError(*t, code);
    } else {
      std::lock_guard lock(t->mu);
      if (!t->headers_done) err = core::ErrEOF();
    }
    Finish(t, std::move(err));
  }
}

// `t` must not be the reference stored in active_, as the erase would destroy it midway; the
// callers pass their own copies. The handle leaves the multi before it is freed, as curl requires.
void Engine::Finish(const std::shared_ptr<Transfer>& t, std::optional<core::Error> err) {
  curl_.multi_remove_handle(multi_, t->easy);
  active_.erase(t->easy);
  curl_.easy_cleanup(t->easy);
  t->easy = nullptr;
  t->cancel_watch.Stop();
  {
    std::lock_guard lock(t->mu);
    t->finished = true;
    if (err && !t->error) t->error = std::move(err);
    t->cv.notify_all();
  }
}

void Engine::CheckTimers(SteadyTime now) {
  // Finish erases from active_, which would break the loop over it, so ended transfers are
  // collected first.
  std::vector<std::pair<std::shared_ptr<Transfer>, core::Error>> ended;
  for (auto& entry : active_) {
    auto& t = entry.second;  // a plain name: clang 14 cannot capture structured bindings
    if (t->cancel_requested.load()) {
      ended.emplace_back(t, t->ctx.Err().value_or(core::ErrCanceled()));
      continue;
    }
    // No idle check here: the silence is the throttle's doing. The search keeps a transfer from
    // being queued twice, as this loop sees it on each round.
    if (t->throttled) {
      if (std::find_if(throttle_queue_.begin(), throttle_queue_.end(),
                       [&](const std::weak_ptr<Transfer>& w) { return w.lock() == t; }) == throttle_queue_.end()) {
        throttle_queue_.push_back(t);
      }
      continue;
    }
    if (idle_timeout_ > core::Duration() && t->idle_armed && now - t->last_activity > idle_timeout_.Chrono()) {
      ended.emplace_back(t, neterr::ErrIdle());
    }
  }
  for (auto& [t, err] : ended) Finish(t, std::move(err));

  // Transfers waiting on the throttle go on in the order they stopped, one
  // at a time while the throttle is not in debt, so none starves.
  Throttle& throttle = ThrottlerPool();
  while (!throttle_queue_.empty() && throttle.Ready(Now())) {
    std::shared_ptr<Transfer> t = throttle_queue_.front().lock();
    throttle_queue_.pop_front();
    if (!t || t->easy == nullptr || !t->throttled) continue;
    // Cleared before ApplyPause, as the callbacks it runs may set it again.
    t->throttled = false;
    bool full = false;
    {
      std::lock_guard lock(t->mu);
      full = t->full;
    }
    if (!full) t->recv_paused = false;
    t->send_paused = false;
    // The time spent waiting on the throttle does not count as idle.
    t->last_activity = Now();
    ApplyPause(*t);
  }
}

long Engine::NextTimeoutMs(SteadyTime now) {
  if (active_.empty()) return kQuietWaitMs;
  long curl_ms = -1;
  curl_.multi_timeout(multi_, &curl_ms);
  long wait = curl_ms < 0 ? kMaxWaitMs : std::min(curl_ms, kMaxWaitMs);
  for (auto& [easy, t] : active_) {
    // With a 200 ms time-out and 150 ms of silence the wait is 50 + 1 = 51 ms. Throttled transfers
    // are left out, as CheckTimers does not time them.
    if (idle_timeout_ > core::Duration() && t->idle_armed && !t->throttled) {
      // One past the deadline: the idle test is "more than" the time-out.
      wait = std::min(wait, MillisUntil(now, t->last_activity + idle_timeout_.Chrono()) + 1);
    }
  }
  if (!throttle_queue_.empty()) wait = std::min(wait, MillisUntil(now, ThrottlerPool().ReadyAt(now)));
  return std::max(wait, 0L);
}

}  // namespace webrig::timeout::detail
