/*
 * Checks the name table, the text forms and the path clean-up with fixed inputs and expected
 * results. No files are needed, as the functions under test work on strings and numbers alone.
 */
#include "trund/strategy.h"

#include <gtest/gtest.h>

namespace trund {
namespace {

TEST(StrategyTest, ChosenFromName) {
  struct Case {
    const char* name;
    Strategy want;
  };
  // "x.tar.tar" and "game.tgz" look like tar files but match no table entry. ".tar.gz" has nothing
  // before ".tar" and still counts, because the stem may be exactly those four characters.
  for (const Case& c : {
           Case{"Game.TAR.GZ", StrategyTarGz},
           Case{"game.tgz", StrategySevenZipUnsure},
           Case{"setup.exe", StrategySevenZipUnsure},
           Case{"x.tar.tar", StrategySevenZipUnsure},
           Case{"x.tar", StrategyTar},
           Case{"x.tar.bz2", StrategyTarBz2},
           Case{"x.tar.xz", StrategyTarXz},
           Case{"noext", StrategySevenZipUnsure},
           Case{"a.ZIP", StrategyZip},
           Case{"a.7z", StrategySevenZip},
           Case{"a.rar", StrategySevenZip},
           Case{"a.dmg", StrategyDmg},
           Case{"a.gz", StrategySevenZipUnsure},
           Case{".tar.gz", StrategyTarGz},
       }) {
    EXPECT_EQ(StrategyForName(c.name), c.want) << c.name;
  }
}

TEST(StrategyTest, TextForms) {
  EXPECT_EQ(ToString(StrategyZipUnsure), "zip");
  EXPECT_EQ(ToString(StrategySevenZipUnsure), "7-zip");
  EXPECT_EQ(ToString(StrategyTarXz), "tar.xz");
  EXPECT_EQ(ToString(StrategyNone), "<no strategy>");
  // 123 lies between defined numbers, as a damaged or foreign stored value might, and must yield
  // text all the same.
  EXPECT_EQ(ToString(static_cast<Strategy>(123)), "<no strategy>");
  EXPECT_EQ(ToString(StageTwoStrategyMojoSetup), "MojoSetup");
  EXPECT_EQ(ToString(StageTwoStrategyNone), "none");
  EXPECT_EQ(ToString(static_cast<StageTwoStrategy>(1)), "<unknown stage two strategy>");
  // The stored numbers.
  EXPECT_EQ(static_cast<int>(StrategySevenZipUnsure), 301);
  EXPECT_EQ(static_cast<int>(StrategyDmg), 400);
  EXPECT_EQ(static_cast<int>(StageTwoStrategyMojoSetup), 666);
}

TEST(StrategyTest, CleanFileName) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first case runs through several rules: a/b/../c//d/ drops b, the empty part and the
  // trailing slash. "a/.." leaves no parts and becomes ".", while "/../x" loses its ".." because
  // nothing lies above the root.
  for (const Case& c : {
           Case{R"(a\b\..\c//d/)", "a/c/d"},
           Case{"", "."},
           Case{"./", "."},
           Case{"a/..", "."},
           Case{"../x", "../x"},
           Case{"a/../../x", "../x"},
           Case{"/../x", "/x"},
           Case{"//a///b", "/a/b"},
           Case{"data/game.tar.xz", "data/game.tar.xz"},
       }) {
    EXPECT_EQ(CleanFileName(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace trund
