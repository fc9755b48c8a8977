/*
 * Runs the HTTP server in-process on loopback ports and checks what comes back on the wire. A
 * server test picks a handler, starts the server on its own thread and sends it raw bytes over a
 * socket, or drives curl or openssl where TLS is needed. Handlers and test bodies keep in step
 * through signals that one side closes and the other waits on, so such signals have to outlive the
 * server whose handlers refer to them. The last two tests need no server: one checks how a request
 * target is written to the log, the other runs the wait for a wake-up or a read against a stub
 * timer and stream.
 */
#include "bolvind/http_wire.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bolvind/http_test_client.h"
#include "bolvind/http_tls.h"
#include "bolvind/http_wait.h"
#include "bolvind/server.h"
#include "bolvind/workers.h"
#include "core/signal.h"

namespace bolvind::httpwire {
namespace {

using testing::RawClient;

int PortOf(const TCPListener& l) { return std::stoi(l.Addr().substr(l.Addr().rfind(':') + 1)); }

// A server on two fresh loopback ports with a handler the test picks.
class WireServer {
 public:
  // Listening starts before the server thread does, so a client may connect as soon as the
  // constructor returns. The TLS state is static: it is made once and shared by the servers of the
  // whole test binary.
  explicit WireServer(Handler handler, std::function<bool(const Request&)> quick = {}) {
    static const TLSState tls = MakeTLSState();
    auto plain = TCPListener::Listen("127.0.0.1:0");
    auto secure = TCPListener::Listen("127.0.0.1:0");
    http_port = PortOf(*plain);
    https_port = PortOf(*secure);
    ServeOptions o;
    // Release hands the descriptor over to the options, because the listener objects end with this
    // constructor while the server goes on using the sockets.
    o.http_fd = plain->Release();
    o.https_fd = secure->Release();
    o.tls = tls.Config;
    o.handler = std::move(handler);
    o.quick = std::move(quick);
    o.shutdown = shutdown;
    // The options are captured by value since the local `o` is gone once the constructor returns.
    // `returned` closes after Serve has come back, which lets a test see whether the server is
    // still finishing requests.
    thread_ = std::thread([this, o] {
      Serve(o);
      returned.Close();
    });
  }
  // Joining waits for Serve to return, so a test has to release any handler it holds back before
  // its server goes out of scope. A test may have closed `shutdown` itself, and closing it again
  // here must do no harm.
  ~WireServer() {
    shutdown.Close();
    thread_.join();
  }
  int http_port = 0, https_port = 0;
  core::Signal shutdown, returned;

 private:
  std::thread thread_;
};

// What follows the first blank line; the response must hold a complete head.
std::string Body(const std::string& resp) { return resp.substr(resp.find("\r\n\r\n") + 4); }

// Puts the parsed parts of the request into the body, so that one comparison shows how the server
// split method, path, query and body.
void Echo(ResponseWriter& w, const Request& r) {
  w.SetHeader("Content-Type", "text/plain");
  w.Write(r.method + " " + r.path + " q=" + r.raw_query + " body=" + r.body);
}

TEST(HttpWireTest, KeepAliveAndPipelining) {
  WireServer s(Echo);
  RawClient c(s.http_port);
  // Both requests leave in one send, so the second may already lie in the server's buffer behind
  // the first one's body. The Content-Length of 3 is what separates "abc" from the next request
  // line.
  c.Send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /b%20c?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The echoed text "POST /a q= body=abc" is 19 bytes long. The whole response is compared, so an
  // added header fails the test.
  EXPECT_EQ(c.ReadResponse(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\n"
            "POST /a q= body=abc");
  std::string second = c.ReadResponse();
  // The path arrives decoded, %20 as a space, while the query is passed on as it was sent.
  EXPECT_NE(second.find("\r\n\r\nGET /b c q=x=1 body="), std::string::npos) << second;
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string third = c.ReadResponse();
  EXPECT_NE(third.find("Connection: close\r\n"), std::string::npos) << third;
  EXPECT_TRUE(c.ClosedByPeer());
}

// A connection reuses its request and response after a handler that ran to
// its end on the connection's thread: each request on it sees only its own
// head, body and context, and each answer carries only its own status and
// headers, whichever way the request before it ran.
TEST(HttpWireTest, EachRequestOnAConnectionSeesOnlyItsOwn) {
  // The second function is the server's `quick` test: requests it accepts may run on the
  // connection's own thread, the one for /worker may not. The handler lists everything it was
  // given, so anything left over from an earlier request shows up in the body.
  WireServer s(
      [](ResponseWriter& w, const Request& r) {
        if (r.Header("x-wait")) BeforeWaiting();  // to a worker, when run on the socket thread
        std::string seen = r.method + " " + r.path + " q=" + r.raw_query + " body=" + r.body;
        for (const auto& [k, v] : r.headers) seen += " " + k + "=" + v;
        // A context that ended with the previous request would read " ended" here if it were
        // carried over.
        seen += r.ctx.Err() ? " ended" : " running";
        if (const std::string* status = r.Header("x-status")) w.WriteHeader(std::stoi(*status));
        if (const std::string* mark = r.Header("x-mark")) w.SetHeader("X-Mark", *mark);
        w.Write(seen);
      },
      [](const Request& r) { return r.path != "/worker"; });
  const std::string long_value(300, 'v');
  // The first request is the largest, with a body, a mark, its own status and a 300-byte header,
  // so that leftovers would show in the bare GET after it. The later steps go through a worker,
  // back to the socket thread, through a handler that leaves that thread midway, and back again.
  struct Step {
    std::string request;
    std::string status_line, mark, body;
  } steps[] = {
      {"POST /q1?a=1 HTTP/1.1\r\nHost: x\r\nX-Mark: one\r\nX-Status: 201\r\nX-Long: " + long_value +
           "\r\nContent-Length: 5\r\n\r\nfirst",
       "HTTP/1.1 201 Created", "one",
       "POST /q1 q=a=1 body=first host=x x-mark=one x-status=201 x-long=" + long_value +
           " content-length=5 running"},
      {"GET /q2 HTTP/1.1\r\nHost: y\r\n\r\n", "HTTP/1.1 200 OK", "", "GET /q2 q= body= host=y running"},
      {"POST /worker?b HTTP/1.1\r\nHost: z\r\nX-Mark: three\r\nContent-Length: 1\r\n\r\n3",
       "HTTP/1.1 200 OK", "three", "POST /worker q=b body=3 host=z x-mark=three content-length=1 running"},
      {"GET /q4 HTTP/1.1\r\nHost: w\r\n\r\n", "HTTP/1.1 200 OK", "", "GET /q4 q= body= host=w running"},
      {"GET /q5 HTTP/1.1\r\nHost: v\r\nX-Wait: 1\r\nX-Status: 202\r\n\r\n", "HTTP/1.1 202 Accepted", "",
       "GET /q5 q= body= host=v x-wait=1 x-status=202 running"},
      {"GET /q6 HTTP/1.1\r\nHost: u\r\n\r\n", "HTTP/1.1 200 OK", "", "GET /q6 q= body= host=u running"},
  };
  RawClient c(s.http_port);
  for (const Step& step : steps) {
    c.Send(step.request);
    // Without a mark the expected head has no X-Mark line at all, so one kept from an earlier
    // answer fails the comparison.
    std::string mark = step.mark.empty() ? "" : "X-Mark: " + step.mark + "\r\n";
    EXPECT_EQ(c.ReadResponse(), step.status_line + "\r\n" + mark +
                                    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                    std::to_string(step.body.size()) + "\r\n\r\n" + step.body)
        << step.request;
  }
}

TEST(HttpWireTest, OversizedHeadOrBodyGets413) {
  // Counts handler calls; it must stay 0, as a request over the limit is refused before the
  // handler sees it.
  std::atomic<int> served{0};
  WireServer s([&](ResponseWriter& w, const Request&) {
    ++served;
    w.Write("ok");
  });
  // The head case passes the limit because the header value alone is kMaxHeader bytes. The body
  // case sends no body at all: the declared length must be enough for the refusal.
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeader, 'a') + "\r\n\r\n"},
      {"declared body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(kMaxBody + 1) + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RawClient client(s.http_port);
    client.Send(c.request);
    std::string resp = client.ReadResponse();
    EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 413") << c.name;
    EXPECT_EQ(resp.substr(resp.find("\r\n\r\n") + 4), "Request body too large\n") << c.name;
    EXPECT_TRUE(client.ClosedByPeer()) << c.name;
  }
  // A chunked body that grows past the limit.
  RawClient client(s.http_port);
  // No length is declared here, so the server can find the excess only by adding up the chunks as
  // they come.
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // A chunk's size is written in hex: 100000 is 0x100000, or 1048576 bytes, matching the string
  // that follows.
  std::string chunk = "100000\r\n" + std::string(0x100000, 'z') + "\r\n";
  std::string resp;
  try {
    // Sends at most 65 chunks, 65 MiB together, and stops as soon as the head of an answer has
    // come.
    for (int i = 0; i < 65 && resp.empty(); ++i) {
      client.Send(chunk);
      resp = client.WaitFor("\r\n\r\n", 1);
    }
  } catch (const std::exception&) {
    // The server may close while the client still sends.
  }
  // When a send failed or the loop ran out before an answer was seen, it is read now.
  if (resp.empty()) resp = client.ReadResponse();
  EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 413");
  EXPECT_EQ(served.load(), 0);
}

// The handler is held at `release` after its flush, so the first event can reach the client only
// if Flush itself sent it.
TEST(HttpWireTest, FlushStreamsBeforeTheHandlerEnds) {
  core::Signal release;
  WireServer s([&](ResponseWriter& w, const Request&) {
    w.SetHeader("content-type", "text/event-stream");
    w.WriteHeader(200);
    w.Write("event: open\n\n");
    w.Flush();
    release.Wait();
    w.Write("id: 0\n\n");
  });
  RawClient c(s.http_port);
  c.Send("GET /feed HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.WaitFor("event: open\n\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  // With no length known in advance the body goes out in chunks: "event: open" and two newlines
  // are 13 bytes, hex d.
  EXPECT_NE(got.find("d\r\nevent: open\n\n\r\n"), std::string::npos) << got;
  release.Close();
  std::string all = c.ReadResponse();
  // The second event is 7 bytes, and the chunk of size 0 after it ends the body once the handler
  // has returned.
  EXPECT_NE(all.find("7\r\nid: 0\n\n\r\n0\r\n\r\n"), std::string::npos) << all;
}

// After End the response is complete for the client, and the same connection must serve the next
// request while the first handler still blocks.
TEST(HttpWireTest, EndSendsTheResponseWhileTheHandlerRuns) {
  core::Signal release, returned;
  WireServer s([&](ResponseWriter& w, const Request& r) {
    w.Write(r.path);
    if (r.path != "/first") return;
    w.End();
    // A write after End is refused, and its text must not turn up in the body compared below.
    EXPECT_FALSE(w.Write("dropped"));
    release.Wait();
    returned.Close();
  });
  RawClient c(s.http_port);
  c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(c.ReadResponse()), "/first");
  c.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(c.ReadResponse()), "/second");
  // Still open, which proves that /second was answered while the handler of /first was running.
  EXPECT_FALSE(returned.IsClosed());
  release.Close();
  EXPECT_TRUE(returned.WaitFor(core::kSecond * 5));
}

TEST(HttpWireTest, ClientGoingAwayEndsTheRequestContext) {
  core::Signal started, ended;
  WireServer s([&](ResponseWriter& w, const Request& r) {
    started.Close();
    // Waits without a limit: the client's going away is what must end this context.
    r.ctx.Done().Wait();
    EXPECT_FALSE(w.Flush());
    ended.Close();
  });
  {
    // The client lives in a block of its own, so that it is destroyed while the handler waits.
    // Waiting for `started` first makes sure that the request was already running by then.
    RawClient c(s.http_port);
    c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(started.WaitFor(core::kSecond * 5));
  }
  EXPECT_TRUE(ended.WaitFor(core::kSecond * 5));
}

TEST(HttpWireTest, HTTPSNegotiatesH2OrServesHTTP11) {
  WireServer s(Echo);
  const std::string url = "https://127.0.0.1:" + std::to_string(s.https_port) + "/p?q=1";
  // The flag decides what curl offers in the TLS handshake, and `want` ends with the protocol
  // version curl reports for the transfer.
  struct Case {
    const char* flag;
    const char* want;
  } cases[] = {
      {"--http2", "POST /p q=q=1 body=hello|2"},
      {"--http1.1", "POST /p q=q=1 body=hello|1.1"},
  };
  for (const Case& c : cases) {
    std::string out = testing::Run(std::string("curl -sk ") + c.flag + " -d hello -w '|%{http_version}' " + url);
    EXPECT_EQ(out, c.want) << c.flag;
  }
  // Streams of one HTTP/2 connection, one of them too large.
  std::string out = testing::Run(
      "head -c " + std::to_string(kMaxBody + 10) + " /dev/zero > /tmp/vestoria-h2-big.$$ && "
      "curl -sk --http2 -o /dev/null -w '%{http_code} ' --data-binary @/tmp/vestoria-h2-big.$$ " +
      url + " --next -sk --http2 -o /dev/null -w '%{http_code}' -d small " + url +
      "; rm -f /tmp/vestoria-h2-big.$$");
  // The refusal concerns a single stream: the small request that follows it through --next still
  // gets its 200.
  EXPECT_EQ(out, "413 200");
}

// One HTTP/2 frame: length, type, flags, stream id, payload.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  // The length takes three bytes, highest first: a payload of 6 bytes gives 00 00 06. It counts
  // the payload alone, not the nine-byte frame header.
  f.push_back(char(payload.size() >> 16));
  f.push_back(char(payload.size() >> 8));
  f.push_back(char(payload.size()));
  f.push_back(char(type));
  f.push_back(char(flags));
  // The stream id takes four bytes, highest first; stream 3 gives 00 00 00 03, and stream 0 stands
  // for the connection itself.
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(char(stream >> shift));
  f.append(payload);
  return f;
}

TEST(HttpWireTest, ResetStreamsHoldNoMoreHandlerThreadsThanOpenOnes) {
  // Handlers that keep working after their stream is gone; the client opens
  // stream after stream and resets each at once.
  std::atomic<int> running{0}, peak{0}, served{0};
  WireServer s([&](ResponseWriter& w, const Request&) {
    int now = ++running;
    // Raises `peak` to `now` unless another handler got there first. A failed exchange reloads
    // `p`: with now 5 and p 3, if another thread has stored 7, p becomes 7 and the loop ends.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // Long enough for a handler to outlive its stream, which the client resets right after opening
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --running;
    ++served;
    w.Write("ok");
  });
  const int kStreams = 1000;
  const size_t before = WorkerCount();  // other tests' tasks may still run
  // The client's side is written out beforehand: the connection preface, an empty SETTINGS frame,
  // and the acknowledgement of the server's settings, sent without waiting for them.
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "") + Frame(4, 1, 0, "");
  // GET https / with a literal authority, then RST_STREAM (CANCEL).
  const std::string head = "\x82\x87\x84\x01\x01x";
  for (int i = 0; i < kStreams; ++i) {
    // Streams opened by a client have odd, rising ids: 1, 3, 5 and so on up to 1999.
    uint32_t id = uint32_t(2 * i + 1);
    // Flags 0x5 mark the end of both the headers and the stream, so the request is complete and
    // its handler can start before the reset arrives.
    out += Frame(1, 0x5, id, head);
    // The length is given because the payload starts with zero bytes, at which a plain C string
    // would end.
    out += Frame(3, 0, id, std::string("\0\0\0\x08", 4));
  }
  std::string path = "/tmp/vestoria-h2-flood." + std::to_string(::getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  // The sleep holds openssl's input open for another second, as -no_ign_eof makes it hang up when
  // the input ends; timeout bounds the run if it does not.
  testing::Run("(cat " + path + "; sleep 1) | timeout 20 openssl s_client -alpn h2 -quiet -no_ign_eof -connect 127.0.0.1:" +
               std::to_string(s.https_port) + " >/dev/null 2>&1");
  std::remove(path.c_str());
  // Every handler that started has ended, and their threads with them.
  for (int i = 0; i < 500 && running.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Without this check the limit below would also hold if no handler had run at all.
  EXPECT_GT(served.load(), 0);
  EXPECT_LE(peak.load(), int(kMaxHandlersPerConn));
  // Finished workers may stay idle for reuse, up to kMaxIdleWorkers, so the count need not drop
  // back to `before`. The loop gives the surplus up to 5 seconds to end, 250 times 20 ms.
  for (int i = 0; i < 250 && WorkerCount() > before + kMaxIdleWorkers; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(WorkerCount(), before + kMaxIdleWorkers);
}

TEST(HttpWireTest, GracefulShutdownLetsRunningRequestsFinish) {
  core::Signal started, release;
  auto s = std::make_unique<WireServer>([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/slow") {
      started.Close();
      release.Wait();
    }
    w.Write("done");
  });
  // This connection has had its answer and stays open with no request running, so shutdown may
  // close it at once.
  RawClient idle(s->http_port);
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.ReadResponse(), "");
  RawClient busy(s->http_port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.WaitFor(core::kSecond * 5));
  s->shutdown.Close();
  EXPECT_TRUE(idle.ClosedByPeer());
  // Serve must not return while /slow is still held at `release`; 200 ms is the time given to
  // catch it doing so.
  EXPECT_FALSE(s->returned.WaitFor(core::kMillisecond * 200));
  release.Close();
  std::string resp = busy.ReadResponse();
  // The client did not ask for this header: the server adds it because the connection ends with
  // this answer.
  EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
  EXPECT_EQ(resp.substr(resp.size() - 4), "done");
  EXPECT_TRUE(s->returned.WaitFor(core::kSecond * 5));
  // The listening socket is gone once Serve has returned, so a new connection fails.
  EXPECT_THROW(RawClient late(s->http_port), std::runtime_error);
}

TEST(HttpWireTest, AccessLogLeavesOutTheSecret) {
  // Only the value is cut, up to the next & or the end; the name and the other parameters stay
  // readable in the log.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/feed?secret=abc&cid=1", "/feed?secret=&cid=1"},
      {"/feed?cid=1&secret=abc", "/feed?cid=1&secret="},
      {"/feed?cid=1", "/feed?cid=1"},
      {"/call/Version.Get", "/call/Version.Get"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactTarget(c.in), c.want) << c.in;
}

namespace asio = boost::asio;
using boost::system::error_code;

// A wake-up timer that fires as soon as it is waited on.
struct FiringTimer {
  asio::io_context& io;
  template <class Token>
  auto async_wait(Token&& token) {
    // The completion is posted, not called here, because Asio does not let a handler run inside
    // the function that starts the operation.
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) { asio::post(io, [h = std::move(handler)]() mutable { std::move(h)(error_code()); }); },
        token);
  }
};

// A client stream whose read, started after the timer's wait, ends with
// `data` (the end of the stream when empty), or never ends unless cancelled.
struct ClientStream {
  asio::io_context& io;
  std::string data;
  // True for a client that stays connected and silent: the read ends by cancellation alone.
  bool pending = false;
  template <class Token>
  auto async_read_some(asio::mutable_buffer buf, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this, buf](auto handler) {
          if (pending) {
            // The slot has to be fetched before the handler is moved away on the next line.
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            // Nothing else completes this read, so without this reaction to a cancellation its
            // waiter would never resume.
            slot.assign([this, h](asio::cancellation_type) {
              asio::post(io, [h] { std::move (*h)(asio::error::operation_aborted, 0); });
            });
            return;
          }
          size_t n = asio::buffer_copy(buf, asio::buffer(data));
          // Zero bytes copied stands for a client that has left, which Asio reports as eof.
          error_code ec = n == 0 ? error_code(asio::error::eof) : error_code();
          asio::post(io, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token);
  }
};

// The wake-up and the client's bytes (or its leaving) may both be done
// before the connection looks: neither may be lost, or the bytes are gone
// and a client that left is waited for forever.
TEST(HttpWireTest, AWakeUpNeverHidesWhatTheClientSent) {
  // Timer and read both complete at once in the first two cases, and the read's outcome must be
  // the one reported. Only a read still under way may be given up for the wake-up, as in the
  // third.
  struct Case {
    const char* name;
    std::string data;
    bool pending;
    bool read;  // what the connection is told
    error_code ec;
  } cases[] = {
      {"bytes", "GET /next HTTP/1.1\r\n", false, true, {}},
      {"end of stream", "", false, true, asio::error::eof},
      {"nothing yet", "", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FiringTimer wake{io};
    ClientStream stream{io, c.data, c.pending};
    char buf[64];
    std::optional<WakeOrRead> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await WaitForWakeOrRead(wake, stream, asio::buffer(buf)); },
        asio::detached);
    // The loop runs on this thread until the coroutine and the posted handlers are done, so `got`
    // can be read afterwards without a lock.
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->read, c.read);
    EXPECT_EQ(got->ec, c.ec);
    // Only the first `n` bytes of the buffer were written; the longest text, 20 bytes, fits its
    // 64.
    EXPECT_EQ(std::string(buf, got->n), c.read ? c.data : "");
  }
}

}  // namespace
}  // namespace bolvind::httpwire
