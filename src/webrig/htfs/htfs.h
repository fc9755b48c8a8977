// The random-access HTTP file: an http or https resource read with range
// requests over a small pool of kept-open responses ("connections").
//
// A connection positioned just before the wanted offset (less than 1 MiB)
// is reused by reading and dropping the bytes in between; one positioned
// just after it is reused by serving the bytes again from its 1 MiB
// read-back cache; otherwise a new "Range: bytes=N-" request is made.
// Failed requests are retried with back-off (webrig::retrycontext); a URL
// that the server reports as expired (NeedsRenewalFunc) is fetched again
// from GetURLFunc, at most 4 times per connection attempt.
//
//   auto f = htfs::File::Open(get_url, needs_renewal, {.Client = client});
//   f->ReadAt(buf, 1234);
//
// Request URLs can carry an API key in their query: no debug line and no
// error names a URL with its query.
//
// Thread safety: ReadAt may be called from many threads at once (each read
// uses its own connection; the pool is locked only while one is picked, so
// a read that connects, retries or skips ahead holds up no other read); Read
// and Seek share one position and serve one thread at a time; Close must
// not race other calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/io/file.h"
#include "webrig/retrycontext/retrycontext.h"
#include "webrig/timeout/header.h"

namespace webrig::timeout {
class Client;
struct Response;
}  // namespace webrig::timeout

namespace webrig::htfs {

// The URL to download from, afresh at each call; throws on failure.
using GetURLFunc = std::function<std::string()>;
// Whether a failed response (with its whole body) means the URL expired.
using NeedsRenewalFunc = std::function<bool(const webrig::timeout::Response& response, std::string_view body)>;
// Receives one debug line.
using LogFunc = std::function<void(std::string_view line)>;

struct Settings {
  // Makes every request; null: a client of our own (timeout::NewDefaultClient).
  std::shared_ptr<webrig::timeout::Client> Client{};
  // Null: MaxTries 10, no consumer. REQUIRES: MaxTries >= 1 when given.
  std::optional<webrig::retrycontext::Settings> RetrySettings{};
  LogFunc Log{};
  // 0 keeps 1; 2 and more add the per-read lines.
  int LogLevel = 0;
  // Never reuse a connection backwards (also HTFS_NO_BACKTRACK=1).
  bool ForbidBacktracking = false;
  // Print statistics through the standard logger on Close (also
  // HTFS_DUMP_STATS=1).
  bool DumpStats = false;
};

enum class ServerErrorCode { kUnknown = 0, kNoRangeSupport = 1 };

// Payload of a failed request's error, whose text is "<Host>: <Message>".
// Find it with core::As<ServerError>.
struct ServerError {
  std::string Host;  // host and port of the request as first sent
  std::string Message;
  ServerErrorCode Code = ServerErrorCode::kUnknown;
  int StatusCode = 0;
};

// "HTTP file not found on server": Open's answer to a 404. Compare with core::Is.
const core::Error& ErrNotFound();
// "Giving up, getting too many renewals. Try again later or contact support."
const core::Error& ErrTooManyRenewals();

class File final : public core::io::File {
 public:
  // Opens the resource: calls get_url, makes the first request at offset 0
  // (its connection stays pooled, so a read from the start needs no second
  // request) and learns size and name. Throws "htfs.Open (getting URL): ..."
  // or "htfs.Open (initial request): ..." around the cause (a 404 becomes
  // ErrNotFound), or "Could not parse file size: ..." for a bad
  // Content-Range. The caller owns the file and closes it.
  static std::unique_ptr<File> Open(GetURLFunc get_url, NeedsRenewalFunc needs_renewal, Settings settings);

  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Closes every pooled connection; prints the statistics when asked. A
  // second Close does nothing.
  void Close() override;
  // Reads at the current position and advances it by the count.
  size_t Read(core::io::ByteSpan buf) override;
  // Fills `buf` from `offset`; fewer bytes only at the end of the file (a
  // read at or past the known size returns 0 without a request). A
  // connection that ends early is reconnected where it stopped; an error
  // that is not retried (or a retry that ran out) is thrown.
  size_t ReadAt(core::io::ByteSpan buf, int64_t offset) override;
  // Moves the position (clamped to 0 and the size); no request is made.
  int64_t Seek(int64_t offset, core::io::Whence whence) override;
  // Name, size, mode 0, the current time. Never throws.
  core::io::FileInfo Stat() override;

  // The header of the first response.
  const webrig::timeout::Header& GetHeader() const { return header_; }
  // The size learned at open (0 or -1 when the server gave none).
  int64_t Size() const { return size_; }

  // Connections idle longer than this are closed at the next borrow (10 s).
  void SetConnStaleThreshold(std::chrono::steady_clock::duration d) { stale_threshold_ = d; }

  // Counters, for tests and benchmarks: requests made (successful
  // connects), and bytes delivered by connections (from upstream and from
  // read-back caches), counted as connections close or return.
  int64_t NumConnections() const { return stats_.connections.load(); }
  int64_t NumRenews() const { return stats_.renews.load(); }
  int64_t FetchedBytes() const;
  int64_t CachedBytes() const;

  struct Conn;  // one open response; private to htfs.cpp

 private:
  File() = default;

  std::unique_ptr<Conn> BorrowConn(int64_t offset);
  void ReturnConn(std::unique_ptr<Conn> conn);
  void CloseConn(Conn& conn);
  void Connect(Conn& conn, int64_t offset);
  bool TryConnect(Conn& conn, int64_t offset);
  void RenewURLWithRetries(int64_t offset);
  bool ShouldRetry(const core::Error& err);
  std::string GetCurrentURL();
  bool KnownSize() const { return size_ > 0; }
  size_t DoReadAt(core::io::ByteSpan buf, int64_t offset);
  webrig::retrycontext::Context NewRetryContext() const;
  void Log(std::string_view line) const;
  void Log2(std::string_view line) const;

  GetURLFunc get_url_;
  NeedsRenewalFunc needs_renewal_;
  std::shared_ptr<webrig::timeout::Client> client_;
  webrig::retrycontext::Settings retry_settings_;
  LogFunc log_;
  int log_level_ = 1;
  std::string name_ = "<remote file>";
  int64_t size_ = 0;
  int64_t offset_ = 0;
  std::chrono::steady_clock::duration stale_threshold_ = std::chrono::seconds(10);
  size_t max_conns_ = 8;
  bool closed_ = false;
  std::map<std::string, std::unique_ptr<Conn>> conns_;
  std::mutex conns_lock_;
  std::string current_url_;
  std::mutex url_mutex_;
  webrig::timeout::Header header_;
  std::string request_url_;
  bool forbid_backtracking_ = false;
  bool dump_stats_ = false;

  struct Stats {
    std::atomic<int64_t> fetched_bytes{0};
    std::atomic<int64_t> cached_bytes{0};
    std::atomic<int64_t> num_cache_miss{0};
    std::atomic<int64_t> num_cache_hits{0};
    std::atomic<int64_t> connection_wait_ns{0};
    std::atomic<int64_t> connections{0};
    std::atomic<int64_t> expired{0};
    std::atomic<int64_t> renews{0};
  };
  Stats stats_;
};

}  // namespace webrig::htfs
