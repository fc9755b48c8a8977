/*
 * Runs the clean worker against real files in a temporary folder and checks what is left on disk
 * and what was logged. A fixture test starts with an empty base folder beside an outside folder
 * whose files must survive; it writes a plan, calls Do and then looks at the paths. Log output is
 * diverted into lines_ while a test runs, so the exact line counts also show that no unexpected
 * warning was printed. The last test needs no folder and checks the plan's JSON form alone.
 */
#include "cmd/clean/clean.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/testing.h"
#include "core/error.h"
#include "core/log.h"
#include "core/record/json.h"

namespace cmd::clean {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class CleanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "clean-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs tmpl's own writable buffer, and dir_
    // may be taken from tmpl only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(P("base"));
    fs::create_directories(P("outside/dir"));
    Write("outside/secret");
    Write("outside/dir/secret");
    // The last character of a line, its line end, is cut off so that the tests compare bare text.
    core::log::SetOutput([this](std::string_view line) { lines_.emplace_back(line.substr(0, line.size() - 1)); });
  }
  void TearDown() override {
    // The callback captures this fixture, so it has to be replaced before the fixture is
    // destroyed.
    core::log::SetOutput(2);
    comm::ResetForTesting();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& rel) const { return (fs::path(dir_) / rel).string(); }
  void Write(const std::string& rel) { std::ofstream(P(rel)) << "x"; }
  bool Exists(const std::string& rel) const {
    struct ::stat st {};
    // lstat examines a link itself, not its target, so a removed link and a surviving target can
    // be told apart.
    return ::lstat(P(rel).c_str(), &st) == 0;
  }
  std::string Plan(const std::string& base, const std::vector<std::string>& entries) {
    CleanPlan plan{base, entries};
    std::ofstream(P("plan.json")) << core::record::ToJSON(plan);
    return P("plan.json");
  }

  std::string dir_;
  std::vector<std::string> lines_;
};

TEST_F(CleanTest, EntriesAreConfinedToTheBase) {
  Write("base/file");
  Write("base/abs");
  Write("base/b");
  fs::create_directories(P("base/empty"));
  fs::create_directories(P("base/full"));
  Write("base/full/f");
  fs::create_directories(P("base/sub"));
  Write("base/sub/f");
  fs::create_symlink(P("outside/secret"), P("base/link-out"));
  fs::create_symlink(P("outside/dir"), P("base/dir-out"));
  fs::create_symlink("sub", P("base/dir-in"));
  fs::create_symlink(P("outside/dir"), P("base/dirlink-itself"));

  struct Case {
    std::string entry;
    std::string path;  // below the test folder
    bool removed;
  };
  // All rows run in one plan, in this order. An entry listed twice, such as link-out, is removed
  // the first time and silently skipped the second; its two rows check the link and its target
  // separately.
  const std::vector<Case> cases = {
      {"file", "base/file", true},
      {"/abs", "base/abs", true},                        // absolute lands below the base
      {"nope/../b", "base/b", true},                     // cleaned as text
      {"empty", "base/empty", true},                     // empty folder goes
      {"full", "base/full/f", false},                    // folder with files stays
      {"missing", "base/missing", true},                 // skipped silently (and absent)
      {"link-out", "outside/secret", false},             // the link goes, its target stays
      {"link-out", "base/link-out", true},
      {"dirlink-itself/", "base/dirlink-itself", true},  // a link to a folder is a link
      {"dirlink-itself", "outside/dir/secret", false},
      {"../outside/secret", "outside/secret", false},    // refused
      {"dir-out/secret", "outside/dir/secret", false},   // refused: through a link out
      {"dir-in/f", "base/sub/f", true},                  // a link that stays inside is fine
      {".", "base", false},                              // the base itself stays
  };
  std::vector<std::string> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  Do(Plan(P("base"), entries));

  for (const Case& c : cases) EXPECT_EQ(Exists(c.path), !c.removed) << c.entry << " -> " << c.path;
  // The four lines are the opening line, the two refusals and the closing line. Skipped entries
  // and folders left in place add none.
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[0], fmt::format("Cleaning {} entries from {}", entries.size(), P("base")));
  EXPECT_EQ(lines_[1], "warning: Refusing to clean ../outside/secret: path leads outside " + P("base"));
  EXPECT_THAT(lines_[2], HasSubstr("warning: Refusing to clean dir-out/secret: "));
  EXPECT_THAT(lines_[2], HasSubstr("outside " + P("base")));
  EXPECT_THAT(lines_[3], MatchesRegex(R"(.+ Done in [0-9.]+(µ|m|n)?s \([0-9.]+ entries/s\))"));
}

TEST_F(CleanTest, AFailureToExamineStopsTheClean) {
  Write("base/first");
  Write("base/file");
  Write("base/last");
  try {
    // Since file is a regular file, examining file/below fails with "not a directory" instead of
    // "not found", so it is not skipped as missing. By then first is gone, and last is never
    // reached.
    Do(Plan(P("base"), {"first", "file/below", "last"}));
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("not a directory"));
  }
  EXPECT_FALSE(Exists("base/first"));
  EXPECT_TRUE(Exists("base/last"));
  ASSERT_EQ(lines_.size(), 1u);  // no closing line
}

TEST_F(CleanTest, EmptyAndMissingBases) {
  Do(Plan(P("base"), {}));
  EXPECT_EQ(lines_.front(), "Cleaning 0 entries from " + P("base"));
  EXPECT_THAT(lines_.back(), HasSubstr("Done in "));
  lines_.clear();
  Do(Plan(P("gone"), {"a", "b"}));
  // Just the opening and closing lines: with the base missing, both entries are skipped without a
  // warning.
  EXPECT_EQ(lines_.size(), 2u);
  // An empty base is the working folder.
  Write("base/here");
  std::string cwd = fs::current_path().string();
  fs::current_path(P("base"));
  Do(Plan("", {"here"}));
  fs::current_path(cwd);
  EXPECT_FALSE(Exists("base/here"));
}

TEST_F(CleanTest, BadPlansRemoveNothing) {
  Write("base/keep");
  const std::vector<std::string> plans = {
      "{\"basePath\": \"" + P("base") + "\", \"entries\": [\"keep\"",  // truncated
      "{\"basePath\": \"" + P("base") + "\", \"entries\": [1]}",       // wrong type
      "[\"keep\"]",
  };
  for (const std::string& text : plans) {
    std::ofstream(P("plan.json"), std::ios::trunc) << text;
    EXPECT_THROW(Do(P("plan.json")), core::Error) << text;
  }
  EXPECT_THROW(Do(P("no-plan.json")), core::Error);
  EXPECT_TRUE(Exists("base/keep"));
  // The plan is decoded before the opening line is logged, so a bad plan leaves no output at all.
  EXPECT_TRUE(lines_.empty());
}

TEST(CleanPlanJSON, KeysAndUnknownMembers) {
  CleanPlan plan = core::record::FromJSON<CleanPlan>(R"({"basePath":"/b","entries":["x","y"],"other":1})");
  EXPECT_EQ(plan.BasePath, "/b");
  EXPECT_THAT(plan.Entries, ElementsAre("x", "y"));
  EXPECT_EQ(core::record::ToJSON(plan), R"({"basePath":"/b","entries":["x","y"]})");
}

}  // namespace
}  // namespace cmd::clean
