#include "keplin/foldersink.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/io/os_file.h"
#include "keplin/crash_resume_test_util.h"

namespace keplin {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::shared_ptr<Entry> File(std::string path, uint32_t mode = 0644, int64_t size = 0, int64_t offset = 0) {
  auto e = std::make_shared<Entry>();
  e->CanonicalPath = std::move(path);
  e->Kind = EntryKindFile;
  e->Mode = mode;
  e->UncompressedSize = size;
  e->WriteOffset = offset;
  return e;
}

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FolderSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::umask(022); }
  TempDir tmp_;
};

TEST_F(FolderSinkTest, WriterContinuesAtWriteOffset) {
  struct Case {
    const char* name;
    std::string before;  // file content before GetWriter
    int64_t offset;
    std::string after;  // after writing "XY"
  };
  const Case cases[] = {
      {"preallocated, offset 0", std::string(500, '\0'), 0, "XY"},
      {"longer file is cut", std::string(500, 'a'), 100, std::string(100, 'a') + "XY"},
      {"shorter file grows with zeros", std::string(50, 'a'), 100, std::string(50, 'a') + std::string(50, '\0') + "XY"},
      {"no file yet", "", 0, "XY"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FolderSink sink(tmp_ / "out");
    std::string path = tmp_ / "out/f";
    std::filesystem::remove(path);
    if (!tc.before.empty()) WriteFile(path, tc.before);
    auto e = File("f", 0644, 1000, tc.offset);
    auto w = sink.GetWriter(e);
    w->Write(core::io::AsBytes("XY"));
    EXPECT_EQ(e->WriteOffset, tc.offset + 2);
    w->Sync();
    sink.Close();
    EXPECT_EQ(ReadFile(path), tc.after);
  }
}

// Writes `content` with only its 4 KiB blocks that hold a non-zero byte
// stored, so that a fixture takes no more disk than it must.
void WriteSparse(const std::string& path, const std::string& content) {
  std::filesystem::remove(path);
  core::io::OsFile f = core::io::OpenFile(path, O_WRONLY | O_CREAT, 0644);
  for (size_t at = 0; at < content.size(); at += 4096) {
    std::string_view block = std::string_view(content).substr(at, 4096);
    if (block.find_first_not_of('\0') == std::string_view::npos) continue;
    ASSERT_EQ(::pwrite(f.Fd(), block.data(), block.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(block.size()));
  }
  f.Truncate(static_cast<int64_t>(content.size()));
  f.Close();
}

int64_t DiskBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// Holes are skipped, not written: the file reads as if the zeros were
// there, has its full length also after a trailing hole, and takes the
// disk of its data alone, whatever stood there before.
TEST_F(FolderSinkTest, HolesTakeNoDisk) {
  struct Op {
    int64_t hole;
    std::string data;
  };
  constexpr int64_t kMiB = 1 << 20;
  // Every case ends as the same file: 1 MiB hole, "XY", 2 MiB hole, "Z",
  // 3 MiB hole.
  const std::string xy = std::string(kMiB, '\0') + "XY";
  const std::string xyz = xy + std::string(2 * kMiB, '\0') + "Z";
  const std::vector<Op> all = {{kMiB, "XY"}, {2 * kMiB, "Z"}, {3 * kMiB, ""}};
  struct Case {
    const char* name;
    std::string before;  // the file's content before GetWriter ("": none)
    bool preallocate;
    int64_t offset;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"no file yet", "", false, 0, all},
      {"old longer file, written from the start", std::string(8 * kMiB, 'a'), false, 0, all},
      {"preallocated", "", true, 0, all},
      {"resumed after a hole", xy, false, kMiB + 2, {all[1], all[2]}},
      {"resumed inside a hole", xy + std::string(10, '\0'), false, kMiB + 12, {{2 * kMiB - 10, "Z"}, all[2]}},
      {"resumed inside the trailing hole", xyz, false, 5 * kMiB, {{kMiB + 3, ""}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FolderSink sink(tmp_ / "out");
    const std::string path = tmp_ / "out/f";
    std::filesystem::create_directories(tmp_ / "out");
    std::filesystem::remove(path);
    if (!tc.before.empty()) WriteSparse(path, tc.before);
    auto e = File("f", 0644, 6 * kMiB + 3, tc.offset);
    if (tc.preallocate) sink.Preallocate(*e);
    auto w = sink.GetWriter(e);
    EXPECT_TRUE(w->SkipsHoles());
    for (const Op& op : tc.ops) {
      w->WriteHole(op.hole);
      w->Write(core::io::AsBytes(op.data));
    }
    EXPECT_EQ(e->WriteOffset, 6 * kMiB + 3);
    w->Sync();
    sink.Close();
    EXPECT_TRUE(ReadFile(path) == xyz + std::string(3 * kMiB, '\0')) << ReadFile(path).size() << " bytes";
    EXPECT_LE(DiskBytes(path), 64 * 1024);
  }
}

TEST_F(FolderSinkTest, NextWriterClosesThePreviousOne) {
  FolderSink sink(tmp_ / "out");
  auto a = File("a");
  auto wa = sink.GetWriter(a);
  wa->Write(core::io::AsBytes("1"));
  auto wb = sink.GetWriter(File("b"));
  try {
    wa->Write(core::io::AsBytes("2"));
    ADD_FAILURE() << "write after close";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, core::ErrClosed())) << e.Message();
  }
  EXPECT_EQ(a->WriteOffset, 1);
  EXPECT_THROW(wa->Sync(), core::Error);
  wa->Close();  // harmless again
  sink.Close();
  sink.Close();
  EXPECT_EQ(ReadFile(tmp_ / "out/a"), "1");
}

TEST_F(FolderSinkTest, WhatStandsInTheWayIsReplaced) {
  FolderSink sink(tmp_ / "out");
  WriteFile(tmp_ / "target", "untouched");
  // A link where a file goes: the file replaces the link, not its target.
  std::filesystem::create_directories(tmp_ / "out");
  std::filesystem::create_symlink(tmp_ / "target", tmp_ / "out/f");
  auto w = sink.GetWriter(File("f"));
  w->Write(core::io::AsBytes("new"));
  sink.Close();
  EXPECT_FALSE(std::filesystem::is_symlink(tmp_ / "out/f"));
  EXPECT_EQ(ReadFile(tmp_ / "out/f"), "new");
  EXPECT_EQ(ReadFile(tmp_ / "target"), "untouched");

  // Mkdir over a file makes a folder; over a folder changes nothing.
  Entry d;
  d.CanonicalPath = "f";
  d.Kind = EntryKindDir;
  sink.Mkdir(d);
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "out/f"));
  WriteFile(tmp_ / "out/f/inside", "kept");
  sink.Mkdir(d);
  EXPECT_EQ(ReadFile(tmp_ / "out/f/inside"), "kept");

  // A link replaces a whole tree; its target is stored as given.
  Entry l;
  l.CanonicalPath = "f";
  l.Kind = EntryKindSymlink;
  sink.Symlink(l, "../../somewhere/else");
  EXPECT_EQ(std::filesystem::read_symlink(tmp_ / "out/f"), "../../somewhere/else");
}

TEST_F(FolderSinkTest, PreallocateNeverShrinks) {
  FolderSink sink(tmp_ / "out");
  sink.Preallocate(*File("zero", 0644, 0));
  EXPECT_EQ(std::filesystem::file_size(tmp_ / "out/zero"), 0u);
  sink.Preallocate(*File("big", 0644, 100000));
  EXPECT_EQ(ReadFile(tmp_ / "out/big"), std::string(100000, '\0'));
  WriteFile(tmp_ / "out/long", "0123456789");
  sink.Preallocate(*File("long", 0644, 4));
  EXPECT_EQ(ReadFile(tmp_ / "out/long"), "0123456789");
}

// An archive's declared sizes can be anything: no reservation takes more
// than the disk has free; the file is made and grows as it is written.
TEST_F(FolderSinkTest, PreallocateStaysWithinTheFreeSpace) {
  FolderSink sink(tmp_ / "out");
  sink.Preallocate(*File("huge", 0644, int64_t(1) << 60));
  EXPECT_EQ(std::filesystem::file_size(tmp_ / "out/huge"), 0u);
  sink.Preallocate(*File("small", 0644, 100000));
  EXPECT_EQ(std::filesystem::file_size(tmp_ / "out/small"), 100000u);
  auto w = sink.GetWriter(File("huge", 0644, int64_t(1) << 60));
  w->Write(core::io::AsBytes(std::string_view("abc")));
  sink.Close();
  EXPECT_EQ(ReadFile(tmp_ / "out/huge"), "abc");
}

// A failed extraction takes back the files it reserved and never wrote;
// whatever was written, replaced or there before stays.
TEST_F(FolderSinkTest, RemovePreallocatedTakesOnlyUntouchedReservations) {
  FolderSink sink(tmp_ / "out");
  WriteFile(tmp_ / "out/mine", "the user's");
  for (const char* p : {"written", "dir", "link", "sub/untouched", "untouched", "mine", "discarded", "twice"}) {
    sink.Preallocate(*File(p, 0644, 1000));
  }
  sink.Preallocate(*File("twice", 0644, 2000));
  auto w = sink.GetWriter(File("written", 0644, 1000));
  w->Write(core::io::AsBytes(std::string_view("x")));
  Entry d;
  d.CanonicalPath = "dir";
  d.Kind = EntryKindDir;
  sink.Mkdir(d);
  Entry l;
  l.CanonicalPath = "link";
  l.Kind = EntryKindSymlink;
  sink.Symlink(l, "written");
  sink.Discard(*File("discarded"));
  sink.RemovePreallocated();
  sink.Close();
  EXPECT_EQ(ReadFile(tmp_ / "out/written"), "x");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "out/dir"));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp_ / "out/link"));
  EXPECT_EQ(ReadFile(tmp_ / "out/mine"), std::string("the user's") + std::string(990, '\0'));
  for (const char* gone : {"sub/untouched", "untouched", "discarded", "twice"}) {
    EXPECT_FALSE(std::filesystem::exists(tmp_ / (std::string("out/") + gone))) << gone;
  }
  // Nothing is left to take back.
  sink.RemovePreallocated();
  EXPECT_EQ(ReadFile(tmp_ / "out/written"), "x");
}

// What stands at a preallocated file's path when its writer comes may have
// changed: a link goes (its target untouched), a missing file is made anew,
// a longer one ends at what was written (its mode, someone else's, stays).
TEST_F(FolderSinkTest, PreallocatedPathChangedBeforeItsWriter) {
  WriteFile(tmp_ / "outside", "keep");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    bool made_here;  // the file at the path is the sink's: the entry's mode
  };
  const Case cases[] = {
      {"left alone", [](const std::string&) {}, true},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, true},
      {"a link out", [&](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink(tmp_ / "outside", p);
       }, true},
      {"grown", [](const std::string& p) { WriteFile(p, std::string(5000, 'g')); }, false},
  };
  FolderSink sink(tmp_ / "out");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = File(std::string("p_") + tc.name, 0640, 1000);
    sink.Preallocate(*e);
    const std::string path = tmp_ / ("out/" + e->CanonicalPath);
    tc.change(path);
    sink.GetWriter(e)->Write(core::io::AsBytes("written"));
    sink.Close();
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(ReadFile(path), "written");
    if (tc.made_here) {
      EXPECT_EQ(ModeOf(path), 0640u);
    }
  }
  EXPECT_EQ(ReadFile(tmp_ / "outside"), "keep");
}

TEST_F(FolderSinkTest, ModesUnderTheUmaskWithoutSpecialBits) {
  struct Case {
    uint32_t entry;
    uint32_t want;
  };
  const Case cases[] = {{0644, 0644}, {0777, 0755}, {04755, 0755}, {02755 | 01000, 0755},
                        {0600, 0600}, {0444, 0444}, {0, 0}};
  FolderSink sink(tmp_ / "out");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.entry);
    std::string name = fmt::format("m{:o}", tc.entry);
    auto e = File(name, tc.entry, 3);
    sink.Preallocate(*e);  // made by Preallocate, then reopened by GetWriter
    sink.GetWriter(e)->Write(core::io::AsBytes("abc"));
    sink.Close();
    EXPECT_EQ(ModeOf(tmp_ / ("out/" + name)), tc.want);
    // An existing file takes the new entry's bits.
    auto again = File(name, 0640);
    sink.GetWriter(again);
    sink.Close();
    EXPECT_EQ(ModeOf(tmp_ / ("out/" + name)), 0640u);
  }
  Entry d;
  d.CanonicalPath = "a/b";
  d.Kind = EntryKindDir;
  d.Mode = 0777 | 01000;
  sink.Mkdir(d);
  EXPECT_EQ(ModeOf(tmp_ / "out/a/b"), 0755u);
}

TEST_F(FolderSinkTest, PathsAreConfinedToTheFolder) {
  struct Case {
    std::string path;
    std::string lands;  // empty: refused
  };
  const Case cases[] = {
      {"a/../b", "b"},          {"/abs/x", "abs/x"},    {"nl\n", "nl"},     {"crlf\r\n", "crlf"},
      {"./dot/./x", "dot/x"},   {"a/../../b", ""},      {"../x", ""},       {"/../x", ""},
      {"esc/x", ""},            {"inside/x", "in/x"},   {".", ""},          {"a/..", ""},
  };
  std::filesystem::create_directories(tmp_ / "root/out/in");
  std::filesystem::create_symlink("../..", tmp_ / "root/out/esc");
  std::filesystem::create_symlink("in", tmp_ / "root/out/inside");
  FolderSink sink(tmp_ / "root/out");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto e = File(tc.path);
    std::string err;
    try {
      sink.GetWriter(e)->Write(core::io::AsBytes("p"));
      sink.Close();
    } catch (const core::Error& x) {
      err = x.Message();
    }
    if (tc.lands.empty()) {
      EXPECT_NE(err, "");
      EXPECT_NE(err.find(tc.path.substr(0, 2)), std::string::npos) << "names the entry: " << err;
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(ReadFile(tmp_ / ("root/out/" + tc.lands)), "p");
    }
  }
  for (const char* p : {"x", "b", "root/x", "root/b"}) EXPECT_FALSE(std::filesystem::exists(tmp_ / p)) << p;

  // A link whose path is the folder itself would replace it.
  Entry l;
  l.Kind = EntryKindSymlink;
  for (const char* p : {".", "", "a/..", "/"}) {
    l.CanonicalPath = p;
    try {
      sink.Symlink(l, "/tmp");
      ADD_FAILURE() << "link at " << p;
    } catch (const core::Error& e) {
      EXPECT_TRUE(core::Is(e, ErrDestinationFolder())) << e.Message();
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "root/out"));
  EXPECT_FALSE(std::filesystem::is_symlink(tmp_ / "root/out"));
}

TEST_F(FolderSinkTest, NukeAndClose) {
  FolderSink fresh(tmp_ / "never");
  fresh.Close();
  FolderSink sink(tmp_ / "out");
  sink.GetWriter(File("d/f"))->Write(core::io::AsBytes("x"));
  std::filesystem::create_symlink(tmp_.Path(), tmp_ / "out/up");
  WriteFile(tmp_ / "keep", "k");
  sink.Nuke();
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "out"));
  EXPECT_EQ(ReadFile(tmp_ / "keep"), "k");
}

}  // namespace
}  // namespace keplin
