/*
 * Checks path cleaning, confinement of paths beneath a root, and file modes, mostly through tables
 * that pair an input with the wanted result. The table loops print the input when a row fails, so
 * a new case needs only a new row. The path tables show two treatments of "..": CleanPath keeps or
 * absorbs it, while CleanBeneath gives no result once it would climb above the start.
 */
#include <gtest/gtest.h>

#include "core/io/confine.h"
#include "core/io/mode.h"
#include "core/io/path.h"

namespace core::io {
namespace {

TEST(PathTest, CleanLikeGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},           {"/", "/"},           {"//", "/"},
      {"abc", "abc"},      {"abc/", "abc"},      {"a//b", "a/b"},      {"./a", "a"},
      {"a/./b", "a/b"},    {"a/x/../b", "a/b"},  {"a/..", "."},        {"a/../..", ".."},
      {"../a", "../a"},    {"../../a/../b", "../../b"}, {"/..", "/"},  {"/../a", "/a"},
      {"/a/../../b", "/b"}, {"a\\b/../c", "c"},  {"a\\..\\b", "a\\..\\b"}, {"abc/def/..", "abc"},
      {"../../..", "../../.."}, {"a/b/c/../../d", "a/d"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathTest, BaseDirJoin) {
  EXPECT_EQ(BaseName("a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("x"), "x");
  EXPECT_EQ(DirName("a/b"), "a");
  EXPECT_EQ(DirName("a"), ".");
  EXPECT_EQ(DirName("/a"), "/");
  // The cut at the last '/' leaves "a//b/../", which cleaning then reduces to "a".
  EXPECT_EQ(DirName("a//b/../c"), "a");
  // Joining does not confine: ".." removes "root" as it would any other element.
  EXPECT_EQ(JoinPath("/root", "../x"), "/x");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
}

TEST(ConfinePathTest, CleanBeneathTable) {
  // nullopt stands for refusal. "a/../b" goes down one and back up, which is allowed; "a/../../b"
  // takes one step more, above the start, and is refused.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "."},
      {"a/b", "a/b"},
      {"/etc/passwd", "etc/passwd"},  // a leading '/' lands below the root
      {"//a//b/", "a/b"},
      {"a/../b", "b"},
      {"a/./b/..", "a"},
      {"a/..", "."},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../b", std::nullopt},
      {"a/b/../../../c", std::nullopt},
      {"/../a", std::nullopt},  // rooted ".." does not clamp: it climbs out
      {"../../../../../../etc/passwd", std::nullopt},
      {"a\\..\\..\\b", "a\\..\\..\\b"},  // backslash is a name character here
      {"name\n", "name\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanBeneath(in), want) << in;
  // The length is given because a view made from the bare literal would end at the NUL and pass as
  // "a".
  EXPECT_EQ(CleanBeneath(std::string_view("a\0b", 3)), std::nullopt);
}

TEST(FileModeTest, StringLikeGo) {
  // The wanted strings have one character for each type or flag bit that is set, or a single '-'
  // when there is none, then nine permission characters; with all 32 bits on, 13 characters stand
  // before the nine.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "----------"},
      {0644, "-rw-r--r--"},
      {0755 | kModeDir.Bits(), "drwxr-xr-x"},
      {0777 | kModeSymlink.Bits(), "Lrwxrwxrwx"},
      {0600 | kModeSetuid.Bits(), "urw-------"},
      {0755 | kModeDir.Bits() | kModeSticky.Bits(), "dtrwxr-xr-x"},
      {0666 | kModeDevice.Bits() | kModeCharDevice.Bits(), "Dcrw-rw-rw-"},
      {0xFFFFFFFFu, "dalTLDpSugct?rwxrwxrwx"},
      {0640 | kModeNamedPipe.Bits(), "prw-r-----"},
      {0700 | kModeSocket.Bits(), "Srwx------"},
  };
  for (auto [bits, want] : cases) EXPECT_EQ(FileMode(bits).String(), want) << std::oct << bits;
}

TEST(FileModeTest, TypeMaskAndPredicates) {
  EXPECT_EQ(kModeType.Bits(), 0x8F280000u);
  EXPECT_TRUE(FileMode(0644).IsRegular());
  EXPECT_TRUE(FileMode(0644 | kModeSetuid.Bits()).IsRegular());  // flags are not types
  EXPECT_FALSE(FileMode(kModeIrregular).IsRegular());
  EXPECT_TRUE((kModeDir | 0755).IsDir());
  EXPECT_EQ((kModeDir | kModeSetgid | 0750).Perm(), FileMode(0750));
  EXPECT_EQ((kModeSymlink | 0777).Type(), kModeSymlink);
}

TEST(FileModeTest, FromUnix) {
  EXPECT_EQ(ModeFromUnix(S_IFREG | 0644), FileMode(0644));
  EXPECT_EQ(ModeFromUnix(S_IFDIR | 0755), kModeDir | 0755);
  EXPECT_EQ(ModeFromUnix(S_IFLNK | 0777), kModeSymlink | 0777);
  EXPECT_EQ(ModeFromUnix(S_IFCHR | 0620), kModeDevice | kModeCharDevice | 0620);
  EXPECT_EQ(ModeFromUnix(S_IFBLK | 0660), kModeDevice | 0660);
  EXPECT_EQ(ModeFromUnix(S_IFIFO | 0600), kModeNamedPipe | 0600);
  EXPECT_EQ(ModeFromUnix(S_IFSOCK | 0755), kModeSocket | 0755);
  // POSIX keeps setuid, setgid and sticky just above the permission bits; FileMode has bits of its
  // own for them, so they are translated and not copied.
  EXPECT_EQ(ModeFromUnix(S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0755),
            kModeSetuid | kModeSetgid | kModeSticky | 0755);
}

TEST(ModePolicyTest, PermissionsForOutsideModes) {
  struct Case {
    uint32_t mode;
    uint32_t at_least;
    uint32_t want;
  };
  // The rows agree with (mode | at_least) & 0777: 0755 | 0666 is 0777, and 07000 is masked away
  // even when it comes from at_least.
  const Case cases[] = {
      {0644, 0, 0644},
      {0600, 0644, 0644},                              // pool writer: at least 0644
      {0755, 0666, 0777},                              // folder sink: entry bits | 0666
      {0400, 0666, 0666},
      {0755 | kModeSetuid.Bits(), 0, 0755},            // setuid dropped
      {04755, 0, 0755},                                // POSIX setuid bit too
      {02755 | kModeSetgid.Bits(), 0666, 0777},        // setgid dropped
      {01777 | kModeSticky.Bits(), 0, 0777},           // sticky dropped
      {kModeDir.Bits() | 0700, 0, 0700},               // type bits never reach the OS
      {kModeSymlink.Bits() | 0777, 0, 0777},
      {0, 07000, 0},                                   // even through at_least
  };
  for (const Case& c : cases) EXPECT_EQ(OsPermissions(c.mode, c.at_least), c.want) << std::oct << c.mode;
}

}  // namespace
}  // namespace core::io
