// Install.Queue against the fake service with a peer node that has the
// build but is busy: the preparation counts that as success.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "bolvind/conn.h"
#include "bolvind/request_context.h"
#include "core/record/json.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "database/models/records.h"
#include "database/pool.h"
#include "database/prepare.h"
#include "endpoints/install/requests.h"
#include "testing/fake_peer_test.h"
#include "testing/fake_service_test.h"
#include "vestapi/client.h"
#include "webrig/timeout/client.h"

namespace endpoints::install {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Default client for Queue. A request that asks the front-end anything gets an exception from
// Call, so a test using it also proves that the preparation needed no answer. Notifications are
// dropped, since they expect no reply.
class SilentConn final : public bolvind::Conn {
 public:
  core::record::Value Call(const core::Context&, std::string_view method, const core::record::Value&) override {
    throw core::Errorf("no client request expected ({})", method);
  }
  void Notify(const core::Context&, std::string_view, const core::record::Value&) override {}
};

// Answers the one question the request may ask, PickUpload, with `pick`.
class PickingConn final : public bolvind::Conn {
 public:
  explicit PickingConn(std::function<int64_t()> pick) : pick_(std::move(pick)) {}
  // The callback runs inside the request, at the moment the front-end would be choosing, so a test
  // can look at shared state such as the pool from there. Its return value is sent back as Index.
  core::record::Value Call(const core::Context&, std::string_view method, const core::record::Value&) override {
    if (method != "PickUpload") throw core::Errorf("no client request expected ({})", method);
    return core::record::Value::FromRecord(bolvind::PickUploadResult{.Index = pick_()});
  }
  void Notify(const core::Context&, std::string_view, const core::record::Value&) override {}

 private:
  std::function<int64_t()> pick_;
};

// Each test gets its own service process, temporary folder and database. The usual path is Params,
// then Queue, then checks on the result, on Log, on Row and on Staged, so that the answer, the
// messages, the database and the disk are compared with each other.
class QueueBusyPeerTest : public ::testing::Test {
 protected:
  QueueBusyPeerTest()
      : fake_({"api"},
              // No build files: the peers have the build, nothing is fetched.
              "g = s.api.add_game(title='Hop', url='https://tester.example/hop', traits=['p_linux'])\n"
              "u = s.api.add_upload(g['id'], traits=['p_linux'])\n"
              "b = s.api.add_build(upload_id=u['id'])\n",
              "s.url('/')") {
    char dir[] = "/tmp/install-queue-test-XXXXXX";
    // mkdtemp writes the final name into the array, which therefore has to be writable. An EXPECT
    // is used because the ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    pool_ = database::Pool::Open((dir_ / "db.sqlite").string());
    database::Conn conn = pool_->Take();
    database::Prepare(conn);
    models::Profile profile;
    profile.ID = 1;
    profile.APIKey = "test-key";
    profile.LastConnected = core::Time::Now();
    models::MustSave(conn, &profile);
    models::InstallLocation loc;
    loc.ID = "L";
    // The expected folders of a queued install derive from this path: "games/downloads/<job id>"
    // for staging and "games/hop" for the install.
    loc.Path = (dir_ / "games").string();
    models::MustSave(conn, &loc);
    // The ids are read back from the service by evaluating the script's own variables, so params,
    // rows and log lines can be compared without fixed numbers.
    game_id_ = std::stoll(fake_.Eval("g['id']"));
    upload_id_ = std::stoll(fake_.Eval("u['id']"));
    build_id_ = std::stoll(fake_.Eval("b['id']"));
  }
  ~QueueBusyPeerTest() override {
    // The pool is closed before its database file is deleted. Left to the member destructors, it
    // would still be open during remove_all.
    pool_.reset();
    fs::remove_all(dir_);
  }

  // Builds new Game, Upload and Build objects on each call, so whatever a request does to them
  // cannot reach the next case.
  bolvind::InstallQueueParams Params() const {
    bolvind::InstallQueueParams p;
    p.Game = std::make_shared<vestapi::Game>();
    p.Game->ID = game_id_;
    p.Game->Title = "stale title";  // refreshed from the service
    p.Upload = std::make_shared<vestapi::Upload>();
    p.Upload->ID = upload_id_;
    p.Upload->Storage = "hosted";
    p.Build = std::make_shared<vestapi::Build>();
    p.Build->ID = build_id_;
    return p;
  }

  // Runs one InstallQueue with a context built from scratch. Only the pool, the fake service and
  // the log outlive the call.
  bolvind::InstallQueueResult Queue(const bolvind::InstallQueueParams& params,
                                    std::shared_ptr<bolvind::Conn> client = std::make_shared<SilentConn>()) {
    bolvind::RequestContext rc;
    rc.Ctx = core::Background();
    rc.Conn = std::move(client);
    // A single try with a short pause unit lets a failing connection show up at once and not be
    // hidden by a retry.
    rc.ConnRetry = {.Tries = 1, .TryTimeout = core::kSecond, .PauseUnit = core::kMillisecond};
    rc.dbPool = pool_.get();
    rc.CancelFuncs = std::make_shared<bolvind::CancelFuncs>();
    rc.P2PNode = std::make_shared<testing_support::FakePeer>("busy:" + (dir_ / "peer-copy").string());
    std::string url = fake_.FirstLine();
    // The address is captured by value, and each client made for a key is pointed at the fake
    // service, with short timeouts so that a hang ends the test.
    rc.Client = [url](std::string_view key) {
      auto c = vestapi::ClientWithKey(std::string(key));
      c->HTTPClient = webrig::timeout::NewClient(core::kSecond * 5, core::kSecond * 10);
      c->SetServer(url);
      return c;
    };
    // Lines are stored as "level: message", which is why the tests look for "info: ..." and
    // "error: ". The lock allows for messages sent from another thread.
    rc.Consumer.OnMessage = [this](std::string_view level, std::string_view msg) {
      std::lock_guard lock(mu_);
      log_.push_back(std::string(level) + ": " + std::string(msg));
    };
    return InstallQueue(rc, params);
  }

  // Returns a copy made under the lock, so matchers can walk it while log_ stays free to grow.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Borrows a connection only for the lookup. With the pool of one this relies on Queue having
  // given its own back.
  std::shared_ptr<models::Download> Row(const std::string& id) {
    database::Conn conn = pool_->Take();
    return models::DownloadByID(conn, id);
  }
  // The member `member` of the subcontext `key` in the staging folder's
  // context, or null.
  static std::optional<core::record::Value> Staged(const std::string& staging, const std::string& key,
                                                   const std::string& member) {
    std::ifstream in(fs::path(staging) / "operate-context.json");
    std::stringstream text;
    text << in.rdbuf();
    core::record::Value all = core::record::ParseJSON(text.str());
    const core::record::Value* sub = all.Find(key);
    const core::record::Value* v = sub ? sub->Find(member) : nullptr;
    if (!v) return std::nullopt;
    // Copied out because v points into the parsed document, which is gone when the function
    // returns.
    return *v;
  }

  testing_support::FakeServiceProcess fake_;
  fs::path dir_;
  std::unique_ptr<database::Pool> pool_;
  int64_t game_id_ = 0, upload_id_ = 0, build_id_ = 0;
  // Guards log_, which the message callback appends to.
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(QueueBusyPeerTest, ABusyPeerHoldingTheBuildIsNoFailure) {
  struct Case {
    const char* name;
    bool no_cave;
  };
  // Both cases share one database and one service, so the second also shows that a row left by the
  // first does not disturb it. The log is cleared between them to keep the message checks
  // separate.
  for (const Case& c : {Case{"fresh cave, queued", false}, Case{"no cave", true}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      log_.clear();
    }
    auto params = Params();
    params.QueueDownload = true;
    std::string caller_staging = (dir_ / "caller" / "staging").string();
    if (c.no_cave) {
      // Without a cave the caller names both folders itself, and the staging folder must come back
      // unchanged. The other case gives just a location and leaves the folders to the request.
      params.NoCave = true;
      params.StagingFolder = caller_staging;
      params.InstallFolder = (dir_ / "caller" / "install").string();
    } else {
      params.InstallLocationID = "L";
    }

    bolvind::InstallQueueResult res = Queue(params);

    // The answer: the job as staged, with the service's game.
    EXPECT_EQ(res.Reason, "install");
    ASSERT_TRUE(res.Game && res.Upload && res.Build);
    EXPECT_EQ(res.Game->Title, "Hop");
    EXPECT_EQ(res.Upload->ID, upload_id_);
    EXPECT_EQ(res.Build->ID, build_id_);
    if (c.no_cave) {
      EXPECT_EQ(res.StagingFolder, caller_staging);
      EXPECT_EQ(res.CaveID, "");
    } else {
      EXPECT_EQ(res.StagingFolder, (dir_ / "games" / "downloads" / res.ID).string());
      EXPECT_EQ(res.InstallFolder, (dir_ / "games" / "hop").string());
      EXPECT_FALSE(res.CaveID.empty());
    }

    // What it logs: the peers were found, nothing was fetched or probed.
    auto log = Log();
    EXPECT_THAT(log, Contains(fmt::format("info: build {} (Hop) present amongst peers, copy from peer", build_id_)));
    // These texts must follow the wording of the messages in the request code: if a message is
    // reworded, its absence here passes without testing anything.
    for (const char* absent : {"fetch from server", "Determining source information", "we will wait"}) {
      EXPECT_THAT(log, Not(Contains(HasSubstr(absent)))) << absent;
    }
    EXPECT_THAT(log, Not(Contains(HasSubstr("error: "))));

    // The staging folder stays with the staged job; the download session
    // is kept for the perform, no installer information yet.
    ASSERT_TRUE(fs::is_directory(res.StagingFolder));
    auto folder = Staged(res.StagingFolder, "meta", "installFolder");
    ASSERT_TRUE(folder && folder->IsString());
    EXPECT_EQ(folder->AsString(), res.InstallFolder);
    auto session = Staged(res.StagingFolder, "install", "downloadSessionId");
    EXPECT_TRUE(session && session->IsString() && !session->AsString().empty());
    EXPECT_FALSE(Staged(res.StagingFolder, "install", "installerInfo"));

    // What it stores: one pending row, not marked as served by the
    // service, so that the perform asks the peers again.
    auto row = Row(res.ID);
    ASSERT_NE(row, nullptr);
    // Holds in both cases: without a cave the two IDs are empty.
    EXPECT_EQ(row->CaveID, res.CaveID);
    EXPECT_EQ(row->UploadID, upload_id_);
    EXPECT_EQ(row->BuildID, build_id_);
    EXPECT_EQ(row->StagingFolder, res.StagingFolder);
    EXPECT_EQ(row->InstallFolder, res.InstallFolder);
    EXPECT_FALSE(row->FromServer);
    EXPECT_FALSE(row->FinishedAt.has_value());
    EXPECT_FALSE(row->Error.has_value());
    EXPECT_TRUE(row->Fresh);
  }
  // The service was never asked whether to serve the build, nor for its files.
  EXPECT_EQ(fake_.Eval("[r.path for r in s.requests if 'download-from-server' in r.path or '/files' in r.path]"),
            "[]");
}

// Each step takes a database connection of its own: while the front-end
// thinks over PickUpload the request holds none, so a pool of one serves it.
TEST_F(QueueBusyPeerTest, NoConnectionIsHeldWhileTheFrontEndPicksAnUpload) {
  // Together with the fixture's upload this makes two for the same platform, so there is a real
  // choice to put to the front-end.
  fake_.Eval("s.api.add_upload(g['id'], traits=['p_linux'])");
  pool_.reset();
  database::PoolOptions one;
  one.size = 1;
  pool_ = database::Pool::Open((dir_ / "db.sqlite").string(), one);
  {
    // The inner block returns this connection before Queue runs. Kept longer, it would use up the
    // pool of one.
    database::Conn conn = pool_->Take();
    models::Cave cave;
    cave.ID = "cave-1";
    cave.GameID = game_id_;
    cave.InstallLocationID = "L";
    cave.InstallFolderName = "hop";
    models::MustSave(conn, &cave);
  }
  auto params = Params();
  params.Reason = "uninstall";
  params.CaveID = "cave-1";
  // With no upload in the params and none recorded in the cave, the request has to ask.
  params.Upload.reset();
  params.Build.reset();
  int asked = 0;
  bool free_while_asked = false;
  bolvind::InstallQueueResult res = Queue(params, std::make_shared<PickingConn>([&] {
    ++asked;
    // TryTake waits at most 10 ms and yields a value just when the single connection is free. The
    // temporary gives it back at the end of the statement, before the request goes on.
    free_while_asked = pool_->TryTake(core::Background(), core::kMillisecond * 10).has_value();
    return int64_t{1};
  }));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(free_while_asked);
  EXPECT_EQ(res.CaveID, "cave-1");
  ASSERT_TRUE(res.Upload);
  EXPECT_NE(Row(res.ID), nullptr);  // an uninstall is always queued
}

}  // namespace
}  // namespace endpoints::install
