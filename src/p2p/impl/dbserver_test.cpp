/*
 * Tests the database side of the peer node against a scripted fake service, a real SQLite pool and
 * real folders in the temporary directory. Each test builds a Fixture, fills in the rows it needs
 * and calls through the DBServer interface, then checks the answer, the stored rows or the number
 * of requests the fake has seen. A fake clock fixes the present, so key expiry can be tested to
 * the hour. The tar stream is checked by letting the system's tar program list it.
 */
#include "p2p/impl/dbserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cavelocks/cavelocks.h"
#include "core/io/buffer.h"
#include "core/io/os_file.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "database/models/queries.h"
#include "database/models/records.h"
#include "database/pool.h"
#include "database/prepare.h"
#include "orvane/sql.h"
#include "p2p/impl/impl.h"
#include "p2p/impl/messages.h"
#include "p2p/p2p.h"
#include "ruruvud/context.h"
#include "testing/fake_service_test.h"
#include "webrig/timeout/client.h"

namespace p2p::impl::dbserver_test {
namespace {

namespace fs = std::filesystem;

// Gives the message of a core::Error, or an empty string if nothing was thrown, so a call that
// wrongly succeeds fails the comparison. Other exception types pass through and fail the test.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.Message();
  }
  return "";
}

// `setup` is added to the fake's script after its key 9 is in place, so a test can change how the
// service behaves. With `profile` false the database has its tables but no user.
struct Fixture {
  explicit Fixture(bool profile = true, const std::string& setup = "")
      : fake({"api"},
             "a = s.api\n"
             "a.ecdsa_keys[1] = {'id': 9, 'organisation_id': 77, 'd': '11' * 32, 'expires_at': '2030-01-01T00:00:00Z'}\n" +
                 setup,
             "s.url('/')") {
    // The process id and the counter keep apart both parallel test runs and several fixtures
    // within one run.
    dir = fs::temp_directory_path() / ("dbserver-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir);
    database::PoolOptions opts;
    // FileURLKeepsWhyThereIsNoClient takes exactly this many connections to drain the pool; change
    // both together.
    opts.size = 4;
    pool = database::Pool::Open((dir / "db.sqlite").string(), opts);
    database::Conn conn = pool->Take();
    database::Prepare(conn.Orvane());
    if (profile) {
      models::Profile p;
      p.ID = 1;
      p.APIKey = "test-key";
      p.UserID = 1;
      models::Save(conn, &p);
    }
    rctx.HTTPClient = webrig::timeout::NewClient(core::kSecond * 5, core::kSecond * 5);
    std::string url = fake.FirstLine();
    // The script prints the URL of "/", so the last character is that slash and is cut off to
    // leave the base address.
    rctx.SetAddress(url.substr(0, url.size() - 1));
    db = NewDBServer({&rctx, pool.get()});
  }
  ~Fixture() { fs::remove_all(dir); }

  int KeyFetches() { return std::stoi(fake.Eval("len(s.requests_for('/profile/ecdsa-key'))")); }
  // Saves a key under user 1, the fixture's profile. The digit depends on the id, so key 3 is 64
  // times '4' and key 8 is 64 times '9', which keeps the keys distinct and valid as hex.
  void SaveKey(int64_t id, std::optional<core::Time> expires) {
    database::Conn conn = pool->Take();
    vestapi::ECDSAKey k{id, 1, std::string(64, char('0' + id % 9 + 1)), expires};
    models::Save(conn, &k);
  }

  testing_support::FakeServiceProcess fake;
  fs::path dir;
  std::unique_ptr<database::Pool> pool;
  ruruvud::Context rctx;
  // Declared after the pool and the context it points to, so it is destroyed before them.
  std::shared_ptr<DBServer> db;
  // Starts years before key 9 expires, so that key never counts as near its end.
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(core::Time::FromUnix(1700000000));
  core::Context ctx = core::WithClock(core::Background(), clock);
  static inline int n = 0;
};

TEST(DBServer, KeysAreFetchedOnceAndCachedSealed) {
  Fixture f;
  auto keys = f.db->GetECDSAKeys(f.ctx);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].ID, 9);
  EXPECT_EQ(f.KeyFetches(), 1);
  // Filed under the profile's user id, sealed at rest.
  database::Conn conn = f.pool->Take();
  // The fake says organisation 77, but the row is found under 1 because fetchNewKey overwrites
  // OrgID with the profile's user id.
  EXPECT_EQ(models::ECDSAKeysByOrg(conn, 1).size(), 1u);
  std::string raw;
  conn.Orvane().Run("SELECT d FROM ecdsa_keys WHERE id = 9", [&](orvane::Stmt& s) { raw = s.ColumnText(0); }, {});
  EXPECT_EQ(raw.rfind("vsec1:", 0), 0u);
  // The fake's key is '11' repeated 32 times, so 64 ones in the column would mean it was stored in
  // plain text.
  EXPECT_EQ(raw.find(std::string(64, '1')), std::string::npos);
  conn.Release();
  EXPECT_EQ(f.db->GetECDSAKeys(f.ctx).size(), 1u);
  EXPECT_EQ(f.KeyFetches(), 1);  // expires in years: not asked again
}

// Of five cached keys two are dropped. The rest sort by expiry as 3, 5, 4, and reversing and
// cutting that to two leaves 4 and 5.
TEST(DBServer, KeyPruningAndChoice) {
  Fixture f;
  core::Time now = f.clock->Now();
  f.SaveKey(1, now.Add(core::kHour * -1));   // expired: deleted
  f.SaveKey(2, std::nullopt);                // no expiry: not kept
  f.SaveKey(3, now.Add(core::kHour * 100));
  f.SaveKey(4, now.Add(core::kHour * 200));
  f.SaveKey(5, now.Add(core::kHour * 150));
  auto keys = f.db->GetECDSAKeys(f.ctx);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].ID, 4);
  EXPECT_EQ(keys[1].ID, 5);
  EXPECT_EQ(f.KeyFetches(), 0);  // the latest expires in more than 24 hours
  database::Conn conn = f.pool->Take();
  // Key 3 is not returned but stays cached, since only keys that are expired or lack an expiry are
  // deleted.
  EXPECT_EQ(models::ECDSAKeysByOrg(conn, 1).size(), 3u);
}

// 23 hours is under the 24-hour limit, so a fetch happens although the cached key is still valid
// and is returned as well.
TEST(DBServer, KeyNearExpiryIsRefreshed) {
  Fixture f;
  f.SaveKey(8, f.clock->Now().Add(core::kHour * 23));
  auto keys = f.db->GetECDSAKeys(f.ctx);
  EXPECT_EQ(f.KeyFetches(), 1);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].ID, 9);  // the fetched key expires last
  EXPECT_EQ(keys[1].ID, 8);
}

// fetchNewKey swallows the service's error, so an empty cache gives an empty list and not an
// exception.
TEST(DBServer, ServiceUnreachableGivesNoKeys) {
  Fixture f(true, "a.fail('GET', r'^/profile/ecdsa-key$', 500, times=10)\n");
  EXPECT_TRUE(f.db->GetECDSAKeys(f.ctx).empty());
}

TEST(DBServer, NoProfile) {
  Fixture f(false);
  EXPECT_EQ(ErrorOf([&] { f.db->GetECDSAKeys(f.ctx); }), "no api client");
  EXPECT_EQ(ErrorOf([&] { f.db->GetPeers(f.ctx); }), "no api client");
  EXPECT_EQ(ErrorOf([&] { f.db->PostPeerInfo(f.ctx, {}); }), "no api client");
  EXPECT_EQ(ErrorOf([&] { f.db->GetFileShards(f.ctx, 1, 2, 3); }), "no api client");
  // The wording differs because GetFileURL does not go through Client() and raises its own error.
  EXPECT_EQ(ErrorOf([&] { f.db->GetFileURL(f.ctx, 1, 2, 3); }), "not client");
}

TEST(DBServer, FileURLKeepsWhyThereIsNoClient) {
  Fixture f;
  // Every connection is held and the request has ended: the profile cannot
  // be read, which is not the same as having none.
  std::vector<database::Conn> held;
  for (int i = 0; i < 4; i++) held.push_back(f.pool->Take());
  // With its context already cancelled, the call cannot sit waiting for a connection that this
  // test never gives back.
  auto ended = core::WithCancel(f.ctx);
  ended.cancel();
  EXPECT_EQ(ErrorOf([&] { f.db->GetFileURL(ended.ctx, 1, 2, 3); }), "The database is busy");
}

// Writes the rows BuildState and CaveAsTar read. The folder itself is not created, so a test that
// streams it must do that.
struct CaveRows {
  database::Pool& pool;
  void Cave(const std::string& id, int64_t build, const std::string& folder) {
    database::Conn conn = pool.Take();
    models::InstallLocation loc;
    loc.ID = "loc-" + id;
    // A cave stores its folder as a location and a name: "i/held" becomes a location ending in "i"
    // and the folder name "held".
    loc.Path = fs::path(folder).parent_path().string();
    models::Save(conn, &loc);
    models::Cave c;
    c.ID = id;
    c.BuildID = build;
    c.InstallLocationID = loc.ID;
    c.InstallFolderName = fs::path(folder).filename().string();
    models::Save(conn, &c);
  }
  // An empty `cave` stands for a download whose cave does not exist yet. No error is ever set, so
  // a finished download here is also a clean one.
  void Download(const std::string& id, const std::string& cave, int64_t build, bool from_server, bool finished) {
    database::Conn conn = pool.Take();
    models::Download d;
    d.ID = id;
    d.CaveID = cave;
    d.BuildID = build;
    d.FromServer = from_server;
    if (finished) d.FinishedAt = core::Time::FromUnix(1);
    models::Save(conn, &d);
  }
};

// Uses a different build number for each situation, except that build 2 goes from busy to
// available when a second cave appears. The folders never exist on disk, because BuildState looks
// only at rows and locks.
TEST(DBServer, BuildStates) {
  Fixture f;
  CaveRows rows{*f.pool};
  EXPECT_EQ(f.db->BuildState(f.ctx, 1), kBuildAbsent);
  rows.Download("d1", "", 1, true, false);
  EXPECT_EQ(f.db->BuildState(f.ctx, 1), kBuildFetching);  // no cave yet, downloading
  rows.Cave("held", 2, (f.dir / "i/held").string());
  auto hold = cavelocks::Lock("held");
  ASSERT_TRUE(hold);
  EXPECT_EQ(f.db->BuildState(f.ctx, 2), kBuildBusy);
  rows.Cave("free", 2, (f.dir / "i/free").string());
  EXPECT_EQ(f.db->BuildState(f.ctx, 2), kBuildAvailable);  // the second cave is free
  rows.Cave("done", 3, (f.dir / "i/done").string());
  rows.Download("d3", "done", 3, true, true);
  EXPECT_EQ(f.db->BuildState(f.ctx, 3), kBuildAvailable);  // finished cleanly
  rows.Cave("busy2", 4, (f.dir / "i/busy2").string());
  rows.Download("d4", "", 4, true, false);
  auto hold2 = cavelocks::Lock("busy2");
  // The only cave is locked, yet the unfinished download from the server decides: fetching ranks
  // above busy.
  EXPECT_EQ(f.db->BuildState(f.ctx, 4), kBuildFetching);
  hold->unlock();
  hold2->unlock();
}

// Checks the stream from end to end: the size message, the order and names of the entries, a file
// mode, and the refusals for an unknown build, a held cave and a missing folder.
TEST(DBServer, CaveAsTarReadByGnuTar) {
  Fixture f;
  CaveRows rows{*f.pool};
  fs::path game = f.dir / "games" / "game";
  fs::create_directories(game / "sub" / "empty");
  core::io::WriteFileAtomic((game / "a.txt").string(), core::io::AsBytes("alpha"), 0644);
  core::io::WriteFileAtomic((game / "sub" / "b.bin").string(), core::io::AsBytes(std::string(5000, 'b')), 0755);
  fs::create_symlink("a.txt", game / "link");
  rows.Cave("c1", 7, game.string());
  EXPECT_EQ(ErrorOf([&] {
              core::io::BufferWriter sink;
              core::io::BufferedWriter w(&sink);
              f.db->CaveAsTar(f.ctx, 8, w);
            }),
            "the build is not present on this machine");
  core::io::BufferWriter sink;
  {
    core::io::BufferedWriter w(&sink);
    f.db->CaveAsTar(f.ctx, 7, w);
    w.Flush();
  }
  std::vector<std::byte> bytes = sink.Take();
  core::io::BytesReader in{std::vector<std::byte>(bytes)};
  Message m = ReadAny(in);
  // 5 bytes of "alpha" plus 5000 of b.bin; directories and the link add nothing.
  EXPECT_EQ(m, Message(BuildTransResp{5005}));
  fs::path tarfile = f.dir / "out.tar";
  // The message takes up the first nine bytes, so the tar data starts right after them.
  core::io::WriteFileAtomic(tarfile.string(), std::span(bytes).subspan(9), 0644);
  std::string cmd = "tar -tvvf " + tarfile.string() + " > " + (f.dir / "list").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string list(core::io::AsString(core::io::ReadFile((f.dir / "list").string())));
  std::vector<std::string> names;
  for (size_t pos = 0; pos < list.size();) {
    size_t end = list.find('\n', pos);
    std::string line = list.substr(pos, end - pos);
    pos = end + 1;
    // "perm owner size date time name": the name is what follows the time.
    std::istringstream fields(line);
    std::string skip, name;
    for (int i = 0; i < 5; i++) fields >> skip;
    std::getline(fields >> std::ws, name);
    names.push_back(name);
  }
  // Lexical order within each folder, with a folder listed before its contents. The link appears
  // as a link and is not followed.
  const std::vector<std::string> want = {".", "a.txt", "link -> a.txt", "sub", "sub/b.bin", "sub/empty"};
  EXPECT_EQ(names, want) << list;
  EXPECT_NE(list.find("-rwxr-xr-x"), std::string::npos) << list;
  // A cave held by an operation is refused; a missing folder fails before
  // anything is written.
  auto hold = cavelocks::Lock("c1");
  EXPECT_EQ(ErrorOf([&] {
              core::io::BufferWriter s;
              core::io::BufferedWriter w(&s);
              f.db->CaveAsTar(f.ctx, 7, w);
            }),
            "the data is present but node cannot transfer now");
  hold->unlock();
  fs::remove_all(game);
  core::io::BufferWriter empty;
  {
    core::io::BufferedWriter w(&empty);
    // Only requires that something was thrown, since the exact text comes from the operating
    // system.
    EXPECT_NE(ErrorOf([&] { f.db->CaveAsTar(f.ctx, 7, w); }), "");
    // Pushes out anything still buffered, so the size check below cannot pass just because bytes
    // had not reached the sink.
    w.Flush();
  }
  EXPECT_EQ(empty.Size(), 0u);
}

}  // namespace
}  // namespace p2p::impl::dbserver_test
