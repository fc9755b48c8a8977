/*
 * Gives random and sequential read access to a remote file through HTTP range requests. Open asks
 * for the file from offset 0 to learn its size and name and leaves that response in a pool. ReadAt
 * and Read both go through DoReadAt, which borrows a connection near the wanted offset, reads
 * through its Backtracker, reconnects after failures that may pass, and gives the connection back.
 * Connect also renews an expired URL. conns_lock_ guards the pool, and url_mutex_ guards the
 * current URL.
 */
#include "webrig/htfs/htfs.h"

#include <fmt/core.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "core/io/io.h"
#include "core/log.h"
#include "core/scope_exit.h"
#include "core/time.h"
#include "core/url.h"
#include "webrig/htfs/backtracker.h"
#include "webrig/neterr/neterr.h"
#include "webrig/progress/format.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/http.h"

namespace webrig::htfs {

namespace {

constexpr int64_t kMaxJump = 1 << 20;  // forward skips and backward reuse stay below this
// As large as kMaxJump, so a filled ring can serve each backward jump that BorrowConn accepts. A
// smaller ring would make it turn down the longer ones, since it also checks Cached().
constexpr int64_t kCacheSize = 1 << 20;
// The fifth answer that asks for renewal ends Connect, so one call renews at most four times.
constexpr int kMaxRenewalsPlusOne = 5;
// Reconnects in a row that deliver no byte before a read gives up: a
// server that keeps cutting its responses short must not loop forever.
constexpr int kMaxFruitlessReconnects = 8;
// Error bodies go into messages; keep them short.
constexpr size_t kMaxErrorBody = 1024;

// Only the exact text "1" switches a setting on; an unset variable or "true" leaves it off.
bool EnvIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

bool ForbidBacktrackingFromEnv() {
  // Read once per process; changing the environment afterwards has no effect.
  static const bool v = EnvIsOne("HTFS_NO_BACKTRACK");
  return v;
}

bool DumpStatsFromEnv() {
  static const bool v = EnvIsOne("HTFS_DUMP_STATS");
  return v;
}

// The pool is keyed by these ids, so they must be unique: a repeated id would replace another
// connection in conns_. The lock keeps them unique across threads and files.
std::string GenerateID() {
  static std::mutex mu;
  static int64_t seed = 0;
  std::lock_guard lock(mu);
  return fmt::format("reader-{}", seed++);
}

// The host only decorates error messages, so a URL that cannot be parsed gives an empty host
// instead of hiding the error being reported.
std::string HostOf(std::string_view url) {
  try {
    return core::ParseURL(url).Host;
  } catch (const core::Error&) {
    return "";
  }
}

core::Error MakeServerError(std::string host, std::string message, ServerErrorCode code, int status) {
  // The text is built before host and message are moved into the payload. The payload is what lets
  // IsHTTPStatus and ShouldRetry get the status back without parsing text.
  core::Error e = core::Errorf("{}: {}", host, message);
  return e.WithPayload(ServerError{std::move(host), std::move(message), code, status});
}

bool IsHTTPStatus(const core::Error& err, int status) {
  const ServerError* se = core::As<ServerError>(err);
  return se != nullptr && se->StatusCode == status;
}

// Turns a 404 into the ErrNotFound sentinel, so that callers of Open can test for it; other errors
// keep their identity.
core::Error NormalizeError(const core::Error& err) {
  if (IsHTTPStatus(err, 404)) return ErrNotFound();
  return err;
}

bool IsEOF(const core::Error& err) {
  return core::Is(err, core::ErrEOF()) || core::Is(err, core::ErrUnexpectedEOF());
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number that fits: "12x", "*", an empty text and an overflow all
  // give nullopt.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "bytes a-b/total": the first byte position, when the header has that form.
std::optional<int64_t> RangeStart(std::string_view content_range) {
  constexpr std::string_view kPrefix = "bytes ";
  if (content_range.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  content_range.remove_prefix(kPrefix.size());
  size_t dash = content_range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return ParseInt64(content_range.substr(0, dash));
}

// The "filename" parameter of a Content-Disposition value; empty when none.
std::string DispositionFilename(std::string_view value) {
  // The text before the first semicolon is the disposition type, such as "attachment", and is
  // skipped.
  size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && timeout::EqualFold(param.substr(0, eq), "filename")) {
      std::string_view v = param.substr(eq + 1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
          // A backslash makes the next character literal. The bound keeps the closing quote out of
          // the name, so a backslash directly before it is copied as it is.
          if (v[i] == '\\' && i + 2 < v.size()) ++i;
          out.push_back(v[i]);
        }
        return out;
      }
      return std::string(v);
    }
    // next counts from semi + 1. In "a;b;c" semi is 1 and next is 1, so the following semicolon is
    // at 3.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return "";
}

// A file name must not carry a path: only its last element counts.
std::string BaseName(std::string name) {
  // Both kinds of slash count, so "dir\a.txt" gives "a.txt". A name that ends in a slash becomes
  // empty, and Open then keeps the name from the URL.
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// The sentinel is one static object, so each caller compares against the same error.
const core::Error& ErrNotFound() {
  static const core::Error e = core::Sentinel("HTTP file not found on server");
  return e;
}

const core::Error& ErrTooManyRenewals() {
  static const core::Error e =
      core::Sentinel("Giving up, getting too many renewals. Try again later or contact support.");
  return e;
}

// One HTTP response with the cache that reads it. bt borrows the body owned by resp, so it must
// not be read once the body is closed. At any moment a Conn belongs either to the pool or to the
// one read that borrowed it, which is why Backtracker needs no lock.
struct File::Conn {
  std::string id;
  std::chrono::steady_clock::time_point touched_at;
  std::optional<timeout::Response> resp;  // the open response, if any
  std::unique_ptr<Backtracker> bt;
  timeout::Header header;
  std::string request_url;
  int status_code = 0;
  int64_t content_length = -1;

  bool Stale(std::chrono::steady_clock::duration threshold) const {
    // The steady clock is used because a change of the system time must not expire connections or
    // keep them alive.
    return std::chrono::steady_clock::now() - touched_at > threshold;
  }
  // Calling it again does nothing, so the various cleanup paths may overlap.
  void CloseBody() {
    if (resp) {
      resp->Close();
      resp.reset();
    }
  }
};

// Returns a file whose size and name are already settled, or throws. Nothing is read from the body
// here.
std::unique_ptr<File> File::Open(GetURLFunc get_url, NeedsRenewalFunc needs_renewal, Settings settings) {
  std::unique_ptr<File> f(new File());
  f->retry_settings_ = webrig::retrycontext::Settings{.MaxTries = 10};
  if (settings.RetrySettings) {
    assert(settings.RetrySettings->MaxTries >= 1);
    f->retry_settings_ = *settings.RetrySettings;
  }
  f->get_url_ = std::move(get_url);
  f->needs_renewal_ = std::move(needs_renewal);
  f->client_ = settings.Client ? settings.Client : timeout::NewDefaultClient();
  f->forbid_backtracking_ = ForbidBacktrackingFromEnv() || settings.ForbidBacktracking;
  f->dump_stats_ = DumpStatsFromEnv() || settings.DumpStats;
  f->log_ = std::move(settings.Log);
  // A level of 0 means not set and keeps the default.
  if (settings.LogLevel != 0) f->log_level_ = settings.LogLevel;

  try {
    // The first URL is asked for once, without retries; later renewals go through
    // RenewURLWithRetries.
    f->current_url_ = f->get_url_();
  } catch (const core::Error& e) {
    throw core::Wrap(NormalizeError(e), "htfs.Open (getting URL)");
  }

  std::unique_ptr<Conn> conn;
  try {
    conn = f->BorrowConn(0);
  } catch (const core::Error& e) {
    throw core::Wrap(NormalizeError(e), "htfs.Open (initial request)");
  }
  assert(conn != nullptr);  // the size is not known yet, so a borrow at 0 connects
  // Everything needed from the connection is copied out first, because ReturnConn takes it over
  // and may close it.
  f->header_ = conn->header;
  f->request_url_ = conn->request_url;
  const int status = conn->status_code;
  const int64_t content_length = conn->content_length;
  // The response goes back still open, so a first read at 0 continues it instead of sending a
  // second request.
  f->ReturnConn(std::move(conn));

  if (status == 206) {
    std::string range = f->header_.Get("Content-Range");
    // The total follows the last slash: "bytes 0-999/1000" gives 1000. A total of "*" cannot be
    // parsed, and Open fails.
    size_t slash = range.rfind('/');
    std::string_view total = slash == std::string::npos ? std::string_view(range)
                                                        : std::string_view(range).substr(slash + 1);
    std::optional<int64_t> size = ParseInt64(total);
    if (!size) {
      f->closed_ = true;  // nothing useful to close; drop the pooled response
      throw core::Errorf("Could not parse file size: strconv.ParseInt: parsing {}: invalid syntax",
                         core::Quote(total));
    }
    f->size_ = *size;
  } else if (status == 200) {
    // A 200 means the server sent the whole file and ignored the range, which is acceptable only
    // because this request began at 0. The body length is then the file size.
    f->size_ = content_length;
  }

  try {
    // The fallback name is the last path element of the URL that answered: "/files/a.zip" gives
    // "a.zip".
    std::string path = core::ParseURL(f->request_url_).Path;
    size_t slash = path.rfind('/');
    f->name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  } catch (const core::Error&) {
    f->name_ = "";
  }
  // A name stated by the server wins over the URL, unless nothing is left after its path is cut
  // off.
  if (std::string disposition = f->header_.Get("Content-Disposition"); !disposition.empty()) {
    if (std::string name = BaseName(DispositionFilename(disposition)); !name.empty()) f->name_ = name;
  }
  return f;
}

// Only closes the pooled bodies. Unlike Close, it adds no counters to stats_ and prints no
// statistics.
File::~File() {
  std::lock_guard lock(conns_lock_);
  for (auto& [id, conn] : conns_) conn->CloseBody();
  conns_.clear();
}

void File::Log(std::string_view line) const {
  if (log_) log_(line);
}

void File::Log2(std::string_view line) const {
  if (log_ && log_level_ >= 2) log_(line);
}

webrig::retrycontext::Context File::NewRetryContext() const { return webrig::retrycontext::New(retry_settings_); }

// Returns a copy, so a renewal on another thread cannot change the text while a request is being
// built from it.
std::string File::GetCurrentURL() {
  std::lock_guard lock(url_mutex_);
  return current_url_;
}

// Decides for connecting, renewing, discarding and reading alike whether another try makes sense.
// An early end of data, a network error and the statuses 429, 500, 502 and 503 may pass; others,
// such as 404, end the operation.
bool File::ShouldRetry(const core::Error& err) {
  // The root cause is examined because Discard wraps its errors in "discarding".
  if (IsEOF(core::RootCause(err))) return true;
  if (neterr::IsNetworkError(err)) {
    // This text marks an offline state that retrying would not end, so it fails at once.
    if (err.Message().find("simulated offline") != std::string::npos) return false;
    Log(fmt::format("Retrying: {}", err));
    return true;
  }
  if (const ServerError* se = core::As<ServerError>(err)) {
    switch (se->StatusCode) {
      case 429:
      case 500:
      case 502:
      case 503:
        return true;
      default:
        break;
    }
  }
  Log(fmt::format("Bailing on error: {}", err));
  return false;
}

// Makes one request. It returns true with conn ready to read at offset, returns false when the URL
// must be renewed first, and throws for everything else. The fields of conn are set only on
// success.
bool File::TryConnect(Conn& conn, int64_t offset) {
  const std::string url = GetCurrentURL();
  timeout::Request req{.URL = url};
  // The range has no end, so one response can go on serving later reads further along.
  req.Headers.Set("Range", fmt::format("bytes={}-", offset));
  timeout::Response resp = client_->Do(std::move(req));
  const std::string host = HostOf(url);

  // The body would start at byte 0, not at offset, and its bytes would be taken for the wrong part
  // of the file.
  if (resp.StatusCode == 200 && offset > 0) {
    resp.Close();
    throw MakeServerError(host, "HTTP Range header not supported", ServerErrorCode::kNoRangeSupport, 200);
  }
  if (resp.StatusCode >= 200 && resp.StatusCode < 300) {
    if (resp.StatusCode == 206) {
      // Bytes from anywhere but the asked offset would be handed on as the
      // wrong part of the file.
      const std::string range = resp.Headers.Get("Content-Range");
      std::optional<int64_t> start = RangeStart(range);
      if (!start || *start != offset) {
        resp.Close();
        throw MakeServerError(host, fmt::format("HTTP 206 with Content-Range {} for a request at {}",
                                                core::Quote(range), offset),
                              ServerErrorCode::kUnknown, 206);
      }
      // Skipped during Open, which is still finding out the size. Later, a missing or unreadable
      // total is accepted, and only a different number is refused, since mixing two versions of
      // the file would corrupt the result.
      if (KnownSize()) {
        size_t slash = range.rfind('/');
        std::optional<int64_t> total =
            slash == std::string::npos ? std::nullopt : ParseInt64(std::string_view(range).substr(slash + 1));
        if (total && *total != size_) {
          resp.Close();
          throw MakeServerError(host, fmt::format("remote file changed size: {} bytes, was {}", *total, size_),
                                ServerErrorCode::kUnknown, 206);
        }
      }
    }
    // These are copied before resp is moved into conn on its way to the cache.
    conn.header = resp.Headers;
    conn.request_url = resp.URL.empty() ? url : resp.URL;
    conn.status_code = resp.StatusCode;
    conn.content_length = resp.ContentLength;
    conn.resp.emplace(std::move(resp));
    // Created after the response is stored, because it keeps a reference to that response's body.
    conn.bt = std::make_unique<Backtracker>(offset, *conn.resp->Body, kCacheSize);
    return true;
  }

  std::string body;
  try {
    // The text serves the renewal check and the error message. Failing to read it must not hide
    // the HTTP status, hence the catch-all.
    body = core::io::ReadAllString(*resp.Body);
  } catch (...) {
    body = "could not read error body";
  }
  resp.Close();
  // The callback gets the full text, which is shortened only afterwards. The response is already
  // closed by now, so the callback has to rely on the body argument.
  if (needs_renewal_ && needs_renewal_(resp, body)) return false;
  if (body.size() > kMaxErrorBody) body = body.substr(0, kMaxErrorBody) + "...";
  throw MakeServerError(host, fmt::format("HTTP {}: {}", resp.StatusCode, body), ServerErrorCode::kUnknown,
                        resp.StatusCode);
}

void File::RenewURLWithRetries(int64_t offset) {
  webrig::retrycontext::Context rc = NewRetryContext();
  while (rc.ShouldTry()) {
    // Counts attempts, failed ones included.
    stats_.renews++;
    try {
      // The lock is held while the new URL is fetched, so connects on other threads wait for it
      // instead of trying the expired one. If get_url_ throws, the old URL stays.
      std::lock_guard lock(url_mutex_);
      current_url_ = get_url_();
      return;
    } catch (const core::Error& e) {
      if (!ShouldRetry(e)) {
        Log(fmt::format("[{:9d}-{:9d}] (Connect) bailing on {}", offset, offset, e));
        throw;
      }
      Log(fmt::format("[{:9d}-{:9d}] (Connect) retrying {}", offset, offset, e));
      rc.Retry(e);
    }
  }
  throw core::Wrap(rc.LastError ? *rc.LastError : core::New("no tries"), "htfs renew");
}

// Replaces whatever conn held with a response that starts at offset. Callers that want the old
// cache's counters kept must run CloseConn first, because they vanish with bt.
void File::Connect(Conn& conn, int64_t offset) {
  conn.CloseBody();
  conn.bt.reset();
  webrig::retrycontext::Context rc = NewRetryContext();
  int renewals = 0;
  while (rc.ShouldTry()) {
    // Restarted for each try, so connection_wait_ns holds only the time of the requests that
    // succeeded.
    const auto start = std::chrono::steady_clock::now();
    bool connected = false;
    try {
      connected = TryConnect(conn, offset);
    } catch (const core::Error& e) {
      if (!ShouldRetry(e)) throw;
      Log(fmt::format("[{:9d}-{:9d}] (Connect) retrying {}", offset, offset, e));
      rc.Retry(e);
      continue;
    }
    if (connected) {
      const core::Duration took(std::chrono::steady_clock::now() - start);
      Log(fmt::format("[{:9d}-{:9d}] (Connect) {}", offset, offset, took.String()));
      stats_.connections++;
      stats_.connection_wait_ns += took.Nanoseconds();
      return;
    }
    // A renewal is not reported to rc.Retry, so it needs its own limit; otherwise a server that
    // rejects each new URL could keep this going.
    if (++renewals >= kMaxRenewalsPlusOne) throw ErrTooManyRenewals();
    Log(fmt::format("[{:9d}-{:9d}] (Connect) renewing on url has expired and needs renewal", offset, offset));
    RenewURLWithRetries(offset);
  }
  throw core::Wrap(rc.LastError ? *rc.LastError : core::New("no tries"), "htfs connect");
}

// Moves the cache's counters into the file's totals and closes the body. Dropping bt afterwards
// means that a second call adds nothing.
void File::CloseConn(Conn& conn) {
  if (conn.bt) {
    stats_.num_cache_hits += conn.bt->NumCacheHits();
    stats_.num_cache_miss += conn.bt->NumCacheMiss();
    stats_.cached_bytes += conn.bt->CachedBytesServed();
    // TotalBytesServed includes bytes served again from the ring and bytes discarded, so this
    // total is more than what callers received.
    stats_.fetched_bytes += conn.bt->TotalBytesServed();
    conn.bt.reset();
  }
  conn.CloseBody();
}

// Hands out a connection whose next Read delivers the byte at offset, or null at or past a known
// end. The nearest response at or before offset is preferred, then the nearest that can step back,
// then a new request. The caller owns the result until it calls ReturnConn.
std::unique_ptr<File::Conn> File::BorrowConn(int64_t offset) {
  // The pool is locked only to pick a connection; the discard and the
  // connect, with their retries, run outside it, so that reads on other
  // threads go on meanwhile.
  std::unique_ptr<Conn> c;
  int64_t forward_dist = 0;
  {
    std::lock_guard lock(conns_lock_);
    if (KnownSize() && offset >= size_) return nullptr;

    Conn* forward = nullptr;
    Conn* backward = nullptr;
    int64_t backward_dist = 0;
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& conn = *it->second;
      if (conn.Stale(stale_threshold_)) {
        // The counters must be saved before erase destroys the connection.
        CloseConn(conn);
        stats_.expired++;
        it = conns_.erase(it);
        continue;
      }
      if (conn.bt) {
        const int64_t p = conn.bt->Offset();
        // For offset 1000, a connection at 900 is 100 ahead and would discard 100 bytes. One at
        // 1100 is 100 behind and qualifies only if its ring still holds at least 100 bytes.
        const int64_t ahead = offset - p;
        if (ahead >= 0 && ahead < kMaxJump && (forward == nullptr || ahead < forward_dist)) {
          forward = &conn;
          forward_dist = ahead;
        }
        const int64_t behind = p - offset;
        if (behind > 0 && behind < kMaxJump && conn.bt->Cached() >= behind &&
            (backward == nullptr || behind < backward_dist)) {
          backward = &conn;
          backward_dist = behind;
        }
      }
      ++it;
    }

    auto take = [&](Conn* conn) {
      // Extracting removes the entry under the lock, so no other thread can pick the same
      // connection.
      auto node = conns_.extract(conn->id);
      return std::move(node.mapped());
    };

    if (forward != nullptr) {
      c = take(forward);
    } else if (!forbid_backtracking_ && backward != nullptr) {
      c = take(backward);
      const int64_t p = c->bt->Offset();
      Log2(fmt::format("[{:9d}-{:9d}] (Borrow) {} <-- {} ({})", offset, offset, p - backward_dist, p, c->id));
      // Cannot throw here, because the search accepted only connections with enough cached bytes.
      c->bt->Backtrack(backward_dist);
      return c;
    }
  }

  if (c != nullptr) {
    // The last reader may have left a read-back unfinished. Without cancelling it, the next read
    // would return those old bytes instead of the ones at Offset().
    c->bt->Backtrack(0);
    if (forward_dist > 0) {
      const int64_t p = c->bt->Offset();
      Log2(fmt::format("[{:9d}-{:9d}] (Borrow) {} --> {} ({})", offset, offset, p, p + forward_dist, c->id));
      try {
        // Discard turns each failure into a core::Error, so the handler below sees them all.
        c->bt->Discard(forward_dist);
      } catch (const core::Error& e) {
        if (!ShouldRetry(e)) {
          CloseConn(*c);
          throw;
        }
        Log2(fmt::format("[{:9d}-] (Borrow) discard failed, reconnecting", offset));
        try {
          // Connects straight at the target, so the bytes not yet skipped are never fetched.
          Connect(*c, offset);
        } catch (...) {
          CloseConn(*c);
          throw;
        }
      }
    }
    return c;
  }

  Log(fmt::format("[{:9d}-{:9d}] (Borrow) new connection", offset, offset));
  c = std::make_unique<Conn>();
  c->id = GenerateID();
  c->touched_at = std::chrono::steady_clock::now();
  try {
    Connect(*c, offset);
  } catch (...) {
    CloseConn(*c);
    throw;
  }
  return c;
}

// Takes back a borrowed connection and pools it. After Close it is closed instead, which covers
// reads that were still running when the file was closed.
void File::ReturnConn(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(conns_lock_);
  if (closed_ || !conn->bt) {
    // A connection without an open response is worth nothing to the pool.
    CloseConn(*conn);
    return;
  }
  conn->touched_at = std::chrono::steady_clock::now();
  std::string id = conn->id;
  conns_[id] = std::move(conn);
  // Trimming waits until the pool is over one and a half times max_conns_, then cuts it back to
  // max_conns_. With a maximum of 8, twelve connections stay (24 is not over 24), and the
  // thirteenth leaves 8.
  if (2 * conns_.size() > 3 * max_conns_) {
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> aged;
    aged.reserve(conns_.size());
    for (auto& [cid, c] : conns_) aged.emplace_back(c->touched_at, cid);
    // Youngest first: the most recently returned are kept.
    std::sort(aged.begin(), aged.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = max_conns_; i < aged.size(); ++i) {
      auto it = conns_.find(aged[i].second);
      CloseConn(*it->second);
      conns_.erase(it);
    }
  }
}

// Fills buf completely unless the file ends first, so a short count means end of file and not a
// short network read. On an error the count is lost, even if some bytes were already copied.
size_t File::DoReadAt(core::io::ByteSpan buf, int64_t offset) {
  if (buf.empty()) return 0;
  if (offset < 0) throw core::Errorf("htfs: negative offset {}", offset);
  if (KnownSize()) {
    if (offset >= size_) return 0;
    // Never hand on bytes past the size the server announced.
    buf = buf.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset)));
  }
  std::unique_ptr<Conn> conn = BorrowConn(offset);
  if (conn == nullptr) return 0;
  // Runs on each way out, exceptions included. If a reconnect failed, the connection has no cache
  // left and ReturnConn drops it.
  core::ScopeExit returner([this, &conn] {
    if (conn) ReturnConn(std::move(conn));
  });

  size_t n = 0;
  int fruitless = 0;
  size_t at_last_reconnect = 0;
  while (n < buf.size()) {
    std::optional<core::Error> failure;
    try {
      size_t got = conn->bt->Read(buf.subspan(n));
      if (got > 0) {
        n += got;
        continue;
      }
      // The response ended. Without a known size that is the end of the file.
      if (!KnownSize()) return n;
      // With a known size, buf was cut to what the file holds, so an early end means the response
      // was cut off. If 600 of 1000 bytes came, the loop reconnects at 600.
      failure = core::ErrEOF();
    } catch (const core::Error& e) {
      failure = e;
    } catch (...) {
      failure = core::FromCurrentException();
    }
    if (!ShouldRetry(*failure)) throw *failure;
    // No byte has arrived since the last reconnect. Eight such reconnects are allowed and the
    // ninth failure in a row throws; any progress starts the count again.
    if (n == at_last_reconnect) {
      if (++fruitless > kMaxFruitlessReconnects) {
        throw core::Wrapf(*failure, "htfs: giving up after {} reconnects without progress at {}",
                          kMaxFruitlessReconnects, offset + static_cast<int64_t>(n));
      }
    } else {
      fruitless = 0;
    }
    at_last_reconnect = n;
    Log(fmt::format("Got {}, retrying", *failure));
    // Taken before CloseConn drops the cache. A failure can only come from upstream, after any
    // read-back is used up, so this is exactly the next byte that buf needs.
    const int64_t at = conn->bt->Offset();
    CloseConn(*conn);
    Connect(*conn, at);
  }
  return n;
}

size_t File::ReadAt(core::io::ByteSpan buf, int64_t offset) {
  // Without detailed logging the messages are not even formatted.
  if (log_level_ < 2 || !log_) return DoReadAt(buf, offset);
  const int64_t end = offset + static_cast<int64_t>(buf.size());
  try {
    size_t n = DoReadAt(buf, offset);
    std::string what = n == buf.size() ? "full"
                       : n == 0        ? "zero"
                                       : fmt::format("partial ({} of {})", n, buf.size());
    Log2(fmt::format("[{:9d}-{:9d}] (ReadAt) {}", offset, end, what));
    return n;
  } catch (const core::Error& e) {
    Log2(fmt::format("[{:9d}-{:9d}] (ReadAt) zero, with err {}", offset, end, e));
    throw;
  }
}

// Reads at the file's own position and moves it only on success, so a failed read can be repeated
// from the same place. offset_ has no lock: Read and Seek must not run at the same time.
size_t File::Read(core::io::ByteSpan buf) {
  const int64_t start = offset_;
  size_t n = 0;
  try {
    n = DoReadAt(buf, start);
  } catch (const core::Error& e) {
    Log2(fmt::format("[{:9d}-{:9d}] (Read) 0/{} {}", start, start + static_cast<int64_t>(buf.size()), buf.size(), e));
    throw;
  }
  offset_ += static_cast<int64_t>(n);
  Log2(fmt::format("[{:9d}-{:9d}] (Read) {}/{} {}", start, start + static_cast<int64_t>(buf.size()), n, buf.size(),
                   n < buf.size() ? "EOF" : "<nil>"));
  return n;
}

int64_t File::Seek(int64_t offset, core::io::Whence whence) {
  int64_t target = 0;
  switch (whence) {
    case core::io::Whence::kStart:
      target = offset;
      break;
    case core::io::Whence::kCurrent:
      target = offset_ + offset;
      break;
    case core::io::Whence::kEnd:
      target = size_ + offset;
      break;
    default:
      throw core::Errorf("invalid whence value {}", static_cast<int>(whence));
  }
  // Targets outside the file are moved to its edge instead of failing. With size 1000, seeking to
  // 5000 lands on 1000, and going back 50 from 20 lands on 0. Without a positive size there is no
  // upper limit.
  target = std::max<int64_t>(target, 0);
  if (size_ > 0) target = std::min(target, size_);
  offset_ = target;
  return offset_;
}

// The time is that of the call, not of the remote file, so it differs between calls.
core::io::FileInfo File::Stat() { return core::io::FileInfo(name_, size_, core::io::FileMode(0), core::Time::Now()); }

// Connections add their counters only when closed, so bytes served by open ones are not in this
// figure yet.
int64_t File::FetchedBytes() const { return stats_.fetched_bytes.load(); }
int64_t File::CachedBytes() const { return stats_.cached_bytes.load(); }

// Closes the pooled connections and, if asked, prints the totals. A second call returns early, so
// the statistics appear once.
void File::Close() {
  std::lock_guard lock(conns_lock_);
  if (closed_) return;
  for (auto it = conns_.begin(); it != conns_.end();) {
    // Must come before the totals are read, because it adds each connection's share to them.
    CloseConn(*it->second);
    it = conns_.erase(it);
  }
  if (dump_stats_) {
    const int64_t fetched = stats_.fetched_bytes.load();
    const int64_t cached = stats_.cached_bytes.load();
    const int64_t hits = stats_.num_cache_hits.load();
    int64_t reads = hits + stats_.num_cache_miss.load();
    // Avoids dividing zero by zero when nothing was read.
    if (reads == 0) reads = -1;
    core::log::Printf("====== htfs stats for {}", name_);
    core::log::Printf("= conns: {} total, {} expired, {} renews, wait {}", stats_.connections.load(),
                      stats_.expired.load(), stats_.renews.load(),
                      core::Duration(stats_.connection_wait_ns.load()).String());
    core::log::Printf("= fetched: {} / {} ({:.2f}%)", webrig::progress::FormatBytes(fetched),
                      webrig::progress::FormatBytes(size_), size_ == 0 ? 0.0 : double(fetched) / double(size_) * 100);
    // The share is right because fetched already includes the cached bytes: 100 from upstream and
    // 40 again give 40 of 140, or 28.57%.
    core::log::Printf("= served from cache: {} ({:.2f}% of all served bytes)", webrig::progress::FormatBytes(cached),
                      fetched == 0 ? 0.0 : double(cached) / double(fetched) * 100);
    core::log::Printf("= cache hit rate: {:.2f}% (out of {} reads)", double(hits) / double(reads) * 100, reads);
    core::log::Printf("========================================");
  }
  closed_ = true;
}

}  // namespace webrig::htfs
