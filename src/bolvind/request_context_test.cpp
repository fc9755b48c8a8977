/*
 * Exercises a request's context without a daemon: notifications end up in a recording connection,
 * and database connections come from a one-connection pool on a temporary SQLite file. The fixture
 * joins the recorder, the consumer and the progress hooks, so whatever the consumer emits can be
 * compared as text in sending order. The database tests use up the pool first, then check how
 * GetConn gives up, waits for a release, or refuses to wait when run inline. Several of them
 * measure elapsed time, so their retry settings and limits belong together.
 */
#include "bolvind/request_context.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "bolvind/errors.h"
#include "bolvind/workers.h"
#include "core/record/json.h"
#include "database/pool.h"

namespace bolvind {
namespace {

using core::record::Value;

// Records what the daemon sends to the client.
class RecordingConn final : public bolvind::Conn {
 public:
  // Answers with an empty object at once. The "call " prefix keeps calls apart from notifications
  // in the shared list.
  Value Call(const core::Context&, std::string_view method, const Value& params) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::string("call ") + std::string(method) + " " + core::record::ToJSON(params));
    return Value::MakeObject();
  }
  void Notify(const core::Context&, std::string_view method, const Value& params) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::string(method) + " " + core::record::ToJSON(params));
  }
  // Returns a copy made under the lock, so a test can inspect it while other threads may still
  // send.
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// Sets the connection, then the consumer, then the progress hooks, the same order as
// Router::Dispatch. The pool is left out, so a test that needs connections must set dbPool itself.
struct Fixture {
  std::shared_ptr<RecordingConn> conn = std::make_shared<RecordingConn>();
  RequestContext rc;
  Fixture() {
    rc.Conn = conn;
    rc.Consumer = NewStateConsumer(conn, rc.Ctx);
    rc.WireProgress();
  }
};

TEST(RequestContext, ConsumerSendsEveryLevel) {
  Fixture f;
  f.rc.Consumer.Debugf("looking at {}", 3);
  f.rc.Consumer.Warn("careful");
  EXPECT_EQ(f.conn->Sent(), (std::vector<std::string>{R"(Log {"level":"debug","message":"looking at 3"})",
                                                       R"(Log {"level":"warning","message":"careful"})"}));
  // A consumer without a connection is refused when it is built, not at its first message.
  EXPECT_THROW(NewStateConsumer(nullptr, core::Background()), core::Error);
}

TEST(RequestContext, ProgressOnlyWhileTracking) {
  Fixture f;
  f.rc.Consumer.Progress(0.1);  // before StartProgress: dropped
  f.rc.StartProgress();
  f.rc.StartProgress();
  f.rc.Consumer.Progress(0.5);
  f.rc.EndProgress();
  f.rc.EndProgress();
  f.rc.Consumer.Progress(0.7);  // after EndProgress: dropped
  std::vector<std::string> sent = f.conn->Sent();
  ASSERT_EQ(sent.size(), 3u);
  // The warning comes first because the early progress was dropped and the first StartProgress
  // sends nothing; only the repeated start is reported.
  EXPECT_EQ(sent[0], R"(Log {"level":"warning","message":"Asked to start progress but already tracking progress!"})");
  EXPECT_EQ(sent[1].rfind("Progress {", 0), 0u) << sent[1];
  EXPECT_NE(sent[1].find(R"("progress":0.5)"), std::string::npos) << sent[1];
  EXPECT_NE(sent[1].find(R"("eta":)"), std::string::npos);
  EXPECT_NE(sent[1].find(R"("bps":)"), std::string::npos);
  EXPECT_EQ(sent[2], R"(Log {"level":"warning","message":"Asked to stop progress but wasn't tracking progress!"})");
}

TEST(RequestContext, InterceptorTakesProgressNotLog) {
  Fixture f;
  std::vector<std::string> intercepted;
  // The text is cut to 16 characters, exactly the length of {"progress":0.25, so the assertion
  // does not depend on the fields that follow.
  f.rc.InterceptNotification("Progress", [&](std::string_view method, const Value& params) {
    intercepted.push_back(std::string(method) + " " + core::record::ToJSON(params).substr(0, 16));
  });
  f.rc.StartProgress();
  f.rc.Consumer.Progress(0.25);
  f.rc.Consumer.Info("still logged");
  EXPECT_EQ(intercepted, std::vector<std::string>{R"(Progress {"progress":0.25)"});
  // The list holds the log line alone, which shows that the intercepted progress was diverted and
  // not copied to the client.
  EXPECT_EQ(f.conn->Sent(), std::vector<std::string>{R"(Log {"level":"info","message":"still logged"})"});

  // An interceptor's error is what Notify throws; the client sees nothing.
  f.rc.InterceptNotification("Custom", [](std::string_view, const Value&) { throw core::New("refused"); });
  EXPECT_THROW(f.rc.Notify("Custom", Value::MakeObject()), core::Error);
  f.rc.StopInterceptingNotification("Custom");
  f.rc.StopInterceptingNotification("Custom");  // nothing to remove: fine
  f.rc.Notify("Custom", Value::MakeObject());
  EXPECT_EQ(f.conn->Sent().back(), "Custom {}");
  f.rc.EndProgress();
}

TEST(CancelFuncs, Table) {
  CancelFuncs funcs;
  int calls = 0;
  EXPECT_FALSE(funcs.Call("never"));
  funcs.Add("a", [&] { ++calls; });
  funcs.Add("a", [&] { calls += 10; });  // replaces
  EXPECT_TRUE(funcs.Call("a"));
  EXPECT_FALSE(funcs.Call("a"));
  // 10 and not 11: the second Add replaced the first function, and the first Call used the entry
  // up, so the second Call found nothing.
  EXPECT_EQ(calls, 10);
  funcs.Add("b", [&] { ++calls; });
  funcs.Remove("b");
  funcs.Remove("b");
  EXPECT_FALSE(funcs.Call("b"));
  EXPECT_EQ(calls, 10);
}

TEST(RequestContext, ProfileClientZeroTakesNoConnection) {
  Fixture f;  // no pool: taking a connection would crash
  try {
    f.rc.ProfileClient(0);
    FAIL();
  } catch (const core::Panic& p) {
    EXPECT_EQ(p.AsError().Message(), "profileId must be non-zero");
  }
}

// mkdtemp fills in the X's in place, so the template must be a writable array. Each call gets a
// new directory and so a fresh database.
std::string TempDB() {
  char dir[] = "/tmp/bolvind-rc-XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  return std::string(dir) + "/db.sqlite";
}

// With a single connection, one Take is enough to make every later taker find the pool empty.
std::unique_ptr<database::Pool> OnePool() {
  database::PoolOptions options;
  options.size = 1;
  return database::Pool::Open(TempDB(), options);
}

TEST(RequestContext, GetConnGivesUpWithDatabaseBusy) {
  auto pool = OnePool();
  database::Conn held = pool->Take();
  Fixture f;
  f.rc.dbPool = pool.get();
  // Five tries of 20 ms with pauses based on 5 ms: the whole wait stays short while the connection
  // is held throughout.
  f.rc.ConnRetry = {5, core::kMillisecond * 20, core::kMillisecond * 5};
  try {
    f.rc.GetConn();
    FAIL();
  } catch (const core::Panic& p) {
    EXPECT_TRUE(IsCode(p.AsError(), CodeDatabaseBusy));
    EXPECT_EQ(MapError(p.AsError(), "v").Code, 16000);
  }
}

TEST(RequestContext, GetConnTakesOneFreedDuringTheThirdTry) {
  auto pool = OnePool();
  // Optional so that the releasing thread can give the connection back with reset() while this
  // scope goes on.
  std::optional<database::Conn> held = pool->Take();
  Fixture f;
  f.rc.dbPool = pool.get();
  // Tries of 200 ms; pauses of at most 10 + 20 ms before the third try,
  // which so runs from 400..430 ms to 600..630 ms.
  f.rc.ConnRetry = {5, core::kMillisecond * 200, core::kMillisecond * 10};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    held.reset();
  });
  auto start = std::chrono::steady_clock::now();
  database::Conn conn = f.rc.GetConn();
  auto took = std::chrono::steady_clock::now() - start;
  releaser.join();
  EXPECT_TRUE(bool(conn));
  // The release comes 500 ms after the thread starts, inside the third try's window. The clock is
  // read only after the thread is launched, so the bound leaves 50 ms of slack.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  f.rc.PutConn(std::move(conn));
  // Given back: the next take succeeds at once.
  EXPECT_TRUE(f.rc.WithConnBool([](database::Conn& c) { return bool(c); }));
}

// A request tried on a socket thread must not hold it: it takes only an idle
// connection and its statements stop after kInlineSteps.
TEST(RequestContext, AnInlineRequestNeverWaitsForTheDatabase) {
  auto pool = OnePool();
  Fixture f;
  f.rc.dbPool = pool.get();
  // Each try could last 5 s, so a GetConn that waited even once would break the one-second limit
  // below.
  f.rc.ConnRetry = {5, core::kSecond * 5, core::kMillisecond * 100};
  std::optional<database::Conn> held = pool->Take();
  auto start = std::chrono::steady_clock::now();
  // False means the inline run was abandoned and the work is still to be done, which is how the
  // gate knows to pass a request to a worker.
  EXPECT_FALSE(TryInline([&] { f.rc.GetConn(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  held.reset();

  int rc = SQLITE_OK;
  bool ran_out = false;
  bool ran = TryInline([&] {
    database::Conn conn = f.rc.GetConn();
    // The recursion has no end, so only the inline step limit can stop it; SQLite then reports
    // SQLITE_INTERRUPT.
    rc = sqlite3_exec(conn.Raw(),
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n",
                      nullptr, nullptr, nullptr);
    // Read inside the inline run, because the flag no longer holds once TryInline has returned, as
    // checked below.
    ran_out = InlineRanOutOfSteps();
  });
  // Running out of steps does not make TryInline return false: the callable handled the result
  // code and returned normally.
  EXPECT_TRUE(ran);
  EXPECT_EQ(rc, SQLITE_INTERRUPT);
  EXPECT_TRUE(ran_out);
  EXPECT_FALSE(InlineRanOutOfSteps());
  // Counted from before the first attempt, so the limit covers both inline runs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Off the socket threads nothing changes: the same statement runs on.
  database::Conn conn = f.rc.GetConn();
  // LIMIT makes the recursion finite, so the statement can finish with SQLITE_OK. The pool's one
  // connection is free again because the inline run's conn ended with its lambda.
  EXPECT_EQ(sqlite3_exec(conn.Raw(),
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 200000) "
                         "SELECT count(*) FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}

}  // namespace
}  // namespace bolvind
