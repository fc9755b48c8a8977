// Freshness and running sales judged at a given time.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/random.h"
#include "database/models/models.h"
#include "database/models/queries.h"
#include "orvane/orvane.h"

namespace models {
namespace {

namespace fs = std::filesystem;

// Gives each test a database file of its own with the model tables created, in a randomly named
// folder so that parallel runs do not collide.
class FreshnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("freshness-test-" + core::RandomHex(6));
    fs::create_directories(dir_);
    conn_ = orvane::Conn::Open((dir_ / "m.db").string());
    OrvaneContext().AutoMigrate(*conn_);
  }
  void TearDown() override {
    // The connection closes before its folder goes, so no open handle still uses the file being
    // removed.
    conn_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<orvane::Conn> conn_;
};

// The age limit is inclusive: a game fetched exactly 30 minutes ago is fresh, and one nanosecond
// more makes it stale. For a user the same edge lies at two hours.
TEST_F(FreshnessTest, ExactlyTTLOldIsFreshOneNanosecondMoreIsStale) {
  const core::Time fetched = core::Time::FromUnix(1700000000);
  const FetchTarget game = FetchTargetForGame("42");
  const FetchTarget user = FetchTargetForUser(7);
  EXPECT_TRUE(game.IsStale(*conn_, fetched));  // no record
  MarkAllFresh(*conn_, {game, user}, fetched);
  struct Case {
    const FetchTarget& target;
    core::Duration age;
    bool stale;
  } cases[] = {
      {game, core::kMinute * 30, false}, {game, core::kMinute * 30 + core::kNanosecond, true},
      {user, core::kHour * 2, false},    {user, core::kHour * 2 + core::kNanosecond, true},
      {game, core::Duration(-1), false},  // a fetch time in the future
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.target.IsStale(*conn_, fetched.Add(c.age)), c.stale) << c.target.Key() << " " << c.age.String();
  }
}

TEST_F(FreshnessTest, MarkAllFreshWritesNothingWhenOneTargetIsInvalid) {
  FetchTarget bad{"game", "", 0, core::kMinute};
  // The invalid target comes second, so a row for game 1 would exist if targets were written as
  // they were checked.
  EXPECT_THROW(MarkAllFresh(*conn_, {FetchTargetForGame("1"), bad}, core::Time::FromUnix(1)), core::Error);
  EXPECT_FALSE(GetFetchInfoString(*conn_, "game", "1"));
}

TEST_F(FreshnessTest, RunningSaleIsJudgedAtTheGivenTime) {
  auto game = std::make_shared<vestapi::Game>();
  game->ID = 5;
  Save(*conn_, game);
  auto sale = std::make_shared<vestapi::Sale>();
  sale->ID = 9;
  sale->GameID = 5;
  sale->Rate = 30;
  sale->StartDate = core::Time::FromUnix(1000);
  sale->EndDate = core::Time::FromUnix(2000);
  Save(*conn_, sale);
  for (int64_t at : {999, 1000, 1001, 1999, 2000}) {
    // Cleared so that a sale found for the previous time cannot pass for one found now.
    game->Sale = nullptr;
    MustPreloadGamesSales(*conn_, {game}, core::Time::FromUnix(at));
    // Both ends are exclusive: 1001 and 1999 find the sale, 1000 and 2000 do not.
    EXPECT_EQ(game->Sale != nullptr, at > 1000 && at < 2000) << at;
  }
}

}  // namespace
}  // namespace models
