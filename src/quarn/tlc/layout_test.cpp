/*
 * Lays containers out in temporary folders and checks the resulting modes, sizes, contents and
 * links with direct system calls. One sample container serves the layout tests, which also run the
 * layout over existing trees, over a misplaced link and with a path that leads outside. A walk of
 * the finished tree is compared with the container, tying layout and walking together. Executable
 * detection is tested separately, by reading small files through a pool.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/tlc/container.h"
#include "quarn/tlc/tree_test_util.h"
#include "quarn/tlc/walk.h"

namespace quarn::tlc {
namespace {

using testing::kDir;
using testing::kLink;
using testing::PermOf;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFile;

// The folder data is left unlisted on purpose, so the layout has to make it as a parent. Offsets
// follow the file order: the blob starts at 4, after the first file, and 4 + 70000 gives the total
// of 70004.
Container Skeleton() {
  Container c;
  c.Dirs = {{.Path = "bin", .Mode = kDir | 0755}, {.Path = "data/deep", .Mode = kDir | 0750}};
  c.Files = {{.Path = "bin/game", .Mode = 0755 | 0x00800000u /* setuid */, .Size = 4},
             {.Path = "data/deep/blob", .Mode = 0644, .Size = 70000, .Offset = 4}};
  c.Symlinks = {{.Path = "current", .Mode = kLink | 0777, .Dest = "bin/game"}};
  c.Size = 70004;
  return c;
}

// The umask is fixed because the expected modes depend on it: 0755 under 022 stays 0755, while
// under 077 a new folder would get 0700.
TEST(Prepare, LaysOutTreeAndIsRepeatable) {
  ::umask(022);
  TempDir t;
  std::string out = t / "missing/out";
  Container c = Skeleton();
  c.Prepare(out);
  EXPECT_EQ(PermOf(t / "missing"), 0755u);
  EXPECT_EQ(PermOf(out), 0755u);
  // Has no mode of its own in the container and takes the one of data/deep, for which it was made.
  EXPECT_EQ(PermOf(out + "/data"), 0750u);
  EXPECT_EQ(PermOf(out + "/data/deep"), 0750u);
  // The setuid bit of outside data never reaches the disk.
  EXPECT_EQ(PermOf(out + "/bin/game"), 0755u);
  struct ::stat st {};
  ASSERT_EQ(::stat((out + "/data/deep/blob").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 70000);
  // Zeroed because readlink writes no terminator; the string below ends at the first zero left in
  // the buffer.
  char link[64] = {};
  ASSERT_GT(::readlink((out + "/current").c_str(), link, sizeof link), 0);
  EXPECT_EQ(std::string(link), "bin/game");

  // Existing content is kept and cut to size; a second run leaves the same tree.
  WriteFile(out + "/bin/game", "ELF-and-more", 0600);
  c.Prepare(out);
  // Twelve bytes were written, and the listed size of 4 keeps the first four.
  EXPECT_EQ(ReadFileText(out + "/bin/game"), "ELF-");
  EXPECT_EQ(PermOf(out + "/bin/game"), 0755u);
  Container expected = c;
  expected.Dirs.push_back({.Path = "data"});  // made as a parent of data/deep
  // The added folder needs no mode, since the comparison looks at paths, sizes and link targets.
  EXPECT_NO_THROW(expected.EnsureEqual(WalkDir(out)));
}

TEST(Prepare, ReplacesTreeAtLinkPlaceAndNeverWritesThroughLinks) {
  TempDir t;
  std::string out = t / "out";
  ::mkdir(out.c_str(), 0755);
  ::mkdir((out + "/current").c_str(), 0755);
  // Makes the folder non-empty, so putting the link in its place takes more than a plain rmdir.
  WriteFile(out + "/current/old", "x");
  ::mkdir((t / "outside").c_str(), 0755);
  // A link standing where a folder of the container goes.
  ::symlink((t / "outside").c_str(), (out + "/bin").c_str());
  Container c = Skeleton();
  EXPECT_THROW(c.Prepare(out), core::Error);
  // The run stops at the folder bin, before any file is made, so nothing may appear behind the
  // link.
  EXPECT_EQ(::access((t / "outside/game").c_str(), F_OK), -1);

  ::unlink((out + "/bin").c_str());
  c.Prepare(out);
  struct ::stat st {};
  ASSERT_EQ(::lstat((out + "/current").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The valid folder comes first in the container: were paths checked one by one during the layout,
// it would already exist when the bad file is reached.
TEST(Prepare, RefusesEscapingPathsBeforeMakingAnything) {
  TempDir t;
  Container c;
  c.Dirs = {{.Path = "ok", .Mode = kDir | 0755}};
  c.Files = {{.Path = "../x", .Mode = 0644, .Size = 1}};
  try {
    c.Prepare(t / "out");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid container path \"../x\": leads outside the folder");
  }
  EXPECT_EQ(::access((t / "out").c_str(), F_OK), -1);
  // This is where ../x would land, seen from the out folder.
  EXPECT_EQ(::access((t / "x").c_str(), F_OK), -1);
}

TEST(FixPermissions, DetectsExecutables) {
  TempDir t;
  struct Case {
    std::string name, bytes;
    bool executable;
  };
  // The ELF literal is split after 7F because a hex escape takes in every hex digit that follows,
  // and E is one. The explicit lengths give the byte counts, such as 4 + 5 = 9 for the universal
  // header.
  std::vector<Case> cases = {
      {"short", "#!a", false},
      {"script", std::string("#!/bin/sh\n"), true},
      {"fat", std::string("\xCA\xFE\xBA\xBE rest", 9), true},
      {"elf", std::string("\x7F" "ELF\x02", 5), true},
      {"macho64", std::string("\xCF\xFA\xED\xFE", 4), true},
      {"swapped", std::string("\xFE\xED\xFA\xCF", 4), false},
      {"text", "hello", false},
  };
  Container c;
  for (const auto& tc : cases) {
    WriteFile(t / tc.name, tc.bytes);
    c.Files.push_back({.Path = tc.name, .Mode = 0644, .Size = static_cast<int64_t>(tc.bytes.size())});
  }
  auto pool = pools::fspool::New(c, t.Path());
  c.FixPermissions(*pool);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Detected files gain 0111, so 0644 | 0111 = 0755; the rest must keep their mode exactly.
    EXPECT_EQ(c.Files[i].Mode, cases[i].executable ? 0755u : 0644u) << cases[i].name;
  }

  // A file shorter on disk than in the container fails the operation.
  c.Files.push_back({.Path = "text", .Mode = 0644, .Size = 100});
  // The recorded size of 100 passes the check for short files, so it is the read of four bytes
  // from a two-byte file that fails.
  c.Files.back().Path = "shorter";
  WriteFile(t / "shorter", "ab");
  EXPECT_THROW(c.FixPermissions(*pool), core::Error);
}

}  // namespace
}  // namespace quarn::tlc
