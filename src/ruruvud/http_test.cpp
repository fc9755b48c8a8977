// The context's shared HTTP client against servers started here on
// 127.0.0.1: the user agent on every request, and the TLS opt-out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cli/app.h"
#include "core/io/io.h"
#include "ruruvud/context.h"
#include "ruruvud/user_agent.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/tls_test_server.h"
#include "webrig/timeout/transport.h"

namespace ruruvud {
namespace {

using ::testing::HasSubstr;

// Answers every request with 200 "ok" and closes; keeps each request head.
class PlainServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back into
  // `addr`. The thread starts last, once the socket listens and `port_` is set. After a failure no
  // thread exists, which is why the destructor asks joinable().
  PlainServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PlainServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> Heads() {
    // Returns a copy made under the lock, since the serving thread may still be appending.
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      // A head can arrive in several pieces, so reading goes on until the blank line that ends it.
      // If the peer closes early, what came so far is kept.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      {
        // Stored before the reply is sent, so a client that has its response is sure to find its
        // request in Heads().
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      // Serve reads one head per connection; "Connection: close" makes the client open a new one
      // for its next request, so each request gets its own entry.
      std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// The "User-Agent" lines of a request head (lower-cased name match).
std::vector<std::string> AgentLines(const std::string& head) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The search starts at the first line end, which skips the request line. After the last line end
  // find gives npos, and the oversized count makes substr take whatever is left.
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    std::string line = head.substr(pos, head.find("\r\n", pos) - pos);
    std::string lower = line;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // Expects one blank after the colon: in "User-Agent: bolvin/1.0.6" the colon is at 10 and the
    // value starts at 12.
    if (lower.starts_with("user-agent:")) out.push_back(line.substr(line.find(':') + 2));
  }
  return out;
}

TEST(HTTPClientTest, EveryRequestCarriesTheCurrentUserAgent) {
  PlainServer server;
  core::cli::App app("t", "test");
  std::unique_ptr<Context> ctx = NewContext(app);
  ASSERT_NE(ctx->HTTPClient, nullptr);
  ASSERT_NE(ctx->HTTPTransport, nullptr);
  EXPECT_EQ(ctx->App, &app);
  EXPECT_TRUE(ctx->Commands.empty());
  EXPECT_EQ(ctx->HTTPTransport->ConnectTimeout(), core::kSecond * 30);
  EXPECT_EQ(ctx->HTTPTransport->IdleTimeout(), core::kSecond * 60);
  EXPECT_TRUE(ctx->HTTPTransport->GetTLSConfig().ForceHTTP1);

  // Filled after the client was made, as start-up does.
  ctx->Version = "1.0.6";
  ctx->UserAgentAddition = "with blanks (x)";
  webrig::timeout::Request req;
  req.URL = server.URL();
  // The caller's own agent must not reach the server; AgentLines would show it as a wrong or
  // second entry.
  req.Headers.Set("User-Agent", "somebody else");
  webrig::timeout::Response resp = ctx->HTTPClient->Do(req);
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(core::io::ReadAllString(*resp.Body), "ok");

  // With the version "head" the agent names the commit instead, and an empty addition must leave
  // no trailing blank. The same client is used again, so the values have to be read per request,
  // not when it was made.
  ctx->Version = "head";
  ctx->Commit = "0123abcd";
  ctx->UserAgentAddition = "";
  ctx->HTTPClient->Get(server.URL()).Close();

  std::vector<std::string> heads = server.Heads();
  // Stops the test here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(AgentLines(heads[0]), std::vector<std::string>{"bolvin/1.0.6 with blanks (x)"});
  EXPECT_EQ(AgentLines(heads[1]), std::vector<std::string>{"bolvin/0123abcd"});
}

// A transport that records what it is handed.
class RecordingTransport final : public webrig::timeout::Transport {
 public:
  webrig::timeout::Response RoundTrip(const webrig::timeout::Request& req) override {
    // Recorded before the failure check, so a request that ends in an error is kept too.
    seen.push_back(req);
    if (fail) throw core::New("dial tcp: connection refused");
    webrig::timeout::Response resp;
    resp.StatusCode = 204;
    return resp;
  }
  std::vector<webrig::timeout::Request> seen;
  bool fail = false;
};

TEST(UserAgentSetterTest, ReplacesTheHeaderAndPassesResultsThrough) {
  // Shared with the setter, so the test can still inspect `seen` and switch `fail` on afterwards.
  auto inner = std::make_shared<RecordingTransport>();
  Context ctx;
  ctx.Version = "1.0.6";
  UserAgentSetter setter(inner, &ctx);
  webrig::timeout::Request req;
  req.URL = "http://example.invalid/";
  // Two values under one name show that the setter replaces all of them, not just the first.
  req.Headers.Add("User-Agent", "a");
  req.Headers.Add("User-Agent", "b");
  req.Headers.Set("X-Keep", "1");
  EXPECT_EQ(setter.RoundTrip(req).StatusCode, 204);
  ASSERT_EQ(inner->seen.size(), 1u);
  EXPECT_EQ(inner->seen[0].Headers.Values("User-Agent"), std::vector<std::string>{"bolvin/1.0.6"});
  EXPECT_EQ(inner->seen[0].Headers.Get("X-Keep"), "1");
  EXPECT_EQ(req.Headers.Values("User-Agent").size(), 2u) << "the caller's request is not changed";

  inner->fail = true;
  try {
    setter.RoundTrip(req);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    // The inner transport's message must arrive exactly, with no prefix added on the way.
    EXPECT_STREQ(e.what(), "dial tcp: connection refused");
  }
}

// Runs the client against an HTTPS server whose certificate fails verification, once per value of
// the variable. Only "1" may turn the check off; "yes", "true", an empty value and an unset
// variable must all leave it on.
TEST(HTTPClientTest, CertificateVerificationOptOutIsExactlyOne) {
  webrig::timeout::testing::HTTPSServer server;
  if (!server.Up()) GTEST_SKIP() << "needs " << webrig::timeout::testing::kPython << " and the openssl tool";
  struct Case {
    const char* value;  // null: unset
    bool accepted;
  };
  const Case cases[] = {{nullptr, false}, {"1", true}, {"yes", false}, {"true", false}, {"", false}};
  core::cli::App app("t", "test");
  for (const Case& c : cases) {
    // Null and "" are separate cases: the first removes the variable, the second sets it to an
    // empty value.
    if (c.value != nullptr) {
      ::setenv("WEBRIG_IGNORE_CERTIFICATE_ERRORS", c.value, 1);
    } else {
      ::unsetenv("WEBRIG_IGNORE_CERTIFICATE_ERRORS");
    }
    // The variable is set only while the context is made and is gone before the request, so the
    // "1" case passes only if the choice is taken at construction. Removing it at once also keeps
    // it from leaking into later cases or tests.
    std::unique_ptr<Context> ctx = NewContext(app);
    ::unsetenv("WEBRIG_IGNORE_CERTIFICATE_ERRORS");
    ctx->Version = "1.0.6";
    try {
      webrig::timeout::Response resp = ctx->HTTPClient->Get(server.URL());
      // Reached only when the handshake went through, so a case that should be refused fails here.
      EXPECT_TRUE(c.accepted) << (c.value ? c.value : "(unset)");
      EXPECT_EQ(resp.Proto, "HTTP/1.1");
      EXPECT_EQ(core::io::ReadAllString(*resp.Body), "secure");
    } catch (const core::Error& e) {
      EXPECT_FALSE(c.accepted) << (c.value ? c.value : "(unset)") << ": " << e.what();
      // Tells a refused certificate from other failures, such as a connection that could not be
      // made.
      EXPECT_THAT(e.what(), HasSubstr("certificate"));
    }
  }
}

}  // namespace
}  // namespace ruruvud
