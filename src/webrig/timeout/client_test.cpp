// Round trips of the timeout client against loopback servers.
#include "webrig/timeout/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/io/io.h"
#include "testing/error_of_test.h"
#include "webrig/neterr/neterr.h"
#include "webrig/timeout/test_server.h"
#include "webrig/timeout/throttle.h"
#include "webrig/timeout/transport.h"

namespace webrig::timeout {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Conn;
using testing::ServerRequest;
using testing::TestServer;

std::string ReadBody(Response& resp) { return core::io::ReadAllString(*resp.Body); }

// Runs `fn` and returns the core::Error it throws; fails the test if none.
using testing_support::ErrorThrownBy;

// The switch is process-wide, so it must not leak into the next test. The destructor turns it off
// rather than restoring an earlier value, so guards do not nest: the end of an inner one would put
// the outer scope back online.
struct OfflineGuard {
  explicit OfflineGuard(bool on) { SetSimulateOffline(on); }
  ~OfflineGuard() { SetSimulateOffline(false); }
};

// Time-outs that end a hung test in seconds: 5 s to connect, and 10 s without traffic unless a
// test passes a shorter `idle` to provoke the time-out itself.
std::shared_ptr<Client> ShortClient(core::Duration idle = core::kSecond * 10) {
  return NewClient(core::kSecond * 5, idle);
}

TEST(ClientTest, ResponseStatusHeadersAndBody) {
  TestServer server([](const ServerRequest& req, Conn& c) {
    c.Respond(200, "hello " + req.target, {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Thing", "x"}});
  });
  auto client = ShortClient();
  Response resp = client->Get(server.URL("/path?q=1"));
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Proto, "HTTP/1.1");
  EXPECT_EQ(resp.Reason, "Status");
  EXPECT_EQ(resp.Status, "200 Status");
  // Sent under two spellings and looked up under a third: names match without regard to case, and
  // values keep their order of arrival.
  EXPECT_THAT(resp.Headers.Values("SET-COOKIE"), ElementsAre("a=1", "b=2"));
  EXPECT_EQ(resp.Headers.Get("x-thing"), "x");
  // "hello " is 6 bytes and "/path?q=1" is 9.
  EXPECT_EQ(resp.ContentLength, 15);
  EXPECT_EQ(resp.URL, server.URL("/path?q=1"));
  EXPECT_EQ(ReadBody(resp), "hello /path?q=1");
}

TEST(ClientTest, ErrorStatusesAreResponses) {
  TestServer server([](const ServerRequest& req, Conn& c) {
    // Skips the slash: "/404" gives 404, so the path of each request picks its status.
    int code = std::atoi(req.target.c_str() + 1);
    c.Respond(code, "status body", {{"Content-Range", "bytes */10"}});
  });
  auto client = ShortClient();
  for (int code : {404, 416, 500, 503}) {
    Response resp = client->Get(server.URL("/" + std::to_string(code)));
    EXPECT_EQ(resp.StatusCode, code);
    EXPECT_EQ(ReadBody(resp), "status body") << code;
  }
}

// The requests go out one after another, each Do returning before the next starts, so the indexes
// into Received() below follow the order of the calls.
TEST(ClientTest, SendsMethodHeadersAndBodies) {
  TestServer server([](const ServerRequest&, Conn& c) { c.Respond(200, "ok"); });
  auto client = ShortClient();

  Request form = NewFormRequest("POST", server.URL("/form"), "a=1&b=two+words");
  form.Headers.Add("X-Multi", "one");
  form.Headers.Add("X-Multi", "two");
  client->Do(std::move(form)).Close();

  auto known = std::make_shared<std::string>(100000, 'k');
  struct StringReader final : core::io::Reader {
    std::string data;
    size_t pos = 0;
    size_t Read(core::io::ByteSpan buf) override {
      size_t n = std::min(buf.size(), data.size() - pos);
      std::memcpy(buf.data(), data.data() + pos, n);
      pos += n;
      return n;
    }
  };
  auto reader = std::make_shared<StringReader>();
  reader->data = *known;
  // With ContentLength given, the body goes out under a Content-Length header; the POST to
  // /chunked below leaves it out and is sent chunked.
  client->Do({.Method = "PUT", .URL = server.URL("/put"), .BodyReader = reader, .ContentLength = 100000}).Close();

  auto chunked = std::make_shared<StringReader>();
  chunked->data = "streamed body";
  client->Do({.Method = "POST", .URL = server.URL("/chunked"), .BodyReader = chunked}).Close();

  client->Do({.Method = "POST", .URL = server.URL("/empty")}).Close();
  client->Do({.Method = "DELETE", .URL = server.URL("/delete")}).Close();

  std::vector<ServerRequest> got = server.Received();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "a=1&b=two+words");
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_THAT(got[0].headers.Values("x-multi"), ElementsAre("one", "two"));
  EXPECT_FALSE(got[0].headers.Has("Expect"));
  EXPECT_FALSE(got[0].headers.Has("Accept"));
  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(got[1].headers.Get("Content-Length"), "100000");
  EXPECT_EQ(got[1].body, *known);
  EXPECT_EQ(got[2].headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(got[2].body, "streamed body");
  // An empty POST still states its length of 0, while the DELETE without a body states none.
  EXPECT_EQ(got[3].headers.Get("Content-Length"), "0");
  EXPECT_EQ(got[4].method, "DELETE");
  EXPECT_FALSE(got[4].headers.Has("Content-Length"));
}

TEST(ClientTest, ReusesConnections) {
  TestServer server([](const ServerRequest&, Conn& c) { c.Respond(200, "again"); });
  auto client = ShortClient();
  for (int i = 0; i < 5; ++i) {
    Response resp = client->Get(server.URL("/"));
    EXPECT_EQ(ReadBody(resp), "again");
  }
  EXPECT_EQ(server.Connections(), 1);
}

TEST(ClientTest, BodyIsPulledByItsReaderAndClosedEarly) {
  // A body far larger than the client buffers: the server can only get
  // rid of it as fast as the reader pulls, and fails once it is closed.
  constexpr size_t kTotal = 256 << 20;
  std::atomic<size_t> sent{0};
  std::atomic<bool> write_failed{false};
  TestServer server([&](const ServerRequest&, Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string chunk(64 << 10, 'z');
    while (sent.load() < kTotal) {
      if (!c.Write(chunk)) {
        write_failed = true;
        break;
      }
      sent += chunk.size();
    }
    c.Close();
  });
  auto client = ShortClient();
  Response resp = client->Get(server.URL("/big"));
  std::string first(4096, '\0');
  size_t n = resp.Body->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(first.data()), first.size()));
  EXPECT_GT(n, 0u);
  EXPECT_EQ(first.substr(0, n), std::string(n, 'z'));
  resp.Close();
  EXPECT_THROW(resp.Body->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(first.data()), 1)), core::Error);
  // The server notices the dropped connection; it never got to send it all.
  for (int i = 0; i < 1000 && !write_failed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(write_failed.load());
  EXPECT_LT(sent.load(), kTotal);
}

// The header promises 100 bytes and the server closes before sending them all. curl reports a
// partial file, which TransferError turns into ErrUnexpectedEOF, so ReadBody throws instead of
// returning the short text.
TEST(ClientTest, BodyCutShortIsAnUnexpectedEOF) {
  TestServer server([](const ServerRequest&, Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly fifty bytes.................................");
    c.Close();
  });
  auto client = ShortClient();
  Response resp = client->Get(server.URL("/short"));
  std::string got;
  core::Error err = ErrorThrownBy([&] { got = ReadBody(resp); });
  EXPECT_TRUE(core::Is(err, core::ErrUnexpectedEOF())) << err.what();
  EXPECT_TRUE(neterr::IsNetworkError(err));
}

TEST(ClientTest, EmptyReplyIsARequestErrorAroundEOF) {
  TestServer server([](const ServerRequest&, Conn& c) { c.Close(); });
  auto client = ShortClient();
  core::Error err = ErrorThrownBy([&] { client->Get(server.URL("/nothing?api_key=secret")); });
  // The query, here with a key in it, must not show up in the error text, so the expected address
  // ends at /nothing.
  EXPECT_EQ(std::string(err.what()), "Get \"" + server.URL("/nothing") + "\": EOF");
  const neterr::RequestError* re = core::As<neterr::RequestError>(err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Method, "Get");
  EXPECT_TRUE(neterr::IsNetworkError(err));
}

TEST(ClientTest, ConnectionRefusedIsANetworkError) {
  auto client = ShortClient();
  std::string url = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/";
  core::Error err = ErrorThrownBy([&] { client->Get(url); });
  EXPECT_THAT(err.what(), StartsWith("Get \"" + url + "\": dial: "));
  EXPECT_NE(core::As<neterr::OpError>(err), nullptr);
  EXPECT_TRUE(neterr::IsNetworkError(err));
}

TEST(ClientTest, SimulatedOfflineFailsNewConnectionsOnly) {
  TestServer server([](const ServerRequest&, Conn& c) { c.Respond(200, "up"); });
  auto client = ShortClient();
  {
    // The refusal happens where curl asks for a new socket, so the server's count of connections
    // stays at 0.
    OfflineGuard offline(true);
    core::Error err = ErrorThrownBy([&] { client->Get(server.URL("/")); });
    EXPECT_EQ(std::string(err.what()), "Get \"" + server.URL("/") + "\": dial: simulated offline");
    EXPECT_TRUE(neterr::IsNetworkError(err));
    EXPECT_EQ(server.Connections(), 0);
  }
  Response resp = client->Get(server.URL("/"));
  EXPECT_EQ(ReadBody(resp), "up");

  // An open connection stays usable while offline, until idle connections
  // are closed.
  OfflineGuard offline(true);
  // Reuses the connection of the request above, which was made after the inner guard had ended; no
  // new socket is asked for, so the offline switch has no say.
  Response again = client->Get(server.URL("/"));
  EXPECT_EQ(ReadBody(again), "up");
  EXPECT_EQ(server.Connections(), 1);
  // The engine takes commands in the order they are posted, so the next Get comes after this one.
  // Whether the cache is dropped now or that Get is told to connect afresh, it needs a new socket
  // and is refused.
  std::dynamic_pointer_cast<HTTPTransport>(client->GetTransport())->CloseIdleConnections();
  core::Error err = ErrorThrownBy([&] { client->Get(server.URL("/")); });
  EXPECT_THAT(err.what(), HasSubstr("simulated offline"));
}

TEST(ClientTest, IdleTimeOutWhileWaitingForTheReply) {
  // Reads the request and never answers (it waits for the next one).
  TestServer server([](const ServerRequest&, Conn&) {});
  // The idle clock starts once the connection stands, so 200 ms of silence ends the request and
  // the 5 s connect time-out plays no part.
  auto client = ShortClient(core::kMillisecond * 200);
  core::Error err = ErrorThrownBy([&] { client->Get(server.URL("/stall")); });
  EXPECT_TRUE(core::Is(err, neterr::ErrIdle())) << err.what();
  EXPECT_TRUE(neterr::IsNetworkError(err));
}

TEST(ClientTest, IdleTimeOutInTheMiddleOfTheBody) {
  // The handler calls back into its own server through this pointer. It is set right after
  // construction, before the first request can run the handler.
  TestServer* self = nullptr;
  TestServer server([&](const ServerRequest&, Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    // Keeps the connection open and silent, so the client runs into the idle time-out and not into
    // an early end of the body. The wait ends when the server stops, or after 30 s.
    self->WaitForStop(std::chrono::seconds(30));
  });
  self = &server;
  auto client = ShortClient(core::kMillisecond * 200);
  Response resp = client->Get(server.URL("/stall-body"));
  std::string got(16, '\0');
  size_t n = 0;
  core::Error err = ErrorThrownBy([&] {
    // Reads are appended at offset n, and only the exception ends the loop. The 7 bytes of
    // "partial" leave room in the 16-byte buffer, so the later Read still asks for data.
    for (;;) n += resp.Body->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(got.data()) + n, got.size() - n));
  });
  EXPECT_EQ(got.substr(0, n), "partial");  // what arrived is handed out first
  EXPECT_TRUE(core::Is(err, neterr::ErrIdle())) << err.what();
}

TEST(ClientTest, CancelledContextEndsTheRequest) {
  TestServer* self = nullptr;
  TestServer server([&](const ServerRequest&, Conn&) { self->WaitForStop(std::chrono::seconds(30)); });
  self = &server;
  auto client = ShortClient();
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Cancels from another thread 100 ms into the request, while Get blocks. The init-capture gives
  // the structured binding a plain name, as clang 14 cannot capture the binding itself.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  core::Error err = ErrorThrownBy([&, &ctx = ctx] { client->Get(server.URL("/wait"), ctx); });
  EXPECT_TRUE(core::Is(err, core::ErrCanceled())) << err.what();
  EXPECT_FALSE(neterr::IsNetworkError(err));

  // Already cancelled: nothing is sent.
  int before = server.Requests();
  core::Error again = ErrorThrownBy([&, &ctx = ctx] { client->Get(server.URL("/wait"), ctx); });
  EXPECT_TRUE(core::Is(again, core::ErrCanceled()));
  EXPECT_EQ(server.Requests(), before);
}

TEST(ClientTest, RejectsBadRequestsBeforeSending) {
  auto client = ShortClient();
  // If a check were skipped, the dial to port 1 would produce a network error and the
  // IsNetworkError expectation in the loop would fail.
  Request bad_header{.URL = "http://127.0.0.1:1/"};
  // Sent as it is, the CR LF would end this header and start a second one, "Injected: yes".
  bad_header.Headers.Set("X-Evil", "a\r\nInjected: yes");
  const std::vector<std::pair<Request, std::string>> cases = [&] {
    std::vector<std::pair<Request, std::string>> v;
    v.emplace_back(Request{.URL = "ftp://127.0.0.1/x"}, "unsupported protocol scheme \"ftp\"");
    v.emplace_back(Request{.Method = "GE T", .URL = "http://127.0.0.1:1/"}, "invalid method \"GE T\"");
    v.emplace_back(bad_header, "invalid header field value for \"X-Evil\"");
    v.emplace_back(Request{.URL = "not a url"}, "parse \"not a url\"");
    return v;
  }();
  for (const auto& [req, want] : cases) {
    core::Error err = ErrorThrownBy([&, &req = req] { client->Do(req); });
    EXPECT_THAT(err.what(), HasSubstr(want));
    EXPECT_FALSE(neterr::IsNetworkError(err)) << err.what();
  }
}

TEST(ClientTest, ThrottledDownloadGoesThroughThePool) {
  const std::string payload(200000, 'p');
  TestServer server([&](const ServerRequest&, Conn& c) { c.Respond(200, payload); });
  auto client = ShortClient();
  ThrottlerPool().SetLimit(4 << 20);
  // The pool and its counter are shared by the whole process, so the test measures a difference.
  const int64_t before = ThrottlerPool().TotalConsumed();
  Response resp = client->Get(server.URL("/throttled"));
  std::string got = ReadBody(resp);
  ThrottlerPool().SetLimit(Throttle::kUnlimited);
  EXPECT_EQ(got, payload);
  // Body and header bytes were paid for.
  EXPECT_GT(ThrottlerPool().TotalConsumed() - before, int64_t(payload.size()));
}

TEST(ClientTest, ProxyFromTheEnvironmentButNotForLoopback) {
  TestServer proxy([](const ServerRequest& req, Conn& c) { c.Respond(200, "via proxy " + req.target); });
  TestServer direct([](const ServerRequest&, Conn& c) { c.Respond(200, "direct"); });
  ::setenv("http_proxy", proxy.URL("").c_str(), 1);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // The proxy settings are read while the client is made: the variable is gone again before the
  // first request, yet that request goes through the proxy.
  auto client = ShortClient();
  ::unsetenv("http_proxy");

  // The proxy answers for a host that is never looked up or contacted.
  Response resp = client->Get("http://vestoria.invalid/x");
  // A proxy is sent the whole address as the request target, not just the path. Names under
  // .invalid are reserved and do not resolve, so a direct attempt could not have answered.
  EXPECT_EQ(ReadBody(resp), "via proxy http://vestoria.invalid/x");
  Response local = client->Get(direct.URL("/"));
  EXPECT_EQ(ReadBody(local), "direct");
  // Still 1: the loopback request went past the proxy although the same client made it.
  EXPECT_EQ(proxy.Requests(), 1);
}

TEST(ClientTest, ManyThreadsShareOneClient) {
  TestServer server([](const ServerRequest& req, Conn& c) { c.Respond(200, req.target); });
  auto client = ShortClient();
  std::atomic<int> ok{0};
  {
    // The jthreads join when the vector goes out of scope, so `ok` is final when it is compared
    // with 8 x 10 = 80.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 10; ++j) {
          std::string path = "/" + std::to_string(i) + "/" + std::to_string(j);
          Response resp = client->Get(server.URL(path));
          // Each path is unique, so a reply delivered to the wrong thread would not match.
          if (ReadBody(resp) == path) ok.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace webrig::timeout
