/*
 * Exercises the folder pool on real temporary folders: reuse and rewinding of the read handle, the
 * single-file mode, the modes of created files, and the refusal of paths that leave the base.
 * Containers are written by hand, so they can hold paths a walk of the folder would not give.
 * Several checks depend on the position left by the read before them, so their order matters.
 */
#include "quarn/pools/fspool/fspool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/error.h"
#include "core/io/io.h"
#include "core/io/os_file.h"
#include "quarn/tlc/tree_test_util.h"

namespace quarn::pools::fspool {
namespace {

using tlc::testing::PermOf;
using tlc::testing::ReadFileText;
using tlc::testing::TempDir;
using tlc::testing::WriteFile;

// Makes a single Read call and cuts the string to what it returned, so the handle moves by at most
// n bytes and its position stays predictable for the next check.
std::string ReadSome(core::io::Reader& r, size_t n) {
  std::string out(n, '\0');
  size_t got = r.Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(out.data()), n));
  out.resize(got);
  return out;
}

tlc::Container TwoFiles() {
  tlc::Container c;
  c.Files = {{.Path = "a.txt", .Mode = 0644, .Size = 6}, {.Path = "sub/b.txt", .Mode = 0644, .Size = 3, .Offset = 6}};
  c.Size = 9;
  return c;
}

TEST(FsPool, ReadersRewindAndReuseTheOpenHandle) {
  TempDir t;
  WriteFile(t / "a.txt", "abcdef");
  ::mkdir((t / "sub").c_str(), 0755);
  WriteFile(t / "sub/b.txt", "xyz");
  tlc::Container c = TwoFiles();
  FsPool pool(c, t.Path());
  EXPECT_EQ(pool.GetSize(1), 3);
  EXPECT_EQ(pool.GetPath(1), t / "sub/b.txt");
  EXPECT_EQ(pool.GetRelativePath(1), "sub/b.txt");

  EXPECT_EQ(ReadSome(pool.GetReader(0), 2), "ab");
  EXPECT_EQ(ReadSome(pool.GetReader(0), 2), "ab");  // every GetReader starts at 0
  // The read before this one rewound and took "ab", leaving the handle at byte 2.
  EXPECT_EQ(ReadSome(pool.GetReadSeeker(0), 2), "cd");  // same handle, where it was

  // The handle of the current index is reused, so the file is not opened again.
  EXPECT_EQ(ReadSome(pool.GetReadSeeker(1), 1), "x");
  ::unlink((t / "sub/b.txt").c_str());
  // An unlinked file stays readable through a descriptor already open, so "yz" proves that the
  // handle was kept; a fresh open by name would fail.
  EXPECT_EQ(ReadSome(pool.GetReadSeeker(1), 2), "yz");
  // Asking for another index closes it; coming back must open again.
  pool.GetReader(0);
  // The pool now holds index 0, so index 1 has to be opened by name, and that name is gone.
  EXPECT_THROW(pool.GetReader(1), core::Error);
  try {
    pool.GetReader(1);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::IsNotExist(e)) << e.what();
  }
  // Valid indexes are 0 and 1, so 2 is the first one past the end.
  EXPECT_THROW(pool.GetReader(2), core::Error);
  pool.Close();
  // Close forgets only the handle; the next request opens the file again.
  EXPECT_EQ(ReadSome(pool.GetReader(0), 6), "abcdef");
  pool.Close();
}

TEST(FsPool, SingleFileServesEveryIndex) {
  TempDir t;
  WriteFile(t / "game.bin", "0123456789");
  tlc::Container c;
  c.Files = {{.Path = "game.bin", .Size = 10}, {.Path = "other", .Size = 10}};
  FsPool pool(c, t.Path());
  auto f = std::make_unique<core::io::OsFile>(core::io::Open(t / "game.bin"));
  // Kept to compare addresses and to query the file after ownership has moved into the pool.
  core::io::OsFile* raw = f.get();
  pool.SetUniqueReader(std::move(f));
  EXPECT_EQ(&pool.GetReadSeeker(0), static_cast<core::io::ReadSeeker*>(raw));
  // Index 1 names "other", which does not exist on disk; the bytes come from game.bin. This read
  // leaves the position at 3, so the "012" that follows shows that GetReader rewinds.
  EXPECT_EQ(ReadSome(pool.GetReadSeeker(1), 3), "012");
  EXPECT_EQ(ReadSome(pool.GetReader(1), 3), "012");
  pool.Close();
  // The pool's Close must leave the unique reader open, or later reads would have nothing to serve
  // them.
  EXPECT_TRUE(raw->IsOpen());
}

TEST(FsPool, WriterCreatesParentsWithModes) {
  ::umask(022);
  TempDir t;
  tlc::Container c;
  // The mode asks for less than the pool grants: 0600 OR 0644 gives 0644, which a umask of 022
  // leaves unchanged. The setgid bit must not reach the file.
  c.Files = {{.Path = "a/b/c.bin", .Mode = 0600 | 0x00400000u /* setgid */, .Size = 3}};
  FsPool pool(c, t.Path());
  auto w = pool.GetWriter(0);
  w->Write(core::io::AsBytes("abc"));
  w->Close();
  EXPECT_EQ(PermOf(t / "a"), 0755u);
  EXPECT_EQ(PermOf(t / "a/b"), 0755u);
  EXPECT_EQ(PermOf(t / "a/b/c.bin"), 0644u);
  EXPECT_EQ(ReadFileText(t / "a/b/c.bin"), "abc");
  // A second writer truncates.
  auto again = pool.GetWriter(0);
  again->Write(core::io::AsBytes("z"));
  again->Close();
  // Without truncation the old tail would remain and the file would read "zbc".
  EXPECT_EQ(ReadFileText(t / "a/b/c.bin"), "z");
}

TEST(FsPool, RefusesPathsLeavingTheBaseFolder) {
  TempDir t;
  ::mkdir((t / "base").c_str(), 0755);
  ::mkdir((t / "outside").c_str(), 0755);
  WriteFile(t / "outside/secret", "s");
  ::symlink((t / "outside").c_str(), (t / "base/link").c_str());
  tlc::Container c;
  // One path climbs out by "..", one passes through a link that stands in the base folder, and one
  // is absolute. The loop takes only the first two, since the third is accepted.
  c.Files = {{.Path = "../x", .Size = 1}, {.Path = "link/secret", .Size = 1}, {.Path = "/abs", .Size = 1}};
  FsPool pool(c, t / "base");
  for (int64_t i = 0; i < 2; ++i) {
    EXPECT_THROW(pool.GetReader(i), core::Error) << i;
    EXPECT_THROW(pool.GetWriter(i), core::Error) << i;
  }
  try {
    pool.GetReader(0);
  } catch (const core::Error& e) {
    EXPECT_NE(std::string(e.what()).find("../x"), std::string::npos) << e.what();
  }
  // The refused writer must not have created the file outside the base either.
  EXPECT_EQ(::access((t / "x").c_str(), F_OK), -1);
  EXPECT_EQ(ReadFileText(t / "outside/secret"), "s");
  // A leading '/' lands below the base folder.
  pool.GetWriter(2)->Close();
  EXPECT_EQ(::access((t / "base/abs").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace quarn::pools::fspool

namespace quarn::pools::fspool {
namespace {

// Uses one pool before and after SetFollowLinks, so the first refusal and the later success differ
// only by that switch.
TEST(FsPool, FollowLinksServesDereferencedBuilds) {
  tlc::testing::TempDir t;
  ::mkdir((t / "base").c_str(), 0755);
  ::mkdir((t / "outside").c_str(), 0755);
  tlc::testing::WriteFile(t / "outside/data", "d");
  ::symlink((t / "outside").c_str(), (t / "base/link").c_str());
  tlc::Container c;
  c.Files = {{.Path = "link/data", .Size = 1}, {.Path = "../outside/data", .Size = 1}};
  FsPool pool(c, t / "base");
  EXPECT_THROW(pool.GetReader(0), core::Error);
  pool.SetFollowLinks(true);
  EXPECT_EQ(core::io::ReadAllString(pool.GetReader(0)), "d");
  // The target exists, so the refusal comes from the ".." in the path and not from a missing file.
  EXPECT_THROW(pool.GetReader(1), core::Error);
  // Following links applies to reads only; the writer still resolves beneath the root and refuses
  // the link.
  EXPECT_THROW(pool.GetWriter(0), core::Error);
}

}  // namespace
}  // namespace quarn::pools::fspool
