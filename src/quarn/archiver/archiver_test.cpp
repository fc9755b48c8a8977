/*
 * Builds small zip and tar archives, extracts them into temporary folders and checks the files,
 * modes, counts, messages and errors that result. Zip archives are made in memory by MakeZip and
 * extracted through Unzip, while tar archives are written to disk first because ExtractTar takes a
 * path. A Recorder supplies the settings and collects what the callbacks report; it is read once
 * the extraction has returned or thrown, when its workers have been joined. The tests of the
 * watermark, the entry order and the resume parser call those helpers directly, without an
 * archive. The sparse-file test also runs the system's shell tools to make its input and its
 * reference.
 */
#include "quarn/archiver/archiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/error.h"
#include "core/io/buffer.h"
#include "core/io/confine.h"
#include "quarn/archiver/zip_impl.h"
#include "quarn/state/consumer.h"
#include "tessel/zip/reader.h"
#include "tessel/zip/writer.h"
#include "tessel/zip/zip_test_util.h"
#include "testing/temp_dir_test.h"

namespace quarn::archiver {
namespace {

using testing_support::TempDir;

// A file that can't be opened gives an empty string, so comparing with non-empty text also proves
// that the file exists. Links are followed.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Uses lstat, so a link is judged by its own mode and not by its target's. The mask 07777 keeps
// setuid, setgid and sticky in the result; with 0777 a file that wrongly kept setuid would still
// compare equal to 0755.
uint32_t Perm(const std::string& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct ZipEntry {
  std::string name;
  uint32_t mode;  // the mode word
  std::string data;
  // Tests that look for or change the data inside the finished archive use kStore instead, which
  // leaves the bytes as they are.
  uint16_t method = tessel::zip::kDeflate;
};

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  core::io::BufferWriter out;
  auto w = tessel::zip::Writer::NewWriter(out);
  // Sized before the loop, so no header changes its address between CreateHeader and Close.
  std::vector<tessel::zip::FileHeader> headers(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    headers[i].Name = entries[i].name;
    headers[i].Method = entries[i].method;
    headers[i].SetMode(entries[i].mode);
    w->CreateHeader(headers[i]).Write(core::io::AsBytes(entries[i].data));
  }
  // A zip archive ends with its central directory, so the bytes are taken after Close.
  w->Close();
  return std::string(core::io::AsString(out.Bytes()));
}

// Messages and the names OnEntryDone got, for assertions.
struct Recorder {
  // Guards messages, which workers may add to at the same time. Has takes no lock and is meant for
  // after the extraction.
  std::mutex mu;
  std::vector<std::string> messages;
  // A multiset, so an entry reported twice raises the size and fails the count checks.
  std::multiset<std::string> done;
  quarn::state::Consumer consumer;
  // The callback holds this, as does the one made in Settings, and the settings point at consumer.
  // A Recorder must therefore stay where it is and outlive every extraction that uses its
  // settings.
  Recorder() {
    consumer.OnMessage = [this](std::string_view level, std::string_view msg) {
      std::lock_guard lock(mu);
      messages.push_back(std::string(level) + ": " + std::string(msg));
    };
  }
  // Compares the whole line including the level, as in "info: Using 4 workers"; a test that knows
  // just the beginning searches messages itself.
  bool Has(const std::string& line) { return std::find(messages.begin(), messages.end(), line) != messages.end(); }
  ExtractSettings Settings(int workers) {
    ExtractSettings s;
    s.Consumer = &consumer;
    s.Concurrency = workers;
    s.OnEntryDone = [this](const std::string& name) { done.insert(name); };  // serialised by the archiver
    return s;
  }
};

ExtractResult Unzip(const std::string& zip, const std::string& dest, const ExtractSettings& s) {
  core::io::BytesReader r{std::string_view(zip)};
  return ExtractZip(r, int64_t(zip.size()), dest, s);
}

// Created modes depend on the process umask, so it is fixed at 022 for each test and put back
// afterwards. An entry stored as 0666 then has to arrive as 0644, whatever umask the test run was
// started with.
class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  mode_t old_umask_ = 0;
};

// Each row finishes entries in the given order and lists the mark every step must return. In the
// second row 2 and 1 finish while 0 is still open, so the mark stays; when 0 finishes it jumps
// straight to 2. The last row resumes after entry 4: finishing 6 moves nothing, then 5 closes the
// gap and gives 6.
TEST(WatermarkTest, NeverPassesAnUnfinishedEntry) {
  struct Case {
    int64_t start;
    std::vector<int64_t> finishes;
    std::vector<int64_t> marks;  // -9: no move
  };
  const Case cases[] = {
      {-1, {0, 1, 2}, {0, 1, 2}},
      {-1, {2, 1, 0}, {-9, -9, 2}},
      {-1, {1, 0, 3, 2}, {-9, 1, -9, 3}},
      {4, {6, 5}, {-9, 6}},
  };
  for (const Case& c : cases) {
    detail::Watermark w(c.start, 8);
    for (size_t i = 0; i < c.finishes.size(); i++) {
      std::optional<int64_t> m = w.Finish(c.finishes[i]);
      EXPECT_EQ(m.value_or(-9), c.marks[i]) << "start " << c.start << " step " << i;
    }
  }
}

// An entry's order names the earlier entries it depends on: single indices in after, or an upper
// index in after_all, with -1 for none. A file below a plain folder has no dependency, but one
// below a link or a file does, since the outcome depends on which is extracted first. For the link
// over a tree, d/x and d/y are entries 0 and 1 below d, so after_all is 1 and z at index 2 lies
// beyond it.
TEST(OrderTest, EntriesThatMeetThroughLinksOrFilesKeepTheirOrder) {
  using K = detail::Kind;
  struct Case {
    const char* what;
    std::vector<std::pair<std::optional<std::string>, K>> entries;
    int64_t entry;  // whose order is checked
    std::vector<int64_t> after;
    int64_t after_all;
  };
  const Case cases[] = {
      {"folders alone", {{"d", K::kDir}, {"d/f", K::kFile}, {"d/g", K::kFile}}, 1, {}, -1},
      {"below a link", {{"l", K::kLink}, {"x", K::kFile}, {"l/f", K::kFile}}, 2, {0}, -1},
      {"below a file", {{"f", K::kFile}, {"f/g", K::kFile}}, 1, {0}, -1},
      {"same path twice", {{"a", K::kFile}, {"b", K::kFile}, {"a", K::kFile}}, 2, {0}, -1},
      {"link over a tree", {{"d/x", K::kFile}, {"d/y", K::kFile}, {"z", K::kFile}, {"d", K::kLink}}, 3, {}, 1},
      {"refused entries have none", {{std::nullopt, K::kFile}, {"a", K::kFile}}, 1, {}, -1},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<std::string>> paths;
    std::vector<K> kinds;
    for (const auto& [p, k] : c.entries) {
      paths.push_back(p);
      kinds.push_back(k);
    }
    const std::vector<detail::Order> orders = detail::Orders(paths, kinds);
    EXPECT_EQ(orders[size_t(c.entry)].after, c.after) << c.what;
    EXPECT_EQ(orders[size_t(c.entry)].after_all, c.after_all) << c.what;
  }
}

// The whole content must be one number that fits in 64 bits: a trailing newline, a leading space
// or twenty nines give no value, not a partial or clamped one. "-1" does parse, as it is the index
// before the first entry.
TEST(ResumeTest, ParsesOnlyWholeNumbers) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"41", 41},
      {"-1", -1},
      {"+7", 7},
      {"41\n", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(detail::ParseResume(text), want) << text;
}

TEST_F(ArchiverTest, ZipTreeModesAndCounts) {
  TempDir t;
  const std::string zip = MakeZip({
      {"d/", 0755 | core::io::kModeDir.Bits(), ""},
      {"d/exec", 0755, "#!/bin/sh\n"},
      {"private", 0600, "secret", tessel::zip::kStore},
      {"suid", 04755 | core::io::kModeSetuid.Bits(), "s"},
      {"wide", 0666, "w"},
      {"link", 0777 | core::io::kModeSymlink.Bits(), "d/exec"},
      {"/abs/x", 0644, "lands below"},
      {"a/../b", 0644, "b"},
      {"empty", 0644, ""},
  });
  for (int workers : {1, 4}) {
    // Each worker count gets its own folder, so the second pass can't succeed on files left by the
    // first.
    const std::string dest = t / ("out" + std::to_string(workers));
    Recorder rec;
    ExtractResult r = Unzip(zip, dest, rec.Settings(workers));
    EXPECT_EQ(r.Dirs, 1);
    // Everything but d/ and link is a file. The folder abs, made as a missing parent, has no entry
    // and so is not in Dirs.
    EXPECT_EQ(r.Files, 7);
    EXPECT_EQ(r.Symlinks, 1);
    EXPECT_TRUE(rec.Has("info: Using " + std::to_string(workers) + " workers"));
    // Seven files and one link; folders are counted in the result but not reported to OnEntryDone.
    EXPECT_EQ(rec.done.size(), 8u);
    EXPECT_EQ(rec.done.count("d/"), 0u);
    EXPECT_EQ(Slurp(dest + "/d/exec"), "#!/bin/sh\n");
    EXPECT_EQ(Slurp(dest + "/abs/x"), "lands below");
    // The name a/../b is cleaned to b before anything is created.
    EXPECT_EQ(Slurp(dest + "/b"), "b");
    EXPECT_EQ(Perm(dest + "/d/exec"), 0755u);
    EXPECT_EQ(Perm(dest + "/private"), 0600u);
    EXPECT_EQ(Perm(dest + "/suid"), 0755u);
    EXPECT_EQ(Perm(dest + "/wide"), 0644u);
    // readlink writes no terminating NUL; the zeroed buffer provides it for the string comparison.
    char target[64] = {};
    ASSERT_GT(::readlink((dest + "/link").c_str(), target, sizeof target), 0);
    EXPECT_STREQ(target, "d/exec");
  }
}

// The destination is a folder inside the temporary one, so an entry that climbs one level would
// land beside it, where the test can look. In the link cases the link itself is legal and is
// extracted; the entry below it must be refused. That needs the entry order to hold with 8 workers
// too, or the second entry could run before the link exists. The names "a/.." and "." both clean
// to the destination itself, which neither a link nor a file may replace.
TEST_F(ArchiverTest, HostileEntriesAreRefusedAndNothingIsWrittenForThem) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* outside;  // must not exist afterwards, relative to the temp dir
  };
  const Case cases[] = {
      {"dot-dot", {{"../evil", 0644, "x"}}, "evil"},
      {"deep dot-dot", {{"a/../../evil", 0644, "x"}}, "evil"},
      {"link out, then through it", {{"l", 0777 | core::io::kModeSymlink.Bits(), ".."}, {"l/evil", 0644, "x"}}, "evil"},
      {"absolute link, then through it",
       {{"l", 0777 | core::io::kModeSymlink.Bits(), "/tmp"}, {"l/archiver-evil", 0644, "x"}},
       nullptr},
      {"link replacing the folder", {{"a/..", 0777 | core::io::kModeSymlink.Bits(), "/tmp"}}, nullptr},
      {"file replacing the folder", {{"./", 0644, "x"}, {".", 0644, "x"}}, nullptr},
  };
  for (const Case& c : cases) {
    for (int workers : {1, 8}) {
      TempDir t;
      const std::string dest = t / "dest";
      Recorder rec;
      try {
        Unzip(MakeZip(c.entries), dest, rec.Settings(workers));
        ADD_FAILURE() << c.what << ": extracted";
      } catch (const core::Error& e) {
        // Tests the cause and not the text, because leaving the destination and replacing it give
        // different messages with the same cause.
        EXPECT_TRUE(core::Is(e, core::io::ErrOutsideRoot())) << c.what << ": " << e.what();
      }
      if (c.outside) {
        EXPECT_NE(::access((t / c.outside).c_str(), F_OK), 0) << c.what;
      }
      EXPECT_NE(::access("/tmp/archiver-evil", F_OK), 0) << c.what;
      struct ::stat st {};
      // lstat is needed here: if dest had become a link to /tmp, stat would follow it and still
      // report a folder.
      ASSERT_EQ(::lstat(dest.c_str(), &st), 0) << c.what;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
    }
  }
}

// One byte of stored data changed: the CRC-32 check fails the entry, in a
// real and in a dry run, and the entry is neither counted nor done.
TEST_F(ArchiverTest, ChecksumMismatchFailsAfterEveryWorkerStopped) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 40; i++)
    entries.push_back({"f" + std::to_string(i), 0644, std::string(5000, char('a' + i % 26))});
  // The damaged entry comes last, at index 40, so several workers have entries in hand around the
  // time it fails. It is stored uncompressed so that its text can be found in the archive.
  entries.push_back({"bad", 0644, "payload-to-corrupt", tessel::zip::kStore});
  std::string zip = MakeZip(entries);
  const size_t at = zip.find("payload-to-corrupt");
  ASSERT_NE(at, std::string::npos);
  // Changing one letter keeps the length, so the size check passes and the CRC-32 has to catch it.
  zip[at] = 'P';
  for (bool dry : {false, true}) {
    TempDir t;
    Recorder rec;
    ExtractSettings s = rec.Settings(4);
    s.DryRun = dry;
    s.ResumeFrom = t / "resume";
    try {
      Unzip(zip, t / "dest", s);
      ADD_FAILURE() << "extracted";
    } catch (const core::Error& e) {
      EXPECT_TRUE(core::Is(e, tessel::zip::ErrChecksum())) << e.what();
    }
    EXPECT_EQ(rec.done.count("bad"), 0u);
    EXPECT_NE(::access((t / "resume").c_str(), F_OK), 0) << "resume file left behind";
  }
}

TEST_F(ArchiverTest, ResumeFileSkipsFinishedEntries) {
  // The folder is entry 0, so file d/fN is entry N and the numbers in the resume file can be read
  // as file numbers. "2" skips the folder, f1 and f2 and leaves three files; "5" is the last valid
  // index and leaves none.
  std::vector<ZipEntry> entries = {{"d/", 0755 | core::io::kModeDir.Bits(), ""}};
  for (int i = 1; i < 6; i++) entries.push_back({"d/f" + std::to_string(i), 0644, std::to_string(i)});
  const std::string zip = MakeZip(entries);
  struct Case {
    std::optional<std::string> content;  // nullopt: no resume file
    int64_t files;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, 5, nullptr},
      {"2", 3, "info: Resuming from file 2"},
      {"2\n", 5, "warning: Couldn't parse resume file: "},
      {"5", 0, "info: Resuming from file 5"},
  };
  for (const Case& c : cases) {
    TempDir t;
    const std::string resume = t / "resume";
    if (c.content) Spit(resume, *c.content);
    Recorder rec;
    ExtractSettings s = rec.Settings(2);
    s.ResumeFrom = resume;
    int64_t total = -1;
    s.OnUncompressedSizeKnown = [&](int64_t n) { total = n; };
    ExtractResult r = Unzip(zip, t / "dest", s);
    EXPECT_EQ(r.Files, c.files) << c.content.value_or("none");
    // Five files of one byte each: the total covers the whole archive, including entries that are
    // skipped.
    EXPECT_EQ(total, 5);
    EXPECT_EQ(rec.done.size(), 5u) << "skipped entries are reported too";
    if (c.message) {
      bool found = false;
      // A prefix match, since the warning goes on with details of the failure.
      for (const std::string& m : rec.messages) found |= m.rfind(c.message, 0) == 0;
      EXPECT_TRUE(found) << c.message;
    }
    EXPECT_NE(::access(resume.c_str(), F_OK), 0) << "resume file left behind";
    for (int i = 1; i < 6; i++) {
      const bool skipped = i <= 2 && c.content == "2";
      const bool all_skipped = c.content == "5";
      // The destination is new in each case, so a skipped file must be missing, which proves that
      // it was not extracted again. Comparing an empty optional with "2" or "5" is false, so
      // without a resume file all five are expected.
      EXPECT_EQ(::access((t / ("dest/d/f" + std::to_string(i))).c_str(), F_OK) == 0, !skipped && !all_skipped);
    }
  }
}

// With two entries the valid indices are -1 to 1, so "2" and "-2" are the nearest refused values.
// The 64-bit limits parse as numbers and must reach the same range error without overflowing.
TEST_F(ArchiverTest, ResumeIndexBeyondTheArchiveIsAnError) {
  const std::string zip = MakeZip({{"a", 0644, "a"}, {"b", 0644, "b"}});
  for (const char* content : {"2", "999999999999", "9223372036854775807", "-2", "-9223372036854775808"}) {
    SCOPED_TRACE(content);
    TempDir t;
    const std::string resume = t / "resume";
    Spit(resume, content);
    Recorder rec;
    ExtractSettings s = rec.Settings(2);
    s.ResumeFrom = resume;
    std::string err;
    try {
      Unzip(zip, t / "dest", s);
    } catch (const core::Error& e) {
      err = e.Message();
    }
    // err stays empty when nothing is thrown, so a missing error fails here as well.
    EXPECT_EQ(err, fmt::format("resume file {} holds entry index {}, but the archive has 2 entries", resume, content));
    EXPECT_TRUE(rec.done.empty()) << "nothing is reported done";
    // A rejected index is the user's to correct, so this error keeps the file, while a failure
    // after the index was accepted removes it.
    EXPECT_EQ(Slurp(resume), content) << "the resume file stays";
    EXPECT_NE(::access((t / "dest/a").c_str(), F_OK), 0);
  }
}

// The size is wrong in both directions: more data than declared, compressed and stored, must stop
// at the declared 1000 bytes, and two bytes declared as 300 MiB must end in an unexpected EOF. By
// then the file may already exist, so the test also checks that the partial file is removed.
TEST_F(ArchiverTest, EntriesThatLieAboutTheirSizeLeaveNothing) {
  struct Case {
    std::string data;
    uint16_t method;
    uint32_t declared;
    std::string error;
  };
  const Case cases[] = {
      {std::string(4 << 20, '\0'), tessel::zip::kDeflate, 1000, "entry big is larger than its header says (1000 bytes)"},
      {std::string(5000, 'x'), tessel::zip::kStore, 1000, "entry big is larger than its header says (1000 bytes)"},
      {"hi", tessel::zip::kDeflate, 300u << 20, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string zip = MakeZip({{"big", 0644, c.data, c.method}});
    // Changes the declared size in the finished archive, because the writer records the true one.
    tessel::zip::testing::DeclareSize(zip, c.declared);
    for (int workers : {1, 3}) {
      TempDir t;
      Recorder rec;
      std::string err;
      try {
        Unzip(zip, t / "dest", rec.Settings(workers));
      } catch (const core::Error& e) {
        err = e.Message();
      }
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      EXPECT_NE(::access((t / "dest/big").c_str(), F_OK), 0) << "the cut entry is removed";
    }
  }
}

TEST_F(ArchiverTest, DryRunWritesNothingButCounts) {
  TempDir t;
  const std::string zip = MakeZip({{"d/", 0755 | core::io::kModeDir.Bits(), ""},
                                   {"d/f", 0644, "f"},
                                   {"l", 0777 | core::io::kModeSymlink.Bits(), "d/f"}});
  Recorder rec;
  ExtractSettings s = rec.Settings(1);
  s.DryRun = true;
  ExtractResult r = Unzip(zip, t / "dest", s);
  EXPECT_EQ(r.Dirs, 1);
  EXPECT_EQ(r.Files, 1);
  EXPECT_EQ(r.Symlinks, 1);
  EXPECT_NE(::access((t / "dest").c_str(), F_OK), 0);
}

// The steps build on each other: a file becomes a folder, that folder is kept with its content on
// a second call, and a link to it is replaced by a real folder of its own. The link is removed
// without being followed, so file/keep survives.
TEST_F(ArchiverTest, MkdirReplacesWhatIsNotAFolder) {
  TempDir t;
  Spit(t / "file", "x");
  Mkdir(t / "file");
  struct ::stat st {};
  ASSERT_EQ(::lstat((t / "file").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  Spit(t / "file/keep", "k");
  Mkdir(t / "file");
  EXPECT_EQ(Slurp(t / "file/keep"), "k");
  ASSERT_EQ(::symlink("file", (t / "link").c_str()), 0);
  Mkdir(t / "link");
  ASSERT_EQ(::lstat((t / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(Slurp(t / "file/keep"), "k") << "the link's target is untouched";
}

// A 512-byte ustar header followed by the data, padded.
std::string TarEntry(const std::string& name, char type, uint32_t mode, const std::string& data,
                     const std::string& link = "") {
  // Zero bytes everywhere, so a field that is not set reads as empty and a shorter value is ended
  // by NUL.
  std::string h(512, '\0');
  auto put = [&](size_t off, size_t len, const std::string& v) {
    // Replaces exactly as many bytes as it inserts and cuts longer values, so the header stays 512
    // bytes long.
    h.replace(off, std::min(len, v.size()), v.substr(0, len));
  };
  auto octal = [](uint64_t v, int width) {
    char b[32];
    // One digit fewer than the field is wide, leaving its last byte NUL: mode 0755 in 8 bytes
    // becomes 0000755.
    std::snprintf(b, sizeof b, "%0*llo", width - 1, static_cast<unsigned long long>(v));
    return std::string(b);
  };
  put(0, 100, name);
  put(100, 8, octal(mode, 8));
  put(108, 8, octal(0, 8));
  put(116, 8, octal(0, 8));
  put(124, 12, octal(data.size(), 12));
  put(136, 12, octal(0, 12));
  // The checksum is defined with its own field read as eight spaces, so they must be in place
  // before the sum is taken.
  put(148, 8, "        ");
  h[156] = type;
  put(157, 100, link);
  // The explicit length keeps the NUL that belongs to the magic; a plain literal would stop before
  // it.
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits and a NUL cover seven of the eight bytes; the last keeps its space.
  put(148, 8, octal(sum, 7) + std::string(1, '\0'));
  std::string body = data;
  // Rounds up to whole blocks: 3 bytes become 512, and an entry without data adds no block.
  body.resize((data.size() + 511) / 512 * 512, '\0');
  return h + body;
}

TEST_F(ArchiverTest, TarTypes) {
  TempDir t;
  // Two zero blocks mark the end of a tar archive.
  const std::string end(1024, '\0');
  const std::string good = TarEntry("dir/", '5', 0755, "") + TarEntry("dir/new", '0', 0755, "new") +
                           TarEntry("old", '\0', 0600, "old") + TarEntry("ln", '2', 0777, "", "dir/new") + end;
  Spit(t / "good.tar", good);
  Recorder rec;
  ExtractResult r = ExtractTar(t / "good.tar", t / "out", rec.Settings(1));
  EXPECT_EQ(r.Dirs, 1);
  EXPECT_EQ(r.Files, 2);
  EXPECT_EQ(r.Symlinks, 1);
  EXPECT_EQ(Slurp(t / "out/dir/new"), "new");
  EXPECT_EQ(Perm(t / "out/dir/new"), 0755u);
  EXPECT_EQ(Slurp(t / "out/old"), "old");
  EXPECT_EQ(Perm(t / "out/old"), 0600u);
  EXPECT_EQ(Slurp(t / "out/ln"), "new");
  EXPECT_TRUE(rec.Has("info: Extracting " + (t / "good.tar") + " to " + (t / "out")));

  // Hard links to earlier entries; devices and FIFOs skipped with a warning.
  Spit(t / "links.tar", TarEntry("a", '0', 0640, "a-bytes") + TarEntry("sub/b", '1', 0644, "", "a") +
                            TarEntry("fifo", '6', 0644, "") + TarEntry("dev", '3', 0644, "") +
                            TarEntry("self", '1', 0644, "", "a") + TarEntry("self", '1', 0644, "", "self") + end);
  r = ExtractTar(t / "links.tar", t / "links", rec.Settings(1));
  // The entries a and sub/b plus both named self; the skipped fifo and dev are not counted. The
  // second self links to its own path and has to be a no-op: replacing the path first, as other
  // hard links do, would delete the very file it refers to.
  EXPECT_EQ(r.Files, 4);
  EXPECT_EQ(Slurp(t / "links/sub/b"), "a-bytes");
  EXPECT_EQ(Slurp(t / "links/self"), "a-bytes");
  struct ::stat a {}, b {};
  ASSERT_EQ(::stat((t / "links/a").c_str(), &a), 0);
  ASSERT_EQ(::stat((t / "links/sub/b").c_str(), &b), 0);
  // The same inode shows a real link and not the copy made when linking is impossible.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_NE(::access((t / "links/fifo").c_str(), F_OK), 0);
  EXPECT_NE(::access((t / "links/dev").c_str(), F_OK), 0);
  EXPECT_TRUE(rec.Has("warning: Skipping fifo: unsupported tar entry type '6'"));
  EXPECT_TRUE(rec.Has("warning: Skipping dev: unsupported tar entry type '3'"));

  // The first message names ../outside and not x, because the link target is checked like an entry
  // path. The type in the last one is printed as a number, and 'V' is 86.
  const std::pair<std::string, std::string> refused[] = {
      {TarEntry("x", '1', 0644, "", "../outside"), "refusing entry ../outside: path leads outside"},
      {TarEntry("x", '1', 0644, "", "missing"), "no such file or directory"},
      {TarEntry("x", 'V', 0644, ""), "Unable to untar entry of type 86"}};
  for (const auto& [entry, message] : refused) {
    Spit(t / "outside", "keep");
    Spit(t / "bad.tar", entry + end);
    try {
      ExtractTar(t / "bad.tar", t / "out2", rec.Settings(1));
      ADD_FAILURE() << message;
    } catch (const core::Error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    // The link target lies next to out2, so this file would be the one reached if the target
    // escaped.
    EXPECT_EQ(Slurp(t / "outside"), "keep");
  }

  // A file where the destination goes is refused and kept.
  Spit(t / "file", "keep");
  try {
    ExtractTar(t / "good.tar", t / "file", rec.Settings(1));
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "mkdir " + (t / "file") + ": not a directory");
  }
  EXPECT_EQ(Slurp(t / "file"), "keep");
  Spit(t / "evil.tar", TarEntry("../evil", '0', 0644, "x") + end);
  EXPECT_THROW(ExtractTar(t / "evil.tar", t / "out3", rec.Settings(1)), core::Error);
  EXPECT_NE(::access((t / "evil").c_str(), F_OK), 0);
}

// Sparse files of PAX archives keep their holes: the bytes read as tar -x
// makes them, the disk holds their data alone. Old GNU sparse entries are
// of a type untar refuses.
TEST_F(ArchiverTest, TarSparseFilesKeepTheirHoles) {
  TempDir t;
  const std::string src = t / "src";
  // big has holes before, between and after its two pieces of data, at 8 MiB and 30 MiB, and empty
  // is one hole throughout. A hole at the end is the delicate one, since no write follows it to
  // give the file its length.
  ASSERT_EQ(std::system(("mkdir -p '" + src + "' && cd '" + src +
                         "' && truncate -s 40M big && printf start | dd of=big bs=1M seek=8 conv=notrunc status=none"
                         " && printf middle | dd of=big bs=1M seek=30 conv=notrunc status=none"
                         " && truncate -s 16M empty")
                            .c_str()),
            0);
  // The second value is the expected error, empty where extraction must succeed. Type 83 is 'S',
  // the old GNU sparse entry.
  const std::pair<std::string, std::string> formats[] = {
      {"--format=posix", ""},
      {"--format=posix --sparse-version=0.0", ""},
      {"--format=posix --sparse-version=0.1", ""},
      {"--format=gnu", "Unable to untar entry of type 83"},
  };
  for (const auto& [flags, error] : formats) {
    SCOPED_TRACE(flags);
    const std::string archive = t / "s.tar", got = t / "got", want = t / "want";
    // The system's tar unpacks the same archive into want, which serves as the reference. got is
    // removed but not made again, as ExtractTar creates it.
    ASSERT_EQ(std::system(("rm -rf '" + got + "' '" + want + "' && mkdir '" + want + "' && tar --sparse " + flags +
                           " -cf '" + archive + "' -C '" + src + "' big empty && tar -xf '" + archive + "' -C '" +
                           want + "'")
                              .c_str()),
              0);
    Recorder rec;
    try {
      ExtractResult r = ExtractTar(archive, got, rec.Settings(1));
      EXPECT_EQ(error, "");
      EXPECT_EQ(r.Files, 2);
    } catch (const core::Error& e) {
      EXPECT_NE(error, "");
      EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
      // A refused archive leaves nothing to compare.
      continue;
    }
    for (const char* name : {"big", "empty"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(std::system(("cmp '" + got + "/" + name + "' '" + want + "/" + name + "'").c_str()), 0);
      struct ::stat st {};
      ASSERT_EQ(::stat((got + "/" + name).c_str(), &st), 0);
      // st_blocks counts units of 512 bytes. The few bytes of data fit far below 64 KiB, while
      // holes written out as zeros would take 40 MiB for big.
      EXPECT_LE(st.st_blocks * 512, 64 * 1024);
    }
  }
}

}  // namespace
}  // namespace quarn::archiver
