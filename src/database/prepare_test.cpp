/*
 * Checks the start-up migration on real files: a new one, an up-to-date one, an older one, and one
 * whose rows break the new primary key. The schema is read back by the sqlite3 command-line tool
 * in its own process, so that a mistake of the mapper cannot hide behind its own reading. Tests
 * call Prepare on a pooled connection before they use the models on it. The last two go beyond the
 * schema, to parallel saves and to secret columns that must hold sealed text on disk.
 */
#include "database/prepare.h"

#include <sqlite3.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "database/models/queries.h"
#include "database/pool.h"
#include "orvane/orvane.h"

namespace database {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tables of a fresh database: "name TYPE" per column in order, with
// "pkN" for the N-th primary-key column (those alone are NOT NULL).
const std::map<std::string, std::string>& WantSchema() {
  // The map keeps its names in byte order, the same order as ORDER BY name in SQLite, which lets a
  // test compare the joined names with the tool's output directly. Its 24 entries are also the
  // count that the repeated migration must report as current.
  static const std::map<std::string, std::string> want = {
      {"profiles", "id INTEGER pk1, api_key TEXT, last_connected DATETIME, user_id INTEGER, developer BOOLEAN, press_user BOOLEAN"},
      {"profile_collections", "collection_id INTEGER pk1, profile_id INTEGER pk2, position INTEGER"},
      {"download_keys", "id INTEGER pk1, game_id INTEGER, created_at DATETIME, updated_at DATETIME, owner_id INTEGER"},
      {"collections", "id INTEGER pk1, title TEXT, created_at DATETIME, updated_at DATETIME, games_count INTEGER, user_id INTEGER"},
      {"collection_games", "collection_id INTEGER pk1, game_id INTEGER pk2, position INTEGER, created_at DATETIME, updated_at DATETIME, blurb TEXT, user_id INTEGER"},
      {"profile_games", "game_id INTEGER pk1, profile_id INTEGER pk2, position INTEGER, views_count INTEGER, downloads_count INTEGER, purchases_count INTEGER, published BOOLEAN"},
      {"games", "id INTEGER pk1, uuid TEXT, content_ownership_uuid TEXT, url TEXT, title TEXT, short_text TEXT, type TEXT, classification TEXT, cover_url TEXT, still_cover_url TEXT, created_at DATETIME, published_at DATETIME, min_price INTEGER, can_be_bought BOOLEAN, has_demo BOOLEAN, in_press_system BOOLEAN, windows TEXT, linux TEXT, osx TEXT, user_id INTEGER"},
      {"users", "id INTEGER pk1, uuid TEXT, username TEXT, display_name TEXT, url TEXT, cover_url TEXT, still_cover_url TEXT"},
      {"downloads", "id TEXT pk1, reason TEXT, position INTEGER, started_at DATETIME, finished_at DATETIME, error TEXT, error_code INTEGER, error_message TEXT, cave_id TEXT, game_id INTEGER, upload_id INTEGER, build_id INTEGER, staging_folder TEXT, install_folder TEXT, install_location_id TEXT, from_server BOOLEAN, with_delay BOOLEAN, idle_since DATETIME, discarded BOOLEAN, fresh BOOLEAN"},
      {"caves", "id TEXT pk1, game_id INTEGER, external_game_id INTEGER, upload_id INTEGER, build_id INTEGER, morphing BOOLEAN, pinned BOOLEAN, installed_at DATETIME, last_touched_at DATETIME, seconds_run INTEGER, snoozed_at DATETIME, verdict TEXT, installed_size INTEGER, install_location_id TEXT, install_folder_name TEXT, custom_install_folder TEXT"},
      {"game_embed_data", "game_id INTEGER pk1, width INTEGER, height INTEGER, fullscreen BOOLEAN"},
      {"sales", "id INTEGER pk1, game_id INTEGER, rate REAL, start_date DATETIME, end_date DATETIME"},
      {"install_locations", "id TEXT pk1, path TEXT"},
      {"uploads", "id INTEGER pk1, uuid TEXT, storage TEXT, host TEXT, filename TEXT, display_name TEXT, size INTEGER, channel_name TEXT, build_id INTEGER, type TEXT, preorder BOOLEAN, demo BOOLEAN, windows TEXT, linux TEXT, osx TEXT, created_at DATETIME, updated_at DATETIME"},
      {"builds", "id INTEGER pk1, uuid TEXT, parent_build_id INTEGER, state TEXT, version INTEGER, user_version TEXT, created_at DATETIME, updated_at DATETIME"},
      {"profile_data", "profile_id INTEGER pk1, key TEXT pk2, value TEXT"},
      {"fetch_infos", "object_type TEXT pk1, object_id TEXT pk2, fetched_at DATETIME"},
      {"game_uploads", "game_id TEXT pk1, upload_id INTEGER pk2, position INTEGER"},
      {"shards", "id TEXT pk1, file_id INTEGER, position INTEGER, shard_id TEXT, size INTEGER"},
      {"ecdsa_keys", "id INTEGER pk1, org_id INTEGER, d TEXT, expires_at DATETIME"},
      {"oculus_devices", "id TEXT pk1, serial_number TEXT, first_seen_at DATETIME, last_seen_at DATETIME"},
      {"oculus_caves", "id TEXT pk1, game_id INTEGER, upload_id INTEGER, build_id INTEGER, device_id TEXT, morphing BOOLEAN, pinned BOOLEAN, installed_at DATETIME, last_touched_at DATETIME, installed_size INTEGER, install_location TEXT, state TEXT"},
      {"oculus_operations", "id TEXT pk1, position INTEGER, device_id TEXT, cave_id TEXT, operation TEXT, started_at DATETIME, updated_at DATETIME"},
      {"pending_uninstalls", "id TEXT pk1, install_folder TEXT, download_id TEXT, started_at DATETIME"},
  };
  return want;
}

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("prepare-test-" + core::RandomHex(6));
    fs::create_directories(dir_);
    // Only the name is set here. A test may let the tool create an older database under it before
    // a pool opens it.
    path_ = (dir_ / "vestoria.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Output of the sqlite3 tool on the test's database.
  std::string Tool(const std::string& sql) const {
    // The SQL stands inside the shell's double quotes, so it may contain single quotes but not
    // double quotes, dollar signs or backticks. Error output is joined to the normal output and so
    // shows up in the failure message.
    std::string cmd = "sqlite3 -batch -separator '|' '" + path_ + "' \"" + sql + "\" 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    // A command that fails marks the test as failed, but its output is still returned and the test
    // goes on.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << ": " << out;
    return out;
  }

  // The table's columns as the tool shows them, in WantSchema's form.
  std::string ToolColumns(const std::string& table) const {
    std::string out = Tool("PRAGMA table_info(" + table + ")");
    std::string cols;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      // Without a final newline `end` is npos, and the length becomes a huge number that substr
      // cuts down to the rest of the text.
      std::string line = out.substr(start, end - start);
      start = end == std::string::npos ? out.size() : end + 1;
      // cid|name|type|notnull|dflt_value|pk
      std::vector<std::string> f;
      size_t s = 0;
      // Splits by hand so that empty fields are kept: "0|id|INTEGER|1||1" gives six fields with an
      // empty default, and becomes "id INTEGER pk1".
      for (;;) {
        size_t bar = line.find('|', s);
        f.push_back(line.substr(s, bar - s));
        if (bar == std::string::npos) break;
        s = bar + 1;
      }
      // A default value that contains a bar would give more than six fields; it is reported rather
      // than misread.
      if (f.size() != 6) return "bad line: " + line;
      if (!cols.empty()) cols += ", ";
      cols += f[1] + " " + f[2];
      // SQLite gives 0 for a column outside the primary key, otherwise its position in the key
      // counted from 1.
      if (f[5] != "0") cols += " pk" + f[5];
      bool not_null = f[3] == "1";
      // Key columns must be NOT NULL and other columns must not. A deviation, like a default
      // value, adds text that WantSchema does not contain, so the comparison fails.
      if (not_null != (f[5] != "0")) cols += " (NOT NULL mismatch)";
      if (!f[4].empty()) cols += " (default " + f[4] + ")";
    }
    return cols;
  }

  int64_t SchemaVersion(Conn& conn) {
    int64_t v = -1;
    models::ExecRaw(conn, "PRAGMA schema_version", [&](orvane::Stmt& row) { v = row.ColumnInt64(0); });
    return v;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(PrepareTest, FreshDatabaseHasExactlyTheStoredTables) {
  auto pool = Pool::Open(path_);
  {
    Conn conn = pool->Take();
    Prepare(conn);
  }
  // The tool prints a newline after each name, as the wanted text does. An extra table fails the
  // comparison just as a missing one does.
  std::string tables = Tool("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::string want_tables;
  for (const auto& [name, cols] : WantSchema()) want_tables += name + "\n";
  EXPECT_EQ(tables, want_tables);
  for (const auto& [name, cols] : WantSchema()) EXPECT_EQ(ToolColumns(name), cols) << name;
  // Only the indexes SQLite makes for text keys; nothing of our own.
  EXPECT_EQ(Tool("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), "0\n");

  // The mapper's own reading of the same schema agrees.
  Conn conn = pool->Take();
  // profile_data has a key of two columns, which shows where the mapper's reading differs from the
  // tool's "pk1" and "pk2".
  auto rows = models::OrvaneContext().PragmaTableInfo(conn, "profile_data");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].Name, "key");
  EXPECT_TRUE(rows[0].PrimaryKey);
  EXPECT_FALSE(rows[1].PrimaryKey);  // the mapper marks the first key column only
  EXPECT_TRUE(rows[1].NotNull);
  EXPECT_FALSE(rows[2].NotNull);
}

TEST_F(PrepareTest, SecondPrepareRunsNoDDL) {
  {
    auto pool = Pool::Open(path_);
    Conn conn = pool->Take();
    Prepare(conn);
  }
  // A second pool on the same file, so the tables are found as stored and not through a connection
  // that has just created them.
  auto pool = Pool::Open(path_);
  Conn conn = pool->Take();
  int64_t before = SchemaVersion(conn);
  orvane::AutoMigrateStats stats;
  // Called directly because Prepare does not hand out its counts; the Prepare after it must leave
  // the schema alone as well.
  models::OrvaneContext().AutoMigrateEx(conn, &stats);
  Prepare(conn);
  EXPECT_EQ(SchemaVersion(conn), before);
  // One for each table in WantSchema, and so to be changed with it.
  EXPECT_EQ(stats.NumCurrent, 24);
  EXPECT_EQ(stats.NumCreated + stats.NumMigrated, 0);
}

TEST_F(PrepareTest, MigrationKeepsTheSharedColumns) {
  // An older `caves`: it has a column the model lacks, `retired`, and lacks most of those the
  // model has. The tool creates the file before the pool opens it.
  Tool("CREATE TABLE caves (id TEXT NOT NULL, game_id INTEGER, retired TEXT, seconds_run INTEGER, "
       "PRIMARY KEY (id)); "
       "INSERT INTO caves VALUES ('c1', 7, 'gone', 120); INSERT INTO caves VALUES ('c2', 8, NULL, 5);");
  auto pool = Pool::Open(path_);
  Conn conn = pool->Take();
  Prepare(conn);
  // `retired` is gone and the new columns are there. The checks below show that values in columns
  // common to both forms were carried over.
  EXPECT_EQ(ToolColumns("caves"), WantSchema().at("caves"));
  auto c1 = models::CaveByID(conn, "c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->GameID, 7);
  EXPECT_EQ(c1->SecondsRun, 120);
  // The old table had no such column, so the copied row has no value for it.
  EXPECT_FALSE(c1->InstalledAt);
  auto c2 = models::CaveByID(conn, "c2");
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->GameID, 8);
  EXPECT_EQ(c2->SecondsRun, 5);
}

TEST_F(PrepareTest, FailedMigrationLeavesRowsIntact) {
  // Two rows with one key: the rebuilt table's primary key refuses the copy.
  Tool("CREATE TABLE profile_data (profile_id INTEGER, key TEXT, value TEXT, extra TEXT); "
       "INSERT INTO profile_data VALUES (1, 'k', 'a', 'x'); INSERT INTO profile_data VALUES (1, 'k', 'b', 'y');");
  auto pool = Pool::Open(path_);
  {
    Conn conn = pool->Take();
    try {
      Prepare(conn);
      ADD_FAILURE() << "migration succeeded";
    } catch (const core::Error& e) {
      EXPECT_THAT(e.what(), StartsWith("performing automatic DB migration: "));
    }
  }
  // Both rows still have `extra`, a column the new form does not have, so this is the old table
  // and not a partly filled new one.
  EXPECT_EQ(Tool("SELECT profile_id, key, value, extra FROM profile_data ORDER BY value"), "1|k|a|x\n1|k|b|y\n");
}

// Eight threads over four connections save 8 * 40 = 320 rows into each of two tables, so they
// compete both for connections and for the write lock.
TEST_F(PrepareTest, ConcurrentModelWritersThroughThePool) {
  PoolOptions options;
  options.size = 4;
  auto pool = Pool::Open(path_, options);
  {
    Conn conn = pool->Take();
    Prepare(conn);
  }
  constexpr int kThreads = 8;
  constexpr int kRows = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        try {
          Conn conn = pool->Take();
          models::Cave cave;
          cave.ID = fmt::format("cave-{}-{}", t, i);
          cave.GameID = t;
          cave.SecondsRun = i;
          cave.Save(conn);
          models::Profile profile;
          // Unique because `i` stays below 1000: thread 3 and row 7 give 3007, the profile read
          // back at the end.
          profile.ID = t * 1000 + i;
          profile.APIKey = fmt::format("key-{}-{}", t, i);
          models::MustSave(conn, &profile);
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Conn conn = pool->Take();
  EXPECT_EQ(models::MustCount<models::Cave>(conn, orvane::Cond()), kThreads * kRows);
  EXPECT_EQ(models::AllProfiles(conn).size(), size_t(kThreads * kRows));
  auto p = models::ProfileByID(conn, 3 * 1000 + 7);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->APIKey, "key-3-7");
}

TEST_F(PrepareTest, SecretColumnsHoldOnlyCiphertext) {
  {
    auto pool = Pool::Open(path_);
    Conn conn = pool->Take();
    Prepare(conn);
    models::Profile profile;
    profile.ID = 1;
    profile.APIKey = "very-secret-api-key";
    profile.Save(conn);
    // Both keys belong to organisation 7, so that a later query by organisation would return two
    // if both could be opened.
    for (int64_t id : {10, 11}) {
      vestapi::ECDSAKey key;
      key.ID = id;
      key.OrgID = 7;
      key.D = fmt::format("d{}", id);
      models::MustSave(conn, &key);
    }
  }
  // The tool shows the column as stored, without the unsealing that the models do.
  std::string stored = Tool("SELECT api_key FROM profiles WHERE id = 1");
  EXPECT_THAT(stored, StartsWith("vsec1:"));
  EXPECT_THAT(stored, Not(HasSubstr("very-secret")));
  EXPECT_THAT(Tool("SELECT d FROM ecdsa_keys ORDER BY id"), Not(HasSubstr("d10")));

  // Sealed text moved to another row, and a damaged key, do not open there;
  // a clear value from an older file reads as it is.
  Tool("INSERT INTO profiles (id, api_key) SELECT 2, api_key FROM profiles WHERE id = 1; "
       "INSERT INTO profiles (id, api_key) VALUES (3, 'older-clear-key'); "
       "UPDATE ecdsa_keys SET d = (SELECT d FROM ecdsa_keys WHERE id = 10) WHERE id = 11;");
  auto pool = Pool::Open(path_);
  Conn conn = pool->Take();
  EXPECT_EQ(models::ProfileByID(conn, 1)->APIKey, "very-secret-api-key");
  // The sealed text belongs to row 1. In row 2 it does not open, and the profile is still
  // returned, with an empty key.
  EXPECT_EQ(models::ProfileByID(conn, 2)->APIKey, "");
  auto old = models::ProfileByID(conn, 3);
  EXPECT_EQ(old->APIKey, "older-clear-key");
  auto keys = models::ECDSAKeysByOrg(conn, 7);
  // Key 11 now holds the text sealed for key 10. A signing key that does not open is left out of
  // the list instead of being returned empty.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]->ID, 10);
  EXPECT_EQ(keys[0]->D, "d10");

  // The clear value is sealed on its next save.
  old->Save(conn);
  // Saving seals the value although it was read as clear text, and the model still reads back the
  // same key.
  EXPECT_THAT(Tool("SELECT api_key FROM profiles WHERE id = 3"), StartsWith("vsec1:"));
  EXPECT_EQ(models::ProfileByID(conn, 3)->APIKey, "older-clear-key");
  conn.Release();
  pool.reset();

  // Another key file: nothing opens, nothing crashes.
  fs::remove(KeyFilePath(path_));
  // With its key file gone, the pool makes a new random key. The stored values still carry the
  // prefix but fail authentication under it, so they read as in the moved rows above.
  auto other = Pool::Open(path_);
  Conn c = other->Take();
  EXPECT_EQ(models::ProfileByID(c, 1)->APIKey, "");
  EXPECT_TRUE(models::ECDSAKeysByOrg(c, 7).empty());
}

}  // namespace
}  // namespace database
