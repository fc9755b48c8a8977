#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bolvind/io_pool.h"
#include "bolvind/line_client_test.h"
#include "bolvind/router.h"
#include "bolvind/server.h"
#include "bolvind/workers.h"
#include "core/log.h"
#include "core/record/json.h"
#include "p2p/p2p.h"

namespace bolvind::server_tcp_test {
namespace {

using core::record::Value;
using testing::LineClient;

const std::string kSecret(144, 's');

// Captures the standard log for one test.
class LogCapture {
 public:
  LogCapture() {
    core::log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      if (line.ends_with('\n')) line.remove_suffix(1);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::log::SetOutput(STDOUT_FILENO); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view prefix) {
    for (const std::string& l : Lines()) {
      if (l.find(prefix) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A router with a few test methods behind a TCP server on a free port.
class Harness {
 public:
  // `accepted`: ServeTCPParams::Accepted.
  explicit Harness(bool keep_alive, std::function<void()> accepted = {}) {
    RouterParams params;
    params.P2PNode = p2p::NewNullNode();
    params.BolvinVersionString = "test version";
    router_ = std::make_unique<Router>(std::move(params));
    router_->Register("Echo", [](RequestContext& rc) { return rc.Params ? *rc.Params : Value(); });
    router_->Register("Meta.Authenticate", [this](RequestContext&) {
      routed_auth_ = true;
      return Value::MakeObject();
    });
    router_->Register("Sleep", [](RequestContext& rc) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rc.Params->Find("ms")->AsInt()));
      return Value::MakeObject();
    });
    router_->Register("Panic", [](RequestContext&) -> Value { throw core::Panic(std::string("oops")); });
    router_->Register("Ask", [](RequestContext& rc) { return rc.Call("Test.Double", *rc.Params); });
    router_->Register("Block", [this](RequestContext&) {
      release_.Wait();
      return Value::MakeObject();
    });
    // A method the transport runs on the socket thread; its params choose
    // what else it does.
    router_->Register("Version.Get", [this](RequestContext& rc) {
      ++quick_runs_;
      Value out = Value::MakeObject();
      out["socketThread"] = OnIOThread();
      std::string mode = rc.Params && rc.Params->Find("mode") ? rc.Params->Find("mode")->AsString() : "";
      if (mode == "ask") out["asked"] = rc.Call("Test.Double", Value::MakeObject());
      if (mode == "log") rc.Consumer.Infof("hello");
      if (mode == "fail") throw core::New("no version here");
      return out;
    });
    router_->Register("Shutdown", [](RequestContext& rc) {
      rc.Shutdown();
      return Value::MakeObject();
    });
    listener_ = TCPListener::Listen("127.0.0.1:0");
    addr_ = listener_->Addr();
    ServeTCPParams p;
    Router* router = router_.get();
    p.Handler = [router](const core::Context& ctx, const std::shared_ptr<jsonrpc2::Connection>& conn,
                         const jsonrpc2::Request& req) {
      if (!req.Notif) router->Dispatch(ctx, conn, req);
    };
    p.Listener = listener_;
    p.Secret = kSecret;
    p.KeepAlive = keep_alive;
    p.ShutdownChan = router_->ShutdownChan();
    p.Accepted = std::move(accepted);
    serving_ = std::thread([this, p = std::move(p)]() mutable {
      NewServer(kSecret)->ServeTCP(core::Background(), std::move(p));
      served_.Close();
    });
  }
  ~Harness() {
    release_.Close();
    if (serving_.joinable()) serving_.join();
    // Requests still running on the pool use the router: let them end first.
    JoinWorkers();
  }

  const std::string& Addr() const { return addr_; }
  Router& GetRouter() { return *router_; }
  core::Signal Served() const { return served_; }
  void Release() { release_.Close(); }
  bool RoutedAuth() const { return routed_auth_; }
  int QuickRuns() { return quick_runs_.exchange(0); }

  std::unique_ptr<LineClient> Authenticated() {
    auto c = std::make_unique<LineClient>(addr_);
    c->Send(R"({"jsonrpc":"2.0","id":0,"method":"Meta.Authenticate","params":{"secret":")" + kSecret + R"("}})");
    Value reply = c->ReadJSON();
    EXPECT_EQ(core::record::ToJSON(reply), R"({"id":0,"jsonrpc":"2.0","result":{"ok":true}})");
    return c;
  }

 private:
  std::unique_ptr<Router> router_;
  std::shared_ptr<TCPListener> listener_;
  std::string addr_;
  std::thread serving_;
  core::Signal served_;
  core::Signal release_;
  std::atomic<bool> routed_auth_{false};
  std::atomic<int> quick_runs_{0};
};

std::string ErrorOf(const Value& reply) {
  const Value* e = reply.Find("error");
  return e ? fmt::format("{} {}", e->Find("code")->AsInt(), e->Find("message")->AsString()) : "no error";
}

TEST(Gate, Table) {
  Harness h(false);
  LineClient c(h.Addr());
  struct Step {
    std::string send;
    std::string want;  // the reply's error "code message" prefix, or the whole reply
  };
  const std::string must = "-32600 Must call Meta.Authenticate with valid secret first";
  const Step steps[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":{}})", must},
      {R"({"jsonrpc":"2.0","method":"Echo","params":{}})", must},
      {R"({"jsonrpc":"2.0","id":"t","method":"Meta.Authenticate","params":{"secret":"nope"}})",
       "-32600 Invalid secret"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Meta.Authenticate","params":{"secret":")" + kSecret + R"(x"}})",
       "-32600 Invalid secret"},
      {R"({"jsonrpc":"2.0","id":4,"method":"Meta.Authenticate"})", "-32600 Invalid secret"},
      {R"({"jsonrpc":"2.0","id":5,"method":"Meta.Authenticate","params":{"secret":5}})", "-32600 json: "},
      {R"({"jsonrpc":"2.0","id":6,"method":"Meta.Authenticate","params":{"secret":")" + kSecret + R"("}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"ok":true}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"Echo","params":[1]})", R"({"id":7,"jsonrpc":"2.0","result":[1]})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"Meta.Authenticate","params":{"secret":"bad"}})",
       "-32600 Invalid secret"},
      {R"({"jsonrpc":"2.0","id":9,"method":"Echo","params":{"still":true}})",
       R"({"id":9,"jsonrpc":"2.0","result":{"still":true}})"},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.send);
    ASSERT_TRUE(c.Send(s.send));
    Value reply = c.ReadJSON();
    if (s.want.starts_with("{")) {
      EXPECT_EQ(core::record::ToJSON(reply), s.want);
    } else {
      EXPECT_EQ(ErrorOf(reply).rfind(s.want, 0), 0u) << ErrorOf(reply);
      // A notification carries no id: the refusal goes to id 0.
      if (i == 1) {
        EXPECT_EQ(reply.Find("id")->AsInt(), 0);
      }
      if (i == 2) {
        EXPECT_EQ(reply.Find("id")->AsString(), "t");
      }
    }
    ++i;
  }
  EXPECT_FALSE(h.RoutedAuth());
  c.Close();
  EXPECT_TRUE(h.Served().WaitFor(core::kSecond * 5));  // one connection only
}

TEST(Framing, CarriageReturnIsWhiteSpace) {
  Harness h(false);
  LineClient c(h.Addr());
  c.SendRaw(R"({"jsonrpc":"2.0","id":1,"method":"Meta.Authenticate","params":{"secret":")" + kSecret +
            "\"}}\r\n");
  EXPECT_EQ(core::record::ToJSON(c.ReadJSON()), R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})");
}

// What JSON-RPC 2.0 allows, and what it refuses, is answered, and the
// connection goes on: without keep-alive its end would end the daemon.
TEST(Framing, OddLinesAreAnsweredAndTheConnectionStays) {
  struct Step {
    std::string send;
    std::vector<std::string> want;  // the lines that come back, whole or their beginning
  };
  const Step steps[] = {
      {R"({"jsonrpc":"2.0","id":1e3,"method":"Echo","params":[1]})", {R"({"id":1e3,"jsonrpc":"2.0","result":[1]})"}},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"Echo","params":[]})", {R"({"id":1e400,"jsonrpc":"2.0","result":[]})"}},
      {R"({"jsonrpc":"2.0","id":true,"method":"Echo","params":[]})",
       {R"({"error":{"code":-32600,"message":"jsonrpc2: invalid id true"},"id":null,"jsonrpc":"2.0"})"}},
      {"{\"jsonrpc\":\"2.0\",\n\"id\":1,\"method\":\"Echo\"}",  // one object over two lines
       {R"({"error":{"code":-32700,"message":"json: )", R"({"error":{"code":-32700,"message":"json: )"}},
      {"[1,2]", {R"([{"error":{"code":-32600,)"}},
      {R"({"jsonrpc":"2.0","id":1})", {R"({"error":{"code":-32600,"message":"jsonrpc2: message is neither)"}},
      {"[]", {R"({"error":{"code":-32600,"message":"jsonrpc2: empty batch"},"id":null,"jsonrpc":"2.0"})"}},
      {R"([{"jsonrpc":"2.0","id":"a","method":"Echo","params":1},{"jsonrpc":"2.0","method":"Echo"}])",
       {R"([{"id":"a","jsonrpc":"2.0","result":1}])"}},
      {R"([{"jsonrpc":"2.0","method":"Echo"}])", {}},  // notifications only: no answer
  };
  LogCapture log;
  Harness h(false);
  auto c = h.Authenticated();
  int n = 100;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.send);
    ASSERT_TRUE(c->Send(s.send));
    for (const std::string& want : s.want) {
      std::optional<std::string> line = c->ReadLine();
      ASSERT_TRUE(line);
      EXPECT_EQ(line->rfind(want, 0), 0u) << *line;
    }
    ASSERT_TRUE(c->Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"Echo","params":{{}}}})", n)));
    EXPECT_EQ(c->ReadJSON().Find("id")->AsInt(), n);
    ++n;
  }
  EXPECT_FALSE(h.Served().WaitFor(core::kMillisecond * 100));
  EXPECT_FALSE(log.Has("jsonrpc2: protocol error: "));
  c->Close();
  EXPECT_TRUE(h.Served().WaitFor(core::kSecond * 5));
}

// Before the gate opens a batch gets one refusal, whatever it holds; lone
// requests with odd ids are refused with their id, or null.
TEST(Gate, BatchesAndOddIdsBeforeAuthentication) {
  Harness h(false);
  LineClient c(h.Addr());
  const std::string auth = R"("method":"Meta.Authenticate","params":{"secret":")" + kSecret + R"("})";
  const std::string must = R"({"error":{"code":-32600,"message":"Must call Meta.Authenticate with valid secret first"},)";
  const std::pair<std::string, std::string> steps[] = {
      {"[{\"jsonrpc\":\"2.0\",\"id\":1," + auth + "}]", must + R"("id":null,"jsonrpc":"2.0"})"},
      {"[1,2,3]", must + R"("id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7e0,"method":"Echo","params":{}})", must + R"("id":7e0,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":[],"method":"Echo","params":{}})",
       R"({"error":{"code":-32600,"message":"jsonrpc2: invalid id []"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1.5," + auth + "}", R"({"id":1.5,"jsonrpc":"2.0","result":{"ok":true}})"},
      {R"([{"jsonrpc":"2.0","id":2,"method":"Echo","params":"x"}])", R"([{"id":2,"jsonrpc":"2.0","result":"x"}])"},
  };
  for (const auto& [send, want] : steps) {
    SCOPED_TRACE(send);
    ASSERT_TRUE(c.Send(send));
    EXPECT_EQ(c.ReadLine().value_or("(closed)"), want);
  }
  EXPECT_FALSE(h.RoutedAuth());
}

// Before Meta.Authenticate succeeds a line may hold what that request
// needs; afterwards, the normal cap.
TEST(Framing, OverlongLineEndsTheConnection) {
  struct Case {
    bool authenticated;
    size_t cap;
  } cases[] = {{false, kMaxUnauthenticatedLine}, {true, kMaxTCPLine}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.authenticated);
    LogCapture log;
    Harness h(false);
    std::unique_ptr<LineClient> c = k.authenticated ? h.Authenticated() : std::make_unique<LineClient>(h.Addr());
    std::string chunk(std::min(k.cap, size_t(1) << 20), ' ');
    bool sent_all = true;
    for (size_t sent = 0; sent <= k.cap && sent_all; sent += chunk.size()) sent_all = c->SendRaw(chunk);
    EXPECT_TRUE(!sent_all || c->Closed());
    EXPECT_TRUE(h.Served().WaitFor(core::kSecond * 10));
    EXPECT_TRUE(log.Has(fmt::format("longer than {} bytes", k.cap)));
  }
}

TEST(Framing, AuthenticationLiftsTheLineCapAtOnce) {
  Harness h(false);
  LineClient c(h.Addr());
  // The long request follows the authentication in the same bytes.
  std::string big(kMaxUnauthenticatedLine * 4, 'x');
  c.SendRaw(R"({"jsonrpc":"2.0","id":1,"method":"Meta.Authenticate","params":{"secret":")" + kSecret + "\"}}\n" +
            R"({"jsonrpc":"2.0","id":2,"method":"Echo","params":[")" + big + "\"]}\n");
  EXPECT_EQ(core::record::ToJSON(c.ReadJSON()), R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})");
  EXPECT_EQ(c.ReadJSON().Find("result")->AsArray()[0].AsString(), big);
}

TEST(KeepAlive, UnauthenticatedConnectionsAreBounded) {
  Harness h(true);
  auto authed = h.Authenticated();
  std::vector<std::unique_ptr<LineClient>> waiting;
  for (size_t i = 0; i < kMaxUnauthenticatedConns; ++i) waiting.push_back(std::make_unique<LineClient>(h.Addr()));
  // Each has been taken in before the next comes.
  for (auto& w : waiting) {
    ASSERT_TRUE(w->Send(R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":{}})"));
    EXPECT_EQ(ErrorOf(w->ReadJSON()), "-32600 Must call Meta.Authenticate with valid secret first");
  }
  // One more closes the one that has waited longest, and only that one.
  auto newcomer = h.Authenticated();
  EXPECT_TRUE(waiting[0]->Closed());
  EXPECT_FALSE(waiting[1]->Closed(100));
  ASSERT_TRUE(waiting[1]->Send(R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":{}})"));
  EXPECT_EQ(ErrorOf(waiting[1]->ReadJSON()), "-32600 Must call Meta.Authenticate with valid secret first");
  // Authenticated clients are served throughout.
  for (auto* c : {authed.get(), newcomer.get()}) {
    c->Send(R"({"jsonrpc":"2.0","id":5,"method":"Echo","params":"still"})");
    EXPECT_EQ(c->ReadJSON().Find("result")->AsString(), "still");
  }
  h.GetRouter().InitiateShutdown();
  waiting.clear();
  authed->Close();
  newcomer->Close();
  EXPECT_TRUE(h.Served().WaitFor(core::kSecond * 5));
}

TEST(Framing, AStrangerThatDoesNotReadIsNotReadEither) {
  // Each request is refused with an answer; answers that pile up unread
  // stop the reading of further requests until the secret is shown.
  Harness h(false);
  LineClient c(h.Addr());
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += R"({"jsonrpc":"2.0","id":1,"method":"Version.Get","params":{}})" "\n";
  const size_t limit = size_t(64) << 20;
  EXPECT_LT(c.SendUntilStalled(requests, limit), limit);
}

TEST(Framing, LoneSurrogateEscapesAreRead) {
  // A string cut in the middle of a UTF-16 pair is valid JSON.
  Harness h(false);
  LineClient c(h.Addr());
  c.Send(R"({"jsonrpc":"2.0","id":1,"method":"Meta.Authenticate","params":{"secret":"\ud83d"}})");
  EXPECT_EQ(ErrorOf(c.ReadJSON()).rfind("-32600 Invalid secret", 0), 0u);
  c.Send(R"({"jsonrpc":"2.0","id":2,"method":"Meta.Authenticate","params":{"secret":")" + kSecret + R"("}})");
  c.ReadJSON();
  c.Send(R"({"jsonrpc":"2.0","id":3,"method":"Echo","params":["a\ud83d","\udc00b"]})");
  EXPECT_EQ(core::record::ToJSON(c.ReadJSON()),
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":[\"a\xef\xbf\xbd\",\"\xef\xbf\xbd" "b\"]}");
}

TEST(Router, ErrorsRepliesAndCallsOverTCP) {
  Harness h(false);
  auto c = h.Authenticated();
  c->Send(R"({"jsonrpc":"2.0","id":1,"method":"Nope","params":{}})");
  Value log = c->ReadJSON();
  EXPECT_EQ(log.Find("method")->AsString(), "Log");
  EXPECT_EQ(log.Find("params")->Find("level")->AsString(), "warning");
  EXPECT_EQ(log.Find("params")->Find("message")->AsString().rfind("stack: ", 0), 0u);
  Value reply = c->ReadJSON();
  EXPECT_EQ(ErrorOf(reply), "-32601 Method 'Nope' not found");
  EXPECT_EQ(reply.Find("error")->Find("data")->Find("bolvinVersion")->AsString(), "test version");

  c->Send(R"({"jsonrpc":"2.0","id":2,"method":"Panic","params":{}})");
  c->ReadJSON();  // the warning
  EXPECT_EQ(ErrorOf(c->ReadJSON()), "-32603 panic: oops");

  // The daemon asks the client; the client's answer is the result.
  c->Send(R"({"jsonrpc":"2.0","id":3,"method":"Ask","params":{"number":3}})");
  Value ask = c->ReadJSON();
  EXPECT_EQ(ask.Find("method")->AsString(), "Test.Double");
  EXPECT_EQ(core::record::ToJSON(*ask.Find("params")), R"({"number":3})");
  c->Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"number":6}}}})", ask.Find("id")->AsInt()));
  EXPECT_EQ(core::record::ToJSON(c->ReadJSON()), R"({"id":3,"jsonrpc":"2.0","result":{"number":6}})");

  // Replies leave as requests finish, not in request order.
  c->Send(R"({"jsonrpc":"2.0","id":"slow","method":"Sleep","params":{"ms":300}})");
  c->Send(R"({"jsonrpc":"2.0","id":"fast","method":"Sleep","params":{"ms":1}})");
  EXPECT_EQ(c->ReadJSON().Find("id")->AsString(), "fast");
  EXPECT_EQ(c->ReadJSON().Find("id")->AsString(), "slow");
}

TEST(Router, ShutdownWaitsForARequestSharingAnotherOnesID) {
  LogCapture log;
  Harness h(true);
  auto a = h.Authenticated();
  auto b = h.Authenticated();
  a->Send(R"({"jsonrpc":"2.0","id":7,"method":"Block","params":{}})");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b->Send(R"({"jsonrpc":"2.0","id":7,"method":"Shutdown","params":{}})");
  EXPECT_EQ(core::record::ToJSON(b->ReadJSON()), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The other id-7 request still holds the shutdown up.
  EXPECT_FALSE(h.GetRouter().ShutdownChan().IsClosed());
  EXPECT_TRUE(log.Has("In-flight requests preventing shutdown: "));
  EXPECT_TRUE(log.Has(" - [7] Block ("));
  h.Release();
  EXPECT_EQ(core::record::ToJSON(a->ReadJSON()), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(h.GetRouter().ShutdownChan().WaitFor(core::kSecond * 5));
  // The listener closes; the server waits for both clients to leave.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(h.Served().IsClosed());
  a->Close();
  EXPECT_FALSE(h.Served().WaitFor(core::kMillisecond * 200));
  b->Close();
  EXPECT_TRUE(h.Served().WaitFor(core::kSecond * 5));
  std::vector<std::string> want = {"Initiating graceful vestoria-daemon shutdown", "Terminate games", "Cleanup p2p",
                                   "Stop requests", "No in-flight requests left, we can shut down now.",
                                   "Closing TCP listener...", "Waiting for TCP connections to close...",
                                   "All TCP connections closed"};
  std::vector<std::string> got;
  for (const std::string& l : log.Lines()) {
    for (const std::string& w : want) {
      if (l == w) got.push_back(l);
    }
  }
  EXPECT_EQ(got, want);
}

// A quick method is answered on the socket thread (its log lines too: a
// TCP write never waits there); one that turns out to wait (a call to the
// client) or to fail is answered once, by its second run on a worker.
TEST(Inline, QuickMethodsFallBackToAWorkerWhenTheyWouldWait) {
  Harness h(false);
  auto c = h.Authenticated();
  struct Case {
    std::string mode;
    std::vector<std::string> lines;  // what arrives, in order ("method" or the reply's text)
    int runs;
  } cases[] = {
      {"", {R"({"socketThread":true})"}, 1},
      {"log", {"Log", R"({"socketThread":true})"}, 1},
      {"fail", {"Log", "-32603 no version here"}, 2},
      {"ask", {"Test.Double", R"({"asked":{"n":2},"socketThread":false})"}, 2},
  };
  int id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    c->Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"Version.Get","params":{{"mode":"{}"}}}})", id,
                        k.mode));
    for (const std::string& want : k.lines) {
      Value got = c->ReadJSON();
      if (const Value* method = got.Find("method")) {
        EXPECT_EQ(method->AsString(), want);
        if (want == "Test.Double") {
          c->Send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"n":2}}}})",
                              core::record::ToJSON(*got.Find("id"))));
        }
        continue;
      }
      EXPECT_EQ(got.Find("id")->AsInt(), id);
      EXPECT_EQ(got.Find("result") ? core::record::ToJSON(*got.Find("result")) : ErrorOf(got), want);
    }
    EXPECT_EQ(h.QuickRuns(), k.runs);
    ++id;
  }
  // Nothing more was sent: the next line answers the next request.
  c->Send(R"({"jsonrpc":"2.0","id":99,"method":"Echo","params":{"socketThread":false}})");
  EXPECT_EQ(core::record::ToJSON(c->ReadJSON()), R"({"id":99,"jsonrpc":"2.0","result":{"socketThread":false}})");
  c->Close();
  EXPECT_TRUE(h.Served().WaitFor(core::kSecond * 5));
}

TEST(KeepAlive, TwoClientsAtOnce) {
  Harness h(true);
  auto a = h.Authenticated();
  auto b = h.Authenticated();
  b->Send(R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":"b"})");
  a->Send(R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":"a"})");
  EXPECT_EQ(a->ReadJSON().Find("result")->AsString(), "a");
  EXPECT_EQ(b->ReadJSON().Find("result")->AsString(), "b");
  a->Close();
  auto c = h.Authenticated();  // a third one after the first left
  h.GetRouter().InitiateShutdown();
  b->Close();
  c->Close();
  EXPECT_TRUE(h.Served().WaitFor(core::kSecond * 5));
}

// The shutdown may close the listener while the accept loop is still
// starting the connection it took last: the close then waits for that step,
// which must neither call the ended loop nor accept on a closed listener.
TEST(KeepAlive, ShutdownWhileAConnectionIsBeingTaken) {
  LogCapture log;
  std::atomic<int> taken{0};
  auto hold_second = [&] {
    if (++taken != 2) return;
    // Held until the listener's close has run, or could have: it may not
    // run while this step holds the loop.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!log.Has("Waiting for TCP connections to close...") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  Harness h(true, hold_second);
  auto a = h.Authenticated();
  auto b = h.Authenticated();  // served while its accept step is held
  h.GetRouter().InitiateShutdown();
  b->Send(R"({"jsonrpc":"2.0","id":1,"method":"Echo","params":"b"})");
  EXPECT_EQ(b->ReadJSON().Find("result")->AsString(), "b");
  a->Close();
  b->Close();
  EXPECT_TRUE(h.Served().WaitFor(core::kSecond * 5));
  EXPECT_EQ(taken.load(), 2);
  EXPECT_TRUE(log.Has("All TCP connections closed"));
}

TEST(Secrets, ConstantTimeCompareAnswers) {
  EXPECT_TRUE(SecretsEqual("abc", "abc"));
  EXPECT_FALSE(SecretsEqual("abc", "abd"));
  EXPECT_FALSE(SecretsEqual("abc", "abcd"));
  EXPECT_FALSE(SecretsEqual("", "a"));
  EXPECT_TRUE(SecretsEqual("", ""));
  // Across and at the ends of eight-byte words.
  const std::string secret = "0123456789abcdef0123456789ABCDEF0";
  EXPECT_TRUE(SecretsEqual(secret, std::string(secret)));
  for (size_t at : {0u, 7u, 8u, 15u, 31u, 32u}) {
    std::string other = secret;
    other[at] ^= 1;
    EXPECT_FALSE(SecretsEqual(secret, other)) << at;
  }
  EXPECT_FALSE(SecretsEqual(secret, secret.substr(0, 32)));
  EXPECT_FALSE(SecretsEqual(secret.substr(0, 8), secret.substr(0, 9)));
  EXPECT_FALSE(SecretsEqual(std::string_view("ab\0", 3), "ab"));
}

}  // namespace
}  // namespace bolvind::server_tcp_test
