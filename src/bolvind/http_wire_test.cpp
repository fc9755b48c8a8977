#include "bolvind/http_wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bolvind/http_test_client.h"
#include "bolvind/http_tls.h"
#include "bolvind/server.h"
#include "core/signal.h"

namespace bolvind::httpwire {
namespace {

using testing::RawClient;

int PortOf(const TCPListener& l) { return std::stoi(l.Addr().substr(l.Addr().rfind(':') + 1)); }

// A server on two fresh loopback ports with a handler the test picks.
class WireServer {
 public:
  explicit WireServer(Handler handler) {
    static const TLSState tls = MakeTLSState();
    auto plain = TCPListener::Listen("127.0.0.1:0");
    auto secure = TCPListener::Listen("127.0.0.1:0");
    http_port = PortOf(*plain);
    https_port = PortOf(*secure);
    ServeOptions o;
    o.http_fd = plain->Release();
    o.https_fd = secure->Release();
    o.tls = tls.Config;
    o.handler = std::move(handler);
    o.shutdown = shutdown;
    thread_ = std::thread([this, o] {
      Serve(o);
      returned.Close();
    });
  }
  ~WireServer() {
    shutdown.Close();
    thread_.join();
  }
  int http_port = 0, https_port = 0;
  core::Signal shutdown, returned;

 private:
  std::thread thread_;
};

std::string Body(const std::string& resp) { return resp.substr(resp.find("\r\n\r\n") + 4); }

void Echo(ResponseWriter& w, const Request& r) {
  w.SetHeader("Content-Type", "text/plain");
  w.Write(r.method + " " + r.path + " q=" + r.raw_query + " body=" + r.body);
}

TEST(HttpWireTest, KeepAliveAndPipelining) {
  WireServer s(Echo);
  RawClient c(s.http_port);
  c.Send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /b%20c?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\n"
            "POST /a q= body=abc");
  std::string second = c.ReadResponse();
  EXPECT_NE(second.find("\r\n\r\nGET /b c q=x=1 body="), std::string::npos) << second;
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string third = c.ReadResponse();
  EXPECT_NE(third.find("Connection: close\r\n"), std::string::npos) << third;
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(HttpWireTest, OversizedHeadOrBodyGets413) {
  std::atomic<int> served{0};
  WireServer s([&](ResponseWriter& w, const Request&) {
    ++served;
    w.Write("ok");
  });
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
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "100000\r\n" + std::string(0x100000, 'z') + "\r\n";
  std::string resp;
  try {
    for (int i = 0; i < 65 && resp.empty(); ++i) {
      client.Send(chunk);
      resp = client.WaitFor("\r\n\r\n", 1);
    }
  } catch (const std::exception&) {
    // The server may close while the client still sends.
  }
  if (resp.empty()) resp = client.ReadResponse();
  EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 413");
  EXPECT_EQ(served.load(), 0);
}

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
  EXPECT_NE(got.find("d\r\nevent: open\n\n\r\n"), std::string::npos) << got;
  release.Close();
  std::string all = c.ReadResponse();
  EXPECT_NE(all.find("7\r\nid: 0\n\n\r\n0\r\n\r\n"), std::string::npos) << all;
}

TEST(HttpWireTest, EndSendsTheResponseWhileTheHandlerRuns) {
  core::Signal release, returned;
  WireServer s([&](ResponseWriter& w, const Request& r) {
    w.Write(r.path);
    if (r.path != "/first") return;
    w.End();
    EXPECT_FALSE(w.Write("dropped"));
    release.Wait();
    returned.Close();
  });
  RawClient c(s.http_port);
  c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(c.ReadResponse()), "/first");
  c.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(c.ReadResponse()), "/second");
  EXPECT_FALSE(returned.IsClosed());
  release.Close();
  EXPECT_TRUE(returned.WaitFor(core::kSecond * 5));
}

TEST(HttpWireTest, ClientGoingAwayEndsTheRequestContext) {
  core::Signal started, ended;
  WireServer s([&](ResponseWriter& w, const Request& r) {
    started.Close();
    r.ctx.Done().Wait();
    EXPECT_FALSE(w.Flush());
    ended.Close();
  });
  {
    RawClient c(s.http_port);
    c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(started.WaitFor(core::kSecond * 5));
  }
  EXPECT_TRUE(ended.WaitFor(core::kSecond * 5));
}

TEST(HttpWireTest, HTTPSNegotiatesH2OrServesHTTP11) {
  WireServer s(Echo);
  const std::string url = "https://127.0.0.1:" + std::to_string(s.https_port) + "/p?q=1";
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
  EXPECT_EQ(out, "413 200");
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
  RawClient idle(s->http_port);
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.ReadResponse(), "");
  RawClient busy(s->http_port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.WaitFor(core::kSecond * 5));
  s->shutdown.Close();
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_FALSE(s->returned.WaitFor(core::kMillisecond * 200));
  release.Close();
  std::string resp = busy.ReadResponse();
  EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
  EXPECT_EQ(resp.substr(resp.size() - 4), "done");
  EXPECT_TRUE(s->returned.WaitFor(core::kSecond * 5));
  EXPECT_THROW(RawClient late(s->http_port), std::runtime_error);
}

TEST(HttpWireTest, AccessLogLeavesOutTheSecret) {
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

}  // namespace
}  // namespace bolvind::httpwire
