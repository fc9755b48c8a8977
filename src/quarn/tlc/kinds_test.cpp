#include "quarn/tlc/kinds.h"

#include <gtest/gtest.h>

namespace quarn::tlc {
namespace {

Container Of(std::vector<std::string> files, std::vector<std::string> dirs = {},
             std::vector<std::string> links = {}) {
  Container c;
  for (auto& f : files) c.Files.push_back({.Path = f});
  for (auto& d : dirs) c.Dirs.push_back({.Path = d});
  for (auto& l : links) c.Symlinks.push_back({.Path = l, .Dest = "x"});
  return c;
}

// Folders a container does not list count through the entries they hold;
// only paths both builds have are changes.
TEST(KindsTest, Changes) {
  const Container old_c = Of({"f", "d/a", "d/s/b", "same/x", "gone"}, {"same"}, {"l"});
  const Container new_c = Of({"d", "l", "same/x", "f/deep/y"}, {"same"}, {});
  const std::vector<KindChange> want = {
      {"d", EntryKind::kDir, EntryKind::kFile},
      {"f", EntryKind::kFile, EntryKind::kDir},
      {"l", EntryKind::kSymlink, EntryKind::kFile},
  };
  EXPECT_EQ(KindChanges(old_c, new_c), want);
  EXPECT_TRUE(KindChanges(new_c, new_c).empty());

  EXPECT_TRUE(BelowClearedFolder(want, "d/s/b"));
  EXPECT_FALSE(BelowClearedFolder(want, "d"));
  EXPECT_FALSE(BelowClearedFolder(want, "f/deep/y"));  // f was a file: nothing of the old build below it
  EXPECT_FALSE(BelowClearedFolder(want, "same/x"));
}

// Only old files a change would remove wait aside, under names neither
// build holds.
TEST(KindsTest, AsideNames) {
  const Container old_c = Of({"f", "d/a", "d/s/b", "keep"});
  const Container new_c = Of({"d", "f/f", "f.bolvin-aside-2", "keep"});
  const std::vector<KindChange> changes = KindChanges(old_c, new_c);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"d/s/b", "d.bolvin-aside-1"}, {"f", "f.bolvin-aside-3"}, {"d/a", "d.bolvin-aside-4"}};
  EXPECT_EQ(AsideNames(changes, {"d/s/b", "keep", "f", "d/a"}, old_c, new_c), want);
  EXPECT_TRUE(AsideNames({}, {"d/a"}, old_c, new_c).empty());
}

}  // namespace
}  // namespace quarn::tlc
