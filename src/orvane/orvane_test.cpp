/*
 * Tests the mapper end to end against real SQLite databases: schema creation and rebuild, upserts
 * with associations, reads, preloads, the statement cache, sealed secrets and use from several
 * threads. The fixture gives a test an empty in-memory database already migrated for its models,
 * so a test that needs an old schema first drops a table and creates it by hand. Results are often
 * checked with plain SQL instead of the mapper's own reads. Logged statements and error texts are
 * compared literally, so rewording them in the mapper breaks tests. The last three tests build
 * their own context and connections, because they need an environment variable, threads or a file
 * on disk.
 */
#include "orvane/orvane.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "orvane/test_models_test.h"

namespace orvane {
namespace {

using namespace orvane::testing;
using core::record::Describe;

// The list form that Save accepts; a plain std::vector<T> works as a Select target but is refused
// by Save (see SaveErrors).
template <class T>
using Ptrs = std::vector<std::shared_ptr<T>>;

class Mapper : public ::testing::Test {
 protected:
  // A ":memory:" database belongs to its connection alone, so opening a new one here keeps rows
  // and schema changes of one test out of the next.
  void SetUp() override {
    ctx_ = Context::NewOf<Profile, DownloadKey, ProfileGame, Game, User, Sale, Tag, GameTag, Cave, InstallLocation,
                          Upload, Build, ProfileData>([this](std::string_view line) { log_.emplace_back(line); });
    conn_ = Conn::Open(":memory:");
    ctx_->AutoMigrate(*conn_);
  }

  // Statements logged while fn runs.
  std::vector<std::string> Logged(const std::function<void()>& fn) {
    // Lines of earlier calls are dropped first, so a test can count the statements that fn alone
    // caused.
    log_.clear();
    ctx_->SetLog(true);
    fn();
    ctx_->SetLog(false);
    std::vector<std::string> out;
    for (const std::string& l : log_) {
      // A statement line looks like "[duration] SQL [args]". The cut after the first "] " removes
      // the duration, which differs between runs, and keeps the SQL with its arguments. Lines
      // without the leading "[", such as "error: ...", are left out.
      if (l.starts_with("[")) out.push_back(l.substr(l.find("] ") + 2));
    }
    return out;
  }

  // Returns the first column of the last row, or -1 when the query gives no row, which a count(*)
  // can't be mistaken for.
  int64_t Scalar(const char* sql) {
    int64_t n = -1;
    ctx_->ExecRaw(*conn_, RawSql::Trusted(sql), [&](Stmt& s) { n = s.ColumnInt64(0); });
    return n;
  }
  std::string Text(const char* sql) {
    std::string t = "<none>";
    ctx_->ExecRaw(*conn_, RawSql::Trusted(sql), [&](Stmt& s) { t = s.ColumnIsNull(0) ? "NULL" : s.ColumnText(0); });
    return t;
  }

  // Turns the thrown error into text for a literal comparison. Only core::Error is caught; an
  // exception of another type leaves the helper and fails the test.
  static std::string Message(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const core::Error& e) {
      return e.what();
    }
    return "<no error>";
  }

  // Declared before the context because the log callback appends to it: members are destroyed in
  // reverse order, so the list outlives both the connection and the context.
  std::vector<std::string> log_;
  std::unique_ptr<Context> ctx_;
  std::unique_ptr<Conn> conn_;
};

// The title is derived from the id (2 gives "game 2"), so a test can tell from the title which row
// it read. The other fields keep their defaults.
std::shared_ptr<Game> MakeGame(int64_t id) {
  auto g = std::make_shared<Game>();
  g->ID = id;
  g->Title = "game " + std::to_string(id);
  return g;
}

TEST_F(Mapper, FreshSchemaAndSecondRun) {
  auto info = ctx_->PragmaTableInfo(*conn_, "games");
  std::vector<std::string> cols;
  for (const auto& r : info) cols.push_back(r.Name + " " + r.Type + (r.NotNull ? " NN" : "") + (r.PrimaryKey ? " PK" : ""));
  // The windows, linux and osx columns come from the nested Platforms record, whose fields are
  // stored as columns of games itself.
  EXPECT_EQ(cols, (std::vector<std::string>{"id INTEGER NN PK", "title TEXT", "created_at DATETIME", "min_price REAL",
                                            "can_be_bought BOOLEAN", "windows TEXT", "linux TEXT", "osx TEXT",
                                            "user_id INTEGER"}));
  std::string sql = Text("SELECT sql FROM sqlite_master WHERE name = 'profile_data'");
  // SQLite keeps the text of a CREATE TABLE as it was given, so this pins the exact spelling the
  // mapper generates, including the quotes around the keyword column name.
  EXPECT_EQ(sql, "CREATE TABLE profile_data (profile_id INTEGER NOT NULL, \"key\" TEXT NOT NULL, value TEXT, "
                 "PRIMARY KEY (profile_id, key))");
  AutoMigrateStats stats;
  auto ddl = Logged([&] { ctx_->AutoMigrateEx(*conn_, &stats); });
  // SetUp has already migrated the 13 registered models, so this second run must find 13 current
  // tables and leave them alone.
  EXPECT_EQ(stats.NumCurrent, 13);
  EXPECT_EQ(stats.NumCreated + stats.NumMigrated, 0);
  for (const std::string& s : ddl) EXPECT_EQ(s.find("CREATE"), std::string::npos) << s;
}

TEST_F(Mapper, RebuildKeepsSharedColumns) {
  ctx_->ExecRaw(*conn_, "DROP TABLE games", nullptr);
  // The old table has its columns in another order, one column the model lacks, and misses most of
  // the model's columns. A copy by position would put titles into id, so the rebuild has to match
  // columns by name.
  ctx_->ExecRaw(*conn_, "CREATE TABLE games (title TEXT, id INTEGER NOT NULL, extra TEXT, PRIMARY KEY (id))", nullptr);
  ctx_->ExecRaw(*conn_, "INSERT INTO games (id, title, extra) VALUES (1, 'a', 'x'), (2, 'b', 'y')", nullptr);
  AutoMigrateStats stats;
  ctx_->AutoMigrateEx(*conn_, &stats);
  EXPECT_EQ(stats.NumMigrated, 1);
  EXPECT_EQ(Text("SELECT title FROM games WHERE id = 2"), "b");
  // A column that the old table didn't have holds NULL in the copied rows.
  EXPECT_EQ(Text("SELECT osx FROM games WHERE id = 2"), "NULL");
  EXPECT_EQ(Scalar("SELECT count(*) FROM pragma_table_info('games') WHERE name = 'extra'"), 0);
  // The rebuild works through a table with this name prefix, and none may remain once it has
  // finished.
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE '__orvane_migrate__%'"), 0);
}

TEST_F(Mapper, FailedRebuildLeavesRows) {
  // The new key column "key" is NOT NULL and the old rows have no value for it.
  ctx_->ExecRaw(*conn_, "DROP TABLE profile_data", nullptr);
  ctx_->ExecRaw(*conn_, "CREATE TABLE profile_data (profile_id INTEGER, value TEXT)", nullptr);
  ctx_->ExecRaw(*conn_, "INSERT INTO profile_data VALUES (1, 'a'), (2, 'b')", nullptr);
  // Copying into the rebuilt table breaks the NOT NULL constraint, and SQLite's message reaches
  // the caller inside the core::Error.
  EXPECT_NE(Message([&] { ctx_->AutoMigrate(*conn_); }).find("NOT NULL"), std::string::npos);
  EXPECT_EQ(Scalar("SELECT count(*) FROM profile_data"), 2);
  // Still two columns: the savepoint around the rebuild was rolled back, so the old schema is kept
  // along with its rows.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pragma_table_info('profile_data')"), 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE '__orvane_migrate__%'"), 0);
}

TEST_F(Mapper, RefusedTables) {
  auto ctx = Context::NewOf<WithList>();
  EXPECT_EQ(Message([&] { ctx->AutoMigrate(*conn_); }),
            "Unsupported model field type: []string (in model WithList)");
  // The unsupported field is reported without leaving a partly built table behind.
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name = 'with_lists'"), 0);
}

TEST_F(Mapper, SaveWithBelongsToAndReadBack) {
  auto cave = std::make_shared<Cave>();
  cave->ID = "c1";
  cave->Game = MakeGame(7);
  cave->Upload = std::make_shared<Upload>();
  cave->Upload->ID = 30;
  cave->Upload->Build = std::make_shared<Build>();
  cave->Upload->Build->ID = 400;
  cave->InstalledAt = core::Time::FromUnixNano(1536666321500000000);
  ctx_->Save(*conn_, cave, Assoc("Game"), Assoc("Upload", Assoc("Build")));
  // The test never sets GameID. Save takes it from the associated game and writes it into the
  // record in memory as well as into the row.
  EXPECT_EQ(cave->GameID, 7);
  EXPECT_EQ(Text("SELECT game_id || ',' || upload_id FROM caves"), "7,30");
  EXPECT_EQ(Scalar("SELECT build_id FROM uploads WHERE id = 30"), 400);
  EXPECT_EQ(Scalar("SELECT count(*) FROM builds"), 1);
  // The time is stored as UTC text with trailing zeros of the fraction dropped: 1536666321.5
  // seconds after the epoch becomes 11:45:21.5Z.
  EXPECT_EQ(Text("SELECT installed_at FROM caves"), "2018-09-11T11:45:21.5Z");
  EXPECT_EQ(Text("SELECT seconds_run FROM caves"), "NULL");

  Ptrs<Cave> found;
  ctx_->Select(*conn_, &found, Eq({{"id", "c1"}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0]->InstalledAt->Equal(*cave->InstalledAt));
  EXPECT_FALSE(found[0]->SecondsRun);
  // Select reads only the table's own columns. The row has game_id 7, but the pointer stays null
  // until Preload fills it.
  EXPECT_EQ(found[0]->Game, nullptr);

  // A second save overwrites every non-key column, NULLs included.
  cave->InstalledAt.reset();
  cave->SecondsRun = 5;
  ctx_->Save(*conn_, cave);
  EXPECT_EQ(Scalar("SELECT count(*) FROM caves"), 1);
  EXPECT_EQ(Text("SELECT installed_at FROM caves"), "NULL");
  EXPECT_EQ(Scalar("SELECT seconds_run FROM caves"), 5);
}

TEST_F(Mapper, HasOneSaveAndPreload) {
  auto game = MakeGame(3);
  game->Sale = std::make_shared<Sale>();
  game->Sale->ID = 77;
  game->Sale->Rate = 0.5;
  ctx_->Save(*conn_, game, Assoc("Sale"));
  // The foreign key lies on the sale's side here, so Save copies the game's id into the associated
  // record instead of into the game.
  EXPECT_EQ(Scalar("SELECT game_id FROM sales WHERE id = 77"), 3);
  Ptrs<Game> back;
  ctx_->Select(*conn_, &back, Cond());
  ctx_->Preload(*conn_, back, Assoc("Sale"));
  ASSERT_EQ(back.size(), 1u);
  ASSERT_NE(back[0]->Sale, nullptr);
  EXPECT_EQ(back[0]->Sale->Rate, 0.5);
}

TEST_F(Mapper, UpsertStatements) {
  auto sale = std::make_shared<Sale>();
  sale->ID = 1;
  auto sql = Logged([&] { ctx_->Save(*conn_, sale); });
  ASSERT_EQ(sql.size(), 3u);  // savepoint, upsert, release
  // The arguments follow the column list, not the order of the record's fields: game_id 0, id 1,
  // rate 0. The key column is left out of the SET list because the conflict already matched on it.
  EXPECT_EQ(sql[1], "INSERT INTO sales (game_id,id,rate) Values (?,?,?) ON CONFLICT(id) DO UPDATE SET "
                    "game_id=excluded.game_id,rate=excluded.rate [0 1 0]");
  auto tag = std::make_shared<GameTag>();
  sql = Logged([&] { ctx_->Save(*conn_, tag); });
  // Both columns belong to the primary key, so an existing row has nothing to update and the
  // conflict clause becomes DO NOTHING.
  EXPECT_NE(sql[1].find("INSERT INTO game_tags (game_id,tag_id) Values (?,?) ON CONFLICT DO NOTHING"),
            std::string::npos)
      << sql[1];
  auto pd = std::make_shared<ProfileData>();
  sql = Logged([&] { ctx_->Save(*conn_, pd); });
  // With two key columns the conflict target lists them in key order (profile_id, key), while the
  // insert list puts "key" first. Only value is left to update.
  EXPECT_NE(sql[1].find("INSERT INTO profile_data (\"key\",profile_id,value) Values (?,?,?) ON CONFLICT(profile_id,key) "
                        "DO UPDATE SET value=excluded.value"),
            std::string::npos)
      << sql[1];
}

TEST_F(Mapper, ReplaceModeTwoKeyRows) {
  // A row of another profile that uses the same game id. It must survive the replacements below,
  // which shows that the deletes are limited to the parent being saved.
  auto other = std::make_shared<ProfileGame>();
  other->ProfileID = 2;
  other->GameID = 1;
  ctx_->Save(*conn_, other);
  auto profile = std::make_shared<Profile>();
  profile->ID = 1;
  for (int64_t id : {1, 2, 3}) {
    auto pg = std::make_shared<ProfileGame>();
    // Neither key of the row is set by hand: GameID comes from this game and ProfileID from the
    // parent, even though OmitRoot keeps the parent itself from being written.
    pg->Game = MakeGame(id);
    profile->ProfileGames.push_back(pg);
  }
  ctx_->Save(*conn_, profile, OmitRoot(), AssocReplace("ProfileGames", Assoc("Game")));
  EXPECT_EQ(Scalar("SELECT count(*) FROM profiles"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM profile_games WHERE profile_id = 1"), 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM games"), 3);

  // Keeps only game 1, so the save must delete the rows of games 2 and 3 that are no longer
  // passed.
  profile->ProfileGames.resize(1);
  ctx_->Save(*conn_, profile, OmitRoot(), AssocReplace("ProfileGames", Assoc("Game")));
  EXPECT_EQ(Text("SELECT group_concat(game_id) FROM profile_games WHERE profile_id = 1"), "1");
  profile->ProfileGames.clear();
  // An empty list in replace mode removes the remaining row of profile 1, while the row of profile
  // 2 stays.
  ctx_->Save(*conn_, profile, OmitRoot(), AssocReplace("ProfileGames"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM profile_games WHERE profile_id = 1"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM profile_games WHERE profile_id = 2"), 1);
}

TEST_F(Mapper, ReplaceModeSingleKeyRows) {
  auto profile = std::make_shared<Profile>();
  profile->ID = 9;
  for (int64_t id : {1, 2}) {
    auto k = std::make_shared<DownloadKey>();
    k->ID = id;
    profile->OwnedKeys.push_back(k);
  }
  ctx_->Save(*conn_, profile, Assoc("OwnedKeys"));
  EXPECT_EQ(Text("SELECT group_concat(owner_id) FROM download_keys"), "9,9");
  // Key 1 leaves the list and key 2 remains. The same list is then saved in both modes to show the
  // difference.
  profile->OwnedKeys.erase(profile->OwnedKeys.begin());
  ctx_->Save(*conn_, profile, Assoc("OwnedKeys"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM download_keys"), 2);  // append deletes nothing
  ctx_->Save(*conn_, profile, AssocReplace("OwnedKeys"));
  // Replace mode deletes key 1 because it still has owner 9 but isn't in the list.
  EXPECT_EQ(Text("SELECT group_concat(id) FROM download_keys"), "2");
  profile->OwnedKeys.clear();
  ctx_->Save(*conn_, profile, AssocReplace("OwnedKeys"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM download_keys"), 0);
}

TEST_F(Mapper, ManyToManyJoinRows) {
  auto game = MakeGame(1);
  for (int64_t id : {10, 11}) {
    auto t = std::make_shared<Tag>();
    t->ID = id;
    game->Tags.push_back(t);
  }
  ctx_->Save(*conn_, game, Assoc("Tags"));
  // One save writes the tags and also the rows of the join table, which pair the game's id with
  // the id of each tag.
  EXPECT_EQ(Text("SELECT group_concat(game_id || ':' || tag_id) FROM game_tags"), "1:10,1:11");
  EXPECT_EQ(Scalar("SELECT count(*) FROM tags"), 2);
  game->Tags.pop_back();
  // Tag 11 is gone from the list, so its join row 1:11 is deleted; 1:10 is passed again and stays.
  ctx_->Save(*conn_, game, AssocReplace("Tags"));
  EXPECT_EQ(Text("SELECT group_concat(game_id || ':' || tag_id) FROM game_tags"), "1:10");
  EXPECT_EQ(Message([&] { ctx_->Preload(*conn_, game, Assoc("Tags")); }),
            "Preload doesn't know how to handle many_to_many relationships");
}

TEST_F(Mapper, SaveIsAllOrNothing) {
  // ABORT undoes only the statement that raised it. Sales 1 and 2 are inserted before 99 fails, so
  // the count of 0 below can only come from the rollback of the savepoint around the whole save.
  ctx_->ExecRaw(*conn_,
                "CREATE TRIGGER no99 BEFORE INSERT ON sales WHEN NEW.id = 99 BEGIN SELECT RAISE(ABORT, 'no 99'); END",
                nullptr);
  Ptrs<Sale> sales;
  for (int64_t id : {1, 2, 99}) {
    sales.push_back(std::make_shared<Sale>());
    sales.back()->ID = id;
  }
  std::string msg = Message([&] { ctx_->Save(*conn_, sales); });
  EXPECT_TRUE(msg.starts_with("saving rows: upserting DB records: ")) << msg;
  EXPECT_EQ(Scalar("SELECT count(*) FROM sales"), 0);
  // The connection stays usable, outside any savepoint.
  sales.pop_back();
  ctx_->Save(*conn_, sales);
  EXPECT_EQ(Scalar("SELECT count(*) FROM sales"), 2);
}

TEST_F(Mapper, SaveErrors) {
  auto game = MakeGame(1);
  // Records held by value are refused; Save needs shared pointers or a single record pointer.
  std::vector<Game> by_value(1);
  EXPECT_EQ(Message([&] { ctx_->Save(*conn_, by_value); }),
            "Save expects a []*Model or a *Model, but it was passed a []Game instead");
  EXPECT_EQ(Message([&] { ctx_->Save(*conn_, game, Assoc("Title")); }),
            "walking records to be saved: Game.Title does not describe a relationship");
  EXPECT_EQ(Message([&] { ctx_->Save(*conn_, game, Assoc("Nope")); }),
            "walking records to be saved: No field 'Nope' in Game");
  EXPECT_EQ(Scalar("SELECT count(*) FROM games"), 0);
}

TEST_F(Mapper, SelectCountDelete) {
  Ptrs<Game> games;
  for (int64_t id = 1; id <= 5; ++id) games.push_back(MakeGame(id));
  games[4]->Platforms.OSX = "all";
  ctx_->Save(*conn_, games);

  // The list already holds two records, and Select appends after them: 2 + 3 = 5 elements, with id
  // 5 at index 2 because of the descending order.
  Ptrs<Game> out{MakeGame(100), MakeGame(101)};
  ctx_->Select(*conn_, &out, In("id", {3, 4, 5}), Search().OrderBy("id DESC"));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0]->ID, 100);
  EXPECT_EQ(out[2]->ID, 5);
  EXPECT_EQ(out[2]->Platforms.OSX, "all");  // squashed columns read in place
  std::vector<Game> values;
  ctx_->Select(*conn_, &values, In("id", {}));  // no WHERE: every row
  EXPECT_EQ(values.size(), 5u);

  Game one;
  one.Title = "untouched";
  // Without a matching row SelectOne returns false and leaves the record as it was, so the
  // caller's old values remain.
  EXPECT_FALSE(ctx_->SelectOne(*conn_, &one, Eq({{"id", 42}})));
  EXPECT_EQ(one.Title, "untouched");
  EXPECT_TRUE(ctx_->SelectOne(*conn_, &one, Eq({{"id", 2}})));
  EXPECT_EQ(one.Title, "game 2");
  EXPECT_EQ(Message([&] { ctx_->SelectOne(*conn_, &values, Eq({{"id", 2}})); }),
            "SelectOne expects results to be a *Model, but it got a []Game");
  EXPECT_EQ(Message([&] { ctx_->Select(*conn_, &one, Cond()); }),
            "Select expects results to be a *[]Model, but it got a Game");
  std::vector<WithList> unknown;
  EXPECT_EQ(Message([&] { ctx_->Select(*conn_, &unknown, Cond()); }),
            "WithList is not a model known to this orvane context");

  EXPECT_EQ(ctx_->Count<Game>(*conn_, Gt({{"id", 2}})), 3);
  EXPECT_EQ(Message([&] { ctx_->Delete<Game>(*conn_, Cond()); }),
            "refusing to blindly delete all Game without an explicit Expr(\"1\") clause");
  // The same empty In that made Select return every row makes Delete remove nothing, so the five
  // games are still there.
  ctx_->Delete<Game>(*conn_, In("id", {}));
  EXPECT_EQ(ctx_->Count<Game>(*conn_, Cond()), 5);
  // An empty condition wrapped inside And is refused as well, so nesting is no way around the
  // explicit Expr("1").
  EXPECT_NE(Message([&] { ctx_->Delete<Game>(*conn_, And({Eq({})})); }), "<no error>");
  ctx_->Delete<Game>(*conn_, Expr("1"));
  EXPECT_EQ(ctx_->Count<Game>(*conn_, Cond()), 0);
}

TEST_F(Mapper, PreloadSharesAndPages) {
  Ptrs<Game> one{MakeGame(1)};
  ctx_->Save(*conn_, one);
  Ptrs<Cave> caves;
  for (int i = 0; i < 2000; ++i) {
    auto c = std::make_shared<Cave>();
    c->ID = "c" + std::to_string(i);
    // Caves 10 to 1999 point at ids 5010 to 6999, which have no row. A missing row isn't an error:
    // the pointer simply stays null.
    c->GameID = i < 10 ? 1 : 5000 + i;  // most games are missing
    caves.push_back(c);
  }
  auto sql = Logged([&] { ctx_->Preload(*conn_, caves, Assoc("Game")); });
  EXPECT_EQ(sql.size(), 3u);  // 900, 900 and 200 keys
  // Compares addresses, not contents: the ten caves share one loaded Game, so a change made
  // through one is seen by the others.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(caves[i]->Game.get(), caves[0]->Game.get());
  ASSERT_NE(caves[0]->Game, nullptr);
  EXPECT_EQ(caves[0]->Game->Title, "game 1");
  EXPECT_EQ(caves[10]->Game, nullptr);

  Ptrs<Cave> none;
  EXPECT_TRUE(Logged([&] { ctx_->Preload(*conn_, none, Assoc("Game")); }).empty());
  // Naming no association is an error even when the list of records is empty, unlike the call
  // above, which does nothing.
  EXPECT_EQ(Message([&] { ctx_->Preload(*conn_, none); }), "Cannot preload 0 assocs");
  EXPECT_EQ(Message([&] { ctx_->Preload(*conn_, caves, Assoc("Nope")); }), "waking type tree: No field 'Nope' in Cave");
}

TEST_F(Mapper, PreloadHasManyAndNested) {
  auto loc = std::make_shared<InstallLocation>();
  loc->ID = "l1";
  auto empty = std::make_shared<InstallLocation>();
  empty->ID = "l2";
  empty->Caves.emplace();
  empty->Caves->push_back(std::make_shared<Cave>());  // held before: reset to the null list
  auto cave = std::make_shared<Cave>();
  cave->ID = "c1";
  cave->Upload = std::make_shared<Upload>();
  cave->Upload->ID = 3;
  cave->Upload->Build = std::make_shared<Build>();
  cave->Upload->Build->ID = 4;
  loc->Caves.emplace();
  loc->Caves->push_back(cave);
  ctx_->Save(*conn_, loc, Assoc("Caves", Assoc("Upload", Assoc("Build"))));
  EXPECT_EQ(Text("SELECT install_location_id FROM caves"), "l1");

  // Only the id is set on the new record, since the key is what Preload needs to find the
  // children.
  Ptrs<InstallLocation> locs{std::make_shared<InstallLocation>(), empty};
  locs[0]->ID = "l1";
  auto sql = Logged([&] { ctx_->Preload(*conn_, locs, Assoc("Caves", Assoc("Upload", Assoc("Build")))); });
  // One statement per level: the caves of both locations, then their uploads, then the builds.
  EXPECT_EQ(sql.size(), 3u);
  ASSERT_TRUE(locs[0]->Caves);
  ASSERT_EQ(locs[0]->Caves->size(), 1u);
  ASSERT_NE((*locs[0]->Caves)[0]->Upload, nullptr);
  ASSERT_NE((*locs[0]->Caves)[0]->Upload->Build, nullptr);
  EXPECT_EQ((*locs[0]->Caves)[0]->Upload->Build->ID, 4);
  EXPECT_FALSE(empty->Caves);
}

TEST_F(Mapper, StatementCache) {
  uint64_t before = conn_->PreparedCount();
  // The argument differs but the text doesn't, so the statement is prepared once and then reused
  // with new bindings.
  for (int i = 0; i < 3; ++i) ctx_->ExecRaw(*conn_, "SELECT ?", nullptr, i);
  EXPECT_EQ(conn_->PreparedCount(), before + 1);
  conn_->SetStatementCacheCapacity(2);
  ctx_->ExecRaw(*conn_, "SELECT 1", nullptr);
  ctx_->ExecRaw(*conn_, "SELECT 2", nullptr);
  ctx_->ExecRaw(*conn_, "SELECT 3", nullptr);
  EXPECT_EQ(conn_->StatementCacheSize(), 2u);
  // Only one statement may stand in a text. The rest is refused rather than ignored, and the games
  // table checked below is still there.
  EXPECT_EQ(Message([&] { ctx_->ExecRaw(*conn_, "SELECT 1; DROP TABLE games", nullptr); }).substr(0, 29),
            "statement has trailing bytes ");
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name = 'games'"), 1);
  // A statement running a nested one of the same text.
  int rows = 0;
  // The outer statement is still on its row when the inner one starts, so the inner run needs a
  // statement of its own; sharing one would disturb the outer cursor.
  ctx_->ExecRaw(*conn_, "SELECT 7", [&](Stmt&) { ctx_->ExecRaw(*conn_, "SELECT 7", [&](Stmt&) { ++rows; }); });
  EXPECT_EQ(rows, 1);
}

TEST_F(Mapper, StatementCacheTellsLongTextsApart) {
  // Long texts of one length that differ in one byte, in the middle, in
  // the last word or in the tail after the last full word: each its own
  // statement with its own answer.
  std::string pad(200, ' ');
  // The padding is blank space between SQL tokens, so it lengthens the text without changing the
  // answer: 'a', 'x', "p" gives axp.
  auto text = [&](char mid, char last, const char* tail) {
    return "SELECT '" + std::string(1, mid) + "'" + pad + "|| '" + std::string(1, last) + "' || '" + tail + "'";
  };
  std::vector<std::string> texts = {text('a', 'x', "p"), text('b', 'x', "p"), text('a', 'y', "p"),
                                    text('a', 'x', "q")};
  for (const std::string& t : texts) ASSERT_EQ(t.size(), texts[0].size());
  uint64_t before = conn_->PreparedCount();
  // The second round must be served from the cache, so the count grows by four and not by eight.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string got;
      ctx_->ExecRaw(*conn_, RawSql::Trusted(texts[i]), [&](Stmt& row) { got = row.ColumnText(0); });
      // Picks the expected letters by index; for i = 1 that is "b", "x", "p". Starting from a
      // std::string makes + append characters instead of adding their codes.
      EXPECT_EQ(got, std::string(1, "abaa"[i]) + "xxyx"[i] + "pppq"[i]);
    }
  }
  EXPECT_EQ(conn_->PreparedCount(), before + texts.size());
}

TEST_F(Mapper, ScannerChecksColumnCount) {
  Ptrs<Sale> into;
  auto scan = ctx_->IntoRowsScanner(&into);
  EXPECT_EQ(Message([&] { ctx_->ExecRaw(*conn_, "SELECT 1, 2", scan); }),
            "scanning Sale: the row has 2 columns, the fields need 3");
  // Values are assigned by position, as these columns have no matching names: 4 to ID, 5 to
  // GameID, 0.5 to Rate. The size of 1 also shows that the failed scan before left no half-filled
  // record.
  ctx_->ExecRaw(*conn_, "SELECT 4, 5, 0.5", scan);
  ASSERT_EQ(into.size(), 1u);
  EXPECT_EQ(into[0]->GameID, 5);
  int not_a_list = 0;
  // A target of the wrong type is reported only when a row arrives, not when the scanner is made.
  auto bad = ctx_->IntoRowsScanner(&not_a_list);
  ctx_->ExecRaw(*conn_, "SELECT 1 WHERE 0", bad);  // no rows, no error
  EXPECT_EQ(Message([&] { ctx_->ExecRaw(*conn_, "SELECT 1", bad); }), "ScanIntoRows expects a slice, got a int32");
}

// Marks sealed text so the test can see what reached the file.
class FakeCodec : public SecretCodec {
 public:
  // Puts table, column and row key into the stored text, so that Open can tell when the text is
  // read from another place.
  std::string Seal(std::string_view table, std::string_view column, std::string_view key,
                   std::string_view plain) const override {
    return fmt::format("sealed:{}/{}/{}:{}", table, column, key, plain);
  }
  std::optional<std::string> Open(std::string_view table, std::string_view column, std::string_view key,
                                  std::string_view stored) const override {
    std::string prefix = fmt::format("sealed:{}/{}/{}:", table, column, key);
    // Three cases: text sealed for this place is opened, text sealed for another place gives
    // nullopt, and text without the marker is returned as a clear value.
    if (stored.starts_with(prefix)) return std::string(stored.substr(prefix.size()));
    if (stored.starts_with("sealed:")) return std::nullopt;
    return std::string(stored);
  }
};

TEST_F(Mapper, SecretsSealedAtRest) {
  conn_->SetSecretCodec(std::make_shared<FakeCodec>());
  auto p = std::make_shared<Profile>();
  p->ID = 5;
  p->APIKey = "hunter2";
  auto sql = Logged([&] { ctx_->Save(*conn_, p); });
  for (const std::string& s : sql) EXPECT_EQ(s.find(" hunter2"), std::string::npos) << s;
  EXPECT_EQ(Text("SELECT api_key FROM profiles"), "sealed:profiles/api_key/5:hunter2");
  Profile back;
  ASSERT_TRUE(ctx_->SelectOne(*conn_, &back, Eq({{"id", 5}})));
  EXPECT_EQ(back.APIKey, "hunter2");
  // A row moved under another key does not open: it reads as empty.
  ctx_->ExecRaw(*conn_, "UPDATE profiles SET id = 6", nullptr);
  ASSERT_TRUE(ctx_->SelectOne(*conn_, &back, Eq({{"id", 6}})));
  // The stored text still names key 5 while the row now has key 6. The record is reused from the
  // read above, so this also shows that the old value was overwritten.
  EXPECT_EQ(back.APIKey, "");
}

TEST(MapperEnv, SqlDebugSwitch) {
  std::vector<std::string> lines;
  ::setenv("VESTORIA_SQL_DEBUG", "1", 1);
  // The variable is read while the context is built: it is unset right after, yet the statements
  // below are logged without a call to SetLog.
  auto ctx = Context::NewOf<Sale>([&](std::string_view l) { lines.emplace_back(l); });
  ::unsetenv("VESTORIA_SQL_DEBUG");
  auto conn = Conn::Open(":memory:");
  ctx->AutoMigrate(*conn);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("[")) << lines[0];
  // Migration looks at the existing table first, so this is the first statement on the new
  // connection.
  EXPECT_NE(lines[0].find("] PRAGMA table_info(sales) []"), std::string::npos) << lines[0];
  lines.clear();
  EXPECT_THROW(ctx->ExecRaw(*conn, "SELECT nope", nullptr), core::Error);
  // A failing statement gives two lines: the statement itself, then the error.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("error: ")) << lines[1];
}

TEST(MapperThreads, OneContextManyConnections) {
  auto ctx = Context::NewOf<Cave, Game, Upload, Build, InstallLocation>();
  std::vector<size_t> found(4);
  {
    // The threads are joined when this vector leaves its scope, so the results are complete before
    // they are checked below.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < found.size(); ++t) {
      // Each thread has its own connection and database and writes only its own element of found,
      // so only the context is shared and no lock is needed.
      threads.emplace_back([&, t] {
        auto conn = Conn::Open(":memory:");
        ctx->AutoMigrate(*conn);
        Ptrs<Cave> caves;
        for (int i = 0; i < 50; ++i) {
          caves.push_back(std::make_shared<Cave>());
          caves.back()->ID = fmt::format("{}-{}", t, i);
          // Fifty caves refer to just five ids, so a game is upserted again and again. Id 0 is
          // among them and must be loaded like the others for the count to reach 50.
          caves.back()->Game = MakeGame(i % 5);
        }
        ctx->Save(*conn, caves, Assoc("Game"));
        Ptrs<Cave> back;
        ctx->Select(*conn, &back, Cond());
        ctx->Preload(*conn, back, Assoc("Game"));
        for (const auto& c : back) found[t] += c->Game != nullptr;
      });
    }
  }
  for (size_t n : found) EXPECT_EQ(n, 50u);
}

TEST(MapperFile, SchemaSeenBySqlite3Tool) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 tool";
  // The process id in the name keeps test runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("orvane_test_{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "db.sqlite").string();
  {
    // The inner scope closes the connection before the external tool opens the file.
    auto ctx = Context::NewOf<ProfileData, Sale>();
    auto conn = Conn::Open(path);
    ctx->AutoMigrate(*conn);
    auto row = std::make_shared<ProfileData>();
    row->ProfileID = 3;
    row->Key = "k";
    row->Value = "v";
    ctx->Save(*conn, row);
  }
  std::string cmd = fmt::format("sqlite3 '{}' '.schema profile_data' 'SELECT * FROM profile_data;'", path);
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  std::filesystem::remove_all(dir);
  // The tool prints the schema text first, then the row with its columns separated by "|".
  EXPECT_EQ(out,
            "CREATE TABLE profile_data (profile_id INTEGER NOT NULL, \"key\" TEXT NOT NULL, value TEXT, "
            "PRIMARY KEY (profile_id, key));\n3|k|v\n");
}

}  // namespace
}  // namespace orvane
