/*
 * Checks the glob matcher and the walk filter built on it. One table drives Match directly,
 * through literals, stars, classes, quoting and malformed patterns. The other tests go through
 * FilterPaths, which reads the process-wide pattern list, so they share a fixture that puts the
 * list back after each test.
 */
#include "filtering/filtering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace filtering {
namespace {

// FilterPaths looks at nothing but the name, so the size and time are fixed; the folder mode just
// makes the entries look like what a walk hands over.
core::io::FileInfo Entry(std::string name, bool dir = false) {
  return core::io::FileInfo(std::move(name), 0, dir ? core::io::kModeDir | 0755u : core::io::FileMode(0644u),
                            core::Time());
}

TEST(Match, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      // literals must match the whole name, case-sensitively
      {"Thumbs.db", "Thumbs.db", true},
      {"Thumbs.db", "THUMBS.DB", false},
      {"Thumbs.db", "Thumbs.db2", false},
      {"Thumbs.db", "xThumbs.db", false},
      {"", "", true},
      {"", "a", false},
      // stars
      {"._*", "._foo", true},
      {"._*", "._", true},
      {"._*", "_.foo", false},
      {"*.pdb", "game.pdb", true},
      {"*.pdb", ".pdb", true},
      {"*.pdb", "game.pdb.txt", false},
      {"*", "", true},
      {"*", "anything", true},
      {"*", "a/b", false},  // never across a separator
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a**b", "ab", true},
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      // question marks take one character (one UTF-8 sequence)
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "\xc3\xa9", true},  // é
      {"??", "\xc3\xa9", false},
      {"a?c", "a/c", false},
      // classes
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
      {"[z-a]", "m", false},  // an empty range is legal and matches nothing
      // backslash quotes
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      // malformed patterns match nothing, even where a prefix would
      {"[", "[", false},
      {"[]", "]", false},
      {"[]a]", "a", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"[a", "a", false},
      {"[^", "a", false},
      {"ab[", "ab", false},
      {"a\\", "a", false},
      {"x*[", "xyz", false},
      {"[\xff]", "\xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.name), c.match) << "pattern " << c.pattern << " name " << c.name;
  }
}

class FilterTest : public ::testing::Test {
 protected:
  // The list outlives a test, so patterns added here would otherwise reach later tests in the same
  // process and break DefaultsInOrder.
  void TearDown() override { ResetIgnoredPathsForTesting(); }
};

TEST_F(FilterTest, DefaultsInOrder) {
  EXPECT_EQ(IgnoredPaths(), (std::vector<std::string>{".git", ".hg", ".svn", ".DS_Store", "__MACOSX", "._*",
                                                      "Thumbs.db", ".tovik", ".vestoria"}));
}

TEST_F(FilterTest, DefaultsSkipAndKeep) {
  struct Case {
    const char* name;
    bool dir;
    bool keep;
  };
  // Near misses are kept: ".gitignore" only begins like ".git", and "._*" must match from the
  // first character, so "a._foo" stays. "x/.git" is cut down to ".git" before matching and is
  // therefore skipped.
  const Case cases[] = {
      {".git", true, false},       {".hg", true, false},        {".svn", true, false},
      {".DS_Store", false, false}, {"__MACOSX", true, false},   {"._foo", false, false},
      {"Thumbs.db", false, false}, {".tovik", true, false},     {".vestoria", true, false},
      {"THUMBS.DB", false, true},  {".gitignore", false, true}, {"git", true, true},
      {"a._foo", false, true},     {"game.exe", false, true},   {"x/.git", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterPaths(Entry(c.name, c.dir)), c.keep) << c.name;
}

TEST_F(FilterTest, AddedPatternsAppendInOrder) {
  AddIgnorePatterns({"*.pdb"});
  AddIgnorePatterns({"*.pdb", "[bad"});
  const std::vector<std::string>& list = IgnoredPaths();
  // Nine defaults, one pattern from the first call and two from the second make 12; the repeated
  // "*.pdb" counts twice, and "[bad" is stored without being checked.
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[8], ".vestoria");
  EXPECT_EQ(list[9], "*.pdb");
  EXPECT_EQ(list[10], "*.pdb");
  EXPECT_EQ(list[11], "[bad");
  EXPECT_FALSE(FilterPaths(Entry("symbols.pdb")));
  EXPECT_TRUE(FilterPaths(Entry("symbols.pdb.keep")));
  // The malformed pattern matches nothing, not even its own text.
  EXPECT_TRUE(FilterPaths(Entry("[bad")));
}

}  // namespace
}  // namespace filtering
