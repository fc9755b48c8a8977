/*
 * Tests the access, preparation and candidate filtering helpers of cmd::operate. The access tests
 * run against a real SQLite file made by Db, adding rows step by step so that each stage outranks
 * the one before. The others build their records in memory, with small temporary files where sizes
 * on disk matter. Log output is checked by giving a Consumer an OnMessage that collects the lines.
 */
#include "cmd/operate/access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bolvind/request_context.h"
#include "cmd/operate/operate.h"
#include "cmd/operate/prepare.h"
#include "core/io/os_file.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "database/models/records.h"
#include "database/pool.h"
#include "database/prepare.h"
#include "fennic/verdict.h"
#include "installer/bfs/receipt.h"
#include "keplin/save_consumer.h"
#include "quarn/state/consumer.h"
#include "vestapi/client.h"

namespace cmd::operate {
namespace {

namespace fs = std::filesystem;

// A prepared database in its own temporary folder. Process id and counter together form the name,
// so neither parallel test processes nor several instances in one process share a folder.
struct Db {
  Db() {
    dir = fs::temp_directory_path() / ("operate-access-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    // A folder left by an earlier process with the same id would otherwise bring its old rows into
    // the test.
    fs::remove_all(dir);
    fs::create_directories(dir);
    pool = database::Pool::Open((dir / "db.sqlite").string());
    conn = pool->Take();
    database::Prepare(conn);
  }
  ~Db() {
    // The connection goes back before the pool is destroyed, and the pool is gone before its
    // database file is deleted.
    conn.Release();
    pool.reset();
    fs::remove_all(dir);
  }
  // Saves one profile; `connected` is in Unix seconds and decides the order in AccessForGameUUID.
  void Profile(int64_t id, std::string key, int64_t connected, bool press = false) {
    models::Profile p;
    p.ID = id;
    p.APIKey = std::move(key);
    p.LastConnected = core::Time::FromUnix(connected);
    p.PressUser = press;
    models::MustSave(conn, &p);
  }
  static inline int n = 0;
  fs::path dir;
  std::unique_ptr<database::Pool> pool;
  database::Conn conn;
};

TEST(AccessTest, ChoosesDeveloperThenDownloadKeyThenPreferredProfile) {
  Db db;
  try {
    AccessForGameUUID(db.conn, "x");
    // Reached only if the empty database raised nothing, which must fail the test.
    ADD_FAILURE();
  } catch (const core::Panic& p) {
    EXPECT_EQ(p.AsError().Message(), "No profiles found");
  }
  db.Profile(1, "old", 100);
  db.Profile(2, "new", 200);
  EXPECT_EQ(AccessForGameUUID(db.conn, "any").APIKey, "new");  // most recently connected
  db.Profile(3, "press", 50, true);
  // Game 7 has neither a developer row nor a download key yet, so the choice falls through to the
  // preferred profile. Profile 3 wins although it connected at 50 and profile 2 at 200.
  EXPECT_EQ(AccessForGameID(db.conn, 7).APIKey, "press");     // a press user first

  auto key = [](int64_t id, int64_t owner) {
    vestapi::DownloadKey k;
    k.ID = id;
    k.GameID = 7;
    k.OwnerID = owner;
    return k;
  };
  auto orphan = key(40, 99);  // no local profile: skipped
  auto owned = key(41, 1);
  models::MustSave(db.conn, &orphan);
  models::MustSave(db.conn, &owned);
  // Key 40 belongs to profile 99, which does not exist, so key 41 decides and brings the API key
  // of its owner, profile 1, although a press user is present.
  auto access = AccessForGameID(db.conn, 7);
  EXPECT_EQ(access.APIKey, "old");
  EXPECT_EQ(access.Credentials.DownloadKeyID, 41);
  // Reducing the access to its API key must drop the download key id as well.
  EXPECT_EQ(access.OnlyAPIKey().Credentials.DownloadKeyID, 0);

  models::ProfileGame pg;
  pg.GameID = 7;
  pg.ProfileID = 2;
  models::MustSave(db.conn, &pg);
  access = AccessForGameID(db.conn, 7);  // the developer's own game wins
  EXPECT_EQ(access.APIKey, "new");
  // Key 41 is still in the database, but the developer branch returns before the keys are read, so
  // no key id is attached.
  EXPECT_EQ(access.Credentials.DownloadKeyID, 0);
}

TEST(AccessTest, LogLayout) {
  std::vector<std::string> lines;
  quarn::state::Consumer c;
  // The level is dropped on purpose of the comparison: only texts and their order count.
  c.OnMessage = [&](std::string_view, std::string_view m) { lines.emplace_back(m); };
  vestapi::Upload u;
  u.ID = 5;
  u.Filename = "game.zip";
  u.Type = "weird";
  vestapi::Build b;
  b.ID = 9;
  b.Version = 7;
  // With no display name, size, platforms, channel or user version set, this call runs through the
  // fallback texts of both log functions.
  LogUpload(&c, &u, &b);
  u.DisplayName = "Game";
  u.Size = 2500;
  u.Type = "soundtrack";
  u.Platforms.Linux = "amd64";
  u.Platforms.OSX = "all";
  u.ChannelName = "linux";
  b.UserVersion = "1.2";
  LogUpload(&c, &u, &b);
  LogUpload(&c, nullptr, nullptr);
  LogBuild(&c, &u, nullptr);
  b.UserVersion.clear();
  b.Version = 0;
  // Null upload and version 0 together: both the channel and the version text come out empty.
  LogBuild(&c, nullptr, &b);
  // Nine lines: three from each full upload, then one from each of the remaining three calls. The
  // size is 2500 / 1024 = 2.44.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  ☁ game.zip :: Unknown size :: #5",
                       "    (weird) :: No platforms",
                       "    Build 7 for channel () :: No explicit version :: #9",
                       "  ☁ Game :: 2.44 KiB :: #5",
                       "    Soundtrack :: Linux amd64, macOS all",
                       "    Build 7 for channel (linux) :: 1.2 :: #9",
                       "  No upload",
                       "    Nil build",
                       "    Build 0 for channel () ::  :: #9",
                   }));
  EXPECT_EQ(GameToString(nullptr), "<nil game>");
}

TEST(AccessTest, BuildFilesAndSourceURLs) {
  // Distinct ids let the checks tell which of several equal-looking files was returned.
  auto file = [](int64_t id, std::string type, std::string sub, std::string state = "uploaded") {
    auto f = std::make_shared<vestapi::BuildFile>();
    f->ID = id;
    f->Type = std::move(type);
    f->SubType = std::move(sub);
    f->State = std::move(state);
    return f;
  };
  // Files 1 and 2 differ only in id and state, so getting 1 back shows that a failed file is not
  // skipped.
  std::vector<std::shared_ptr<vestapi::BuildFile>> files = {file(1, "patch", "default", "failed"),
                                                            file(2, "patch", "default"), file(3, "archive", "default")};
  EXPECT_EQ(FindBuildFile(files, "patch", "default")->ID, 1);  // first match, state ignored
  EXPECT_EQ(FindBuildFile(files, "patch", "optimized"), nullptr);

  auto client = vestapi::ClientWithKey("k");
  InstallParams p;
  p.Upload = std::make_shared<vestapi::Upload>();
  p.Upload->ID = 5;
  // Without a build the address names the upload; once a build is set, the same call switches to
  // the build's address.
  EXPECT_NE(MakeSourceURL(*client, "s", p, "").find("/uploads/5/download?"), std::string::npos);
  p.Build = std::make_shared<vestapi::Build>();
  p.Build->ID = 9;
  p.Build->Files = files;
  // None of the three files is unpacked, so the empty type resolves to the archive.
  EXPECT_NE(MakeSourceURL(*client, "s", p, "").find("/builds/9/download/archive/default?"), std::string::npos);
  // The build has no signature file, yet the requested type is still put into the address.
  EXPECT_NE(MakeSourceURL(*client, "s", p, "signature").find("/builds/9/download/signature/default?"),
            std::string::npos);
  // Adding a default unpacked file changes the answer for an empty type, although the archive is
  // still there.
  p.Build->Files.push_back(file(4, "unpacked", "default"));
  EXPECT_NE(MakeSourceURL(*client, "s", p, "").find("/builds/9/download/unpacked/default?"), std::string::npos);
}

TEST(PrepareTest, HostsAndAccuracy) {
  // Pins the length of the list, so adding or removing a host has to be matched here.
  EXPECT_EQ(BadExternalHosts().size(), 23u);
  EXPECT_TRUE(IsBadExternalHost("www.dropbox.com"));
  EXPECT_TRUE(IsBadExternalHost("dropbox.com"));
  EXPECT_FALSE(IsBadExternalHost("files.dropbox.com"));
  EXPECT_FALSE(IsBadExternalHost("www.www.dropbox.com"));
  EXPECT_EQ(ToString(Accuracy::kGuess), "guess");
  // A value outside the enumeration must still give a printable text.
  EXPECT_EQ(ToString(static_cast<Accuracy>(3)), "<?>");
}

TEST(PrepareTest, DiskUsage) {
  auto dir = fs::temp_directory_path() / ("operate-usage-" + std::to_string(::getpid()));
  fs::create_directories(dir / "game");
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the file is opened for reading.
  auto put = [](const fs::path& p, size_t n) { std::ofstream(p) << std::string(n, 'x'); };
  put(dir / "src1000", 1000);
  put(dir / "src1001", 1001);
  put(dir / "game" / "a", 80);
  auto f1000 = core::io::Open((dir / "src1000").string());
  auto f1001 = core::io::Open((dir / "src1001").string());
  installer::InstallerInfo naked;
  naked.Type = "naked";
  auto d = AssessDiskUsage(f1000, nullptr, (dir / "game").string(), naked);
  // A naked file is installed as it is, so its 1000 bytes are both the final size and the space
  // needed.
  EXPECT_EQ(d.FinalDiskUsage, 1000);
  EXPECT_EQ(d.NeededFreeSpace, 1000);
  EXPECT_EQ(d.Accuracy, Accuracy::kComputed);
  installer::InstallerInfo unknown;
  unknown.Type = "archive";
  d = AssessDiskUsage(f1001, nullptr, (dir / "game").string(), unknown);
  // The guess is 1.3 times the source, cut to a whole number: 1001 gives 1301. The source is then
  // added, 1001 + 1301 = 2302. A source of 1000 would give exactly 1300 and not show the rounding.
  EXPECT_EQ(d.FinalDiskUsage, 1301);
  EXPECT_EQ(d.NeededFreeSpace, 2302);
  EXPECT_EQ(d.Accuracy, Accuracy::kGuess);
  auto entry = [](std::string path, int64_t size) {
    auto e = std::make_shared<keplin::Entry>();
    e->CanonicalPath = std::move(path);
    e->UncompressedSize = size;
    return e;
  };
  installer::InstallerInfo listed;
  listed.Type = "archive";
  listed.Entries = {entry("a", 100), entry("b", 50), entry("../../etc/passwd", 10)};
  installer::bfs::Receipt receipt;
  // The receipt spells the path "./a" while the entry says "a"; the two must be matched for the 80
  // bytes on disk to be credited.
  receipt.Files = std::vector<std::string>{"./a", "../../etc/passwd"};
  d = AssessDiskUsage(f1000, &receipt, (dir / "game").string(), listed);
  // The final size adds up the listed entries, 100 + 50 + 10, including the one that points
  // outside the folder.
  EXPECT_EQ(d.FinalDiskUsage, 160);
  EXPECT_EQ(d.NeededFreeSpace, 80);  // 100-80 + 50 + 10: nothing outside the folder is looked at
  fs::remove_all(dir);
}

TEST(CommitTest, FilterCandidates) {
  auto cand = [](std::string flavor, std::string arch) {
    auto c = std::make_shared<fennic::Candidate>();
    c->Flavor = std::move(flavor);
    c->Arch = std::move(arch);
    // The path is made of flavor and architecture, so the expected lists can be written as
    // readable names.
    c->Path = c->Flavor + "-" + c->Arch;
    return c;
  };
  vaska::Runtime win64{.Platform = "windows", .Is64 = true};
  vaska::Runtime mac{.Platform = "osx", .Is64 = true};
  auto paths = [](const CandidateList& l) {
    std::vector<std::string> out;
    for (auto& c : l) out.push_back(c->Path);
    return out;
  };
  // In order: the native architecture wins; no native architecture keeps both; one foreign flavor
  // keeps everything; on macOS the native flavor stays empty, so "macos" counts as foreign; a
  // single candidate is returned at once.
  struct Case {
    vaska::Runtime rt;
    CandidateList in;
    std::vector<std::string> want;
  } cases[] = {
      {win64, {cand("windows", "386"), cand("windows", "amd64")}, {"windows-amd64"}},
      {win64, {cand("windows", "386"), cand("windows", "386")}, {"windows-386", "windows-386"}},
      {win64, {cand("windows", "386"), cand("linux", "amd64")}, {"windows-386", "linux-amd64"}},
      {mac, {cand("macos", ""), cand("macos", "")}, {"macos-", "macos-"}},
      {win64, {cand("windows", "386")}, {"windows-386"}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths(FilterCandidates(nullptr, c.rt, "", c.in)), c.want);

  // A Windows candidate whose file is missing: a warning, nothing dropped.
  std::vector<std::string> warnings;
  quarn::state::Consumer con;
  con.OnMessage = [&](std::string_view level, std::string_view m) { warnings.push_back(std::string(level) + ":" + std::string(m)); };
  CandidateList in = {cand("windows", "amd64"), cand("linux", "amd64")};
  // The Windows candidate forces the missing folder to be opened. The first failure returns the
  // whole input, hence one warning and an unchanged order.
  EXPECT_EQ(paths(FilterSetupExes(&con, "/nonexistent", in)), paths(in));
  ASSERT_EQ(warnings.size(), 1u);
  // Finding the prefix at position 0 leaves the system's error text after it unchecked.
  EXPECT_EQ(warnings[0].rfind("warning:Could not filter elevated exes: ", 0), 0u);
}

}  // namespace
}  // namespace cmd::operate
