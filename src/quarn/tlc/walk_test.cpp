/*
 * Runs the walkers over trees and archives built on disk and checks name cleaning against a table.
 * Each walk's container is compared by its directories, links and files, including the running
 * offsets that must add up to the total size. Small helpers flatten a container to path strings,
 * build dereferencing options and turn a thrown error into its text. Some expectations depend on
 * permission bits, so those tests set the umask before creating anything.
 */
#include "quarn/tlc/walk.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/log.h"
#include "filtering/filtering.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/tree_test_util.h"
#include "tessel/zip/reader.h"
#include "tessel/zip/writer.h"
#include "testing/error_of_test.h"

namespace quarn::tlc {
namespace {

using testing::kDir;
using testing::kLink;
using testing::Sh;
using testing::TempDir;
using testing::WriteFile;

// Groups by kind, so the result shows walk order only within directories, links or files. The
// suffixes "/" and "@" let one string comparison check the kind as well as the path.
std::vector<std::string> AllPaths(const Container& c) {
  std::vector<std::string> out;
  for (const auto& d : c.Dirs) out.push_back(d.Path + "/");
  for (const auto& l : c.Symlinks) out.push_back(l.Path + "@");
  for (const auto& f : c.Files) out.push_back(f.Path);
  return out;
}

WalkOpts Deref() {
  WalkOpts o;
  o.Dereference = true;
  return o;
}

std::string ErrorOf(const std::function<void()>& fn) { return testing_support::ErrorOf(fn, ""); }

TEST(WalkDir, OrderOffsetsModesAndLinks) {
  TempDir t;
  ::umask(022);
  // The owner-only modes show the OR with 0644: 0600 becomes 0644 here, and the 0700 folder below
  // becomes 0744.
  WriteFile(t / "B", "abc", 0600);
  ::mkdir((t / "a").c_str(), 0700);
  WriteFile(t / "a/x", "", 0644);
  // Sorting whole paths would put a-b before a/x, since '-' (0x2d) is below '/' (0x2f). The walk
  // compares names within one folder, where "a" comes before "a-b", and lists a/x straight after
  // a.
  WriteFile(t / "a-b", "12345", 0755);
  ASSERT_EQ(::symlink("../../etc/passwd", (t / "evil").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);

  Container c = WalkDir(t.Path());
  ASSERT_EQ(c.Files.size(), 3u);
  // Byte order per folder, each folder followed by its contents.
  EXPECT_EQ(c.Files[0], (File{.Path = "B", .Mode = 0644, .Size = 3, .Offset = 0}));
  // An empty file takes no room, so it shares offset 3 with the file after it.
  EXPECT_EQ(c.Files[1], (File{.Path = "a/x", .Mode = 0644, .Size = 0, .Offset = 3}));
  EXPECT_EQ(c.Files[2], (File{.Path = "a-b", .Mode = 0755, .Size = 5, .Offset = 3}));
  EXPECT_EQ(c.Size, 8);
  EXPECT_EQ(c.Dirs, (std::vector<Dir>{{.Path = "a", .Mode = kDir | 0744}}));
  // Recorded as text, never followed; the pipe is left out.
  ASSERT_EQ(c.Symlinks.size(), 1u);
  EXPECT_EQ(c.Symlinks[0].Path, "evil");
  EXPECT_EQ(c.Symlinks[0].Dest, "../../etc/passwd");
  EXPECT_EQ(c.Symlinks[0].Mode, kLink | 0777);
}

// A large folder is examined by several threads: the listing is the same
// as one thread's, in byte order, with each entry's own size and kind.
TEST(WalkDir, LargeFolder) {
  TempDir t;
  constexpr int kFiles = 2100;
  for (int i = 0; i < kFiles; i++) WriteFile(t / fmt::format("f{:05}", i), std::string(size_t(i % 7), 'x'));
  ::mkdir((t / "f01000d").c_str(), 0755);
  WriteFile(t / "f01000d/in", "12");
  ASSERT_EQ(::symlink("f00001", (t / "f02000l").c_str()), 0);
  Container c = WalkDir(t.Path());
  ASSERT_EQ(c.Files.size(), size_t(kFiles) + 1);
  int64_t offset = 0;
  size_t k = 0;
  for (int i = 0; i < kFiles; i++, k++) {
    // "f01000d" sorts after "f01000" and before "f01001", so its one file is listed just before
    // file 1001. From there on k runs one ahead of i.
    if (i == 1001) {
      EXPECT_EQ(c.Files[k], (File{.Path = "f01000d/in", .Mode = 0644, .Size = 2, .Offset = offset}));
      offset += 2;
      k++;
    }
    EXPECT_EQ(c.Files[k], (File{.Path = fmt::format("f{:05}", i), .Mode = 0644, .Size = i % 7, .Offset = offset}));
    offset += i % 7;
  }
  // The 2100 files are 300 rounds of 0 + 1 + ... + 6 = 21 bytes, which with the 2 bytes of the
  // inner file makes 6302; the link adds nothing.
  EXPECT_EQ(c.Size, offset);
  EXPECT_EQ(AllPaths(c)[0], "f01000d/");
  ASSERT_EQ(c.Symlinks.size(), 1u);
  EXPECT_EQ(c.Symlinks[0].Dest, "f00001");
}

TEST(WalkDir, EmptyDevNullAndNonDirectory) {
  TempDir t;
  EXPECT_EQ(WalkDir(t.Path()), Container());
  EXPECT_EQ(WalkDir("/dev/null"), Container());
  EXPECT_EQ(WalkAny("/dev/null"), Container());
  WriteFile(t / "f", "x");
  ::symlink(t.Path().c_str(), (t / "link").c_str());
  EXPECT_EQ(ErrorOf([&] { WalkDir(t / "f"); }), "can't walk non-directory " + (t / "f"));
  EXPECT_EQ(ErrorOf([&] { WalkDir(t / "link"); }), "can't walk non-directory " + (t / "link"));
  // Shows that an ordinary error does not count as "not exist", which gives the check on the
  // missing path its meaning.
  EXPECT_TRUE(core::IsNotExist(core::New("x")) == false);
  try {
    WalkDir(t / "missing");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::IsNotExist(e)) << e.what();
  }
}

TEST(WalkDir, FiltersIgnoredNamesAndRejectedFolders) {
  TempDir t;
  ::mkdir((t / ".git").c_str(), 0755);
  WriteFile(t / ".git/HEAD", "ref");
  ::mkdir((t / "skip").c_str(), 0755);
  WriteFile(t / "skip/inner", "x");
  WriteFile(t / "._meta", "x");
  WriteFile(t / "keep", "x");
  WalkOpts opts;
  // The filter sees names, not paths. "inner" and "HEAD" are missing from the result because their
  // folders were rejected, so the walk did not reach them.
  opts.Filter = [](const core::io::FileInfo& info) { return info.Name() != "skip" && filtering::FilterPaths(info); };
  Container c = WalkDir(t.Path(), opts);
  EXPECT_EQ(AllPaths(c), (std::vector<std::string>{"keep"}));
}

TEST(WalkDir, WrappedDirAndAutoWrap) {
  TempDir t;
  ::mkdir((t / "Game.app").c_str(), 0755);
  ::mkdir((t / "Game.app/Contents").c_str(), 0755);
  WriteFile(t / "Game.app/Contents/Info.plist", "x");
  WriteFile(t / "other", "x");

  std::string path = t / "Game.app";
  std::vector<std::string> infos;
  state::Consumer consumer;
  consumer.OnMessage = [&](std::string_view, std::string_view m) { infos.emplace_back(m); };
  WalkOpts opts;
  opts.AutoWrap(path, &consumer);
  EXPECT_EQ(path, t.Path());
  EXPECT_EQ(opts.WrappedDir, "Game.app");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0], "(" + (t / "Game.app") +
                          ") is a macOS app bundle, making it the top-level directory in the container");
  // The parent also holds "other", which must stay out: with WrappedDir set only the wrapped
  // folder is listed.
  Container c = WalkDir(path, opts);
  EXPECT_EQ(AllPaths(c), (std::vector<std::string>{"Game.app/", "Game.app/Contents/", "Game.app/Contents/Info.plist"}));

  // Only the last element counts: this path passes through Game.app but ends in Contents, so
  // nothing is wrapped. The null consumer is allowed.
  std::string plain = t / "Game.app/Contents";
  WalkOpts none;
  none.AutoWrap(plain, nullptr);
  EXPECT_TRUE(none.WrappedDir.empty());
}

TEST(WalkDir, Dereference) {
  TempDir t;
  ::mkdir((t / "root").c_str(), 0755);
  ::mkdir((t / "elsewhere").c_str(), 0755);
  WriteFile(t / "elsewhere/data", "12345");
  WriteFile(t / "target.bin", "123");
  ::symlink("../target.bin", (t / "root/file-link").c_str());
  ::symlink((t / "elsewhere").c_str(), (t / "root/dir-link").c_str());

  // Both links turn into what they point at: dir-link is a directory with its own contents and
  // file-link a file of the target's 3 bytes. The relative target is resolved from the folder
  // holding the link.
  Container c = WalkDir(t / "root", Deref());
  EXPECT_EQ(AllPaths(c), (std::vector<std::string>{"dir-link/", "dir-link/data", "file-link"}));
  EXPECT_EQ(c.Files[1].Size, 3);

  ::symlink(".", (t / "root/loop").c_str());
  // "." leads back to the root, a folder the walk is already inside, and the message names that
  // folder, not the link.
  EXPECT_EQ(ErrorOf([&] { WalkDir(t / "root", Deref()); }),
            "symlinks recurse onto " + (t / "root") + ", cowardly refusing to walk infinite container");
  ::unlink((t / "root/loop").c_str());

  ::symlink("nowhere", (t / "root/dangling").c_str());
  // The loop is removed first so that the error can only come from the link without a target.
  EXPECT_NE(ErrorOf([&] { WalkDir(t / "root", Deref()); }), "");
  // Without dereferencing the same tree walks fine, links as text.
  EXPECT_EQ(WalkDir(t / "root").Symlinks.size(), 3u);
}

TEST(WalkDir, UnreadableFolderIsListedWithoutContents) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir t;
  ::mkdir((t / "locked").c_str(), 0755);
  WriteFile(t / "locked/x", "x");
  ::chmod((t / "locked").c_str(), 0);
  std::vector<std::string> logged;
  core::log::SetOutput([&](std::string_view line) { logged.emplace_back(line); });
  Container c = WalkDir(t.Path());
  // The capturing lambda refers to `logged`, so it must be replaced before that vector goes out of
  // scope.
  core::log::SetOutput(2);
  EXPECT_EQ(AllPaths(c), (std::vector<std::string>{"locked/"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("Permission error: ", 0), 0u);
}

TEST(WalkSingle, KeepsModeAndRefusesOthers) {
  TempDir t;
  WriteFile(t / "game.bin", "1234", 0600);
  auto f = core::io::Open(t / "game.bin");
  Container c = WalkSingle(f);
  EXPECT_EQ(c.Files, (std::vector<File>{{.Path = "game.bin", .Mode = 0600, .Size = 4}}));
  EXPECT_EQ(c.Size, 4);
  EXPECT_TRUE(c.IsSingleFile());
  EXPECT_EQ(WalkAny(t / "game.bin"), c);

  auto d = core::io::Open(t.Path());
  EXPECT_EQ(ErrorOf([&] { WalkSingle(d); }),
            std::string(core::io::BaseName(t.Path())) + ": not a regular file, can only WalkSingle regular files");
}

TEST(CleanZipName, Cases) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"./a", "a"}, {"a//b", "a/b"}, {"a/b/", "a/b"}, {"a/x/../b", "a/b"}, {"../a", "../a"}, {"/a", "/a"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanZipName(in), want) << in;
}

Container WalkZipFile(const std::string& path) {
  auto f = core::io::Open(path);
  auto zip = tessel::zip::NewReader(f, f.Stat().Size());
  return WalkZip(*zip);
}

TEST(WalkZip, ArchivesMadeByZip) {
  TempDir t;
  ::umask(022);
  ::mkdir((t / "src").c_str(), 0755);
  ::mkdir((t / "src/a").c_str(), 0700);
  ::mkdir((t / "src/a/b").c_str(), 0755);
  WriteFile(t / "src/a/b/c.txt", "hello", 0600);
  WriteFile(t / "src/run.sh", "#!/bin/sh\n", 0755);
  ::symlink("../lib/x.so", (t / "src/a/link").c_str());

  // -D: no folder entries, so only immediate parents are noted.
  Sh(t / "src", "zip -q -D -y ../nodirs.zip a/b/c.txt a/link run.sh");
  Container c = WalkZipFile(t / "nodirs.zip");
  // The 10 bytes of run.sh start at offset 5, after "hello"; the link takes no space, so the total
  // below is 15.
  EXPECT_EQ(c.Files, (std::vector<File>{{.Path = "a/b/c.txt", .Mode = 0644, .Size = 5},
                                        {.Path = "run.sh", .Mode = 0755, .Size = 10, .Offset = 5}}));
  std::vector<Dir> dirs = c.Dirs;
  // a/link brings in "a" and a/b/c.txt brings in "a/b". Folders added this way carry plain 0755
  // without kDir, unlike those the archive lists itself. Sorting first keeps the check independent
  // of the order in which they were added.
  std::sort(dirs.begin(), dirs.end(), [](const Dir& x, const Dir& y) { return x.Path < y.Path; });
  EXPECT_EQ(dirs, (std::vector<Dir>{{.Path = "a", .Mode = 0755}, {.Path = "a/b", .Mode = 0755}}));
  ASSERT_EQ(c.Symlinks.size(), 1u);
  EXPECT_EQ(c.Symlinks[0].Dest, "../lib/x.so");
  EXPECT_EQ(c.Symlinks[0].Mode, kLink | 0777);
  EXPECT_EQ(c.Size, 15);

  // With folder entries, a/ keeps the archive's mode OR 0644.
  Sh(t / "src", "zip -q -r -y ../dirs.zip a");
  Container d = WalkZipFile(t / "dirs.zip");
  bool found = false;
  for (const auto& dir : d.Dirs) {
    if (dir.Path == "a") {
      found = true;
      EXPECT_EQ(dir.Mode, kDir | 0744);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(WalkAny(t / "dirs.zip").Files, d.Files);

  auto f = core::io::Open(t / "dirs.zip");
  auto zip = tessel::zip::NewReader(f, f.Stat().Size());
  EXPECT_EQ(ErrorOf([&] { WalkZip(*zip, Deref()); }),
            "Dereference is not supporting when walking a zip");
}

TEST(WalkZip, DuplicateNamesAndUpperCaseSuffix) {
  TempDir t;
  {
    auto out = core::io::Create(t / "dup.ZIP");
    auto zw = tessel::zip::Writer::NewWriter(out);
    zw->Create("x/a.txt").Write(core::io::AsBytes("one"));
    // Cleans to the same path as the entry above; both are kept, the second starting at offset 3
    // and bringing the total to 3 + 6 = 9.
    zw->Create("x/./a.txt").Write(core::io::AsBytes("second"));
    // Closing the writer adds the central directory the reader depends on, so it comes before
    // closing the file.
    zw->Close();
    out.Close();
  }
  Container c = WalkAny(t / "dup.ZIP");
  ASSERT_EQ(c.Files.size(), 2u);
  EXPECT_EQ(c.Files[0].Path, "x/a.txt");
  EXPECT_EQ(c.Files[1].Path, "x/a.txt");
  EXPECT_EQ(c.Files[1].Offset, 3);
  EXPECT_EQ(c.Size, 9);
}

}  // namespace
}  // namespace quarn::tlc

namespace quarn::tlc {
namespace {

TEST(WalkZip, RefusesHugeLinkEntries) {
  testing::TempDir t;
  {
    auto out = core::io::Create(t / "links.zip");
    auto zw = tessel::zip::Writer::NewWriter(out);
    tessel::zip::FileHeader fh;
    fh.Name = "big";
    fh.Method = 8;
    // The symlink mode is what makes the walk read the entry's content as link text; 70000 bytes
    // is past the 65536 limit named in the error.
    fh.SetMode(core::io::kModeSymlink | 0777);
    zw->CreateHeader(fh).Write(core::io::AsBytes(std::string(70000, 'a')));
    zw->Close();
    out.Close();
  }
  try {
    WalkAny(t / "links.zip");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "zip: symbolic link big is longer than 65536 bytes");
  }
}

}  // namespace
}  // namespace quarn::tlc
