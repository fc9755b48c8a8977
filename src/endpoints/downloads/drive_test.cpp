/*
 * Drives the download queue against a SQLite file in a temporary folder, with a fake clock, a
 * connection that records notifications, and fake operations in place of installs, uninstalls and
 * pings. A typical test queues rows, runs performOne, on a second thread when it has to step in
 * meanwhile, and then checks the rows, the notifications and the log. Time moves only by Advance,
 * so a test first waits until the driver has a timer pending and then moves the clock. Download
 * ends kept in memory are shared by the whole process, which is why the fixture clears them after
 * each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bolvind/conn.h"
#include "bolvind/errors.h"
#include "bolvind/request_context.h"
#include "cavelocks/cavelocks.h"
#include "cmd/operate/operate.h"
#include "core/clock.h"
#include "core/random.h"
#include "core/signal.h"
#include "core/record/json.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "database/pool.h"
#include "database/prepare.h"
#include "endpoints/downloads/downloads_impl.h"
#include "endpoints/downloads/drive_impl.h"
#include "endpoints/downloads/queue.h"
#include "p2p/p2p.h"
#include "quarn/werrors/werrors.h"
#include "webrig/neterr/neterr.h"

namespace endpoints::downloads {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the driver sends to the client, from any thread.
class RecordingConn : public bolvind::Conn {
 public:
  // Requests to the client get a null answer at once and are not recorded.
  core::record::Value Call(const core::Context&, std::string_view, const core::record::Value&) override {
    return core::record::Value(nullptr);
  }
  void Notify(const core::Context&, std::string_view method, const core::record::Value& params) override {
    std::lock_guard lock(mu_);
    // Kept as JSON text, so tests can match fragments of the params without building the
    // notification types.
    sent_.push_back({std::string(method), core::record::ToJSON(params)});
  }
  // The params of every notification of `method`, in order.
  std::vector<std::string> Of(std::string_view method) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [m, p] : sent_) {
      if (m == method) out.push_back(p);
    }
    return out;
  }
  // The method names alone, in the order sent, for tests that check the sequence across different
  // notifications.
  std::vector<std::string> Methods() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : sent_) out.push_back(s.first);
    return out;
  }

 private:
  // Guards sent_, which driver threads fill while the test's thread reads it.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// Gives each test its own folder, database, clock and recording connection. rc_ points at the pool
// without owning it, and its log callback writes into this object, so a thread a test starts must
// be joined before the test returns.
class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("downloads-test-" + core::RandomHex(6));
    fs::create_directories(dir_);
    pool_ = database::Pool::Open((dir_ / "db.sqlite").string());
    {
      database::Conn conn = pool_->Take();
      database::Prepare(conn);
    }
    conn_ = std::make_shared<RecordingConn>();
    rc_.Conn = conn_;
    rc_.dbPool = pool_.get();
    // Code that takes its clock from this context, or from one derived from it, sleeps on clock_
    // and wakes when a test advances it.
    rc_.Ctx = core::WithClock(core::Background(), clock_);
    rc_.CancelFuncs = std::make_shared<bolvind::CancelFuncs>();
    // May be called from a driver thread while the test searches the log, hence the lock.
    rc_.Consumer.OnMessage = [this](std::string_view level, std::string_view msg) {
      std::lock_guard lock(log_mu_);
      log_.push_back(std::string(level) + ": " + std::string(msg));
    };
  }
  void TearDown() override {
    {
      UnsavedLock held;  // process-wide: no test leaves its rows to the next
      held.All().clear();
    }
    // The database goes before its folder, so that no open file is left in what remove_all
    // deletes. rc_.dbPool must not be used after this.
    pool_.reset();
    fs::remove_all(dir_);
  }

  // Queues an item for cave `cave` (empty: none) and upload `upload`.
  void QueueItem(const std::string& id, const std::string& cave, int64_t upload, std::string reason = "install") {
    // Every item is for the same game, so the refusal texts are the same in each test. The install
    // folder is named but not created: the row comes out Fresh unless the test made "install-<id>"
    // beforehand.
    auto item = std::make_shared<bolvind::InstallQueueResult>();
    item->ID = id;
    item->Reason = std::move(reason);
    item->CaveID = cave;
    item->Game = std::make_shared<vestapi::Game>();
    item->Game->ID = 10;
    item->Game->Title = "Hop";
    item->Game->URL = "https://u.example/hop";
    item->Upload = std::make_shared<vestapi::Upload>();
    item->Upload->ID = upload;
    item->InstallFolder = (dir_ / ("install-" + id)).string();
    item->StagingFolder = (dir_ / ("staging-" + id)).string();
    Queue(rc_, bolvind::DownloadsQueueParams{item});
  }
  // Reads the database anew at each call, and gives null once the row is deleted. An end kept only
  // in memory does not show here; ListedError is for that.
  std::shared_ptr<models::Download> Row(const std::string& id) {
    database::Conn conn = pool_->Take();
    return models::DownloadByID(conn, id);
  }
  // Gives "id@position" in the order AllDownloads lists the rows. Discarded rows are not among
  // them, even while Row still finds them.
  std::vector<std::string> Positions() {
    database::Conn conn = pool_->Take();
    std::vector<std::string> out;
    for (const auto& r : models::AllDownloads(conn)) out.push_back(r->ID + "@" + std::to_string(r->Position));
    return out;
  }
  bool Logged(std::string_view text) {
    std::lock_guard lock(log_mu_);
    for (const auto& l : log_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The drive shares the request's context here. Tests that cancel the drive alone build a
  // DriveState with a derived context instead.
  DriveState State(DriveOps ops) { return DriveState{.rc = rc_, .ctx = rc_.Ctx, .ops = std::move(ops)}; }
  // Only the install varies; uninstalls do nothing, pings answer, and the peer node is off, so a
  // row marked WithDelay runs without waiting. Ops(nullptr) suits tests that never install or that
  // set Install themselves, as calling the empty function would throw.
  static DriveOps Ops(std::function<void(const core::Context&)> install) {
    DriveOps ops;
    ops.Install = [install](const core::Context& ctx, bolvind::RequestContext&, const std::string&,
                            const std::string&) { install(ctx); };
    ops.Uninstall = [](const core::Context&, bolvind::RequestContext&, const std::string&, bool,
                       const std::string&) {};
    ops.Ping = [](const core::Context&) { return std::string("pong"); };
    ops.PeerNodeEnabled = [] { return false; };
    return ops;
  }
  // Writes to the downloads table fail as on a full disk while `on`.
  void Unwritable(bool on) {
    database::Conn conn = pool_->Take();
    if (on) {
      // The trigger stops UPDATE statements alone: reads, inserts and deletes still work, and so
      // do the other tables. ABORT undoes the failed statement, which leaves the row as it was.
      models::MustExecRaw(conn,
                          "CREATE TRIGGER full BEFORE UPDATE ON downloads "
                          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                          nullptr);
    } else {
      models::MustExecRaw(conn, "DROP TRIGGER full", nullptr);
    }
  }
  // Asks List rather than the table, so an end still kept in memory shows as well. An empty result
  // means the download is listed without an error, unlike the two bracketed texts.
  std::string ListedError(const std::string& id) {
    auto listed = List(rc_, {});
    if (!listed.Downloads) return "<none listed>";
    for (const auto& d : *listed.Downloads) {
      if (d->ID == id) return d->Error.value_or("");
    }
    return "<not listed>";
  }
  // Waits for a worker's signal; a bound (real time) only against a hang.
  static bool Within(const core::Signal& s) { return s.WaitFor(core::kSecond * 10); }

  fs::path dir_;
  std::unique_ptr<database::Pool> pool_;
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
  std::shared_ptr<RecordingConn> conn_;
  bolvind::RequestContext rc_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(DriveTest, QueueNumbersRowsAndPrioritizeGoesBeforeTheFirst) {
  QueueItem("a", "c1", 1);
  QueueItem("b", "c2", 2);
  QueueItem("c", "c3", 3);
  EXPECT_THAT(Positions(), ElementsAre("a@1", "b@2", "c@3"));
  // The first position is 1, so "c" gets 0; then the first is 0, so "b" gets -1. "a" keeps its
  // number, as nothing is renumbered.
  Prioritize(rc_, {.DownloadID = "c"});
  Prioritize(rc_, {.DownloadID = "b"});
  EXPECT_THAT(Positions(), ElementsAre("b@-1", "c@0", "a@1"));
  // No drive has run: Fresh and StartedAt are both set by queueing.
  EXPECT_TRUE(Row("a")->Fresh);
  EXPECT_TRUE(Row("a")->StartedAt.has_value());
}

TEST_F(DriveTest, QueueRefusesACaveWithAnUnfinishedRowEvenDiscarded) {
  QueueItem("a", "c1", 1);
  // No drive cleans up here, so the row stays, discarded but unfinished, and its cave still counts
  // as taken.
  Discard(rc_, {.DownloadID = "a"});
  try {
    QueueItem("b", "c1", 2);
    FAIL() << "queued";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(),
              "Already have downloads in progress for Hop - https://u.example/hop, refusing to queue another one");
  }
  // Finished rows of the cave are replaced by the new one.
  {
    // Turns the row by hand into one that ended well, which no longer blocks the cave.
    database::Conn conn = pool_->Take();
    auto row = models::DownloadByID(conn, "a");
    row->FinishedAt = core::Time::Now();
    row->Discarded = false;
    row->Save(conn);
  }
  QueueItem("b", "c1", 2);
  EXPECT_THAT(Positions(), ElementsAre("b@1"));
}

TEST_F(DriveTest, QueueWithoutCaveKeepsOtherCavelessRows) {
  // Both items have an empty cave id, which must not be taken for one shared cave, or "b" would be
  // refused as in the test above.
  QueueItem("a", "", 1);
  QueueItem("b", "", 2);
  QueueItem("c", "", 1);  // same upload as "a": replaces it
  EXPECT_THAT(Positions(), ElementsAre("b@2", "c@3"));
}

TEST_F(DriveTest, QueueChecksItsItemAndPinsAVersionSwitch) {
  // Without an item there is nothing to queue; the next check is for an item that lacks its
  // upload.
  EXPECT_THROW(Queue(rc_, {}), core::Error);
  auto no_upload = std::make_shared<bolvind::InstallQueueResult>();
  no_upload->ID = "x";
  try {
    Queue(rc_, {no_upload});
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "item.upload cannot be nil");
  }
  // A refused item must leave no row behind.
  EXPECT_TRUE(Positions().empty());

  {
    database::Conn conn = pool_->Take();
    models::Cave cave;
    cave.ID = "c1";
    cave.Save(conn);
  }
  // Has to exist before the item is queued: that is what makes the row not Fresh, so a later
  // cleaning spares the folder.
  fs::create_directories(dir_ / "install-v");
  QueueItem("v", "c1", 4, "version-switch");
  database::Conn conn = pool_->Take();
  // The pin is saved by Queue itself; no drive has run yet.
  EXPECT_TRUE(models::CaveByID(conn, "c1")->Pinned);
  EXPECT_FALSE(models::DownloadByID(conn, "v")->Fresh);
}

TEST_F(DriveTest, CleaningDiscardedRowsWipesOnlyWhatTheDownloadMade) {
  struct Case {
    const char* name;
    bool folder_existed;  // the install folder was there when queued
    bool finished, errored;
    bool install_kept;
  };
  // The install folder goes only if the download created it and did not finish well. One that was
  // there before stays even after a failure. The staging folder goes in all four cases.
  Case cases[] = {
      {"fresh, unfinished", false, false, false, false},
      {"fresh, failed", false, true, true, false},
      {"fresh, finished", false, true, false, true},
      {"existing, failed", true, true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter also serves as the upload number, so no case's item replaces an earlier one.
    std::string id = "d" + std::to_string(++n);
    fs::path install = dir_ / ("install-" + id), staging = dir_ / ("staging-" + id);
    if (c.folder_existed) fs::create_directories(install);
    QueueItem(id, "c" + id, n);
    EXPECT_EQ(Row(id)->Fresh, !c.folder_existed);
    // Filled after queueing, as a running download would do, and with a nested file to show that
    // whole trees are wiped.
    for (const auto& folder : {install, staging}) {
      fs::create_directories(folder / "sub");
      std::ofstream(folder / "sub" / "file") << "data";
    }
    {
      database::Conn conn = pool_->Take();
      auto row = models::DownloadByID(conn, id);
      if (c.finished) row->FinishedAt = core::Time::Now();
      if (c.errored) row->Error = "it broke";
      row->Discarded = true;
      row->Save(conn);
    }
    // Install is never called by the cleaning, so it may be empty.
    auto d = State(Ops(nullptr));
    cleanDiscarded(d);
    EXPECT_EQ(Row(id), nullptr);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(fs::exists(install / "sub" / "file"), c.install_kept);
    auto sent = conn_->Of("Downloads.Drive.Discarded");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0], HasSubstr("\"id\":\"" + id + "\""));
    // A new recorder for the next case keeps the count of "Discarded" notifications at one.
    conn_ = std::make_shared<RecordingConn>();
    rc_.Conn = conn_;
  }
}

TEST_F(DriveTest, AnUninstallRunsOnTheRequestsContextWhateverTheDriveDoes) {
  QueueItem("u", "c1", 1, "uninstall");
  // Derived from the request's context, so cancel ends the drive and leaves the request running.
  auto [ctx, cancel] = core::WithCancel(rc_.Ctx);
  std::string got;
  auto ops = Ops([](const core::Context&) { FAIL() << "installed"; });
  ops.Uninstall = [&, cancel = cancel](const core::Context& uctx, bolvind::RequestContext&, const std::string& cave,
                                       bool hard, const std::string& keep) {
    // Cancelled from within the uninstall, before its context is looked at: were it given the
    // drive's context, the text would end in "cancelled=true". An uninstall cut off halfway would
    // leave a half-removed cave.
    cancel();  // Downloads.Drive.Cancel meanwhile
    got = fmt::format("{} hard={} keep={} cancelled={}", cave, hard, keep, uctx.Err().has_value());
  };
  DriveState d{.rc = rc_, .ctx = ctx, .ops = ops};
  EXPECT_FALSE(performOne(d).has_value());
  // The id to keep is that of the driven row itself, which must still be there to be marked
  // finished.
  EXPECT_EQ(got, "c1 hard=false keep=u cancelled=false");
  EXPECT_TRUE(Row("u")->FinishedAt.has_value());
  EXPECT_EQ(conn_->Of("Downloads.Drive.Finished").size(), 1u);
}

TEST_F(DriveTest, LockedCaveGoesToTheBackWithDelay) {
  QueueItem("a", "c1", 1);
  QueueItem("b", "c2", 2);
  // Takes the cave's lock before the drive does, as another user of the cave would.
  auto launch = cavelocks::ForceLock("c1");
  int runs = 0;
  auto d = State(Ops([&](const core::Context&) { ++runs; }));
  // A locked cave is no failure: performOne returns no error and stores none, so the loop can go
  // on with "b".
  EXPECT_FALSE(performOne(d).has_value());
  EXPECT_EQ(runs, 0);
  // The last position was 2, so "a" moves from 1 to 3 and "b" comes first.
  EXPECT_THAT(Positions(), ElementsAre("b@2", "a@3"));
  EXPECT_TRUE(Row("a")->WithDelay);
  EXPECT_TRUE(Logged("cave is locked, delaying the download"));
  launch.unlock();
}

TEST_F(DriveTest, DelayedRowWaitsAMinuteOnlyWithThePeerNodeEnabled) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    QueueItem("a", "c1", 1);
    {
      database::Conn conn = pool_->Take();
      // Sets WithDelay on the row, the mark that makes the next run of it wait.
      models::BackOfQueue(conn, "a");
    }
    // Written by the driver's thread and read by this one while both run, so it has to be atomic.
    std::atomic<bool> ran{false};
    auto ops = Ops([&](const core::Context&) { ran = true; });
    ops.PeerNodeEnabled = [enabled] { return enabled; };
    auto d = State(ops);
    std::thread t([&] { (void)performOne(d); });
    if (enabled) {
      // The delay must be asleep on the fake clock before time moves; an earlier Advance would not
      // count towards its 60 seconds.
      ASSERT_TRUE(clock_->WaitForTimers(1));
      clock_->Advance(core::kSecond * 59);
      // At 59 seconds the same single timer is still pending; one more second makes it due.
      EXPECT_EQ(clock_->PendingTimers(), 1u) << "the delay ended early";
      EXPECT_FALSE(ran);
      clock_->Advance(core::kSecond);
    }
    t.join();
    EXPECT_TRUE(ran);
    // The mark is used up by the run, so the row would not wait a second time.
    EXPECT_FALSE(Row("a")->WithDelay);
    EXPECT_TRUE(Row("a")->FinishedAt.has_value());
    database::Conn conn = pool_->Take();
    // The condition "1" holds for every row, so the table is empty and the next round can queue
    // "a" again.
    models::MustDelete<models::Download>(conn, orvane::Expr("1"));
  }
}

TEST_F(DriveTest, TheDelayEndsWithTheDrive) {
  QueueItem("a", "c1", 1);
  {
    database::Conn conn = pool_->Take();
    models::BackOfQueue(conn, "a");
  }
  std::atomic<bool> ran{false};
  core::Signal done;
  auto ops = Ops([&](const core::Context&) { ran = true; });
  ops.PeerNodeEnabled = [] { return true; };
  auto [ctx, cancel] = core::WithCancel(rc_.Ctx);
  DriveState d{.rc = rc_, .ctx = ctx, .ops = ops};
  std::thread t([&] {
    (void)performOne(d);
    done.Close();
  });
  // Cancelling before the delay has begun would test the start of performOne instead of the sleep.
  ASSERT_TRUE(clock_->WaitForTimers(1));
  cancel();
  bool ended = Within(done);
  // Lets the sleep run out if the cancellation was missed, so that the join returns and the test
  // fails instead of hanging.
  if (!ended) clock_->Advance(core::kSecond * 60);
  t.join();
  EXPECT_TRUE(ended) << "the 60 s delay did not follow the drive's cancellation";
  EXPECT_FALSE(ran);
  EXPECT_TRUE(Row("a")->WithDelay);  // still to wait on its next turn
}

TEST_F(DriveTest, LosingTheCaveLockStopsTheDownloadAndKeepsTheRow) {
  QueueItem("a", "c1", 1);
  core::Signal started, done;
  auto ops = Ops([&](const core::Context& ctx) {
    started.Close();
    // Behaves like a long download that stops when its context ends and reports that as a
    // cancellation.
    ctx.Done().Wait();
    throw quarn::werrors::ErrCancelled();
  });
  auto [ctx, cancel] = core::WithCancel(rc_.Ctx);
  DriveState d{.rc = rc_, .ctx = ctx, .ops = ops};
  std::thread t([&] {
    EXPECT_FALSE(performOne(d).has_value());
    done.Close();
  });
  ASSERT_TRUE(Within(started));
  // performOne holds this lock by now. The drive's own context is not cancelled, so only the loss
  // of the lock can end the operation.
  auto launch = cavelocks::ForceLock("c1");  // taken by force
  bool stopped = Within(done);
  cancel();  // unblocks the operation if the lock loss went unseen
  t.join();
  EXPECT_TRUE(stopped) << "the download ran on without its cave lock";
  // Stopping this way is not an outcome: no end, no error and the old position, so a later pass
  // can drive the download again.
  auto row = Row("a");
  EXPECT_FALSE(row->FinishedAt.has_value());
  EXPECT_FALSE(row->Error.has_value());
  EXPECT_EQ(row->Position, 1);
  EXPECT_TRUE(conn_->Of("Downloads.Drive.Errored").empty());
  launch.unlock();
}

TEST_F(DriveTest, AnExceptionInsideTheOperationIsStoredAsAnError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* message;
  };
  // One case for each kind of thing that can be thrown: a panic with an error, a panic with a
  // plain value, a standard exception, and a value of no exception type, which has no text of its
  // own.
  Case cases[] = {
      {"panic with an error", [] { throw core::Panic(core::New("bad state")); }, "bad state"},
      {"panic with a value", [] { throw core::Panic(std::string("oops")); }, "oops"},  // the value is the text
      {"standard exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"anything else", [] { throw 42; }, "panic: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueItem("a", "c1", 1);
    auto d = State(Ops([&](const core::Context&) { c.raise(); }));
    EXPECT_FALSE(performOne(d).has_value());
    auto row = Row("a");
    ASSERT_NE(row, nullptr);
    // The same code that OutcomeRules expects for an error without a code. The row counts as
    // ended, so the exception neither leaves performOne nor makes the queue run it again.
    EXPECT_EQ(row->ErrorCode.value_or(0), -32603);
    EXPECT_THAT(row->ErrorMessage.value_or(""), HasSubstr(c.message));
    EXPECT_TRUE(row->FinishedAt.has_value());
    EXPECT_TRUE(Logged("Recovered from panic!"));
    EXPECT_EQ(conn_->Of("Downloads.Drive.Errored").size(), 1u);
    {
      // Without this the "Recovered from panic!" line of an earlier case would satisfy the check
      // in the next.
      std::lock_guard lock(log_mu_);
      log_.clear();
    }
    database::Conn conn = pool_->Take();
    models::MustDelete<models::Download>(conn, orvane::Expr("1"));
    conn_ = std::make_shared<RecordingConn>();
    rc_.Conn = conn_;
  }
}

TEST_F(DriveTest, WatchdogSurvivesFailedReadsAndStopsADiscardedDownload) {
  QueueItem("a", "c1", 1);
  auto d = State(Ops([](const core::Context& ctx) {
    // Ends only through the context, so the test finishes only if something stops the download.
    ctx.Done().Wait();
    throw quarn::werrors::ErrCancelled();
  }));
  std::thread t([&] { EXPECT_FALSE(performOne(d).has_value()); });
  ASSERT_TRUE(clock_->WaitForTimers(1));  // the watchdog sleeps
  {
    database::Conn conn = pool_->Take();
    // Makes every read of the table fail while its rows stay intact, ready to be renamed back.
    models::MustExecRaw(conn, "ALTER TABLE downloads RENAME TO downloads_away", nullptr);
  }
  // Wakes the watchdog for one check, which fails. A failed read tells nothing about the download,
  // so it must neither stop it nor end the watching.
  clock_->Advance(core::kSecond * 5);
  ASSERT_TRUE(clock_->WaitForTimers(1));  // still watching, after the failed read
  ASSERT_TRUE(Logged("Could not check the download's state, will try again"));
  {
    database::Conn conn = pool_->Take();
    // The table has to be back before the discard below, which writes to it.
    models::MustExecRaw(conn, "ALTER TABLE downloads_away RENAME TO downloads", nullptr);
  }
  Discard(rc_, {.DownloadID = "a"});
  clock_->Advance(core::kSecond * 5);
  t.join();
  EXPECT_TRUE(Logged("Download was cancelled from under us, bailing out!"));
  auto row = Row("a");
  // The row is left for cleanDiscarded, without an end or an error of its own.
  EXPECT_FALSE(row->FinishedAt.has_value());
  EXPECT_FALSE(row->Error.has_value());
}

TEST_F(DriveTest, WatchdogStopsADeprioritizedDownload) {
  QueueItem("a", "c1", 1);
  QueueItem("b", "c2", 2);
  auto d = State(Ops([](const core::Context& ctx) {
    ctx.Done().Wait();
    // The coded form of a cancellation; the test above uses the uncoded one. Both must leave the
    // row pending.
    throw bolvind::NewError(bolvind::CodeOperationCancelled);
  }));
  std::thread t([&] { (void)performOne(d); });
  ASSERT_TRUE(clock_->WaitForTimers(1));
  // "b" gets position 0 and is now before "a". The running download is not told; the watchdog
  // finds out at its next check, which the clock then brings on.
  Prioritize(rc_, {.DownloadID = "b"});
  clock_->Advance(core::kSecond * 5);
  t.join();
  EXPECT_TRUE(Logged("a deprioritized (for b), bailing out!"));
  // Still pending, so "a" has its turn again after "b".
  EXPECT_FALSE(Row("a")->FinishedAt.has_value());
}

TEST_F(DriveTest, OutcomeRules) {
  struct Case {
    const char* name;
    std::function<core::Error()> make;
    const char* want;  // "finished", "errored <code> <message>", "pending", "gone", "back"
    bool no_internet = false;
  };
  // Cancellations and network failures leave the row pending, and only the network ones are
  // returned, so that the loop can wait for the connection. An abort removes the row, busy peers
  // send it to the back, and the rest is stored as an error with its secrets cut out.
  Case cases[] = {
      {"no compatible uploads", [] { return bolvind::NewError(bolvind::CodeNoCompatibleUploads); },
       "errored 2001 No compatible uploads were found."},
      {"uncoded", [] { return core::Wrap(core::New("disk on fire"), "installing"); },
       "errored -32603 installing: disk on fire"},
      {"aborted", [] { return bolvind::NewError(bolvind::CodeOperationAborted); }, "gone"},
      {"cancelled 499", [] { return bolvind::NewError(bolvind::CodeOperationCancelled); }, "pending"},
      {"cancelled", [] { return core::Wrap(quarn::werrors::ErrCancelled(), "downloading"); }, "pending"},
      {"no internet", [] { return bolvind::NewError(bolvind::CodeNoInternet); }, "pending", true},
      {"network", [] { return webrig::neterr::NewOpError("dial", core::New("connection refused")); }, "pending",
       true},
      {"peers busy", [] { return core::Wrap(p2p::ErrPresentBusy(), "copying"); }, "back"},
      {"secret in url",
       [] { return core::New("Get \"https://h/x?api_key=SECRET\": bad"); },
       "errored -32603 Get \"https://h/x?api_key=[redacted]\": bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueItem("a", "c1", 1);
    // The second row makes a move to the back visible: with positions 1 and 2 taken, "a" goes to
    // 3.
    QueueItem("b", "c2", 2);
    auto d = State(Ops([&](const core::Context&) { throw c.make(); }));
    auto err = performOne(d);
    EXPECT_EQ(err.has_value(), c.no_internet);
    if (err) {
      // A plain network error, such as a refused connection, comes back under the same code as the
      // error that already carried it.
      EXPECT_TRUE(bolvind::IsCode(*err, bolvind::CodeNoInternet));
    }
    auto row = Row("a");
    std::string got;
    if (!row) {
      got = "gone";
    } else if (row->Error) {
      got = fmt::format("errored {} {}", row->ErrorCode.value_or(0), row->ErrorMessage.value_or(""));
      EXPECT_TRUE(row->FinishedAt.has_value());
      // Error holds the longer text and ErrorMessage the short one. The secret is looked for in
      // the longer one, as the exact comparison below covers the short one.
      EXPECT_THAT(*row->Error, HasSubstr(row->ErrorMessage.value_or("")));
      EXPECT_THAT(*row->Error, ::testing::Not(HasSubstr("SECRET")));
      EXPECT_EQ(conn_->Of("Downloads.Drive.Errored").size(), 1u);
    } else if (row->Position > 2) {
      // A position above 2 can only come from a move to the back, as the two queued rows took 1
      // and 2.
      got = "back";
      EXPECT_TRUE(row->WithDelay);
    } else {
      got = row->FinishedAt ? "finished" : "pending";
    }
    EXPECT_EQ(got, c.want);
    database::Conn conn = pool_->Take();
    models::MustDelete<models::Download>(conn, orvane::Expr("1"));
    conn_ = std::make_shared<RecordingConn>();
    rc_.Conn = conn_;
  }
}

TEST_F(DriveTest, SuccessFinishesAndRelaysOnlyDriverNotifications) {
  QueueItem("a", "c1", 1);
  auto d = State(Ops([&](const core::Context&) {
    bolvind::TaskStartedNotification started;
    started.Type = "download";
    rc_.Notify("TaskStarted", core::record::Value::FromRecord(started));
    // Gets past the relay's first half second. The task start came too early to be sent, so its
    // stage goes out with the progress that follows.
    clock_->Advance(core::kMillisecond * 600);
    rc_.Notify("Progress", core::record::Value::FromRecord(bolvind::ProgressNotification{0.5, 3, 1000}));
    rc_.Notify("TaskSucceeded", core::record::Value::MakeObject());
    rc_.Notify("Log", core::record::Value::MakeObject());
  }));
  EXPECT_FALSE(performOne(d).has_value());
  // TaskStarted and Progress become one "Downloads.Drive.Progress", TaskSucceeded is swallowed,
  // and "Log" passes through unchanged.
  EXPECT_THAT(conn_->Methods(), ElementsAre("Downloads.Drive.Started", "Downloads.Drive.Progress", "Log",
                                            "Downloads.Drive.Finished"));
  auto progress = conn_->Of("Downloads.Drive.Progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_THAT(progress[0], HasSubstr(R"("progress":{"stage":"download","progress":0.5,"eta":3,"bps":1000})"));
  EXPECT_TRUE(Row("a")->FinishedAt.has_value());
  EXPECT_THAT(conn_->Of("Downloads.Drive.Finished")[0], HasSubstr("\"finishedAt\":\""));
  // The interceptors are gone with the download.
  rc_.Notify("Progress", core::record::Value::MakeObject());
  // The plain name now reaches the client, where during the download it would have been taken by
  // the relay.
  EXPECT_EQ(conn_->Methods().back(), "Progress");
}

TEST_F(DriveTest, RelaySendsAtMostEveryHalfSecondWithSixtySamples) {
  auto download = std::make_shared<bolvind::Download>();
  download->ID = "a";
  // The half second counts from the relay's creation, at 0 ms here.
  ProgressRelay relay(rc_, *clock_, download);
  relay.OnProgress(0.1, 9, 10);  // too early: kept for the next send
  clock_->Advance(core::kMillisecond * 499);
  // At 499 ms nothing may go out yet, but the stage is remembered and shows in the first
  // notification.
  relay.OnTaskStarted("download");
  EXPECT_TRUE(conn_->Of("Downloads.Drive.Progress").empty());
  clock_->Advance(core::kMillisecond * 1);
  // Exactly 500 ms is late enough. This sends progress 0.2 and speed 20.
  relay.OnProgress(0.2, 8, 20);
  clock_->Advance(core::kMillisecond * 100);
  // Only 100 ms after the last send, so the values are kept and not sent.
  relay.OnProgress(0.3, 7, 30);
  clock_->Advance(core::kMillisecond * 400);
  // At 1000 ms the new stage itself causes a send, which carries the 0.3 and the speed 30 kept
  // from before.
  relay.OnTaskStarted("install");

  auto sent = conn_->Of("Downloads.Drive.Progress");
  ASSERT_EQ(sent.size(), 2u);
  auto first = core::record::ParseJSON(sent[0]);
  const auto& history = first.Find("speedHistory")->AsArray();
  ASSERT_EQ(history.size(), 60u);
  // The history starts as 60 zeros and takes a sample only when something is sent: the speed 10
  // from the first call was overwritten before that and never appears.
  for (size_t i = 0; i < 59; ++i) EXPECT_EQ(history[i].NumberAsDouble(), 0) << i;
  EXPECT_EQ(history[59].NumberAsDouble(), 20);
  EXPECT_THAT(sent[0], HasSubstr(R"("stage":"download","progress":0.2)"));
  auto second = core::record::ParseJSON(sent[1]);
  const auto& h2 = second.Find("speedHistory")->AsArray();
  ASSERT_EQ(h2.size(), 60u);
  // The second send moved 20 one place towards the front and dropped the oldest zero, so the
  // length stays 60.
  EXPECT_EQ(h2[58].NumberAsDouble(), 20);
  EXPECT_EQ(h2[59].NumberAsDouble(), 30);
  EXPECT_THAT(sent[1], HasSubstr(R"("stage":"install","progress":0.3)"));
}

TEST_F(DriveTest, WaitForInternetReportsOfflineThenOnlineAndWatchesTheDrive) {
  int pings = 0;
  auto ops = Ops(nullptr);
  ops.Ping = [&](const core::Context&) -> std::string {
    // Two probes fail and the third answers, so exactly two one-second pauses have to be passed
    // below.
    if (++pings < 3) throw webrig::neterr::NewOpError("dial", core::New("connection refused"));
    return "  pong\n";
  };
  auto d = State(ops);
  std::thread t([&] { waitForInternet(d); });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock_->WaitForTimers(1));
    clock_->Advance(core::kSecond);
  }
  t.join();
  EXPECT_EQ(pings, 3);
  EXPECT_TRUE(d.online);
  // The answer "  pong\n" is logged without the white space around it.
  EXPECT_TRUE(Logged("Looks like we're back online! (pong)"));
  // One "offline" for the whole wait, not one for each failed probe.
  EXPECT_THAT(conn_->Of("Downloads.Drive.NetworkStatus"), ElementsAre(R"({"status":"offline"})",
                                                                       R"({"status":"online"})"));

  // Cancelled while waiting: it returns at once, still offline.
  ops.Ping = [](const core::Context&) -> std::string {
    throw webrig::neterr::NewOpError("dial", core::New("connection refused"));
  };
  auto [ctx, cancel] = core::WithCancel(rc_.Ctx);
  DriveState d2{.rc = rc_, .ctx = ctx, .ops = ops};
  std::thread t2([&] { waitForInternet(d2); });
  // The first probe has failed and the pause has begun; the cancellation must end that pause
  // without the clock moving.
  ASSERT_TRUE(clock_->WaitForTimers(1));
  cancel();
  t2.join();
  EXPECT_FALSE(d2.online);
}

TEST_F(DriveTest, ANewDriveStopsTheRunningOneFirst) {
  QueueItem("a", "c1", 1);
  // running counts the operations inside Install at this moment, and most keeps the highest count
  // seen, which would reach 2 if the drives overlapped.
  std::atomic<int> running{0}, most{0}, runs{0};
  core::Signal ran_once, ran_twice;
  auto ops = Ops([&](const core::Context& ctx) {
    int now = ++running;
    most = std::max(most.load(), now);
    (++runs == 1 ? ran_once : ran_twice).Close();
    ctx.Done().Wait();
    --running;
    throw quarn::werrors::ErrCancelled();
  });
  std::thread first([&] { RunDrive(rc_, ops); });
  ASSERT_TRUE(Within(ran_once));

  bolvind::RequestContext rc2;
  rc2.Conn = conn_;
  rc2.dbPool = pool_.get();
  rc2.Ctx = rc_.Ctx;
  // Sharing the cancel functions is what lets the second drive find and stop the first; the two
  // request contexts are otherwise separate.
  rc2.CancelFuncs = rc_.CancelFuncs;
  std::thread second([&] { RunDrive(rc2, ops); });
  // Nothing in the test cancels the first drive, so this returns only because the second one did.
  first.join();  // the first drive gives way
  ASSERT_TRUE(Within(ran_twice));
  EXPECT_EQ(most, 1);
  // Call is true when a function is registered under the id, which by now is the second drive's.
  EXPECT_TRUE(rc_.CancelFuncs->Call(std::string(downloadsDriveCancelID)));
  second.join();
  // A drive that has ended leaves no cancel function behind.
  EXPECT_FALSE(rc_.CancelFuncs->Call(std::string(downloadsDriveCancelID)));
  EXPECT_FALSE(Row("a")->FinishedAt.has_value());
}

TEST_F(DriveTest, ADiscardStopsTheRunningDownloadAtOnceAndClosesItsCommit) {
  QueueItem("a", "c1", 1);
  core::Signal started;
  std::atomic<bool> committed{false};
  // Does not report the cancellation but goes on to its commit, so the gate is what has to stop
  // it: PassCommitGate must throw once the discard has been accepted.
  auto d = State(Ops([&](const core::Context& ctx) {
    started.Close();
    ctx.Done().Wait();  // no clock moves: only the discard itself can stop it
    cmd::operate::PassCommitGate(ctx);
    committed = true;
  }));
  std::thread t([&] { EXPECT_FALSE(performOne(d).has_value()); });
  ASSERT_TRUE(Within(started));
  EXPECT_NO_THROW(Discard(rc_, {.DownloadID = "a"}));
  t.join();
  EXPECT_FALSE(committed) << "committed after the discard was answered";
  auto row = Row("a");
  EXPECT_TRUE(row->Discarded);
  EXPECT_FALSE(row->FinishedAt.has_value());
  EXPECT_TRUE(conn_->Of("Downloads.Drive.Finished").empty());
  // A discarded download sends neither end; its "Discarded" notification comes from the cleaning,
  // which has not run here.
  EXPECT_TRUE(conn_->Of("Downloads.Drive.Errored").empty());
}

TEST_F(DriveTest, ADiscardIsRefusedOnceTheDownloadCommitsOrUninstalls) {
  struct Case {
    const char* name;
    const char* reason;
  };
  for (const auto& c : {Case{"install past its gate", "install"}, Case{"uninstall", "uninstall"}}) {
    SCOPED_TRACE(c.name);
    QueueItem("a", "c1", 1, c.reason);
    // inside tells the test that the operation can no longer be stopped, and release keeps it
    // there while the discard is tried.
    core::Signal inside, release;
    auto run = [&](const core::Context& ctx) {
      cmd::operate::PassCommitGate(ctx);  // an uninstall runs without a gate
      inside.Close();
      release.Wait();
    };
    auto ops = Ops(run);
    ops.Uninstall = [&](const core::Context& ctx, bolvind::RequestContext&, const std::string&, bool,
                        const std::string&) { run(ctx); };
    auto d = State(ops);
    std::thread t([&] { EXPECT_FALSE(performOne(d).has_value()); });
    ASSERT_TRUE(Within(inside));
    try {
      Discard(rc_, {.DownloadID = "a"});
      ADD_FAILURE() << "discard answered success";
    } catch (const core::Error& e) {
      // The refusal has to be an error: an answer of success would promise that nothing gets
      // installed or removed.
      EXPECT_EQ(e.Message(),
                "download for Hop - https://u.example/hop can no longer be discarded: it is being applied");
    }
    // The refused discard leaves no mark, so the operation goes on to a normal end.
    EXPECT_FALSE(Row("a")->Discarded);
    release.Close();
    t.join();
    EXPECT_TRUE(Row("a")->FinishedAt.has_value());
    EXPECT_EQ(conn_->Of("Downloads.Drive.Finished").size(), 1u);
    // Done: now it can be discarded (cleared) as any finished row.
    Discard(rc_, {.DownloadID = "a"});
    EXPECT_TRUE(Row("a")->Discarded);
    database::Conn conn = pool_->Take();
    models::MustDelete<models::Download>(conn, orvane::Expr("1"));
    conn_ = std::make_shared<RecordingConn>();
    rc_.Conn = conn_;
  }
}

TEST_F(DriveTest, ASecondQueueOfTheSameUploadDiscardsTheRunningOne) {
  QueueItem("a", "c1", 7);
  core::Signal started;
  auto d = State(Ops([&](const core::Context& ctx) {
    started.Close();
    ctx.Done().Wait();
    throw quarn::werrors::ErrCancelled();
  }));
  std::thread t([&] { EXPECT_FALSE(performOne(d).has_value()); });
  ASSERT_TRUE(Within(started));
  // The caves differ, so it is the shared upload 7 that makes the new item replace "a", and the
  // running operation is stopped with it.
  QueueItem("b", "c2", 7);  // another fresh cave of the same upload
  t.join();
  EXPECT_TRUE(Row("a")->Discarded);
  // "a" is no longer listed, though its row remains until cleanDiscarded has wiped its folders.
  EXPECT_THAT(Positions(), ElementsAre("b@2"));
  cleanDiscarded(d);
  EXPECT_EQ(Row("a"), nullptr);
  EXPECT_EQ(conn_->Of("Downloads.Drive.Discarded").size(), 1u);

  // One that is committing stays, and refuses the newcomer.
  core::Signal inside, release;
  auto d2 = State(Ops([&](const core::Context& ctx) {
    cmd::operate::PassCommitGate(ctx);
    inside.Close();
    release.Wait();
  }));
  std::thread t2([&] { EXPECT_FALSE(performOne(d2).has_value()); });
  ASSERT_TRUE(Within(inside));
  // Replacing "b" would mean discarding it, which is refused past the gate, so Queue throws and
  // adds no row for "c".
  EXPECT_THROW(QueueItem("c", "c3", 7), core::Error);
  release.Close();
  t2.join();
  EXPECT_THAT(Positions(), ElementsAre("b@2"));
  EXPECT_TRUE(Row("b")->FinishedAt.has_value());
}

TEST_F(DriveTest, AnEndTheDatabaseCannotTakeIsKeptUntilItCan) {
  QueueItem("a", "c1", 1);
  QueueItem("b", "c2", 2);
  std::vector<std::string> ran;
  // Read by the install below through a reference, so clearing it later lets the retry of "a"
  // succeed.
  bool fail_a = true;
  auto d = State(Ops(nullptr));
  d.ops.Install = [&](const core::Context&, bolvind::RequestContext&, const std::string& id, const std::string&) {
    ran.push_back(id);
    if (id == "a" && fail_a) throw core::Panic(core::New("saving cave: database or disk is full"));
  };
  // From here on the rows can be read but not updated, so the driver finds "a" and then fails to
  // store how it ended.
  Unwritable(true);

  EXPECT_FALSE(performOne(d).has_value());
  auto errored = conn_->Of("Downloads.Drive.Errored");
  // The client hears of the failure at once, with its end time, although the row could not take
  // it.
  ASSERT_EQ(errored.size(), 1u);
  EXPECT_THAT(errored[0], HasSubstr("saving cave: database or disk is full"));
  EXPECT_THAT(errored[0], HasSubstr("\"finishedAt\":\""));
  EXPECT_TRUE(Logged("Could not record the end of the download, keeping it until the database takes it"));
  // The table still shows a pending download; the error comes from the end kept in memory, which
  // List puts over the row.
  EXPECT_FALSE(Row("a")->Error.has_value());
  EXPECT_THAT(ListedError("a"), HasSubstr("database or disk is full"));

  // The next one is driven (a row ended in memory is not "first"), and its
  // success is kept the same way.
  EXPECT_FALSE(performOne(d).has_value());
  EXPECT_EQ(conn_->Of("Downloads.Drive.Finished").size(), 1u);
  // Both downloads have ended in memory, so this pass finds nothing to run, though both rows still
  // look pending.
  EXPECT_FALSE(performOne(d).has_value());
  EXPECT_THAT(ran, ElementsAre("a", "b"));

  // Still unwritable: the pass keeps them, and says so once.
  flushUnsaved(d);
  flushUnsaved(d);
  EXPECT_FALSE(Row("a")->FinishedAt.has_value());

  // A retry takes the download again at once; this time it goes through.
  Retry(rc_, {.DownloadID = "a"});
  // The retry works while updates fail, because the failure was never in the row: dropping the
  // kept end is enough to make "a" pending.
  EXPECT_EQ(ListedError("a"), "");
  fail_a = false;
  EXPECT_FALSE(performOne(d).has_value());
  EXPECT_THAT(ran, ElementsAre("a", "b", "a"));
  // One for "b" and one for the second run of "a".
  EXPECT_EQ(conn_->Of("Downloads.Drive.Finished").size(), 2u);

  Unwritable(false);
  // Writes both kept successes. The first failure of "a" was dropped by the retry and must not
  // come back.
  flushUnsaved(d);
  for (const char* id : {"a", "b"}) {
    auto row = Row(id);
    EXPECT_TRUE(row->FinishedAt.has_value()) << id;
    EXPECT_FALSE(row->Error.has_value()) << id;
  }
  UnsavedLock held;
  // Once written, an end leaves the memory; otherwise it would go on covering whatever the row
  // says later.
  EXPECT_TRUE(held.All().empty());
}

TEST_F(DriveTest, AKeptFailureOnceWrittenIsRetriedAsAnyOther) {
  QueueItem("a", "c1", 1);
  auto d = State(Ops([](const core::Context&) { throw core::New("saving cave: database or disk is full"); }));
  Unwritable(true);
  EXPECT_FALSE(performOne(d).has_value());
  // Updates work again before the flush, so the failure moves from memory into the row.
  Unwritable(false);
  flushUnsaved(d);  // now the row says it failed
  EXPECT_THAT(Row("a")->Error.value_or(""), HasSubstr("database or disk is full"));
  Retry(rc_, {.DownloadID = "a"});
  // Nothing is kept in memory any more, so this time Retry has to clear the error and the end in
  // the row itself.
  EXPECT_FALSE(Row("a")->Error.has_value());
  EXPECT_FALSE(Row("a")->FinishedAt.has_value());
}

TEST_F(DriveTest, TheLoopOutlivesPassesThatPanic) {
  QueueItem("a", "c1", 1);
  core::Signal driven;
  auto ops = Ops([&](const core::Context&) { driven.Close(); });
  {
    database::Conn conn = pool_->Take();
    // Without its table every pass fails at its first query, outside any download.
    models::MustExecRaw(conn, "ALTER TABLE downloads RENAME TO downloads_away", nullptr);
  }
  std::atomic<bool> escaped{false};
  std::thread t([&] {
    // An exception that left the thread's function would end the whole test process; caught here,
    // it fails the test instead.
    try {
      RunDrive(rc_, ops);
    } catch (...) {
      escaped = true;
    }
  });
  // Lets up to three passes fail one after the other. The loop pauses on the fake clock after a
  // failed pass, so each turn waits for that pause and then ends it.
  for (int i = 0; i < 3 && !escaped; ++i) {
    if (!clock_->WaitForTimers(1, core::kSecond * 2)) break;
    clock_->Advance(core::kSecond);
  }
  EXPECT_FALSE(escaped) << "a pass's panic ended the drive";
  EXPECT_TRUE(Logged("Recovered from panic!"));
  {
    database::Conn conn = pool_->Take();
    models::MustExecRaw(conn, "ALTER TABLE downloads_away RENAME TO downloads", nullptr);
  }
  bool ran = false;
  for (int i = 0; i < 5 && !escaped && !ran; ++i) {
    // A short wait in real time comes first, as the loop may already be driving "a"; only if it is
    // not is the clock moved past another pause.
    ran = driven.WaitFor(core::kMillisecond * 200);
    if (!ran && clock_->WaitForTimers(1, core::kSecond * 2)) clock_->Advance(core::kSecond);
  }
  EXPECT_TRUE(ran) << "the drive did not go on";
  // RunDrive does not return when the queue is empty, so the drive must be cancelled before the
  // join.
  rc_.CancelFuncs->Call(std::string(downloadsDriveCancelID));
  t.join();
}

}  // namespace
}  // namespace endpoints::downloads
