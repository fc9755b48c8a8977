/*
 * Sends a byte stream to one session URL in PUT requests that can be resumed after a partial
 * commit. Write cuts the stream into blocks, a relay thread holds one block back so that the
 * stream's last can be marked, and a worker thread gathers blocks into groups and uploads each
 * with retries. What the storage reports as committed decides how far offset_ moves and which
 * bytes are sent again. The first recorded error cancels the context shared by both threads and
 * the requests, and the producer meets it in its next Write or Close. Close must be called to
 * finish an upload; destroying the object without it abandons the upload.
 */
#include "webrig/uploader/uploader.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "quarn/state/consumer.h"
#include "webrig/progress/format.h"
#include "webrig/retrycontext/retrycontext.h"
#include "webrig/timeout/client.h"

namespace webrig::uploader {

namespace {

// Defaults that ReadEnvironment may replace. The tries are looked up for each group and status
// query, the time-outs only when an upload makes its own client, so a later change leaves the
// time-outs of that client as they were.
std::atomic<int64_t> g_max_retries{15};
std::atomic<int64_t> g_connect_seconds{30};
std::atomic<int64_t> g_idle_seconds{60};
std::atomic<int64_t> g_next_id{0};

// How a status code answers, by the session protocol's classes.
enum class Gcs { kResume, kNeedQuery, kUploadComplete, kSessionPoisonedOrExpired, kSessionNotFound, kUnknown };

std::string_view GcsName(Gcs c) {
  switch (c) {
    case Gcs::kResume: return "gcsResume";
    case Gcs::kNeedQuery: return "gcsNeedQuery";
    case Gcs::kUploadComplete: return "gcsUploadComplete";
    case Gcs::kSessionPoisonedOrExpired: return "gcsSessionPoisonedOrExpired";
    case Gcs::kSessionNotFound: return "gcsSessionNotFound";
    case Gcs::kUnknown: break;
  }
  return "gcsUnknown";
}

// 308 is the one code that lets TryPut go on to read a Range header. 408 and 5xx leave the outcome
// open, so the storage is asked what it kept. Codes without a class, such as 403, become kUnknown
// and end the upload when they answer a group's request.
Gcs Classify(int code) {
  if (code == 308) return Gcs::kResume;
  if (code == 408 || (code >= 500 && code <= 599)) return Gcs::kNeedQuery;
  if (code == 200 || code == 201) return Gcs::kUploadComplete;
  if (code == 410) return Gcs::kSessionPoisonedOrExpired;
  if (code == 404) return Gcs::kSessionNotFound;
  return Gcs::kUnknown;
}

// A request that got no response: retried within the group's tries.
struct NetError {};
// A group the storage committed only part of.
struct RetryError {
  // Counted from the start of the failed request, not of the whole upload; 0 means the same bytes
  // are sent again.
  int64_t CommittedBytes = 0;
};

struct HttpRange {
  int64_t Start = 0;
  int64_t End = 0;  // exclusive
  // Turns the exclusive end back into the header's inclusive one: {0, 100} prints as "bytes=0-99".
  std::string String() const { return fmt::format("bytes={}-{}", Start, End - 1); }
};

// The whole text must be a number: an empty text, a leading space or plus sign, trailing
// characters and a value beyond 64 bits all throw, with the same message.
int64_t ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    throw core::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", s);
  }
  return v;
}

// Wants exactly one "=" and, after it, exactly one "-". "bytes=0-99" gives {0, 100}, as the
// header's end is inclusive and End is not. The unit before "=" is not checked. A second dash is
// refused, so a negative end such as "0--5" never reaches the number parser.
HttpRange ParseRangeHeader(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || text.find('=', eq + 1) != std::string_view::npos) {
    throw core::Errorf("invalid range header, expected \"key=val\", got \"{}\"", text);
  }
  std::string_view value = text.substr(eq + 1);
  size_t dash = value.find('-');
  if (dash == std::string_view::npos || value.find('-', dash + 1) != std::string_view::npos) {
    throw core::Errorf("invalid range header, expected \"start-end\", got \"{}\"", value);
  }
  return {ParseInt64(value.substr(0, dash)), ParseInt64(value.substr(dash + 1)) + 1};
}

struct Block {
  std::vector<std::byte> data;
  bool last = false;
};

// A group's bytes as the blocks hold them, so that sending a group copies
// nothing beforehand.
using Spans = std::vector<core::io::ConstByteSpan>;

int64_t SizeOf(const Spans& spans) {
  int64_t n = 0;
  for (const auto& s : spans) n += int64_t(s.size());
  return n;
}

// `spans` without its first `n` bytes.
Spans DropFront(const Spans& spans, int64_t n) {
  // The result views the same memory as the input, so the blocks must outlive it. With spans of 4
  // and 4 bytes and n = 6, the first is skipped and leaves n = 2, then the last 2 bytes of the
  // second are kept; spans after that would be kept whole.
  Spans out;
  for (const auto& s : spans) {
    if (n >= int64_t(s.size())) {
      n -= int64_t(s.size());
      continue;
    }
    out.push_back(s.subspan(size_t(n)));
    n = 0;
  }
  return out;
}

// The request body: the group's bytes, counted as the client reads them.
class CountingBody final : public core::io::Reader {
 public:
  // Holds views, not bytes: the blocks behind them stay in the worker's group until Put has
  // returned. Each try gets a new body, so a retry reads from the start of what is left.
  CountingBody(Spans data, std::function<void(int64_t)> on_read)
      : data_(std::move(data)), on_read_(std::move(on_read)) {}
  // Fills buf across span borders and returns 0 once the spans are used up. on_read_ gets the
  // running total rather than the size of this read: reads of 100 and 50 bytes report 100, then
  // 150.
  size_t Read(core::io::ByteSpan buf) override {
    size_t n = 0;
    while (n < buf.size() && part_ < data_.size()) {
      core::io::ConstByteSpan part = data_[part_];
      size_t take = std::min(buf.size() - n, part.size() - pos_);
      std::copy_n(part.begin() + pos_, take, buf.begin() + n);
      n += take;
      pos_ += take;
      // Also steps over an empty span, for which take is 0; otherwise the loop would not advance.
      if (pos_ == part.size()) {
        ++part_;
        pos_ = 0;
      }
    }
    read_ += int64_t(n);
    if (on_read_ && n > 0) on_read_(read_);
    return n;
  }

 private:
  Spans data_;
  size_t part_ = 0;
  size_t pos_ = 0;
  int64_t read_ = 0;
  std::function<void(int64_t)> on_read_;
};

class Upload final : public ResumableUpload {
 public:
  Upload(std::string url, Settings settings)
      : url_(std::move(url)),
        settings_(std::move(settings)),
        id_(g_next_id.fetch_add(1)),
        queue_(size_t(std::max<int64_t>(1, settings_.MaxChunkGroup))),
        stop_(core::WithCancel(core::Background())) {
    // A client given in the settings is used as it is, with its own time-outs.
    if (!settings_.Client) settings_.Client = timeout::NewClient(ConnectTimeout(), IdleTimeout());
    split_buf_.reserve(kBlockSize);
    // Started last, because the thread uses the queues, the context and the client at once.
    worker_ = std::thread([this] { Work(); });
  }

  ~Upload() override {
    // An upload dropped without Close: stop its threads, in flight or not.
    stop_.cancel();
    // Comes after the cancel on purpose. A closed blocks_ alone means the stream has ended, and
    // the relay would mark the block it holds as last and so let a cut-short stream be completed.
    if (!closed_) blocks_.Close();
    if (worker_.joinable()) worker_.join();
  }

  void SetConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) override {
    std::lock_guard lock(listener_mu_);
    consumer_ = std::move(consumer);
  }
  void SetProgressListener(ProgressListenerFunc listener) override {
    std::lock_guard lock(listener_mu_);
    listener_ = std::move(listener);
  }

  // A full buffer is handed on only when more bytes arrive. Writing exactly two blocks' worth
  // hands over one and keeps the other for Close, so the last block is empty only if nothing was
  // written. Blocks while the relay is still busy with an earlier block, which limits how much
  // data waits in memory.
  size_t Write(core::io::ConstByteSpan data) override {
    size_t taken = 0;
    while (taken < data.size()) {
      if (auto e = Err()) throw *e;
      if (closed_) return 0;
      if (split_buf_.size() == size_t(kBlockSize)) {
        // Passes a copy, so that split_buf_ keeps its reserved storage for the next block.
        Hand(Block{split_buf_, false});
        split_buf_.clear();
      }
      size_t n = std::min(size_t(kBlockSize) - split_buf_.size(), data.size() - taken);
      split_buf_.insert(split_buf_.end(), data.begin() + taken, data.begin() + taken + n);
      taken += n;
    }
    // A failure recorded during the copy is reported now rather than at the next call.
    if (auto e = Err()) throw *e;
    return closed_ ? 0 : data.size();
  }

  void Close() override {
    if (closed_) {
      if (auto e = Err()) throw *e;
      return;
    }
    // Set before the hand-over, so that a Close that throws still counts: a second call skips the
    // work and throws the recorded error again.
    closed_ = true;
    try {
      // Sent even when empty, since the relay needs a block to mark as last. The flag is false
      // here because the relay sets it once blocks_ is closed.
      Hand(Block{std::move(split_buf_), false});
    } catch (const core::Error&) {
      // The recorded error is thrown below.
    }
    blocks_.Close();
    // Waits until the worker has sent the remaining groups or failed, so the check below sees the
    // final outcome.
    if (worker_.joinable()) worker_.join();
    if (auto e = Err()) throw *e;
  }

 private:
  std::shared_ptr<const quarn::state::Consumer> GetConsumer() const {
    std::lock_guard lock(listener_mu_);
    return consumer_;
  }

  std::optional<core::Error> Err() const {
    std::lock_guard lock(err_mu_);
    return err_;
  }

  // Keeps the first error; later ones are often just the cancellation it caused. err_ is set
  // before the cancel, so a producer woken by the cancelled context finds the real reason in
  // Err().
  void Record(const core::Error& e) {
    {
      std::lock_guard lock(err_mu_);
      if (err_) return;
      err_ = e;
    }
    stop_.cancel();
  }

  // Hands a block to the relay; gives up once the upload has failed.
  void Hand(Block block) {
    try {
      blocks_.Send(stop_.ctx, std::move(block));
    } catch (const core::Error&) {
      // The send fails because the context ended; the recorded error says why and is preferred.
      if (auto e = Err()) throw *e;
      throw;
    }
  }

  template <class... Args>
  void Debug(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) const {
    auto consumer = GetConsumer();
    if (!consumer || !consumer->OnMessage) return;
    consumer->Debugf("[{}-{}] {}", tag, id_, fmt::format(format, std::forward<Args>(args)...));
  }

  // Keeps one block back, so that the one that ends the stream can be marked.
  void Relay() {
    std::optional<Block> kept;
    try {
      for (;;) {
        // Empty once blocks_ is closed and drained, which is the moment the kept block is known to
        // be the last.
        std::optional<Block> b = blocks_.Receive(stop_.ctx);
        if (!b) {
          if (kept) {
            kept->last = true;
            queue_.Send(stop_.ctx, std::move(*kept));
          }
          break;
        }
        if (kept) queue_.Send(stop_.ctx, std::move(*kept));
        kept = std::move(b);
      }
    } catch (const core::Error&) {
      // The upload failed or was dropped: nothing more is passed on.
    }
    queue_.Close();
  }

  void Work() {
    // A separate thread, so that the producer can go on filling queue_ while this one waits on a
    // request.
    std::thread relay([this] { Relay(); });
    const size_t max_blocks = size_t(std::max<int64_t>(1, settings_.MaxChunkGroup));
    // The group's blocks, sent as they are: at most max_blocks of them.
    std::vector<Block> group;
    group.reserve(max_blocks);
    try {
      for (;;) {
        group.clear();
        std::optional<Block> b = queue_.Receive(stop_.ctx);
        if (!b) break;  // closed without a final block: only after a failure
        group.push_back(std::move(*b));
        size_t blocks = 1;
        // Moving a Block copies its bool, so last still holds its value here.
        bool final = b->last;
        bool stopped = false;
        while (!final && blocks < max_blocks) {
          // After the first block, each further one is waited for at most 100 ms, so a slow
          // producer gets small groups instead of long delays. The time-out is derived from stop_,
          // so a cancelled upload ends the wait too, and the check in the handler tells the two
          // cases apart.
          core::ContextAndCancel wait = core::WithTimeout(stop_.ctx, core::kMillisecond * 100);
          try {
            b = queue_.Receive(wait.ctx);
          } catch (const core::Error&) {
            wait.cancel();
            if (stop_.ctx.Err()) stopped = true;
            break;  // the time ran out: send what there is
          }
          wait.cancel();
          if (!b) {
            stopped = true;
            break;
          }
          final = b->last;
          group.push_back(std::move(*b));
          ++blocks;
        }
        // The gathered blocks are dropped: the upload has ended, or the queue closed without a
        // last block.
        if (stopped) break;
        if (final) {
          Debug("ru", "Uploading last {} chunks", blocks);
        } else {
          Debug("ru", "Uploading {} chunks", blocks);
        }
        Spans spans;
        for (const Block& g : group) spans.push_back(core::io::ConstByteSpan(g.data));
        Put(spans, final);
        if (final) break;
      }
    } catch (const core::Error& e) {
      // If the context has ended and no error is recorded, the upload was dropped, and e is only
      // the resulting cancellation; a plain message replaces it. Otherwise e is the real cause,
      // and Record ignores it if another came first.
      if (!stop_.ctx.Err() || Err()) {
        Record(e);
      } else {
        Record(core::New("upload abandoned"));
      }
    }
    stop_.cancel();  // wakes the relay when the worker ends first
    relay.join();
  }

  // The tries and pauses of one group or one status query.
  retrycontext::Context NewRetryContext() const {
    retrycontext::Settings rs;
    rs.MaxTries = MaxRetries();
    rs.Consumer = GetConsumer();
    if (settings_.FakeSleep) {
      rs.NoSleep = true;
      rs.FakeSleep = settings_.FakeSleep;
    }
    return retrycontext::New(rs);
  }

  // Sends one group, shrinking rest as parts of it are committed. The tries are counted per group,
  // and a partial commit uses one up as well. An error with neither payload, including a status
  // query that gave up, ends the upload without another try.
  void Put(const Spans& group, bool final) {
    retrycontext::Context rc = NewRetryContext();
    Spans rest = group;
    while (rc.ShouldTry()) {
      try {
        TryPut(rest, final);
        offset_ += SizeOf(rest);
        return;
      } catch (const core::Error& e) {
        // Checked first because TryPut labels a cancelled request as a network error too, which
        // would otherwise be retried.
        if (stop_.ctx.Err()) throw;
        if (e.Payload<NetError>() != nullptr) {
          rc.Retry(e);
          continue;
        }
        if (const RetryError* r = e.Payload<RetryError>()) {
          // For a final group at offset 1000 with 500 bytes, of which 200 were committed, offset_
          // becomes 1200 and rest the last 300 bytes. Both must move together, or the next
          // Content-Range would not match its body.
          offset_ += r->CommittedBytes;
          rest = DropFront(rest, r->CommittedBytes);
          rc.Retry(core::New("Having troubles uploading some blocks"));
          continue;
        }
        throw;
      }
    }
    throw core::New("Too many errors, stopping upload");
  }

  timeout::Response Send(timeout::Request req) {
    req.Ctx = stop_.ctx;
    return settings_.Client->Do(std::move(req));
  }

  // Returns when the group is done; otherwise throws, with NetError or RetryError attached if Put
  // may try again. It does not move offset_ itself.
  void TryPut(const Spans& buf, bool final) {
    const int64_t n = SizeOf(buf);
    // A partial commit that leaves a non-final group at an uneven length also ends here on the
    // next try.
    if (!final && n % kBlockSize != 0) {
      throw core::Errorf("internal error: trying to upload non-last buffer of {} bytes (not a multiple of chunk size {})",
                         n, kBlockSize);
    }
    const int64_t offset = offset_.load();
    timeout::Request req;
    req.Method = "PUT";
    req.URL = url_;
    if (final) {
      req.Headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + n - 1, offset + n));
    } else {
      req.Headers.Set("Content-Range", fmt::format("bytes {}-{}/*", offset, offset + n - 1));
    }
    ProgressListenerFunc listener;
    {
      // The listener is copied so that it runs without the lock held; one set during a request
      // takes effect from the next request.
      std::lock_guard lock(listener_mu_);
      listener = listener_;
    }
    req.BodyReader = std::make_shared<CountingBody>(buf, [listener, offset](int64_t read) {
      // Reports bytes read for sending, not bytes committed, so the figure can fall back when a
      // group is retried.
      if (listener) listener(offset + read);
    });
    req.ContentLength = n;
    Debug("cu", "\u2192 Uploading {}-{} ({})", offset, offset + n - 1, final ? "final slice" : "more to come");
    const core::Time start = core::Time::Now();
    timeout::Response resp;
    try {
      resp = Send(std::move(req));
    } catch (const core::Error& e) {
      Debug("cu", "while uploading {}-{}: \n{}", offset, offset + n - 1, e.Message());
      throw core::Wrap(e, "network error").WithPayload(NetError{});
    }
    resp.Close();
    const core::Duration elapsed = core::Time::Now().Sub(start);
    Debug("cu", "\u2190 {} (in {})", resp.Status, elapsed.String());
    Gcs cls = Classify(resp.StatusCode);
    if (cls == Gcs::kUploadComplete && final) {
      Debug("cu", "\u2713 {} upload complete!", progress::FormatBytes(offset + n));
      return;
    }
    if (cls == Gcs::kNeedQuery) {
      Debug("cu", "  \u2192 Need to query upload status (because of HTTP {})", resp.Status);
      // The answer replaces resp, so the Range read below comes from the status query and not from
      // the failed upload.
      resp = QueryStatus();
      cls = Classify(resp.StatusCode);
      // The storage kept the whole final request but failed to say so.
      if (cls == Gcs::kUploadComplete && final) {
        Debug("cu", "\u2713 {} upload complete!", progress::FormatBytes(offset + n));
        return;
      }
      Debug("cu", "  \u2190 Got upload status, trying to resume");
    }
    // A completion reported for a group that is not final ends here too, as an error.
    if (cls != Gcs::kResume) throw core::Errorf("got HTTP {} ({})", resp.StatusCode, GcsName(cls));

    std::string range = resp.Headers.Get("Range");
    if (range.empty()) {
      Debug("cu", "\u274c Commit failed (null range), retrying");
      throw core::New("retrying, 0 bytes committed").WithPayload(RetryError{0});
    }
    HttpRange r = ParseRangeHeader(range);
    if (r.Start != 0) {
      throw core::Errorf("upload failed: beginning not committed somehow (committed range: {})", r.String());
    }
    auto speed = [&](int64_t bytes) { return progress::FormatBPS(bytes, elapsed); };
    // offset is where this request began, so a match means that its bytes are all stored. Put then
    // adds them to offset_.
    if (r.End == offset + n) {
      Debug("cu", "\u2713 Commit succeeded ({} blocks stored @ {})", n / kBlockSize, speed(n));
      return;
    }
    // Negative when the storage reports less than was committed before: offset 1000 and
    // "bytes=0-799" give -200. Those bytes are no longer held in rest, so the upload cannot resume
    // and fails at the end of this method.
    const int64_t committed = r.End - offset;
    if (committed > n) {
      throw core::Errorf("upload failed: committed range {} goes past the {} bytes sent", r.String(), offset + n);
    }
    if (committed == 0) {
      Debug("cu", "\u274c Commit failed (retrying {} blocks)", n / kBlockSize);
      throw core::New("retrying, 0 bytes committed").WithPayload(RetryError{0});
    }
    if (committed > 0) {
      Debug("cu", "\u2713 Commit partially succeeded ({} / {} byte, {} blocks stored @ {} / s)", committed, n,
            committed / kBlockSize, progress::FormatBytes(int64_t(double(committed) / std::max(elapsed.Seconds(), 1e-9))));
      throw core::Errorf("retrying, {} bytes committed", committed).WithPayload(RetryError{committed});
    }
    throw core::Errorf("upload failed: committed negative bytes somehow (committed range: {}, expectedOffset: {})",
                       r.String(), offset + n);
  }

  // Has its own set of tries, apart from those of the group that asked. An unexpected status is
  // thrown inside the try block, so it is caught just below and counted like a network failure.
  timeout::Response QueryStatus() {
    retrycontext::Context rc = NewRetryContext();
    while (rc.ShouldTry()) {
      try {
        timeout::Request req;
        req.Method = "PUT";
        req.URL = url_;
        req.Headers.Set("Content-Range", "bytes */*");
        timeout::Response resp = Send(std::move(req));
        resp.Close();
        Gcs cls = Classify(resp.StatusCode);
        // 200 and 201: the upload is complete, which only its final request
        // can have made so (the caller tells).
        if (cls == Gcs::kResume || cls == Gcs::kUploadComplete) return resp;
        throw core::Errorf("while querying status, got HTTP {} (status {})", resp.Status, GcsName(cls));
      } catch (const core::Error& e) {
        if (stop_.ctx.Err()) throw;
        Debug("cu", "while querying status of upload: {}", e.Message());
        rc.Retry(e);
      }
    }
    throw core::New("gave up on trying to get upload status");
  }

  const std::string url_;
  Settings settings_;
  const int64_t id_;

  // The producer's side: touched by its thread only.
  std::vector<std::byte> split_buf_;
  bool closed_ = false;

  core::Channel<Block> blocks_{0};  // producer to relay, unbuffered
  core::Channel<Block> queue_;      // relay to worker
  core::ContextAndCancel stop_;     // ends once an error is recorded (or the upload is dropped)

  mutable std::mutex err_mu_;
  std::optional<core::Error> err_;

  std::shared_ptr<const quarn::state::Consumer> consumer_;
  mutable std::mutex listener_mu_;  // guards consumer_ and listener_
  ProgressListenerFunc listener_;
  std::atomic<int64_t> offset_{0};  // bytes the storage has committed

  std::thread worker_;
};

// An unset or empty variable, or one that is not wholly a 64-bit decimal number, leaves the value
// as it was, without a message. Negative numbers are accepted.
void ReadOne(const char* name, std::atomic<int64_t>& value) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return;
  std::string_view s(env);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return;
  value = v;
  core::log::Printf("Override set: {} = {}", name, v);
}

}  // namespace

// Options are applied in order, so a later one can override an earlier one. The upload's threads
// are running by the time this returns.
std::unique_ptr<ResumableUpload> NewResumableUpload(std::string upload_url, const std::vector<Option>& options) {
  Settings settings;
  for (const Option& o : options) o(settings);
  return std::make_unique<Upload>(std::move(upload_url), std::move(settings));
}

void ReadEnvironment() {
  ReadOne("QUARN_MAX_RETRIES", g_max_retries);
  ReadOne("QUARN_CONNECT_TIMEOUT", g_connect_seconds);
  ReadOne("QUARN_IDLE_TIMEOUT", g_idle_seconds);
}

int64_t MaxRetries() { return g_max_retries.load(); }
core::Duration ConnectTimeout() { return core::kSecond * g_connect_seconds.load(); }
core::Duration IdleTimeout() { return core::kSecond * g_idle_seconds.load(); }

}  // namespace webrig::uploader
