/*
 * Checks the zip pool against small archives built on the spot, by the zip command or by the zip
 * writer, and checks the zip-writer pool by unpacking what it wrote. Archive opens a zip and walks
 * it into a container; a pool is then built over both and read through ReadSome. The pool borrows
 * the container and the reader, so the tests declare the Archive before the pool. The zip and
 * unzip commands must be installed.
 */
#include "quarn/pools/zippool/zippool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "core/error.h"
#include "core/io/io.h"
#include "core/io/os_file.h"
#include "quarn/pools/zipwriterpool/zipwriterpool.h"
#include "quarn/tlc/tree_test_util.h"
#include "quarn/tlc/walk.h"
#include "tessel/zip/reader.h"
#include "tessel/zip/writer.h"

namespace quarn::pools::zippool {
namespace {

using tlc::testing::Sh;
using tlc::testing::TempDir;
using tlc::testing::WriteFile;

// Read may hand over less than asked, so this loops until n bytes are in or a read gives 0. The
// result is cut to what came, so its size tells how much was left.
std::string ReadSome(core::io::Reader& r, size_t n) {
  std::string out(n, '\0');
  size_t total = 0;
  while (total < n) {
    size_t k = r.Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(out.data()) + total, n - total));
    if (k == 0) break;
    total += k;
  }
  out.resize(total);
  return out;
}

// Members are destroyed in reverse order, so the zip reader goes before the file it was opened
// over.
struct Archive {
  core::io::OsFile file;
  std::unique_ptr<tessel::zip::Reader> zip;
  tlc::Container container;

  explicit Archive(const std::string& path) : file(core::io::Open(path)) {
    zip = tessel::zip::NewReader(file, file.Stat().Size());
    container = tlc::WalkZip(*zip);
  }
};

class ZipPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((t_ / "src").c_str(), 0755);
    for (int i = 0; i < 6; ++i) {
      // File i holds 1000 + i copies of one letter: f3 is 1003 times 'd', so both size and content
      // tell the index.
      WriteFile(t_ / ("src/f" + std::to_string(i)), std::string(1000 + i, static_cast<char>('a' + i)));
    }
    // Zipping from inside src with -D gives bare names and no folder entries. The names are listed
    // in order, as the tests expect index 3 to be f3.
    Sh(t_ / "src", "zip -q -D ../build.zip f0 f1 f2 f3 f4 f5");
  }
  TempDir t_;
};

TEST_F(ZipPoolTest, StreamsContinueAndCopiesStayWhereLeft) {
  Archive a(t_ / "build.zip");
  ZipPool pool(a.container, *a.zip);
  ASSERT_EQ(a.container.Files.size(), 6u);
  EXPECT_EQ(pool.GetSize(3), 1003);
  EXPECT_EQ(pool.GetRelativePath(3), "f3");

  EXPECT_EQ(ReadSome(pool.GetReader(0), 10), std::string(10, 'a'));
  // A second GetReader for the same index continues: no rewind.
  EXPECT_EQ(ReadSome(pool.GetReader(0), 2000).size(), 990u);

  core::io::ReadSeeker& copy = pool.GetReadSeeker(2);
  EXPECT_EQ(ReadSome(copy, 500), std::string(500, 'c'));
  EXPECT_EQ(ReadSome(pool.GetReader(5), 3), "fff");
  core::io::ReadSeeker& again = pool.GetReadSeeker(2);
  EXPECT_EQ(&again, &copy);
  // f2 has 1002 bytes and 500 were read before the stream of f5 was opened, so 502 remain.
  EXPECT_EQ(ReadSome(again, 5000).size(), 502u);
  again.Seek(0, core::io::Whence::kStart);
  EXPECT_EQ(ReadSome(again, 1), "c");
  pool.Close();
  EXPECT_EQ(ReadSome(pool.GetReader(0), 3), "aaa");
  EXPECT_THROW(pool.GetPath(0), core::Panic);
}

TEST_F(ZipPoolTest, MissingPathListsNamesWhenVerbose) {
  Archive a(t_ / "build.zip");
  // The change is made to a copy of the container, so index 1 names a path the archive lacks.
  tlc::Container c = a.container;
  c.Files[1].Path = "nope";
  ZipPool pool(c, *a.zip);
  ::setenv("VERBOSE_ZIP_POOL", "1", 1);
  ::testing::internal::CaptureStdout();
  std::string error;
  try {
    pool.GetReader(1);
  } catch (const core::Error& e) {
    error = e.what();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("VERBOSE_ZIP_POOL");
  EXPECT_EQ(error, "nope: file does not exist");
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(out.rfind("\nzip contents:\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n- f5"), std::string::npos) << out;
  try {
    pool.GetReadSeeker(1);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, core::ErrNotExist()));
    EXPECT_EQ(std::string(e.what()), "file does not exist");
  }
}

TEST(ZipPool, LaterEntryOfTheSameNameWins) {
  TempDir t;
  {
    auto out = core::io::Create(t / "dup.zip");
    auto zw = tessel::zip::Writer::NewWriter(out);
    zw->Create("a.txt").Write(core::io::AsBytes("first"));
    zw->Create("./a.txt").Write(core::io::AsBytes("second"));
    zw->Close();
    out.Close();
  }
  Archive a(t / "dup.zip");
  ZipPool pool(a.container, *a.zip);
  // Both names clean to a.txt, so the container has two files with one path, and either index
  // reads the later entry.
  EXPECT_EQ(ReadSome(pool.GetReader(0), 100), "second");
  EXPECT_EQ(ReadSome(pool.GetReadSeeker(1), 100), "second");
}

TEST(ZipWriterPool, WritesFilesThenLinksThenDirsForUnzip) {
  TempDir t;
  tlc::Container c;
  c.Files = {{.Path = "bin/run.sh", .Mode = 0755, .Size = 10}};
  c.Symlinks = {{.Path = "current", .Mode = 0x08000000u | 0777, .Dest = "bin/run.sh"}};
  c.Dirs = {{.Path = "bin", .Mode = 0x80000000u | 0755}};
  c.Size = 10;
  {
    auto out = core::io::Create(t / "out.zip");
    auto zw = tessel::zip::Writer::NewWriter(out);
    zipwriterpool::ZipWriterPool pool(c, *zw);
    EXPECT_EQ(pool.GetSize(0), 0);
    try {
      pool.GetReader(0);
      ADD_FAILURE();
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), "zipwriterpool is not readable");
    }
    auto w = pool.GetWriter(0);
    w->Write(core::io::AsBytes("#!/bin/sh\n"));
    w->Close();
    pool.Close();
    out.Close();
  }
  EXPECT_EQ(Sh(t.Path(), "unzip -Z1 out.zip"), "bin/run.sh\ncurrent\nbin/\n");
  Sh(t.Path(), "mkdir x && cd x && unzip -q ../out.zip");
  EXPECT_EQ(tlc::testing::ReadFileText(t / "x/bin/run.sh"), "#!/bin/sh\n");
  // readlink adds no terminating zero; the zeroed buffer supplies it after the 10 characters of
  // the target.
  char link[64] = {};
  ASSERT_GT(::readlink((t / "x/current").c_str(), link, sizeof link), 0);
  EXPECT_EQ(std::string(link), "bin/run.sh");
  EXPECT_EQ(tlc::testing::PermOf(t / "x/bin/run.sh") & 0111, 0111u);

  // Our own walker reads the archive back to the same tree.
  Archive back(t / "out.zip");
  EXPECT_NO_THROW(c.EnsureEqual(back.container));
}

}  // namespace
}  // namespace quarn::pools::zippool
