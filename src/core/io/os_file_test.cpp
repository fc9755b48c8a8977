/*
 * Runs the file functions against real files in a fresh folder under /tmp, which the fixture makes
 * before each test and removes with its contents afterwards. Results are often checked from a
 * second side: what a write left behind is read back by path, permissions are compared with the
 * process umask, and folder entries are counted with std::filesystem. Failure cases catch
 * core::Error and look at its message, its identity through Is, IsNotExist and IsExist, or both.
 * The descriptor owner is tested on a pipe, without the fixture.
 */
#include "core/io/os_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/read_back.h"

namespace core::io {
namespace {

namespace fs = std::filesystem;

class OsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/core_io_osfile_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

std::string FileText(ConstByteSpan b) { return std::string(AsString(b)); }

TEST_F(OsFileTest, WriteReadSeekTruncate) {
  OsFile f = Create(P("a.bin"));
  f.Write(AsBytes("hello world"));
  EXPECT_EQ(f.Seek(0, Whence::kCurrent), 11);
  std::vector<std::byte> buf(5);
  EXPECT_EQ(f.ReadAt(buf, 6), 5u);
  EXPECT_EQ(FileText(buf), "world");
  // 11 bytes less offset 9 leaves 2, though the buffer holds 5; from offset 100 there is nothing
  // left, and that is 0, not an error.
  EXPECT_EQ(f.ReadAt(buf, 9), 2u);  // short only at the end
  EXPECT_EQ(f.ReadAt(buf, 100), 0u);
  EXPECT_EQ(f.Seek(0, Whence::kCurrent), 11);  // ReadAt leaves the position
  f.WriteAt(AsBytes("J"), 0);
  // Read shares the position that Write left at the end, so without this seek the text read back
  // would be empty.
  f.Seek(0, Whence::kStart);
  EXPECT_EQ(ReadAllString(f), "Jello world");
  f.Truncate(4);
  f.Sync();
  FileInfo info = f.Stat();
  EXPECT_EQ(info.Name(), "a.bin");
  EXPECT_EQ(info.Size(), 4);
  EXPECT_TRUE(info.Mode().IsRegular());
  EXPECT_FALSE(info.IsDir());
  EXPECT_LT(std::abs(info.ModTime().Sub(Time::Now()).Seconds()), 60.0);
  f.Chmod(0604);
  EXPECT_EQ(f.Stat().Mode(), FileMode(0604));
  f.Close();
  EXPECT_FALSE(f.IsOpen());
  // The unary plus turns each captureless lambda into a plain function pointer; the lambdas have
  // distinct types and could not share one initializer list otherwise.
  for (auto op : {+[](OsFile& g) { g.Close(); }, +[](OsFile& g) { g.Write(AsBytes("x")); },
                  +[](OsFile& g) { g.Stat(); }}) {
    try {
      op(f);
      ADD_FAILURE() << "closed file accepted an operation";
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, ErrClosed())) << e.what();
      EXPECT_NE(std::string(e.what()).find(P("a.bin") + ": file already closed"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(FileText(ReadFile(P("a.bin"))), "Jell");
}

TEST_F(OsFileTest, ErrorsNameOpAndPathAndKeepErrno) {
  try {
    Open(P("missing"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(IsNotExist(e));
    EXPECT_EQ(e.Message(), "open " + P("missing") + ": no such file or directory");
  }
  try {
    Stat(P("missing"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(IsNotExist(e));
  }
  // O_EXCL together with O_CREAT demands that the file be new, so this call succeeds once and the
  // same call below must fail with EEXIST.
  OpenFile(P("x"), O_WRONLY | O_CREAT | O_EXCL, 0600).Close();
  try {
    OpenFile(P("x"), O_WRONLY | O_CREAT | O_EXCL, 0600);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(IsExist(e));
  }
}

TEST_F(OsFileTest, StatFollowsLstatDoesNot) {
  Create(P("target")).Write(AsBytes("12345"));
  ASSERT_EQ(::symlink("target", P("link").c_str()), 0);
  ASSERT_EQ(::mkdir(P("sub").c_str(), 0750), 0);
  FileInfo s = Stat(P("link"));
  EXPECT_EQ(s.Name(), "link");
  EXPECT_EQ(s.Size(), 5);
  EXPECT_TRUE(s.Mode().IsRegular());
  FileInfo l = Lstat(P("link"));
  EXPECT_TRUE(l.Mode().IsSymlink());
  EXPECT_EQ(l.Mode().String()[0], 'L');
  FileInfo d = Stat(P("sub/"));
  EXPECT_TRUE(d.IsDir());
  EXPECT_EQ(d.Name(), "sub");
  // umask can be read only by setting it, so it is set to 0 and put back at once; nothing may
  // create files between the two calls.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // mkdir clears the bits of the mask: under 077 the wanted 0750 becomes 0700, under 022 it stays
  // 0750.
  EXPECT_EQ(d.Mode(), kModeDir | (0750 & ~mask));
}

TEST_F(OsFileTest, AtomicReplaceSwapsWholeContent) {
  const std::string path = P("state.json");
  WriteFileAtomic(path, AsBytes("old"), 0600);
  EXPECT_EQ(FileText(ReadFile(path)), "old");
  EXPECT_EQ(Stat(path).Mode().Perm(), FileMode(0600));
  WriteFileAtomic(path, 0640, [](Writer& w) {
    w.Write(AsBytes("new "));
    w.Write(AsBytes("content"));
  });
  EXPECT_EQ(FileText(ReadFile(path)), "new content");
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(Stat(path).Mode().Perm(), FileMode(0640 & ~mask));
  // A failing producer leaves the old file and no temporary behind.
  EXPECT_THROW(WriteFileAtomic(path, 0600,
                               [](Writer& w) {
                                 w.Write(AsBytes("half"));
                                 throw New("producer failed");
                               }),
               Error);
  EXPECT_EQ(FileText(ReadFile(path)), "new content");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  // state.json alone is left; a temporary file forgotten by the failed write would make this 2.
  EXPECT_EQ(entries, 1u);
  try {
    WriteFileAtomic(P("no/such/dir/f"), AsBytes("x"), 0600);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(IsNotExist(e)) << e.what();
  }
}

TEST_F(OsFileTest, MkdirAllMakesParentsAndRefusesFiles) {
  MkdirAll(P("a/b/c"), 0750);
  EXPECT_TRUE(fs::is_directory(P("a/b/c")));
  EXPECT_EQ(fs::status(P("a/b")).permissions() & fs::perms::all, fs::perms(0750) & ~fs::perms(::umask(022)));
  MkdirAll(P("a/b/c"));     // already there
  MkdirAll(P("a/b/c/.."));  // names a folder
  MkdirAll(P("a/d/"));
  EXPECT_TRUE(fs::is_directory(P("a/d")));
  WriteFileAtomic(P("f"), AsBytes("x"), 0644);
  // Both paths must blame the same element: for f/g the obstacle is the parent f, so the message
  // names f and not the path asked for.
  for (const std::string& bad : {P("f"), P("f/g")}) {
    try {
      MkdirAll(bad);
      ADD_FAILURE() << bad;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), "mkdir " + P("f") + ": not a directory");
    }
  }
}

TEST_F(OsFileTest, ReadDirNamesSortsAndKeepsTheCallersDescriptor) {
  MkdirAll(P("d/sub"));
  for (const char* n : {"b", "a", "B", ".hidden"}) WriteFileAtomic(P("d/") + n, AsBytes("x"), 0644);
  // Byte order puts '.' (0x2E) before 'B' (0x42) and 'B' before 'a' (0x61), so upper case comes
  // ahead of lower case whatever the locale.
  const std::vector<std::string> want = {".hidden", "B", "a", "b", "sub"};
  EXPECT_EQ(ReadDirNames(P("d")), want);
  UniqueFd dir(::open(P("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  EXPECT_EQ(ReadDirNamesAt(dir.Get(), P("d")), want);
  // A duplicated descriptor shares its read position with the original, so a first listing that
  // left it at the end would make this one empty.
  EXPECT_EQ(ReadDirNamesAt(dir.Get(), P("d")), want);  // still open, still whole
  try {
    ReadDirNames(P("none"));
    ADD_FAILURE() << "listed a missing folder";
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "open " + P("none") + ": no such file or directory");
  }
}

// A file read back whole is a small regular file: a FIFO is refused at
// once (an ordinary open would wait for a writer), a device or a folder is
// refused, content past the bound is refused, and a link to a regular
// file is followed.
TEST_F(OsFileTest, ReadFileTakesSmallRegularFilesOnly) {
  WriteFileAtomic(P("small"), AsBytes("hello"), 0644);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", P("zero").c_str()), 0);
  ASSERT_EQ(::symlink(P("small").c_str(), P("link").c_str()), 0);
  fs::create_directory(P("dir"));
  EXPECT_EQ(FileText(ReadFile(P("small"))), "hello");
  EXPECT_EQ(FileText(ReadFile(P("link"))), "hello");
  // The bound is inclusive: 5 bytes pass with a bound of 5, while the table below refuses them
  // with 4.
  EXPECT_EQ(FileText(ReadFile(P("small"), 5)), "hello");
  struct Case {
    std::string path;
    int64_t max;
    std::string message;
    const Error* cause;
  };
  for (const Case& c : std::vector<Case>{
           {P("fifo"), kMaxReadFileSize, P("fifo") + ": not a regular file", &ErrNotRegular()},
           {P("zero"), kMaxReadFileSize, P("zero") + ": not a regular file", &ErrNotRegular()},
           {"/dev/null", kMaxReadFileSize, "/dev/null: not a regular file", &ErrNotRegular()},
           {P("dir"), kMaxReadFileSize, P("dir") + ": not a regular file", &ErrNotRegular()},
           {P("small"), 4, P("small") + ": larger than 4 bytes", &ErrTooLarge()},
           {P("small"), 0, P("small") + ": larger than 0 bytes", &ErrTooLarge()},
       }) {
    SCOPED_TRACE(c.path);
    try {
      ReadFile(c.path, c.max);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_TRUE(Is(e, *c.cause));
    }
  }
  // The lambda turns the thrown error into a value for IsNotExist; if nothing is thrown, the
  // substitute error makes the check fail.
  EXPECT_TRUE(IsNotExist([&] {
    try {
      ReadFile(P("absent"));
    } catch (const Error& e) {
      return e;
    }
    return New("no error");
  }()));
  // The bound in its own unit; a file that grows past it as it is read is
  // cut there as well.
  std::string big((1 << 20) + 1, 'x');
  WriteFileAtomic(P("big"), AsBytes(big), 0644);
  try {
    ReadFile(P("big"), 1 << 20);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Message(), P("big") + ": larger than 1 MiB");
  }
  OsFile f = OpenRegular(P("small"));
  EXPECT_EQ(ReadAllString(f), "hello");
}

TEST(UniqueFdTest, OwnsAndReleases) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    // Moving goes through Release, which leaves -1 behind, so the destructor of b alone closes the
    // descriptor.
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), fds[0]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed by the destructor
  UniqueFd w(fds[1]);
  int raw = w.Release();
  EXPECT_FALSE(w.Valid());
  // A successful close proves that Release handed the descriptor over still open.
  EXPECT_EQ(::close(raw), 0);
}

}  // namespace
}  // namespace core::io
