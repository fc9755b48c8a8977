/*
 * Tests the edit distance, the confidence formula and the snooze write. The first two are pure
 * calculations checked against fixed values. The snooze tests run against a real database file in
 * a fresh temporary directory, created and migrated before each test and removed after it, with a
 * fake clock so the stored time can be compared exactly.
 */
#include "endpoints/update/update.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/clock.h"
#include "core/random.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "orvane/orvane.h"

namespace endpoints::update {
namespace {

namespace fs = std::filesystem;

// The literal "a\xff" "b" is in two pieces because a hex escape would otherwise take the b as
// another digit.
TEST(Levenshtein, CountsCharactersNotBytes) {
  struct Case {
    const char* a;
    const char* b;
    int64_t want;
  } cases[] = {
      {"", "", 0},
      {"Hop", "", 3},
      {"", "Hop", 3},
      {"kitten", "sitting", 3},
      {"Hop Linux", "Hop Linux Beta", 5},
      {"Über", "Uber", 1},      // one character, two bytes
      {"日本語版", "日本版", 1},  // three-byte characters
      {"a\xff" "b", "ab", 1},   // a stray byte is one character
      {"\xff", "\xfe", 1},      // two different stray bytes differ
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Levenshtein(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(Levenshtein(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(Confidence, FallsWithDistance) {
  EXPECT_DOUBLE_EQ(Confidence(0), 1.0);
  EXPECT_DOUBLE_EQ(Confidence(5), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(Confidence(10), 0.5);
  // Distances 5 and 1 would both give 1.0 if distance / 10 were an integer division.
  EXPECT_DOUBLE_EQ(Confidence(1), 1.0 / 1.1);
}

class SnoozeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("snooze-test-" + core::RandomHex(6));
    fs::create_directories(dir_);
    conn_ = orvane::Conn::Open((dir_ / "m.db").string());
    models::OrvaneContext().AutoMigrate(*conn_);
  }
  void TearDown() override {
    // Closes the connection before the directory holding its database file is deleted.
    conn_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<orvane::Conn> conn_;
};

TEST_F(SnoozeTest, StoresTheClocksTimeInUTC) {
  models::Cave cave;
  cave.ID = "c1";
  cave.GameID = 3;
  cave.Save(*conn_);
  core::FakeClock clock(core::Time::FromUnix(1800000000));
  clock.Advance(core::kSecond * 90);

  Snooze(*conn_, "c1", clock);

  auto stored = models::CaveByID(*conn_, "c1");
  // Must be an ASSERT, since the lines below dereference both optionals.
  ASSERT_TRUE(stored && stored->SnoozedAt);
  EXPECT_EQ(stored->SnoozedAt->Unix(), 1800000090);
  EXPECT_EQ(stored->SnoozedAt->Format3339(), "2027-01-15T08:01:30Z");
  // Shows that snoozing leaves the cave's other columns alone.
  EXPECT_EQ(stored->GameID, 3);
}

TEST_F(SnoozeTest, UnknownCaveFails) {
  core::FakeClock clock;
  try {
    Snooze(*conn_, "ghost", clock);
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "No such cave (ghost)");
  }
}

}  // namespace
}  // namespace endpoints::update
