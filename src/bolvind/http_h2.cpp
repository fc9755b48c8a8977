// The HTTP/2 side of the server: one nghttp2 session per connection, driven
// on the connection's thread; each request runs its handler on a task of
// its own, as over HTTP/1.1.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <deque>
#include <map>

#include <fmt/core.h>

#include "bolvind/http_wait.h"
#include "bolvind/http_wire_impl.h"

namespace bolvind::httpwire {

namespace {

using asio::awaitable;
struct H2Stream {
  int32_t id = 0;
  std::shared_ptr<Request> req = std::make_shared<Request>();
  std::shared_ptr<Exchange> ex;
  size_t header_bytes = 0;
  bool too_large = false;
  bool body_unread = false;  // answered on its head; its DATA is dropped
  bool remote_ended = false; // the client has sent END_STREAM
  bool reset_wanted = false; // answered in full while the client still sends
  bool submitted = false;  // the response head went to the session
  bool deferred = false;   // the data source waits for more bytes
  std::string out;         // bytes taken from the exchange, not yet framed
  uint64_t framed = 0;     // body bytes handed to the session
};

class H2Conn {
 public:
  H2Conn(TLSStream& stream, ConnRegistry& server, uint64_t id, std::string remote)
      : stream_(stream), server_(server), mark_(server.Mark(id)), id_(id), remote_(std::move(remote)),
        wake_(stream.get_executor()) {}

  ~H2Conn() {
    *alive_ = false;
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  awaitable<void> Run() {
    if (!Start()) co_return;
    std::vector<char> in(16 * 1024);
    bool reading = true;
    for (;;) {
      StartWaiting();
      Pump();
      if (!co_await Send()) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      if (streams_.empty() && !going_away_) {
        if (!server_.Idle(mark_)) {
          // Shutting down: tell the client, then end once that is sent.
          nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                                nghttp2_session_get_last_proc_stream_id(session_),
                                NGHTTP2_NO_ERROR, nullptr, 0);
          going_away_ = true;
          continue;
        }
      }
      if (going_away_ && streams_.empty() && !nghttp2_session_want_write(session_)) break;
      if (HasNews()) continue;
      wake_.expires_at(asio::steady_timer::time_point::max());
      if (!reading) {
        co_await wake_.async_wait(kTuple);
        continue;
      }
      WakeOrRead got = co_await WaitForWakeOrRead(wake_, stream_, asio::buffer(in));
      if (!got.read) continue;
      if (got.ec) break;
      const size_t n = got.n;
      if (!streams_.empty()) server_.Busy(mark_);
      ssize_t r = nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(in.data()), n);
      if (r < 0) break;
    }
    // The client is gone or the session failed: end every request and wait
    // for their tasks, which still hold wake-ups into this connection.
    for (auto& [sid, st] : streams_) {
      if (st->ex) st->ex->MarkGone();
    }
    for (;;) {
      bool running = false;
      auto check = [&](const H2Stream& st) {
        if (!st.ex) return;
        std::lock_guard lock(st.ex->mu);
        running = running || !st.ex->finished;
      };
      for (auto& [sid, st] : streams_) check(*st);
      for (auto& st : orphans_) check(*st);
      if (!running) break;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
  }

 private:
  bool Start() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    int rv = nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(kMaxHeader)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
  }

  // Writes every frame the session has ready. False on a write failure.
  awaitable<bool> Send() {
    for (;;) {
      std::string out;
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return false;
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), size_t(n));
        if (out.size() >= 256 * 1024) break;
      }
      if (out.empty()) co_return true;
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), kTuple);
      if (ec) co_return false;
      ReportFramed();
    }
  }

  // Lets Flush return for the bytes that went out.
  void ReportFramed() {
    for (auto& [sid, st] : streams_) {
      if (st->ex && st->submitted) st->ex->MarkWritten(st->framed);
    }
  }

  // Submits heads and resumes data sources for handlers that made progress.
  void Pump() {
    for (auto& [sid, st] : streams_) {
      if (st->reset_wanted) {
        // The answer is out: the rest of the body is not wanted.
        st->reset_wanted = false;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, sid, NGHTTP2_NO_ERROR);
        continue;
      }
      if (!st->ex) continue;
      Exchange& ex = *st->ex;
      std::unique_lock lock(ex.mu);
      if (ex.gone) continue;
      if (!st->submitted) {
        if (!(ex.finished || ex.head_wanted || ex.pending.size() >= 64 * 1024)) continue;
        if (ex.status == 0) ex.status = 200;
        ex.head_taken = true;
        std::vector<std::string> names, values;
        names.push_back(":status");
        values.push_back(std::to_string(ex.status));
        bool has_type = false;
        for (const auto& [k, v] : ex.headers) {
          std::string name = k;
          for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
          if (name == "content-type") has_type = true;
          // Connection-specific fields are not allowed in HTTP/2.
          if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
          names.push_back(std::move(name));
          values.push_back(v);
        }
        const bool body = ex.status != 204 && ex.status != 304;
        if (body && !has_type && !ex.pending.empty()) {
          names.push_back("content-type");
          values.push_back("text/plain; charset=utf-8");
        }
        if (body && ex.finished && !ex.head_wanted) {
          names.push_back("content-length");
          values.push_back(std::to_string(ex.pending.size()));
        }
        std::vector<nghttp2_nv> nva;
        for (size_t i = 0; i < names.size(); ++i) {
          nva.push_back({reinterpret_cast<uint8_t*>(names[i].data()),
                         reinterpret_cast<uint8_t*>(values[i].data()), names[i].size(),
                         values[i].size(), NGHTTP2_NV_FLAG_NONE});
        }
        lock.unlock();
        nghttp2_data_provider provider{};
        provider.source.ptr = st.get();
        provider.read_callback = ReadBody;
        nghttp2_submit_response(session_, sid, nva.data(), nva.size(), body ? &provider : nullptr);
        st->submitted = true;
        st->deferred = false;
      } else if (st->deferred && (ex.finished || !ex.pending.empty())) {
        lock.unlock();
        st->deferred = false;
        nghttp2_session_resume_data(session_, sid);
      }
    }
  }

  bool HasNews() {
    for (auto& [sid, st] : streams_) {
      if (st->reset_wanted) return true;
      if (!st->ex) continue;
      std::lock_guard lock(st->ex->mu);
      if (st->ex->gone) continue;
      if (!st->submitted && (st->ex->finished || st->ex->head_wanted)) return true;
      if (st->submitted && st->deferred && (st->ex->finished || !st->ex->pending.empty())) {
        return true;
      }
    }
    return false;
  }

  // Handler tasks of this connection still running, reset streams' among
  // them; drops the reset streams whose task has ended.
  size_t Running() {
    auto running = [](const H2Stream& st) {
      if (!st.ex) return false;
      std::lock_guard lock(st.ex->mu);
      return !st.ex->finished;
    };
    std::erase_if(orphans_, [&](const std::unique_ptr<H2Stream>& st) { return !running(*st); });
    size_t n = orphans_.size();
    for (auto& [sid, st] : streams_) n += running(*st);
    return n;
  }

  // Starts the handlers of waiting streams while there is room; a stream
  // reset while it waited is gone from streams_ and skipped.
  void StartWaiting() {
    if (waiting_.empty()) return;
    size_t running = Running();
    while (!waiting_.empty() && running < kMaxHandlersPerConn) {
      H2Stream* st = Find(waiting_.front());
      waiting_.pop_front();
      if (st == nullptr || st->ex) continue;
      Start(*st);
      ++running;
    }
  }

  // Starts the stream's handler, or has it wait while the connection holds
  // kMaxHandlersPerConn of them: a client that resets streams as fast as it
  // opens them would otherwise hold a thread per stream.
  void Dispatch(H2Stream& st) {
    // Each stream holds at most one task: the count of streams is a bound
    // that needs no lock while it stays below the limit.
    const bool full = streams_.size() + orphans_.size() > kMaxHandlersPerConn &&
                      Running() >= kMaxHandlersPerConn;
    if (!waiting_.empty() || (!st.too_large && full)) {
      waiting_.push_back(st.id);
      return;
    }
    Start(st);
  }

  void Start(H2Stream& st) {
    auto ex = std::make_shared<Exchange>();
    st.ex = ex;
    auto executor = stream_.get_executor();
    ex->wake = [executor, timer = &wake_, alive = alive_] {
      asio::post(executor, [timer, alive] {
        if (*alive) timer->cancel();
      });
    };
    if (st.too_large) {
      ex->status = 413;
      ex->headers = {{"content-type", "text/plain; charset=utf-8"}};
      ex->pending = "Request body too large\n";
      ex->queued = ex->pending.size();
      ex->finished = true;
      return;
    }
    server_.Busy(mark_);
    StartHandler(server_.GetHandler(), ex, st.req, server_.Quick(*st.req));
  }

  // Fills in what the head gives beyond the header fields.
  void CompleteHead(H2Stream& st) {
    st.req->proto = "HTTP/2.0";
    st.req->remote_addr = remote_;
    std::string_view t = st.req->target;
    size_t qm = t.find('?');
    st.req->path = std::string(t.substr(0, qm));
    if (qm != std::string_view::npos) st.req->raw_query = std::string(t.substr(qm + 1));
  }

  H2Stream* Find(int32_t sid) {
    auto it = streams_.find(sid);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    bool finished;
    {
      std::lock_guard lock(st->ex->mu);
      if (st->out.empty()) st->out.swap(st->ex->pending);
      else st->out += st->ex->pending, st->ex->pending.clear();
      finished = st->ex->finished;
    }
    size_t n = std::min(length, st->out.size());
    std::memcpy(buf, st->out.data(), n);
    st->out.erase(0, n);
    st->framed += n;
    if (st->out.empty() && finished) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (st->body_unread && !st->remote_ended) st->reset_wanted = true;
      return ssize_t(n);
    }
    if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return ssize_t(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_unique<H2Stream>();
    st->id = frame->hd.stream_id;
    self->streams_[st->id] = std::move(st);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    H2Stream* st = self->Find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > kMaxHeader) {
      st->too_large = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->req->method = std::move(v);
    } else if (n == ":path") {
      st->req->target = std::move(v);
    } else if (!n.empty() && n[0] != ':') {
      st->req->headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t sid, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<H2Conn*>(user);
    H2Stream* st = self->Find(sid);
    if (st == nullptr || st->too_large || st->body_unread) return 0;
    if (st->req->body.size() + len > kMaxBody) {
      st->too_large = true;
      st->req->body.clear();
      return 0;
    }
    st->req->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Stream* st = self->Find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (end) st->remote_ended = true;
    if (st->ex) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->CompleteHead(*st);
      // A head refused on its own is answered before its body comes.
      if (!end && !st->too_large && !self->server_.BodyWanted(*st->req)) {
        st->body_unread = true;
        self->Dispatch(*st);
        return 0;
      }
    }
    if (end) self->Dispatch(*st);
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t sid, uint32_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto it = self->streams_.find(sid);
    if (it == self->streams_.end()) return 0;
    H2Stream& st = *it->second;
    if (st.ex) {
      bool finished;
      int status;
      {
        std::lock_guard lock(st.ex->mu);
        finished = st.ex->finished;
        status = st.ex->status;
      }
      if (!finished) {
        // Reset by the client while the handler runs: keep the stream's
        // exchange until the task has returned.
        st.ex->MarkGone();
        self->orphans_.push_back(std::move(it->second));
        self->streams_.erase(it);
        return 0;
      }
      if (self->server_.AccessLog()) LogAccess(*st.req, status, st.framed);
    }
    self->streams_.erase(it);
    return 0;
  }

  TLSStream& stream_;
  ConnRegistry& server_;
  ConnMark& mark_;
  uint64_t id_;
  std::string remote_;
  asio::steady_timer wake_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<H2Stream>> streams_;
  // Streams reset while their task ran; dropped once it has ended.
  std::vector<std::unique_ptr<H2Stream>> orphans_;
  std::deque<int32_t> waiting_;  // streams whose handler waits for room
  bool going_away_ = false;
};

}  // namespace

awaitable<void> ServeH2(TLSStream& stream, ConnRegistry& server, uint64_t conn,
                        std::string remote) {
  H2Conn c(stream, server, conn, std::move(remote));
  co_await c.Run();
}

}  // namespace bolvind::httpwire
