/*
 * Runs the models and their named queries against a real SQLite file. The fixture opens a
 * connection, sets a secret codec on it and creates the tables. Tests then write through records
 * or the save wrappers, check the raw columns with SQL through Text, and read the rows back
 * through the queries, so a fault in writing cannot hide behind a matching one in reading. The SQL
 * logging switch is fixed once per process, so its test starts this same binary again with
 * different environment values.
 */
#include "database/models/models.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"

#include "core/random.h"
#include "database/models/caves.h"
#include "database/models/queries.h"
#include "orvane/orvane.h"

namespace models {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Stands in for the database's sealer: reversible, and tied to the place.
class TestCodec final : public orvane::SecretCodec {
 public:
  // The place is part of the stored text: key "k1" of profile 1 becomes
  // "sealed:profiles.api_key.1:k1", so a value copied to another row does not open there.
  std::string Seal(std::string_view table, std::string_view column, std::string_view key,
                   std::string_view plain) const override {
    return fmt::format("sealed:{}.{}.{}:{}", table, column, key, plain);
  }
  std::optional<std::string> Open(std::string_view table, std::string_view column, std::string_view key,
                                  std::string_view stored) const override {
    std::string prefix = fmt::format("sealed:{}.{}.{}:", table, column, key);
    if (stored.starts_with(prefix)) return std::string(stored.substr(prefix.size()));
    // Must follow the exact prefix check, or the codec would refuse its own values as well. What
    // gets here was sealed for another place; text without the mark is returned as it is.
    if (stored.starts_with("sealed:")) return std::nullopt;
    return std::string(stored);
  }
};

class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("models-test-" + core::RandomHex(6));
    fs::create_directories(dir_);
    conn_ = orvane::Conn::Open((dir_ / "m.db").string());
    // Saving a profile with an API key needs a codec, so every test starts with one.
    // SecretsNeedACodec takes it away again.
    conn_->SetSecretCodec(std::make_shared<TestCodec>());
    OrvaneContext().AutoMigrate(*conn_);
  }
  void TearDown() override {
    conn_.reset();
    fs::remove_all(dir_);
  }

  // Joins the first column of each row, ending each value with ";". A NULL shows as "NULL;", an
  // empty text as ";", and a query without rows gives an empty string, so expectations also check
  // the row count.
  std::string Text(const char* sql) {
    std::string out;
    ExecRaw(*conn_, orvane::RawSql::Trusted(sql), [&](orvane::Stmt& row) {
      out += row.ColumnIsNull(0) ? "NULL" : row.ColumnText(0);
      out += ";";
    });
    return out;
  }

  // Saves at once, so the row is in the table when this returns. A finished download gets the
  // current time as FinishedAt, which is what marks it complete.
  std::shared_ptr<Download> AddDownload(const std::string& id, int64_t position, const std::string& cave_id = "c",
                                        bool discarded = false, bool finished = false) {
    auto d = std::make_shared<Download>();
    d->ID = id;
    d->Position = position;
    d->CaveID = cave_id;
    d->Discarded = discarded;
    if (finished) d->FinishedAt = core::Time::Now();
    d->Save(*conn_);
    return d;
  }

  fs::path dir_;
  std::unique_ptr<orvane::Conn> conn_;
};

std::shared_ptr<vestapi::Game> MakeGame(int64_t id, std::string title) {
  auto g = std::make_shared<vestapi::Game>();
  g->ID = id;
  g->Title = std::move(title);
  return g;
}

TEST_F(ModelsTest, BelongsToRoundTripSharesLoadedRecords) {
  auto game = MakeGame(5, "Overland");
  auto build = std::make_shared<vestapi::Build>();
  build->ID = 30;
  build->Version = 4;
  auto upload = std::make_shared<vestapi::Upload>();
  upload->ID = 20;
  upload->Filename = "game.zip";
  upload->Platforms.Linux = "all";
  // Both caves point to the same three records, so the second save meets rows that already exist
  // and has to update them.
  for (const char* id : {"a", "b"}) {
    Cave cave;
    cave.ID = id;
    cave.Game = game;
    cave.Upload = upload;
    cave.Build = build;
    cave.SaveWithAssocs(*conn_);
    EXPECT_EQ(cave.GameID, 5);  // taken from the associated record
  }
  EXPECT_EQ(Text("SELECT game_id || '/' || upload_id || '/' || build_id FROM caves ORDER BY id"), "5/20/30;5/20/30;");
  // A single value shows that saving the upload twice left one row. It also shows that the nested
  // Platforms field is stored as a column of uploads.
  EXPECT_EQ(Text("SELECT linux FROM uploads"), "all;");

  std::vector<std::shared_ptr<Cave>> caves;
  // The condition "1" holds for every row. The order makes caves[0] cave "a" on each run.
  MustSelect(*conn_, &caves, orvane::Expr("1"), orvane::Search().OrderBy("id"));
  ASSERT_EQ(caves.size(), 2u);
  PreloadCaves(*conn_, caves);
  ASSERT_TRUE(caves[0]->Game && caves[0]->Upload && caves[0]->Build);
  EXPECT_EQ(caves[0]->Game->Title, "Overland");
  EXPECT_EQ(caves[0]->Upload->Platforms.Linux, "all");
  EXPECT_EQ(caves[0]->Build->Version, 4);
  // Compares pointers, not contents: a change made through one cave's Game is seen through the
  // other's.
  EXPECT_EQ(caves[0]->Game, caves[1]->Game);  // one loaded record for both owners
  EXPECT_EQ(CavesByBuildID(*conn_, 30).size(), 2u);
  EXPECT_TRUE(CavesByBuildID(*conn_, 31).empty());
}

TEST_F(ModelsTest, HasOneAndHasManyRoundTrips) {
  auto game = MakeGame(9, "Tides");
  game->Embed = std::make_shared<vestapi::GameEmbedData>();
  game->Embed->Width = 640;
  game->Embed->Fullscreen = true;
  // The embed record is given no game id here; the save takes 9 from the owning game.
  MustSave(*conn_, game, orvane::Assoc("Embed"));
  EXPECT_EQ(Text("SELECT game_id || 'x' || width FROM game_embed_data"), "9x640;");

  auto loaded = GameByID(*conn_, 9);
  ASSERT_TRUE(loaded);
  // A lookup by id loads the game's own row only, so associations stay null until they are
  // preloaded.
  EXPECT_FALSE(loaded->Embed);
  MustPreload(*conn_, loaded, orvane::Assoc("Embed"));
  ASSERT_TRUE(loaded->Embed);
  EXPECT_TRUE(loaded->Embed->Fullscreen);

  auto location = std::make_shared<InstallLocation>();
  location->ID = "loc";
  location->Path = "/games";
  for (const char* id : {"x", "y"}) {
    auto cave = std::make_shared<Cave>();
    cave->ID = id;
    location->Caves.push_back(cave);
  }
  // The caves carry no location id of their own. Saving them through the location writes "loc"
  // into each row.
  MustSave(*conn_, location, orvane::Assoc("Caves"));
  EXPECT_EQ(Text("SELECT install_location_id FROM caves ORDER BY id"), "loc;loc;");
  auto back = InstallLocationByID(*conn_, "loc");
  ASSERT_TRUE(back);
  MustPreload(*conn_, back, orvane::Assoc("Caves"));
  EXPECT_EQ(back->Caves.size(), 2u);

  auto cave = CaveByID(*conn_, "x");
  ASSERT_TRUE(cave);
  cave->InstallFolderName = "tides";
  // The folder name is set in memory only, and the location is not loaded yet. GetInstallFolder
  // loads it, joins "/games" and "tides", and leaves the record on the cave, which the next checks
  // rely on.
  EXPECT_EQ(cave->GetInstallFolder(*conn_), "/games/tides");
  ASSERT_TRUE(cave->InstallLocation);
  EXPECT_EQ(cave->InstallLocation->Path, "/games");
}

TEST_F(ModelsTest, ProfileAssociationsAndReplaceMode) {
  auto user = std::make_shared<vestapi::User>();
  user->ID = 77;
  user->Username = "amy";
  user->Developer = true;
  Profile profile;
  profile.ID = 1;
  profile.APIKey = "k1";
  // Developer is copied from the user right away, while UserID stays 0 until the save takes 77
  // from the attached record.
  profile.UpdateFromUser(user);
  EXPECT_TRUE(profile.Developer);
  EXPECT_EQ(profile.UserID, 0);  // set by the save
  profile.Save(*conn_);
  EXPECT_EQ(Text("SELECT user_id || ' ' || developer FROM profiles"), "77 1;");
  EXPECT_EQ(Text("SELECT username FROM users"), "amy;");
  EXPECT_EQ(Text("SELECT api_key FROM profiles"), "sealed:profiles.api_key.1:k1;");
  // The connection carries its codec: a direct mapper call opens it too.
  Profile direct;
  // Goes around the wrappers to show that opening the secret depends on the connection, not on the
  // function used to read.
  ASSERT_TRUE(OrvaneContext().SelectOne(*conn_, &direct, orvane::Eq({{"id", 1}})));
  EXPECT_EQ(direct.APIKey, "k1");

  // Games of the profile are saved as a join between profile and game.
  for (int64_t id : {100, 101}) {
    auto pg = std::make_shared<ProfileGame>();
    pg->Game = MakeGame(id, fmt::format("g{}", id));
    pg->Position = id - 100;
    profile.ProfileGames.push_back(pg);
  }
  // The join rows are given neither id here: profile_id comes from the owning profile and game_id
  // from the nested Game.
  MustSave(*conn_, &profile, orvane::Assoc("ProfileGames", orvane::Assoc("Game")));
  EXPECT_EQ(Text("SELECT profile_id || ':' || game_id FROM profile_games ORDER BY game_id"), "1:100;1:101;");
  EXPECT_EQ(ProfileGamesByGameID(*conn_, 101).size(), 1u);

  // Owned keys (has many by owner_id); a second profile's keys stay.
  auto key = [](int64_t id) {
    auto k = std::make_shared<vestapi::DownloadKey>();
    k->ID = id;
    k->GameID = 100;
    return k;
  };
  profile.OwnedKeys = {key(1), key(2), key(3)};
  // Append mode: the save adds or updates the listed keys and deletes none. owner_id is taken from
  // the profile.
  MustSave(*conn_, &profile, orvane::Assoc("OwnedKeys"));
  Profile other;
  other.ID = 2;
  other.OwnedKeys = {key(9)};
  MustSave(*conn_, &other, orvane::Assoc("OwnedKeys"));
  EXPECT_EQ(Text("SELECT id || '>' || owner_id FROM download_keys ORDER BY id"), "1>1;2>1;3>1;9>2;");

  profile.OwnedKeys = {key(2)};
  // Replace mode also deletes the owner's rows that are not in the list: keys 1 and 3 go and 2
  // stays. Key 9 belongs to profile 2 and is not touched.
  MustSave(*conn_, &profile, orvane::AssocReplace("OwnedKeys"));
  EXPECT_EQ(Text("SELECT id FROM download_keys ORDER BY id"), "2;9;");
  profile.OwnedKeys.clear();
  // In replace mode an empty list means that the profile owns nothing, so its last key is deleted.
  // A list that was merely never loaded would have the same effect.
  MustSave(*conn_, &profile, orvane::AssocReplace("OwnedKeys"));
  EXPECT_EQ(Text("SELECT id FROM download_keys ORDER BY id"), "9;");
  EXPECT_EQ(DownloadKeysByGameID(*conn_, 100).size(), 1u);

  auto back = ProfileByID(*conn_, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->APIKey, "k1");
  MustPreload(*conn_, back, orvane::Assoc("User"), orvane::Assoc("ProfileGames", orvane::Assoc("Game")));
  ASSERT_TRUE(back->User);
  EXPECT_EQ(back->User->Username, "amy");
  ASSERT_EQ(back->ProfileGames.size(), 2u);
  ASSERT_TRUE(back->ProfileGames[0]->Game);
  // Matches both "g100" and "g101", because the preload is given no order for the profile's games.
  EXPECT_THAT(back->ProfileGames[0]->Game->Title, ::testing::StartsWith("g10"));
}

TEST_F(ModelsTest, TimesAreStoredAsRFC3339Text) {
  Cave cave;
  cave.ID = "t";
  cave.Save(*conn_);
  EXPECT_EQ(Text("SELECT installed_at FROM caves"), "NULL;");
  EXPECT_FALSE(CaveByID(*conn_, "t")->InstalledAt);
  cave.InstalledAt = core::Time::Parse3339("2026-12-15T12:30:00.5Z");
  // The same instant as 12:30 UTC, written two hours east. The stored text keeps its offset, so
  // time columns cannot be compared as plain text.
  cave.LastTouchedAt = core::Time::Parse3339("2026-12-15T14:30:00+02:00");
  cave.Save(*conn_);
  EXPECT_EQ(Text("SELECT installed_at FROM caves"), "2026-12-15T12:30:00.5Z;");
  EXPECT_EQ(Text("SELECT last_touched_at FROM caves"), "2026-12-15T14:30:00+02:00;");
  EXPECT_EQ(CaveByID(*conn_, "t")->InstalledAt, cave.InstalledAt);

  std::vector<std::optional<core::Time>> read;
  // One row for each outcome: NULL, a text that is no time, and a stored time. The first two must
  // read as nullopt without an error.
  ExecRaw(*conn_, "SELECT NULL UNION ALL SELECT 'word' UNION ALL SELECT installed_at FROM caves", [&](orvane::Stmt& r) {
    read.push_back(ColumnTime(r, 0));
  });
  ASSERT_EQ(read.size(), 3u);
  EXPECT_FALSE(read[0]);
  EXPECT_FALSE(read[1]);
  EXPECT_EQ(read[2], cave.InstalledAt);
}

TEST_F(ModelsTest, DownloadQueue) {
  EXPECT_EQ(DownloadMaxPosition(*conn_), 0);
  EXPECT_EQ(DownloadMinPosition(*conn_), 0);
  AddDownload("only", 5);
  // The row's own position does not count. With no other download the largest position is 0, so
  // this one moves from 5 to 1, not to 6.
  BackOfQueue(*conn_, "only");
  EXPECT_EQ(Text("SELECT position || ' ' || with_delay FROM downloads"), "1 1;");
  // Deleting all rows needs a condition that is always true, as the mapper refuses an empty one.
  MustDelete<Download>(*conn_, orvane::Expr("1"));

  AddDownload("a", 1);
  AddDownload("b", 2);
  AddDownload("c", 3);
  AddDownload("gone", 7, "c", true);
  EXPECT_EQ(DownloadMaxPosition(*conn_), 7);  // discarded rows count
  EXPECT_EQ(DownloadMinPosition(*conn_), 1);
  // The discarded row at 7 still counts, so "a" goes to 8. Taking the largest listed position, 3,
  // would give 4 and place it before the discarded row.
  BackOfQueue(*conn_, "a");
  EXPECT_EQ(DownloadByID(*conn_, "a")->Position, 8);
  EXPECT_TRUE(DownloadByID(*conn_, "a")->WithDelay);
  EXPECT_FALSE(DownloadByID(*conn_, "missing"));

  std::string order;
  for (auto& d : AllDownloads(*conn_)) order += d->ID + " ";
  // "gone" is missing because it is discarded, and "a" now comes last because of its new position.
  EXPECT_EQ(order, "b c a ");

  SetDownloadFromServer(*conn_, "b");
  EXPECT_TRUE(DownloadByID(*conn_, "b")->FromServer);
  EXPECT_FALSE(DownloadByID(*conn_, "c")->FromServer);
}

TEST_F(ModelsTest, DiscardLoops) {
  AddDownload("A", 1, "cave1");
  AddDownload("B", 2, "cave1");
  AddDownload("C", 3, "cave1");
  AddDownload("D", 4, "cave2", false, true);
  // Discards A and C. B is the id to keep, and D belongs to another cave.
  DiscardDownloadsByCaveID(*conn_, "cave1", "B");
  EXPECT_EQ(Text("SELECT id || discarded FROM downloads ORDER BY id"), "A1;B0;C1;D0;");
  // The query leaves out discarded rows, so only B remains of the cave's three downloads.
  EXPECT_EQ(DownloadsByCaveID(*conn_, "cave1").size(), 1u);
  DiscardDownloadsByCaveID(*conn_, "cave1", "B");  // nothing left to do
  // Looks at FinishedAt across all caves: D is finished and gets discarded, while B is not and
  // stays.
  DiscardCompleteDownloads(*conn_);
  EXPECT_EQ(Text("SELECT id || discarded FROM downloads ORDER BY id"), "A1;B0;C1;D1;");
}

TEST_F(ModelsTest, FoldersPlayTimeAndVerdicts) {
  Cave custom;
  custom.CustomInstallFolder = "/elsewhere/x";
  custom.InstallLocationID = "none";
  // The location "none" has no row, yet nothing panics: a custom folder is used before any
  // location is looked up.
  EXPECT_EQ(custom.GetInstallFolder(*conn_), "/elsewhere/x");
  Cave lost;
  lost.InstallLocationID = "none";
  // Without a custom folder the missing location is an error. An empty or partial path never
  // reaches the caller.
  EXPECT_THROW(lost.GetInstallFolder(*conn_), core::Panic);

  InstallLocation loc;
  loc.Path = "/data/games/";
  EXPECT_EQ(loc.GetStagingFolder("d1"), "/data/games/downloads/d1");
  // Cleaning works on the text alone: "a/.." cancels out and the trailing slash of Path is not
  // doubled, although none of these folders exists.
  EXPECT_EQ(loc.GetInstallFolder("a/../b"), "/data/games/b");

  Cave cave;
  // Whole seconds only: 2.9 seconds count as 2, and the rest is dropped, not carried over to the
  // next call.
  cave.RecordPlayTime(core::kMillisecond * 2900);
  EXPECT_EQ(cave.SecondsRun, 2);
  EXPECT_TRUE(cave.LastTouchedAt);

  EXPECT_FALSE(cave.GetVerdict());  // empty text
  cave.Verdict = "{broken";
  EXPECT_FALSE(cave.GetVerdict());
  // Valid JSON, unlike the text before it. It decodes to a verdict with default fields, so callers
  // get an object here and not a null pointer.
  cave.Verdict = "null";
  ASSERT_TRUE(cave.GetVerdict());
  EXPECT_EQ(cave.GetVerdict()->TotalSize, 0);

  fennic::Verdict v;
  v.BasePath = "/data/games/x";
  v.TotalSize = 1234;
  auto c = std::make_shared<fennic::Candidate>();
  c->Path = "bin/x";
  c->Depth = 2;
  c->Flavor = "linux";
  c->Size = 99;
  c->WindowsInfo = std::make_shared<fennic::WindowsInfo>();
  c->WindowsInfo->Gui = true;
  // The list is optional and has to be created before use. An absent list and an empty one are
  // different states.
  v.Candidates.emplace();
  v.Candidates->push_back(c);
  cave.SetVerdict(v);
  // The exact text is compared because it is what the database stores. Key order is fixed, and the
  // LinuxInfo that was never set leaves no key behind.
  EXPECT_EQ(cave.Verdict,
            R"({"basePath":"/data/games/x","totalSize":1234,"candidates":[{"path":"bin/x","depth":2,)"
            R"("flavor":"linux","size":99,"windowsInfo":{"gui":true}}]})");
  auto back = cave.GetVerdict();
  ASSERT_TRUE(back && back->Candidates && back->Candidates->size() == 1);
  EXPECT_EQ((*back->Candidates)[0]->Path, "bin/x");
  EXPECT_TRUE((*back->Candidates)[0]->WindowsInfo->Gui);
  EXPECT_FALSE((*back->Candidates)[0]->LinuxInfo);
  fennic::Verdict none;
  JSON text;
  MarshalVerdict(none, &text);
  // The plain fields are written even at their defaults, and an absent candidate list becomes null
  // instead of being left out.
  EXPECT_EQ(text, R"({"basePath":"","totalSize":0,"candidates":null})");
}

// Play time and touches reach an existing row only: a cave uninstalled
// while its game ran stays uninstalled, and two launches of one cave (each
// with the row it loaded at its start) both count.
TEST_F(ModelsTest, PlayTimeUpdatesTheRowAndNeverInsertsOne) {
  Cave stored;
  stored.ID = "played";
  stored.SecondsRun = 10;
  stored.InstallFolderName = "hop";
  stored.Save(*conn_);
  // Both copies are loaded while seconds_run is 10, as two launches of the game would do.
  auto first = CaveByID(*conn_, "played");
  auto second = CaveByID(*conn_, "played");
  ASSERT_TRUE(first && second);
  // Changes the row behind both copies, which still hold Pinned as false. Writing a whole record
  // back would undo it.
  ExecRaw(*conn_, "UPDATE caves SET pinned = 1 WHERE id = 'played'", nullptr);  // changed meanwhile

  EXPECT_TRUE(first->SavePlayTime(*conn_, core::kMillisecond * 2900));
  EXPECT_EQ(first->SecondsRun, 12);
  EXPECT_TRUE(second->SavePlayTime(*conn_, core::kSecond * 5));
  // This copy still held 10, so adding in memory would give 15 and lose the first launch. The sum
  // is made on the stored value: 12 + 5 = 17.
  EXPECT_EQ(second->SecondsRun, 17);
  auto back = CaveByID(*conn_, "played");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SecondsRun, 17);
  EXPECT_TRUE(back->Pinned);
  EXPECT_EQ(back->InstallFolderName, "hop");
  ASSERT_TRUE(back->LastTouchedAt);
  EXPECT_TRUE(second->SaveTouch(*conn_));

  back->Delete(*conn_);
  // The record in memory outlives its row. A normal save would insert the cave again, so the
  // update must report false and write nothing.
  EXPECT_FALSE(first->SavePlayTime(*conn_, core::kSecond * 60));
  EXPECT_FALSE(first->SaveTouch(*conn_));
  EXPECT_FALSE(CaveByID(*conn_, "played"));
  EXPECT_EQ(Text("SELECT count(*) FROM caves"), "0;");
}

TEST_F(ModelsTest, FetchFreshness) {
  struct Case {
    FetchTarget target;
    std::string error;
  } invalid[] = {
      {{"", "x", 0, core::kSecond}, "FetchTarget.Type must be non-empty"},
      {{"game", "", 0, core::kSecond}, "FetchTarget.StringID or FetchTarget.ID must be set"},
      {{"game", "", 3, core::Duration(0)}, "FetchTarget.TTL must be non-zero"},
  };
  for (const Case& c : invalid) {
    try {
      c.target.Validate();
      ADD_FAILURE() << c.error;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The same invalid targets through the Must variant: validation runs before the table is read,
    // and its error arrives as a panic.
    EXPECT_THROW(c.target.MustIsStale(*conn_), core::Panic);
  }

  FetchTarget both{"game", "abc", 7, core::kHour};
  // With both ids set, the string id is used and 7 is ignored.
  EXPECT_EQ(both.Key(), "game-abc");
  EXPECT_EQ(FetchTargetForUser(42).Key(), "user-42");
  EXPECT_EQ(FetchTargetForShards(3, 4).Key(), "shard-3-4");
  EXPECT_EQ(FetchTargetForCollectionGames(1).TTL, core::kHour * 2);
  EXPECT_TRUE(both.IsStale(*conn_));  // no row
  // A negative id is valid, since only zero counts as not set.
  FetchTarget negative{"user", "", -5, core::kHour};
  MarkAllFresh(*conn_, {both, negative});
  EXPECT_EQ(Text("SELECT object_type || '/' || object_id FROM fetch_infos ORDER BY object_id"),
            "user/-5;game/abc;");
  EXPECT_FALSE(both.IsStale(*conn_));
  EXPECT_FALSE(negative.IsStale(*conn_));
  FetchTarget past_ttl = both;
  // A negative limit passes validation, which refuses only zero. An age of 0 already exceeds it.
  past_ttl.TTL = core::Duration(-1);  // every fetch is then too old
  EXPECT_TRUE(past_ttl.IsStale(*conn_));

  // A row without a fetch time counts as never fetched.
  ExecRaw(*conn_, "UPDATE fetch_infos SET fetched_at = NULL WHERE object_id = 'abc'", nullptr);
  EXPECT_TRUE(both.IsStale(*conn_));
  // Two hours old against a limit of one hour.
  ExecRaw(*conn_, "UPDATE fetch_infos SET fetched_at = ? WHERE object_id = 'abc'", nullptr,
          core::Time::Now().Add(core::kHour * -2));
  EXPECT_TRUE(both.IsStale(*conn_));
  MarkAllFresh(*conn_, {both});  // the old row gets the new time
  EXPECT_FALSE(both.IsStale(*conn_));

  // One invalid target: nothing is written.
  FetchTarget fresh{"collection", "", 11, core::kHour};
  FetchTarget bad{"", "", 12, core::kHour};
  // The valid target stands first, so its missing row shows that the failure of a later target
  // prevents the earlier write too.
  EXPECT_THROW(MarkAllFresh(*conn_, {fresh, bad}), core::Error);
  EXPECT_FALSE(GetFetchInfo(*conn_, "collection", 11));
  MarkAllFresh(*conn_, {});
}

TEST_F(ModelsTest, SalesAreComparedAsTimes) {
  core::Time now = core::Time::Now();
  // Gives one instant in a chosen zone; the offset in seconds changes only how it is written. If
  // it is 12:00 UTC, an end 30 minutes ahead at -5 hours reads 07:30-05:00, which sorts before
  // 12:00 as text although it is later.
  auto at = [&](core::Duration from_now, int32_t offset) {
    return core::Time::FromUnixNano(now.Add(from_now).UnixNano(), offset);
  };
  auto sale = [&](int64_t id, int64_t game, double rate, core::Time start, core::Time end) {
    vestapi::Sale s;
    s.ID = id;
    s.GameID = game;
    s.Rate = rate;
    s.StartDate = start;
    s.EndDate = end;
    MustSave(*conn_, &s);
  };
  // Running, but its end written west of UTC sorts below now as text.
  sale(1, 10, 0.2, at(core::kHour * -1, 0), at(core::kMinute * 30, -5 * 3600));
  // Over, but its end written east of UTC sorts above now as text.
  sale(2, 20, 0.5, at(core::kHour * -3, 0), at(core::kMinute * -30, 5 * 3600));
  // Two running sales of one game: the better rate wins.
  sale(3, 30, 0.1, at(core::kHour * -1, 0), at(core::kHour, 0));
  sale(4, 30, 0.4, at(core::kHour * -1, 3600), at(core::kHour, 3600));
  // Not started yet.
  sale(5, 40, 0.9, at(core::kHour, 0), at(core::kHour * 2, 0));

  // Holds a null entry, which must be skipped, and two records of game 10, of which the later one
  // receives the sale.
  std::vector<std::shared_ptr<vestapi::Game>> games = {MakeGame(10, "a"), nullptr, MakeGame(20, "b"),
                                                       MakeGame(30, "c"), MakeGame(40, "d"), MakeGame(10, "a2")};
  MustPreloadGamesSales(*conn_, games);
  EXPECT_FALSE(games[0]->Sale);  // the later record of game 10 got it
  ASSERT_TRUE(games[5]->Sale);
  EXPECT_EQ(games[5]->Sale->ID, 1);
  EXPECT_FALSE(games[2]->Sale);
  ASSERT_TRUE(games[3]->Sale);
  // Rate 0.4 beats 0.1. The winner is also written one hour east, so the zone has no part in the
  // choice.
  EXPECT_EQ(games[3]->Sale->ID, 4);
  EXPECT_FALSE(games[4]->Sale);
  MustPreloadGamesSales(*conn_, {});
}

// Takes the database's write lock from a second connection as soon as the
// first statement run over `conn` ends.
struct LockAfterFirstStatement {
  explicit LockAfterFirstStatement(const fs::path& db, orvane::Conn& conn) : other(orvane::Conn::Open(db.string())) {
    // The profile event fires when a statement finishes, so the first lookup completes before the
    // lock is taken. SQLite keeps the raw `this`, so the object must not move while the trace is
    // set.
    sqlite3_trace_v2(conn.Handle(), SQLITE_TRACE_PROFILE, &LockAfterFirstStatement::OnStatement, this);
    traced = conn.Handle();
  }
  ~LockAfterFirstStatement() {
    // Removes the trace before the object dies, or a later statement would call into freed memory.
    // The traced connection must therefore still be open here.
    sqlite3_trace_v2(traced, 0, nullptr, nullptr);
    if (locked) sqlite3_exec(other->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  static int OnStatement(unsigned, void* self, void*, void*) {
    auto* l = static_cast<LockAfterFirstStatement*>(self);
    // Exclusive, because the next statement is a read and a plain write lock would let it through.
    // If the lock cannot be had yet, `locked` stays false and the end of the next statement tries
    // again.
    if (!l->locked) l->locked = sqlite3_exec(l->other->Handle(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    return 0;
  }
  std::unique_ptr<orvane::Conn> other;
  sqlite3* traced = nullptr;
  bool locked = false;
};

TEST_F(ModelsTest, GameByUUIDReportsALockedDatabase) {
  auto game = MakeGame(3, "Moss");
  game->UUID = "u-1";
  game->ContentOwnershipUUID = "co-1";
  MustSave(*conn_, game);
  // The uuid lookup finds nothing; the second lookup meets the lock.
  LockAfterFirstStatement lock(dir_ / "m.db", *conn_);
  std::string failure = "no failure";
  try {
    // "co-1" is no game's UUID, so the query goes on to the ownership column. A lock met there
    // must surface as a panic, not look like an unknown game.
    GameByUUID(*conn_, "co-1");
  } catch (const core::Panic& p) {  // as the first lookup fails
    failure = p.AsError().Message();
  }
  EXPECT_THAT(failure, HasSubstr("database is locked"));
  // Confirms that the helper really held the lock, so the error came from the intended place.
  EXPECT_TRUE(lock.locked);
}

TEST_F(ModelsTest, LookupsAndHeadsets) {
  auto game = MakeGame(3, "Moss");
  game->UUID = "u-1";
  game->ContentOwnershipUUID = "co-1";
  MustSave(*conn_, game);
  ASSERT_TRUE(GameByUUID(*conn_, "u-1"));
  auto by_co = GameByUUID(*conn_, "co-1");
  ASSERT_TRUE(by_co);
  EXPECT_EQ(by_co->Title, "Moss");
  EXPECT_FALSE(GameByUUID(*conn_, "nothing"));
  EXPECT_FALSE(UserByID(*conn_, 3));
  EXPECT_FALSE(CollectionByID(*conn_, 3));

  EXPECT_FALSE(OculusDeviceBySerialNumber(*conn_, "SN1"));
  auto made = NewOculusDevice(*conn_, "SN1");
  EXPECT_EQ(made->ID.size(), 36u);
  auto found = OculusDeviceBySerialNumber(*conn_, "SN1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, made->ID);

  OculusCave fields;
  fields.DeviceID = made->ID;
  fields.GameID = 3;
  NewOculusCave(*conn_, fields);
  // The same fields twice must give two caves: each call has to make its own id, as `fields` has
  // none.
  NewOculusCave(*conn_, fields);
  // Stored times of mixed precision and zones still order as times.
  ExecRaw(*conn_, "UPDATE oculus_caves SET installed_at = '2026-01-01T10:00:00Z' WHERE rowid = 1", nullptr);
  // As text this sorts before the other value, because "." comes before "Z", yet it is the later
  // time. Finding it first shows newest first, ordered by time.
  ExecRaw(*conn_, "UPDATE oculus_caves SET installed_at = '2026-01-01T10:00:00.1Z' WHERE rowid = 2", nullptr);
  auto caves = OculusCavesByDevice(*conn_, made->ID);
  ASSERT_EQ(caves.size(), 2u);
  EXPECT_EQ(caves[0]->InstalledAt, core::Time::Parse3339("2026-01-01T10:00:00.1Z"));
  auto one = OculusCaveByID(*conn_, caves[1]->ID);
  ASSERT_TRUE(one);
  auto before = one->LastTouchedAt;
  // No Touch is called here; saving an OculusCave renews LastTouchedAt by itself.
  one->Save(*conn_);
  EXPECT_NE(OculusCaveByID(*conn_, one->ID)->LastTouchedAt, before);

  Shard shard;
  shard.ID = "s1";
  shard.FileID = 8;
  MustSave(*conn_, &shard);
  EXPECT_EQ(ShardsForFile(*conn_, 8).size(), 1u);
}

TEST_F(ModelsTest, MustVariantsPanicWherePlainOnesThrow) {
  // Counting accepts the empty condition and takes all rows, whereas deleting refuses it.
  EXPECT_EQ(MustCount<Cave>(*conn_, orvane::Cond()), 0);
  // Makes each later statement on caves fail, so that both error styles can be compared on one
  // cause.
  ExecRaw(*conn_, "DROP TABLE caves", nullptr);
  EXPECT_THROW(MustCount<Cave>(*conn_, orvane::Cond()), core::Panic);
  std::vector<std::shared_ptr<Cave>> caves;
  try {
    Select(*conn_, &caves, orvane::Cond());
    ADD_FAILURE() << "select on a dropped table";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("no such table"));
  }
  EXPECT_THROW(CaveByID(*conn_, "x"), core::Panic);
  EXPECT_THROW(Must(core::New("boom")), core::Panic);
  Must(std::nullopt);
}

TEST_F(ModelsTest, SecretsNeedACodec) {
  conn_->SetSecretCodec(nullptr);
  Profile p;
  p.ID = 5;
  p.APIKey = "k";
  try {
    MustSave(*conn_, &p);
    ADD_FAILURE() << "saved a secret without a key";
  } catch (const core::Panic& e) {
    EXPECT_THAT(e.what(), HasSubstr("no key for secret columns"));
  }
  // The failed save leaves no row behind, neither one with the key in plain text nor one without
  // it.
  EXPECT_EQ(Text("SELECT count(*) FROM profiles"), "0;");
}

// Run in a child process (the switch is read once, at process start): the
// statements are printed exactly when VESTORIA_SQL_DEBUG is "1".
TEST_F(ModelsTest, SqlDebugChild) {
  const char* child = std::getenv("VESTORIA_MODELS_CHILD");
  if (child == nullptr) GTEST_SKIP() << "run by SqlDebugSwitch";
  std::vector<std::string> lines;
  // Replaces the log output after SetUp, where the context and its switch were already set up. The
  // lines collected are those of the lookup that follows.
  core::log::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_FALSE(CaveByID(*conn_, "none"));
  // Restored before the checks, because the handler refers to the local `lines` and must not
  // outlive it.
  core::log::SetOutput(2);
  const char* env = std::getenv("VESTORIA_SQL_DEBUG");
  bool want = env != nullptr && std::string_view(env) == "1";
  bool printed = false;
  for (const auto& l : lines) printed = printed || l.starts_with("[orvane] [debug] ");
  EXPECT_EQ(printed, want) << (lines.empty() ? "" : lines[0]);
}

TEST(SqlDebugSwitch, OnlyTheValueOneTurnsItOn) {
  // Stops a child process from starting children of its own.
  if (std::getenv("VESTORIA_MODELS_CHILD") != nullptr) GTEST_SKIP();
  for (const char* value : {"1", "true", "11", ""}) {
    // Uses this process's id, since /proc/self inside the command would be the shell or the
    // program it starts. The filter limits the child to the one test that reads the switch.
    std::string cmd = fmt::format(
        "VESTORIA_MODELS_CHILD=1 VESTORIA_SQL_DEBUG='{}' /proc/{}/exe --gtest_filter=ModelsTest.SqlDebugChild "
        ">/dev/null 2>&1",
        value, ::getpid());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "VESTORIA_SQL_DEBUG=" << value;
  }
}

}  // namespace
}  // namespace models
