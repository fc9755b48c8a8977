// The client core against a loopback server: reply decoding failures, the
// retry rule, the limiter and its priority, and the request dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "testing/error_of_test.h"
#include "vestapi/client.h"
#include "vestapi/dump_impl.h"
#include "vestapi/loopback_test.h"
#include "vestapi/priority.h"
#include "vestapi/response.h"
#include "webrig/rate/rate.h"
#include "webrig/timeout/client.h"

namespace vestapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::LoopbackServer;
using testing::Reply;
using testing::SeenRequest;

// Records the sleeps between tries instead of waiting.
class SleepRecorder final : public core::Clock {
 public:
  // The time readings and timers come from the real clock; only Sleep is replaced. The default
  // patterns alone would otherwise cost a six-try test at least 1+2+4+8+16 = 31 s.
  core::Time Now() const override { return core::SystemClock()->Now(); }
  MonoTime MonotonicNow() const override { return core::SystemClock()->MonotonicNow(); }
  core::Timer AfterFunc(core::Duration d, std::function<void()> fn) override {
    return core::SystemClock()->AfterFunc(d, std::move(fn));
  }
  bool Sleep(const core::Context&, core::Duration d) override {
    std::lock_guard lock(mu);
    sleeps.push_back(d);
    // True tells Do that the pause ran to its end. False would make it give up and throw instead
    // of trying again.
    return true;
  }
  // Returns a copy made under the lock, so a test can inspect it while the clock is still in use.
  std::vector<core::Duration> Sleeps() {
    std::lock_guard lock(mu);
    return sleeps;
  }

 private:
  std::mutex mu;
  std::vector<core::Duration> sleeps;
};

// Never blocks and just counts the calls. The counter is atomic because PriorityTest sends
// requests from two threads through one limiter.
class CountingLimiter final : public webrig::rate::Limiter {
 public:
  void Wait() override { ++waits; }
  std::atomic<int> waits{0};
};

// Clients made by one fixture share its clock and limiter, so sleeps and waits add up over them. A
// test that makes two clients has to expect the sum.
struct Fixture {
  std::shared_ptr<SleepRecorder> clock = std::make_shared<SleepRecorder>();
  std::shared_ptr<CountingLimiter> limiter = std::make_shared<CountingLimiter>();

  Client Make(const std::string& base) const {
    Client c;
    c.Key = "KEY-1";
    c.HTTPClient = webrig::timeout::NewClient(core::kSecond * 5, core::kSecond * 5);
    c.BaseURL = base;
    c.RetryPatterns = DefaultRetryPatterns();
    c.UserAgent = "vestapi";
    c.AcceptedLanguage = "*";
    c.Limiter = limiter;
    c.Clock = clock;
    return c;
  }
};

// The error thrown by `fn`, which must throw one.
using testing_support::ErrorThrownBy;

TEST(ReplyTest, FailuresOfTheReplyAreClearErrors) {
  struct Row {
    std::string name;
    std::string raw;   // the whole reply
    std::string text;  // what the error text starts with
  };
  // The rows separate three outcomes. Strings in "errors" give an API error even on status 200,
  // and entries that are not strings are skipped, so ["a",7,"b"] reads "a, b". A list without
  // strings, such as [1], counts as no list, and status 500 then gives the plain server error. A
  // 200 reply that does not fit gives a decode error.
  std::vector<Row> rows = {
      {"errors list on 200", Reply("200 OK", R"({"errors":["one"]})"),
       "Vestoria API error (200): /api/profile: one"},
      {"errors list on 400", Reply("400 Bad Request", R"({"errors":["a",7,"b"]})"),
       "Vestoria API error (400): /api/profile: a, b"},
      {"html 404", Reply("404 Not Found", "<html><body>nope</body></html>", "text/html"),
       "Server error: HTTP 404 Not Found for /api/profile"},
      {"json without errors on 500", Reply("500 Internal Server Error", R"({"errors":[1]})"),
       "Server error: HTTP 500 Internal Server Error for /api/profile"},
      {"empty body on 200", Reply("200 OK", ""), "JSON decode error: "},
      {"array on 200", Reply("200 OK", "[1,2]"), "JSON decode error: "},
      {"malformed json on 200", Reply("200 OK", R"({"user":{"id":)"), "JSON decode error: "},
      {"wrong shape on 200", Reply("200 OK", R"({"user":"bob"})"), "lenient decode error: "},
      {"text for a number on 200", Reply("200 OK", R"({"user":{"id":"twelve"}})"), "lenient decode error: "},
  };
  // The server's handler reads this text while the test replaces it between rows, hence the mutex.
  std::string raw;
  std::mutex mu;
  LoopbackServer server([&](const SeenRequest&) {
    std::lock_guard lock(mu);
    return raw;
  });
  Fixture f;
  // The base ends in "/api", which is why the expected texts name "/api/profile" and not
  // "/profile".
  Client c = f.Make(server.URL() + "/api");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu);
      raw = row.raw;
    }
    core::Error e = ErrorThrownBy([&] { c.GetProfile(); });
    EXPECT_THAT(e.what(), StartsWith(row.text));
    // Just the rows whose text starts with "Vestoria" may be found as an APIError; server and
    // decode errors must not pass for one.
    EXPECT_EQ(AsAPIError(e) != nullptr, row.text.starts_with("Vestoria"));
  }
  // None of these replies is a 503, so no row may have caused a pause.
  EXPECT_TRUE(f.clock->Sleeps().empty());
}

TEST(ReplyTest, APIErrorCarriesMessagesStatusAndPath) {
  LoopbackServer server([](const SeenRequest&) { return Reply("403 Forbidden", R"({"errors":["invalid key"]})"); });
  Fixture f;
  Client c = f.Make(server.URL() + "/");
  core::Error e = ErrorThrownBy([&] { c.BuildFileShards({1, 2}); });
  // Wrapped twice by callers, as commands do.
  core::Error wrapped = core::Wrap(core::Wrap(e, "listing shards"), "fetching");
  // The lookup has to see through both wrappers and the one that GetResponse adds; comparing the
  // outermost error alone would find nothing.
  const APIError* api = AsAPIError(wrapped);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 403);
  EXPECT_EQ(api->Path, "/quarn/builds/1/files/2/shards");  // no query: the key stays out
  EXPECT_EQ(api->Messages, std::vector<std::string>{"invalid key"});
  EXPECT_THAT(wrapped.what(), Not(HasSubstr("KEY-1")));
}

TEST(ReplyTest, ErrorsOfNumbersOnlyAreNoRefusal) {
  // With both numbers skipped no message is left, so the reply is decoded like an ordinary one and
  // the user arrives.
  LoopbackServer server([](const SeenRequest&) { return Reply("200 OK", R"({"errors":[1,2],"user":{"id":3}})"); });
  Fixture f;
  Client c = f.Make(server.URL());
  EXPECT_EQ(c.GetProfile().User->ID, 3);
}

TEST(ReplyTest, TruncatedBodyIsAReadError) {
  LoopbackServer server([](const SeenRequest&) {
    // The header promises 100 bytes, but the connection closes after the 8 bytes of {"user":. The
    // failure must be reported as one of reading, not as malformed JSON.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"user\":");
  });
  Fixture f;
  Client c = f.Make(server.URL());
  core::Error e = ErrorThrownBy([&] { c.GetProfile(); });
  EXPECT_EQ(AsAPIError(e), nullptr);
  EXPECT_THAT(e.what(), Not(HasSubstr("JSON decode error")));
  EXPECT_TRUE(f.clock->Sleeps().empty());
}

TEST(ReplyTest, DecoderFailureNamesTheDecoderAndQuotesTheMaskedMap) {
  LoopbackServer server([](const SeenRequest&) {
    // This reply is well-formed JSON that fails one step later, when the map is turned into the
    // record. The error quotes that map, so the private value "d" has to be masked in it.
    return Reply("200 OK", R"({"key":{"d":"s3cr3t","expires_at":""}})");
  });
  Fixture f;
  Client c = f.Make(server.URL());
  core::Error e = ErrorThrownBy([&] { c.GetECDSAKey(); });
  EXPECT_THAT(e.what(), StartsWith("lenient decode error: "));
  EXPECT_THAT(e.what(), HasSubstr("\n\nBody: "));
  EXPECT_THAT(e.what(), Not(HasSubstr("s3cr3t")));
}

TEST(RetryTest, A503IsTriedAgainAfterOneSleep) {
  std::atomic<int> n{0};
  LoopbackServer server([&](const SeenRequest&) {
    // The increment yields the old count, so the first request gets the 503 and the following ones
    // get the session.
    if (n++ == 0) return Reply("503 Service Unavailable", "busy", "text/plain");
    return Reply("200 OK", R"({"uuid":"sess"})");
  });
  Fixture f;
  Client c = f.Make(server.URL());
  EXPECT_EQ(c.NewDownloadSession({9, {}}).UUID, "sess");
  std::vector<core::Duration> sleeps = f.clock->Sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  // The first delay is 1 s plus 0 to 999 ms, so 2 s itself can't occur.
  EXPECT_GE(sleeps[0], core::kSecond);
  EXPECT_LT(sleeps[0], core::kSecond * 2);
  std::vector<SeenRequest> seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  // A POST is used so that there is a body to compare: the second try must send the same bytes,
  // not a body already used up by the first.
  EXPECT_EQ(seen[1].body, seen[0].body);
  // Two tries were sent, but the limiter is asked once for the whole request.
  EXPECT_EQ(f.limiter->waits.load(), 1);
}

TEST(RetryTest, Six503sEndWithTheLastReply) {
  LoopbackServer server([](const SeenRequest&) { return Reply("503 Service Unavailable", "busy", "text/plain"); });
  Fixture f;
  Client c = f.Make(server.URL());
  core::Error e = ErrorThrownBy([&] { c.GetProfile(); });
  // Do hands back the sixth 503 as a normal response, and it becomes this error when the reply is
  // parsed.
  EXPECT_STREQ(e.what(), "Server error: HTTP 503 Service Unavailable for /profile");
  EXPECT_EQ(server.Seen().size(), 6u);
  std::vector<core::Duration> sleeps = f.clock->Sleeps();
  // Five default delays plus the closing 1 ms. There are as many sleeps as tries, because a pause
  // also follows the last one.
  std::vector<core::Duration> base = {core::kSecond,     core::kSecond * 2,  core::kSecond * 4,
                                      core::kSecond * 8, core::kSecond * 16, core::kMillisecond};
  ASSERT_EQ(sleeps.size(), base.size());
  for (size_t i = 0; i < base.size(); ++i) {
    EXPECT_GE(sleeps[i], base[i]);
    // The added part is at most 999 ms, so the strict bound holds: the last pause, for instance,
    // is at most 1000 ms against a limit of 1001.
    EXPECT_LT(sleeps[i], base[i] + core::kSecond);
  }
  EXPECT_EQ(f.limiter->waits.load(), 1);
}

TEST(RetryTest, OtherStatusesAndTransportErrorsAreAnsweredAtOnce) {
  LoopbackServer server([](const SeenRequest&) { return Reply("500 Internal Server Error", "oops", "text/plain"); });
  Fixture f;
  Client c = f.Make(server.URL());
  EXPECT_THAT(ErrorThrownBy([&] { c.GetProfile(); }).what(), HasSubstr("HTTP 500"));
  EXPECT_EQ(server.Seen().size(), 1u);

  // Nothing listens on this port any more.
  std::string dead;
  {
    LoopbackServer gone([](const SeenRequest&) { return std::string(); });
    dead = gone.URL();
  }
  Client d = f.Make(dead);
  // This call carries the key in its URL as "api_key", so a transport error that quoted the whole
  // URL would expose it.
  core::Error e = ErrorThrownBy([&] { d.BuildFileShards({1, 2}); });
  EXPECT_THAT(e.what(), Not(HasSubstr("KEY-1")));
  EXPECT_THAT(e.what(), Not(HasSubstr("api_key")));
  EXPECT_TRUE(f.clock->Sleeps().empty());
  // One wait for each of the two clients, which share the fixture's limiter.
  EXPECT_EQ(f.limiter->waits.load(), 2);
}

// Fails every exchange as a stalled TLS handshake does.
class HandshakeTimeouts final : public webrig::timeout::Transport {
 public:
  webrig::timeout::Response RoundTrip(const webrig::timeout::Request&) override {
    ++tries;
    // The text has to contain "TLS handshake timeout", since Do recognises this failure by its
    // wording.
    throw core::New("http: TLS handshake timeout");
  }
  std::atomic<int> tries{0};
};

TEST(RetryTest, HandshakeTimeOutsAreTriedSixTimes) {
  Fixture f;
  // Nothing connects to this address, because the transport put in below answers in its place.
  Client c = f.Make("https://127.0.0.1:1/");
  auto transport = std::make_shared<HandshakeTimeouts>();
  c.HTTPClient = std::make_shared<webrig::timeout::Client>(transport);
  core::Error e = ErrorThrownBy([&] { c.GetProfile(); });
  EXPECT_THAT(e.what(), HasSubstr("TLS handshake timeout"));
  EXPECT_EQ(transport->tries.load(), 6);
  // The sixth failure is followed by a pause too, before the remembered error is thrown.
  EXPECT_EQ(f.clock->Sleeps().size(), 6u);
}

TEST(DumpTest, DumpsShowNoCredential) {
  LoopbackServer server([](const SeenRequest& r) {
    // The two calls below need different replies, told apart by path. This one puts a credential
    // into the reply body.
    if (r.Path() == "/credentials/subkey") return Reply("200 OK", R"({"key":"sk-secret","expires_at":"x"})");
    return Reply("200 OK", R"({"shards":[{"id":"ab","size":1}]})");
  });
  Fixture f;
  Client c = f.Make(server.URL());
  // The switch belongs to the whole process, so it is turned off again below; otherwise later
  // tests would write dumps as well.
  detail::SetDumpAPICalls(true);
  ::testing::internal::CaptureStderr();
  // Together the two calls cover a key in the URL, a key in the header and a secret in the reply.
  c.BuildFileShards({1, 2});
  c.Subkey({3, "profile:me"});
  std::string out = ::testing::internal::GetCapturedStderr();
  detail::SetDumpAPICalls(false);
  // The capture has ended by now. Setting VESTAPI_TEST_SHOW to some value prints the dump for
  // reading by eye.
  if (std::getenv("VESTAPI_TEST_SHOW")) std::fputs(out.c_str(), stdout);
  EXPECT_THAT(out, HasSubstr("[request] GET http://127.0.0.1"));
  EXPECT_THAT(out, HasSubstr("api_key=[redacted]"));
  EXPECT_THAT(out, HasSubstr("[request] Authorization: [redacted]"));
  EXPECT_THAT(out, HasSubstr("[response] {"));
  // The prefix must be repeated on the second line of the indented JSON, not just put before the
  // first.
  EXPECT_THAT(out, HasSubstr("[intermediate] {\n[intermediate]   \"shards\""));
  EXPECT_THAT(out, HasSubstr("[final] {"));
  EXPECT_THAT(out, Not(HasSubstr("KEY-1")));
  EXPECT_THAT(out, Not(HasSubstr("sk-secret")));
}

TEST(DumpTest, OnlyExactlyOneTurnsDumpsOn) {
  // A null pointer stands for the variable being unset, as opposed to set but empty.
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"true", false}, {"01", false}, {"", false}, {nullptr, false}}) {
    if (value != nullptr) {
      ::setenv("VESTAPI_DEBUG", value, 1);
    } else {
      ::unsetenv("VESTAPI_DEBUG");
    }
    // The answer is kept after the first read, so without this reset later rows would see the
    // value of an earlier one.
    detail::RereadDumpAPICalls();
    EXPECT_EQ(detail::DumpAPICalls(), on) << (value ? value : "unset");
  }
  ::unsetenv("VESTAPI_DEBUG");
  // Leaves a settled "off" behind, so tests that run later in this process don't consult the
  // environment.
  detail::SetDumpAPICalls(false);
}

TEST(ClientTest, ClientWithKeyHasTheDefaults) {
  std::shared_ptr<Client> c = ClientWithKey("x");
  EXPECT_EQ(c->Key, "x");
  EXPECT_NE(c->HTTPClient, nullptr);
  EXPECT_EQ(c->RetryPatterns, DefaultRetryPatterns());
  EXPECT_EQ(c->UserAgent, "vestapi");
  EXPECT_EQ(c->AcceptedLanguage, "*");
  // Compares pointers: both clients must hold the same limiter object, not two with equal
  // settings.
  EXPECT_EQ(c->Limiter, ClientWithKey("y")->Limiter);  // one limiter per process
  EXPECT_EQ(&c->SetServer("http://h"), c.get());
  EXPECT_EQ(c->BaseURL, "http://h");
}

TEST(PriorityTest, OtherThreadsWaitUntilTheFavouredThreadReleases) {
  LoopbackServer server([](const SeenRequest&) { return Reply("200 OK", "{}"); });
  Fixture f;
  Client c = f.Make(server.URL());
  // Get returns the raw response, so the caller has to close it.
  auto get = [&c](std::string_view path) { c.Get(c.MakePath(path)).Close(); };
  // Taken before the background thread starts; otherwise that thread could reach the server first.
  LimiterPriority first;
  std::atomic<bool> done{false};
  std::thread background([&] {
    get("background");
    done = true;
  });
  // Held back, or (were it let through) already past the limiter.
  while (detail::PriorityWaiters() == 0 && !done) std::this_thread::yield();
  // The held thread waits for priority before it asks the limiter, so it has not been counted yet.
  EXPECT_EQ(f.limiter->waits.load(), 0);
  get("first");
  get("second");
  first.Release();
  // A second release must have no effect, which lets callers release early and again on clean-up.
  first.Release();
  // The third request is complete only after the join, so the list of requests may not be read
  // before it.
  background.join();
  std::vector<std::string> paths;
  for (const SeenRequest& r : server.Seen()) paths.push_back(r.Path());
  EXPECT_THAT(paths, ElementsAre("/first", "/second", "/background"));
  EXPECT_EQ(f.limiter->waits.load(), 3);

  // Taking the priority again works because the earlier holder has released it, although that
  // object is still in scope.
  LimiterPriority again;  // released ones leave room for a new one, but only one
  EXPECT_THROW(LimiterPriority(), core::Panic);
}

}  // namespace
}  // namespace vestapi
