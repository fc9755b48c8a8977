// Redirect following of the timeout client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/io/io.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/test_server.h"

namespace webrig::timeout {
namespace {

using ::testing::ElementsAre;
using testing::Conn;
using testing::ServerRequest;
using testing::TestServer;

// A one-shot reader over a string: Read only moves pos forward, so at the end it returns 0 from
// then on, and sending the body again takes a new reader.
struct StringReader final : core::io::Reader {
  explicit StringReader(std::string d) : data(std::move(d)) {}
  size_t Read(core::io::ByteSpan buf) override {
    size_t n = std::min(buf.size(), data.size() - pos);
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  std::string data;
  size_t pos = 0;
};

// "/r/N" redirects to "/r/N+1" until N reaches the "last" query value;
// "/r/last" answers 200 with the path.
void Chain(const ServerRequest& req, Conn& c) {
  // Skips "/r/"; atoi stops at the first non-digit, so "/r/4?last=9" gives 4.
  int n = std::atoi(req.target.c_str() + 3);
  // Without a "last" value the chain runs on to 1000, far past what the client follows by default.
  int last = 1000;
  if (size_t q = req.target.find("?last="); q != std::string::npos) last = std::atoi(req.target.c_str() + q + 6);
  if (n >= last) {
    c.Respond(200, req.target);
    return;
  }
  // The query is carried along because the handler knows nothing but the target: "/r/0?last=9"
  // leads to "/r/1?last=9". The Location has no host, so the client must resolve it against the
  // current URL.
  std::string next = "/r/" + std::to_string(n + 1) + (last < 1000 ? "?last=" + std::to_string(last) : "");
  c.Respond(302, "", {{"Location", next}});
}

TEST(RedirectTest, NineRedirectsAreFollowed) {
  TestServer server(Chain);
  auto client = NewClient(core::kSecond * 5, core::kSecond * 10);
  Response resp = client->Get(server.URL("/r/0?last=9"));
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.URL, server.URL("/r/9?last=9"));
  EXPECT_EQ(core::io::ReadAllString(*resp.Body), "/r/9?last=9");
  // Targets /r/0 to /r/9: the first request and nine redirects.
  EXPECT_EQ(server.Requests(), 10);
}

// Requests /r/0 to /r/9 are answered; going on to /r/10 would be the tenth redirect, so the client
// throws before sending it. The error names the refused URL, and the server's count stays at 10.
TEST(RedirectTest, TheTenthRedirectIsRefused) {
  TestServer server(Chain);
  auto client = NewClient(core::kSecond * 5, core::kSecond * 10);
  try {
    client->Get(server.URL("/r/0"));
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Get \"" + server.URL("/r/10") + "\": stopped after 10 redirects");
  }
  EXPECT_EQ(server.Requests(), 10);
}

TEST(RedirectTest, HeadersOfTheFirstRequestAndReferer) {
  TestServer server(Chain);
  auto client = NewClient(core::kSecond * 5, core::kSecond * 10);
  Request req{.URL = server.URL("/r/0?last=2")};
  req.Headers.Set("Range", "bytes=5-");
  req.Headers.Set("Authorization", "key");
  client->Do(req).Close();
  std::vector<ServerRequest> got = server.Received();
  // Ends the test on a wrong count, as the indexed checks below could read past the end.
  ASSERT_EQ(got.size(), 3u);
  for (const ServerRequest& r : got) {
    EXPECT_EQ(r.headers.Get("Range"), "bytes=5-") << r.target;
    EXPECT_EQ(r.headers.Get("Authorization"), "key") << r.target;  // same host
  }
  EXPECT_FALSE(got[0].headers.Has("Referer"));
  EXPECT_EQ(got[1].headers.Get("Referer"), server.URL("/r/0?last=2"));
  EXPECT_EQ(got[2].headers.Get("Referer"), server.URL("/r/1?last=2"));
}

TEST(RedirectTest, CredentialsStayWithTheFirstOrigin) {
  // Another port of the same host may be someone else's service.
  TestServer other([](const ServerRequest& req, Conn& c) { c.Respond(200, req.target); });
  // Declared before `first`, whose handler captures it by reference: locals are destroyed in
  // reverse order, so the string outlives that server.
  const std::string elsewhere = other.URL("/end");
  TestServer first([&](const ServerRequest&, Conn& c) { c.Respond(302, "", {{"Location", elsewhere}}); });
  auto client = NewClient(core::kSecond * 5, core::kSecond * 10);
  Request req{.URL = first.URL("/start")};
  req.Headers.Set("Authorization", "key");
  req.Headers.Set("Cookie", "session=1");
  client->Do(req).Close();
  std::vector<ServerRequest> got = other.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].headers.Has("Authorization"));
  EXPECT_FALSE(got[0].headers.Has("Cookie"));

  // Leaving TLS is refused before the request is sent.
  Request via_tls{.URL = "https://127.0.0.1:1/a"};
  Request next{.URL = "http://127.0.0.1:1/b"};
  try {
    // Calls the default hook directly, so no server has to listen at these URLs; the message comes
    // bare, without the method and URL seen in errors from the client.
    DefaultCheckRedirect(next, {via_tls});
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "refusing redirect from https to http");
  }
}

TEST(RedirectTest, HookSeesTheChainAndChangesTheRequest) {
  TestServer server(Chain);
  auto client = NewClient(core::kSecond * 5, core::kSecond * 10);
  std::vector<size_t> chain_sizes;
  client->SetCheckRedirect([&](Request& next, const std::vector<Request>& via) {
    // `via` holds the requests already made, oldest first: one at the first hop, three at the
    // last.
    chain_sizes.push_back(via.size());
    EXPECT_EQ(via.front().URL, server.URL("/r/0?last=3"));
    // The hook edits the request about to go out, so the server's records below must show these
    // changes.
    next.Headers.Del("Referer");
    next.Headers.Set("X-Hop", std::to_string(via.size()));
  });
  client->Get(server.URL("/r/0?last=3")).Close();
  EXPECT_THAT(chain_sizes, ElementsAre(1, 2, 3));
  std::vector<ServerRequest> got = server.Received();
  ASSERT_EQ(got.size(), 4u);
  for (const ServerRequest& r : got) EXPECT_FALSE(r.headers.Has("Referer"));
  EXPECT_EQ(got[3].headers.Get("X-Hop"), "3");

  // A hook that refuses ends the request with its error.
  client->SetCheckRedirect([](Request&, const std::vector<Request>&) { throw core::New("no redirects here"); });
  try {
    client->Get(server.URL("/r/0?last=3"));
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Get \"" + server.URL("/r/1") + "\": no redirects here");
  }
  client->SetCheckRedirect(nullptr);  // back to the default
  EXPECT_EQ(client->Get(server.URL("/r/0?last=3")).StatusCode, 200);
}

// The server answers "/to/N" with status N and points to "/done", which echoes method and body;
// the final response thus shows what the client made of the request.
TEST(RedirectTest, MethodAndBodyByStatus) {
  TestServer server([](const ServerRequest& req, Conn& c) {
    if (req.target.starts_with("/to/")) {
      c.Respond(std::atoi(req.target.c_str() + 4), "", {{"Location", "/done"}});
    } else {
      c.Respond(200, req.method + " " + req.body);
    }
  });
  auto client = NewClient(core::kSecond * 5, core::kSecond * 10);
  struct Case {
    int status;
    std::string method;
    std::string want;
  };
  // `want` is the method, a blank and the body, so "GET " means that the body was dropped: 301 and
  // 302 do this to POST, 303 to PUT, while 307 and 308 keep both. A HEAD response carries no body,
  // hence the empty string.
  const Case cases[] = {
      {301, "POST", "GET "}, {302, "POST", "GET "},          {303, "PUT", "GET "},
      {303, "HEAD", ""},     {307, "POST", "POST the body"}, {308, "PUT", "PUT the body"},
  };
  for (const Case& c : cases) {
    Request req{.Method = c.method, .URL = server.URL("/to/" + std::to_string(c.status))};
    if (c.method != "HEAD") req.Body = "the body";
    Response resp = client->Do(req);
    EXPECT_EQ(resp.StatusCode, 200) << c.status << " " << c.method;
    EXPECT_EQ(core::io::ReadAllString(*resp.Body), c.want) << c.status << " " << c.method;
  }

  // A streamed body that cannot be sent again stops at the 307; with
  // GetBody it is sent again.
  auto make_reader = [] { return std::make_shared<StringReader>("streamed"); };
  Request once{.Method = "POST", .URL = server.URL("/to/307"), .BodyReader = make_reader(), .ContentLength = 8};
  Response stopped = client->Do(once);
  // Not an error: the caller gets the 307 itself as the response.
  EXPECT_EQ(stopped.StatusCode, 307);
  stopped.Close();
  // The copy shares the reader already handed to the first exchange, so it needs a fresh one for
  // its first POST; GetBody supplies another for the POST to "/done".
  Request again = once;
  again.BodyReader = make_reader();
  again.GetBody = make_reader;
  Response followed = client->Do(again);
  EXPECT_EQ(core::io::ReadAllString(*followed.Body), "POST streamed");
}

}  // namespace
}  // namespace webrig::timeout
