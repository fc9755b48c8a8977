// The TCP transport: one JSON-RPC message per line, the secret gate, and the
// serving loops. Sockets run on the shared io_context; handlers on workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "bolvind/errors.h"
#include "bolvind/io_pool.h"
#include "bolvind/server.h"
#include "bolvind/server_tcp_impl.h"
#include "bolvind/workers.h"
#include "core/log.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "core/select.h"
#include "core/time.h"
#include "core/wait_group.h"

namespace bolvind {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::record::Value;
// A connection's socket with its context's own executor type: its handlers
// then run without the type-erased executor's indirections.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// --- listener ---

std::unique_ptr<TCPListener> TCPListener::Listen(std::string_view address) {
  size_t colon = address.rfind(':');
  std::string host(address.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::string port(colon == std::string_view::npos ? address : address.substr(colon + 1));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    throw core::Errorf("listen tcp {}: not an IPv4 address", address);
  }
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (!port.empty() && std::stoi(port) > 65535)) {
    throw core::Errorf("listen tcp {}: invalid port \"{}\"", address, port);
  }
  sa.sin_port = htons(uint16_t(port.empty() ? 0 : std::stoi(port)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw core::ErrnoError(fmt::format("listen tcp {}: socket", address), "");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    ::close(fd);
    throw core::ErrnoError(fmt::format("listen tcp {}: bind", address), "", code);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return std::unique_ptr<TCPListener>(new TCPListener(fd, fmt::format("{}:{}", text, ntohs(sa.sin_port))));
}

TCPListener::~TCPListener() {
  if (fd_ >= 0) ::close(fd_);
}

int TCPListener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, whatever differs first,
  // eight at a time (it runs twice for every HTTP call).
  const auto word = [](std::string_view s, size_t i) {
    uint64_t w = 0;
    if (i + 8 <= s.size()) {
      std::memcpy(&w, s.data() + i, 8);  // one load
    } else if (i < s.size()) {
      std::memcpy(&w, s.data() + i, s.size() - i);
    }
    return w;
  };
  const size_t n = std::max(a.size(), b.size());
  uint64_t diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; i += 8) diff |= word(a, i) ^ word(b, i);
  return diff == 0;
}

std::unique_ptr<Server> NewServer(std::string secret) { return std::make_unique<Server>(std::move(secret)); }

// The params of Meta.Authenticate as the gate reads them.
struct GateParams {
  std::string Secret;
};
VESTORIA_RECORD_DECL(GateParams);
VESTORIA_RECORD(GateParams) { FIELD(Secret); }

constexpr char kMustAuthenticate[] = "Must call Meta.Authenticate with valid secret first";

// Called on the reading task only, so `authenticated` needs no lock.
void Gate::Handle(const core::Context& ctx, const std::shared_ptr<jsonrpc2::Connection>& conn,
                  const jsonrpc2::Request& req) {
  if (req.Method == "Meta.Authenticate") {
    std::optional<core::Error> failure;
    try {
      GateParams params;
      if (req.Params) core::record::Decode(*req.Params, core::record::Describe<GateParams>(), &params);
      if (!SecretsEqual(params.Secret, secret)) failure = core::New("Invalid secret");
    } catch (const core::Error& e) {
      failure = e;
    }
    try {
      if (failure) {
        conn->ReplyWithError(ctx, req, {kCodeInvalidRequest, fmt::format("{:+}", *failure), {}});
      } else {
        if (!authenticated && on_authenticated) on_authenticated();
        authenticated = true;
        Value result = Value::MakeObject();
        result["ok"] = true;
        conn->Reply(ctx, req, result);
      }
    } catch (const core::Error&) {
      // The client is gone: nobody is left to answer.
    }
    return;
  }
  if (authenticated) {
    if (go) {
      go([inner = inner, ctx, conn, req] { inner(ctx, conn, req); });
      return;
    }
    // Held by reference: a std::function of the lambda itself would allocate.
    auto run = [&] { inner(ctx, conn, req); };
    if (AnswersAtOnce(req.Method) && TryInline(std::ref(run))) return;
    Go([inner = inner, ctx, conn, req] { inner(ctx, conn, req); });
    return;
  }
  try {
    conn->ReplyWithError(ctx, req, {kCodeInvalidRequest, kMustAuthenticate, {}});
  } catch (const core::Error&) {
    // The client is gone: nobody is left to answer.
  }
}

// Before the gate opens a batch is refused whole, Meta.Authenticate in it
// included: a stranger gets one answer per line, however many members.
std::optional<jsonrpc2::ErrorObject> Gate::RefuseBatch() const {
  if (authenticated) return std::nullopt;
  return jsonrpc2::ErrorObject{kCodeInvalidRequest, kMustAuthenticate, {}};
}

namespace {


// Writes past this many queued bytes wait for the socket (backpressure on
// a client that does not read).
constexpr size_t kMaxQueuedBytes = size_t(4) << 20;
// Before authentication, answers past this many queued bytes stop the
// reading of requests until the client reads them.
constexpr size_t kMaxUnauthenticatedQueue = size_t(64) << 10;

// One TCP connection as an object stream: lines out through a write queue,
// lines in through the read loop below. Its handlers need no strand: its
// io_context is run by one thread alone (io_pool.h), so everything posted
// to the socket's executor runs there, one handler at a time.
class TCPStream final : public jsonrpc2::ObjectStream, public std::enable_shared_from_this<TCPStream> {
 public:
  explicit TCPStream(Socket socket)
      : socket_(std::move(socket)), fd_(socket_.native_handle()) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
  }

  void WriteObject(const Value& message) override { WriteEncoded(core::record::ToJSON(message)); }

  void WriteEncoded(std::string line) override {
    line.push_back('\n');
    std::unique_lock lock(mu_);
    if (closed_) throw core::New("write tcp: use of closed network connection");
    if (failed_) throw *failed_;
    if (!writing_ && queue_.empty()) {
      // Nothing queued: send straight from this thread, which saves a trip
      // through the socket threads. Only the rest, if the socket is full,
      // goes through the queue. The socket cannot close meanwhile: Close
      // marks it closed under this lock before it posts the close.
      ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == ssize_t(line.size())) return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        failed_ = core::ErrnoError("write tcp", "");
        throw *failed_;
      }
      if (n > 0) line.erase(0, size_t(n));
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    if (!writing_) {
      writing_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
    }
    if (OnIOThread()) return;  // never block a socket thread
    drained_.wait(lock, [&] { return queued_bytes_ <= kMaxQueuedBytes || closed_ || failed_; });
    if (failed_) throw *failed_;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    drained_.notify_all();
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.shutdown(Socket::shutdown_both, ec);
      self->socket_.close(ec);
      self->ResumeReading();  // a paused read ends now, and the connection
    });
  }

  // Reads lines and hands them to `conn` until the connection ends; then
  // runs `done` once.
  void StartReading(std::shared_ptr<jsonrpc2::Connection> conn, std::function<void()> done) {
    conn_ = std::move(conn);
    done_ = std::move(done);
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ReadMore(); });
  }

  // Runs once, when the connection authenticates or ends, whichever is first.
  void OnLeavingTheWait(std::function<void()> leave) { leave_ = std::move(leave); }

  // The client has shown the secret: its lines may be long from the next
  // one on. Called on the reading task (the gate runs there).
  void Authenticated() {
    framer_.SetMaxLine(kMaxTCPLine);
    authenticated_ = true;
    Leave();
  }

 private:
  void WriteNext() {
    std::vector<asio::const_buffer> buffers;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || failed_) {
        writing_ = false;
        return;
      }
      in_flight_.clear();
      while (!queue_.empty() && in_flight_.size() < 64) {
        in_flight_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    for (const std::string& s : in_flight_) buffers.emplace_back(s.data(), s.size());
    asio::async_write(socket_, buffers, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      bool resume;
      {
        std::lock_guard lock(self->mu_);
        self->queued_bytes_ -= std::min(self->queued_bytes_, n);
        if (ec) {
          self->failed_ = core::Errorf("write tcp: {}", ec.message());
          self->queue_.clear();
          self->queued_bytes_ = 0;
        }
        resume = self->queued_bytes_ <= kMaxUnauthenticatedQueue;
      }
      self->drained_.notify_all();
      self->WriteNext();
      if (resume) self->ResumeReading();
    });
  }

  // Socket thread only.
  void ResumeReading() {
    if (!read_paused_) return;
    read_paused_ = false;
    ReadMore();
  }

  void ReadMore() {
    socket_.async_read_some(asio::buffer(buf_, sizeof buf_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                        size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(boost::system::error_code ec, size_t n) {
    if (ec) {
      std::optional<core::Error> err;
      if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
          ec != asio::error::bad_descriptor) {
        err = core::Errorf("read tcp: {}", ec.message());
      }
      Finish(err);
      return;
    }
    LineFramer::Status status = framer_.Feed(std::string_view(buf_, n), [this](std::string_view line) {
      conn_->ReceiveText(line);
      return !conn_->DisconnectNotify().IsClosed();
    });
    if (status == LineFramer::Status::kOverlong) {
      Finish(core::Errorf("jsonrpc2: message longer than {} bytes", framer_.MaxLine()));
      return;
    }
    if (status == LineFramer::Status::kStopped) {
      Finish(std::nullopt);
      return;
    }
    if (!authenticated_) {
      std::lock_guard lock(mu_);
      if (queued_bytes_ > kMaxUnauthenticatedQueue) {
        // The write completions read on once the client has read.
        read_paused_ = true;
        return;
      }
    }
    ReadMore();
  }

  void Leave() {
    std::function<void()> leave = std::move(leave_);
    leave_ = nullptr;
    if (leave) leave();
  }

  void Finish(const std::optional<core::Error>& err) {
    Leave();
    framer_.Reset();
    std::shared_ptr<jsonrpc2::Connection> conn = std::move(conn_);
    std::function<void()> done = std::move(done_);
    if (conn) conn->Disconnect(err);
    if (done) done();
  }

  Socket socket_;
  const int fd_;  // socket_'s, for the direct sends
  char buf_[64 * 1024];
  LineFramer framer_{kMaxUnauthenticatedLine};  // reading task only
  bool authenticated_ = false;                  // reading task only
  bool read_paused_ = false;                    // socket thread only
  std::shared_ptr<jsonrpc2::Connection> conn_;  // while reading
  std::function<void()> done_;
  std::function<void()> leave_;  // reading task only

  std::mutex mu_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::vector<std::string> in_flight_;  // socket thread only
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<core::Error> failed_;
};

// The connections of one server that have not authenticated yet, oldest
// first. Beyond the bound, a newcomer closes the oldest: a stranger cannot
// hold many, and a front-end that connects still gets in.
class Waiting {
 public:
  void Add(const std::shared_ptr<TCPStream>& s) {
    std::shared_ptr<TCPStream> evicted;
    {
      std::lock_guard lock(mu_);
      streams_.emplace_back(s.get(), s);
      if (streams_.size() > kMaxUnauthenticatedConns) {
        evicted = streams_.front().second.lock();
        streams_.pop_front();
      }
    }
    // Its reading task ends, and takes it out of the list if it still is.
    if (evicted) evicted->Close();
  }
  void Remove(const TCPStream* s) {
    std::lock_guard lock(mu_);
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (it->first == s) {
        streams_.erase(it);
        return;
      }
    }
  }

 private:
  std::mutex mu_;
  std::list<std::pair<const TCPStream*, std::weak_ptr<TCPStream>>> streams_;
};

void WriteRPCLog(std::string_view text) {
  std::string line = fmt::format("[rpc] {} {}\n", core::Time::NowLocal().Strftime("%Y/%m/%d %H:%M:%S"), text);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Serves one connection; `done` runs once it has ended and every request
// of it has seen its context end.
void StartTCPConn(const core::Context& ctx, const ServeTCPParams& params, const std::shared_ptr<Waiting>& waiting,
                  Socket socket, std::function<void()> done) {
  auto stream = std::make_shared<TCPStream>(std::move(socket));
  auto gate = std::make_shared<Gate>();
  gate->secret = params.Secret;
  gate->inner = params.Handler;
  // The gate and the stream live as long as the connection; the gate runs
  // on the stream's reading task.
  gate->on_authenticated = [s = stream.get()] { s->Authenticated(); };
  stream->OnLeavingTheWait([waiting, s = stream.get()] { waiting->Remove(s); });
  jsonrpc2::Connection::Options options;
  if (params.Log) options.Log = &WriteRPCLog;
  options.RefuseBatch = [gate] { return gate->RefuseBatch(); };
  core::ContextAndCancel derived = core::WithCancel(ctx);
  auto conn = jsonrpc2::Connection::New(
      derived.ctx, stream,
      [gate](const core::Context& c, const std::shared_ptr<jsonrpc2::Connection>& cn, const jsonrpc2::Request& r) {
        gate->Handle(c, cn, r);
      },
      std::move(options));
  waiting->Add(stream);
  stream->StartReading(conn, [cancel = derived.cancel, done = std::move(done)] {
    cancel();
    if (done) done();
  });
}

}  // namespace

void Server::ServeTCP(const core::Context& ctx, ServeTCPParams params) const {
  asio::io_context& io = IOContext();
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), params.Listener->Release(), ec);
  if (ec) throw core::Errorf("accepting: {}", ec.message());
  auto waiting = std::make_shared<Waiting>();

  if (!params.KeepAlive) {
    Socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) throw core::Errorf("accept tcp {}: {}", params.Listener->Addr(), ec.message());
    core::Signal ended;
    StartTCPConn(ctx, params, waiting, std::move(socket), [ended] { ended.Close(); });
    ended.Wait();
    return;
  }

  // Keep-alive: an accept loop on the io threads, one task per connection.
  // The loop, its end and the listener's close run on one strand: an
  // acceptor is not safe to use from two threads at once, and a loop ended
  // from another thread could be called again by an accept still running.
  struct State {
    core::WaitGroup conns;
    IOTurn turn;
  };
  auto state = std::make_shared<State>();
  auto strand = asio::make_strand(io);
  auto acc = std::make_shared<tcp::acceptor>(std::move(acceptor));
  // Empty once the loop has ended (strand only).
  auto accept_loop = std::make_shared<std::function<void()>>();
  *accept_loop = [state, acc, accept_loop, strand, ctx, params, waiting]() {
    // Each connection on the next socket thread's context, for good.
    asio::io_context& home = state->turn.Next();
    acc->async_accept(
        home, asio::bind_executor(strand, [state, acc, accept_loop, ctx, params, waiting](boost::system::error_code aec,
                                                                                          Socket socket) {
          if (!*accept_loop) return;
          if (aec) {
            if (aec == asio::error::operation_aborted || aec == asio::error::bad_descriptor) return;
            core::log::Println(fmt::format("While accepting connection: {}", aec.message()));
          } else {
            state->conns.Add(1);
            StartTCPConn(ctx, params, waiting, std::move(socket), [state] { state->conns.Done(); });
            if (params.Accepted) params.Accepted();
          }
          (*accept_loop)();
        }));
  };
  asio::post(strand, [accept_loop] { (*accept_loop)(); });

  size_t which = core::Select(core::Recv(params.ShutdownChan), core::Recv(ctx.Done()));
  if (which == 1) {
    // The listener stays open and connections are not awaited.
    asio::post(strand, [accept_loop] { *accept_loop = nullptr; });
    return;
  }
  core::log::Println("Closing TCP listener...");
  core::Signal closed;
  asio::post(strand, [acc, accept_loop, closed] {
    boost::system::error_code cec;
    acc->close(cec);
    if (cec) core::log::Println(fmt::format("While closing TCP listener: {}", cec.message()));
    *accept_loop = nullptr;  // ends the loop and breaks its self-reference
    closed.Close();
  });
  closed.Wait();
  core::log::Println("Waiting for TCP connections to close...");
  state->conns.Wait();
  core::log::Println("All TCP connections closed");
}

}  // namespace bolvind
