/*
 * Extracts archives into temporary folders and compares the trees with those of unzip, or with the
 * source tree. The fixture builds a source tree and packs it with the zip command; the tests then
 * kill and resume the extraction, damage its checkpoints, change bytes of the archive, or write
 * archives that a tool would not produce. The commands zip, unzip and 7z have to be installed.
 * Several tests also check that the situation they are about really occurred, so that they cannot
 * pass without testing it.
 */
#include "keplin/zipextractor/zipextractor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <deque>
#include <fstream>

#include "core/io/buffer.h"
#include "core/io/os_file.h"
#include "keplin/crash_resume_test_util.h"
#include "keplin/foldersink.h"
#include "tessel/zip/lzma_support.h"
#include "tessel/zip/reader.h"
#include "tessel/zip/writer.h"
#include "tessel/zip/zip_test_util.h"

namespace keplin::zipextractor {
namespace {

using testing::Sh;
using testing::Snapshot;
using testing::TempDir;
using testing::ToolSnapshot;

// Each test has its own temporary folder, in which the source tree, the archive and the outputs
// lie side by side.
class ZipExtractorTest : public ::testing::Test {
 protected:
  // The umask belongs to the process and is inherited by the tools it starts. Fixing it keeps the
  // mode comparisons independent of the shell that runs the tests.
  static void SetUpTestSuite() {
    ::umask(022);
    keplin::RegisterTypes();
    RegisterTypes();
    // The comma expression gives the call a value, so it can initialise a local static and runs
    // once even if the suite is set up again.
    static bool lzma = (tessel::zip::RegisterLzmaSupport(), true);
    (void)lzma;
  }

  // A tree of every kind of entry: text (deflated), random (stored by
  // -n .bin), empty, odd modes, links to files, folders and nowhere.
  void MakeTree(const std::string& src) {
    using testing::RandomBytes;
    using testing::TextBytes;
    using testing::WriteFile;
    WriteFile(src + "/empty.txt", "");
    WriteFile(src + "/one", "x", 0600);
    WriteFile(src + "/text.txt", TextBytes(1500 * 1024, 1));
    WriteFile(src + "/rand.bin", RandomBytes(300 * 1024, 2));
    WriteFile(src + "/run.sh", "#!/bin/sh\necho hi\n", 0755);
    WriteFile(src + "/setuid", "s", 04755);
    WriteFile(src + "/open", "o", 0777);
    // The odd 17 bytes keep the size off any round block boundary, so the last piece of the copy
    // is a short one.
    WriteFile(src + "/dir/sub/big.txt", TextBytes(2 * 1024 * 1024 + 17, 3));
    WriteFile(src + "/dir/sub/rand2.bin", RandomBytes(70 * 1024 + 5, 4));
    WriteFile(src + "/dir/spaces and \xc3\xbcnicode.txt", TextBytes(40000, 5));
    std::filesystem::create_directories(src + "/dir/emptydir");
    std::filesystem::create_symlink("text.txt", src + "/link");
    std::filesystem::create_symlink("dir/sub", src + "/dirlink");
    // The target does not exist, so the link can only be recreated as a link and never followed.
    std::filesystem::create_symlink("../nowhere", src + "/dir/dangling");
  }

  // Zips from inside the source folder to get relative names, and puts the archive beside that
  // folder so it does not pack itself. The option -y stores links as links instead of the files
  // they point to.
  std::string MakeZip(const std::string& flags = "-n .bin") {
    MakeTree(tmp_ / "src");
    Sh(tmp_ / "src", "zip -q -r -y " + flags + " ../a.zip .");
    return tmp_ / "a.zip";
  }

  // Returns a function that opens the archive anew at each call, so no file handle or extractor
  // outlives one attempt. The file is declared before the extractor, which borrows it, and so is
  // destroyed after it.
  static testing::WithExtractor Over(const std::string& archive) {
    return [archive](const std::function<void(Extractor&)>& use) {
      core::io::OsFile f = core::io::Open(archive);
      auto ex = New(f, f.Stat().Size());
      use(*ex);
    };
  }

  // The output folder has a fixed name, so call this once per test; a second call would find the
  // files already there.
  std::map<std::string, testing::Node> Unzipped(const std::string& archive) {
    std::string out = tmp_ / "unzipped";
    Sh(tmp_.Path(), "unzip -q '" + archive + "' -d '" + out + "'");
    return ToolSnapshot(out);
  }

  TempDir tmp_;
};

TEST_F(ZipExtractorTest, FreshExtractionMatchesUnzip) {
  std::string zip = MakeZip();
  std::vector<std::string> messages;
  auto consumer = std::make_shared<quarn::state::Consumer>();
  consumer->OnMessage = [&](std::string_view, std::string_view m) { messages.emplace_back(m); };

  core::io::OsFile f = core::io::Open(zip);
  auto ex = New(f, f.Stat().Size());
  EXPECT_EQ(ToString(ex->Features()), "zip: resume=block +preallocate +randomaccess");
  ex->SetConsumer(consumer);
  FolderSink sink(tmp_ / "out");
  ExtractorResult res = ex->Resume(nullptr, sink);
  // Closed before the snapshot, so that the sink is finished with the files when they are read.
  sink.Close();

  EXPECT_EQ(Snapshot(tmp_ / "out"), Unzipped(zip));
  // The result's entries are built anew from the archive, so the offsets reached while writing do
  // not show in them.
  for (const auto& e : res.Entries) EXPECT_EQ(e->WriteOffset, 0) << e->CanonicalPath;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "→ Starting fresh extraction");
  EXPECT_NE(messages.back().find("Extracted "), std::string::npos) << messages.back();
  EXPECT_NE(messages.back().find(res.Stats()), std::string::npos);
}

TEST_F(ZipExtractorTest, KilledAtManyPointsAndResumedMatchesUnzip) {
  std::string zip = MakeZip();
  const auto expected = Unzipped(zip);
  // In the background the kills also land while the writer's thread syncs
  // the entry or replaces the checkpoint file.
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background writer" : "synchronous");
    // Each mode has its own folder and checkpoint file; otherwise the second would find the
    // finished output of the first.
    const std::string out = tmp_ / (background ? "out-bg" : "out");
    auto stats = testing::ExtractWithCrashes(Over(zip), out, out + ".json", 64 * 1024, 7, 60, background);
    ASSERT_EQ(stats.exit_code, 0) << stats.last_error;
    // An extraction that was hardly ever killed would match too and prove nothing, so the counts
    // are checked as well.
    EXPECT_GT(stats.killed, 10);
    EXPECT_GT(stats.resumed_inside_entry, 5) << "the kills must land inside entries";
    EXPECT_EQ(Snapshot(out), expected);
  }
}

TEST_F(ZipExtractorTest, StopAndResumeFromDamagedCheckpoints) {
  std::string zip = MakeZip();
  auto expected = Unzipped(zip);
  // A checkpoint taken inside an entry, then changed the ways a stale or
  // damaged file could change it; each resume must still give the tree.
  struct Case {
    const char* name;
    std::function<void(ExtractorCheckpoint&)> damage;
  };
  const Case cases[] = {
      {"as saved", [](ExtractorCheckpoint&) {}},
      {"no checksum state", [](ExtractorCheckpoint& c) { c.Data = {}; }},
      {"no source checkpoint", [](ExtractorCheckpoint& c) { c.SourceCheckpoint.reset(); }},
      {"entry of another archive", [](ExtractorCheckpoint& c) { c.Entry->CanonicalPath = "other"; }},
      {"source past the writer",
       [](ExtractorCheckpoint& c) {
         // Both offsets are changed alike, so the checksum state still passes its check and the
         // source is found ahead of the writer. Changing WriteOffset alone would already restart
         // the entry at the earlier comparison.
         c.Entry->WriteOffset = 1;
         if (auto* s = c.Data.As<ZipExtractorState>()) s->HashOffset = 1;
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The position in the array gives each case its own output folder, so none starts from
    // another's files.
    std::string out = tmp_ / (std::string("out-") + std::to_string(&tc - cases));
    core::io::OsFile f = core::io::Open(zip);
    auto save = std::make_shared<testing::CheckpointFile>(tmp_ / "stop.json", 256 * 1024);
    // Ends the first run partway through the archive, leaving a checkpoint to damage.
    save->stop_at_save = 3;
    {
      auto ex = New(f, f.Stat().Size());
      ex->SetSaveConsumer(save);
      FolderSink sink(out);
      try {
        ex->Resume(nullptr, sink);
        FAIL() << "no stop";
      } catch (const core::Error& e) {
        EXPECT_TRUE(e.SameAs(ErrStop())) << e.Message();
      }
      sink.Close();
    }
    auto cp = testing::LoadCheckpoint(tmp_ / "stop.json");
    // The damage is only meaningful inside an entry that has begun; this also guards the cases
    // that dereference Entry.
    ASSERT_TRUE(cp && cp->Entry && cp->Entry->WriteOffset > 0);
    tc.damage(*cp);
    // A new extractor over the same file, with no state from the stopped one except the checkpoint
    // and the files in the folder.
    auto ex = New(f, f.Stat().Size());
    FolderSink sink(out);
    ex->Resume(cp, sink);
    sink.Close();
    EXPECT_EQ(Snapshot(out), expected);
  }

  core::io::OsFile f = core::io::Open(zip);
  auto ex = New(f, f.Stat().Size());
  auto bad = std::make_shared<ExtractorCheckpoint>();
  // Rejected before the sink is used, as the index is checked ahead of any extraction.
  bad->EntryIndex = -1;
  FolderSink sink(tmp_ / "neg");
  EXPECT_THROW(ex->Resume(bad, sink), core::Error);
}

// Offsets of an entry inside the archive file.
struct Where {
  int64_t data = 0;
  int64_t central_crc = 0;
  int64_t local_crc = 0;
};
Where Locate(const std::string& zip, const std::string& name) {
  core::io::OsFile f = core::io::Open(zip);
  auto zr = tessel::zip::NewReader(f, f.Stat().Size());
  std::string bytes = testing::ReadFile(zip);
  for (const auto& e : zr->File) {
    if (e->Name != name) continue;
    Where w;
    w.data = e->DataOffset();
    // In a local header the CRC follows the 4-byte signature and five 2-byte fields: 4 + 10 = 14.
    w.local_crc = e->headerOffset + 14;
    // The central header: signature, then the name at offset 46.
    for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 1)) {
      // The central header has six 2-byte fields before the CRC, so it lies at 4 + 12 = 16.
      // Comparing the name picks the right header among all those found, and passes over a
      // signature that occurs by chance in compressed data.
      if (bytes.compare(at + 46, name.size(), name) == 0) w.central_crc = static_cast<int64_t>(at) + 16;
    }
    return w;
  }
  ADD_FAILURE() << name << " not in " << zip;
  return {};
}

TEST_F(ZipExtractorTest, ChecksumMismatchIsAnErrorAlsoAcrossResumes) {
  std::string zip = MakeZip();
  struct Case {
    const char* name;
    std::string entry;
    bool flip_data;  // else: change the recorded CRC
  };
  const Case cases[] = {
      {"stored data byte", "dir/sub/rand2.bin", true},
      {"deflated entry's CRC", "dir/sub/big.txt", false},
      {"stored entry's CRC", "rand.bin", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Read again from the good archive for each case, so the changes do not add up.
    std::string bytes = testing::ReadFile(zip);
    Where w = Locate(zip, tc.entry);
    if (tc.flip_data) {
      // The entry is stored and holds 71685 bytes, so offset 1000 lies inside it. The size stays
      // the same, which leaves only the CRC to reveal the change.
      bytes[static_cast<size_t>(w.data + 1000)] ^= 0x55;
    } else {
      // Both copies of the CRC get the same change, so the two headers still agree with each other
      // and only the content differs from them.
      bytes[static_cast<size_t>(w.central_crc)] ^= 1;
      bytes[static_cast<size_t>(w.local_crc)] ^= 1;
    }
    std::string bad = tmp_ / "bad.zip";
    testing::WriteFile(bad, bytes);

    // In one go, and killed many times with checkpoints inside the entry.
    std::string out = tmp_ / (std::string("bad-") + std::to_string(&tc - cases));
    {
      core::io::OsFile f = core::io::Open(bad);
      auto ex = New(f, f.Stat().Size());
      FolderSink sink(out);
      try {
        ex->Resume(nullptr, sink);
        ADD_FAILURE() << "no error";
      } catch (const core::Error& e) {
        EXPECT_EQ(e.Message(), tc.entry + ": zip: checksum error");
        EXPECT_TRUE(core::Is(e, tessel::zip::ErrChecksum()));
      }
      sink.Close();
      // The files reserved for the entries after it were never written:
      // none is left behind as if extracted.
      bool after = false;
      int left = 0;
      for (const auto& e : ex->Entries()) {
        if (after && e->Kind == EntryKindFile) {
          EXPECT_FALSE(std::filesystem::exists(out + "/" + e->CanonicalPath)) << e->CanonicalPath;
          ++left;
        }
        // Set after the check above, so the bad entry itself is not looked at, only those behind
        // it.
        if (e->CanonicalPath == tc.entry) after = true;
      }
      // Had the bad entry been the last file, the loop would have checked nothing.
      EXPECT_GT(left, 0);
    }
    // The killed runs have to start from an empty folder, without what the first extraction left.
    std::filesystem::remove_all(out);
    std::string cp = out + ".json";
    auto stats = testing::ExtractWithCrashes(Over(bad), out, cp, 16 * 1024, 11, 40);
    EXPECT_EQ(stats.exit_code, 3);
    // The same message as in one go shows that the checksum survives the resumes: one restarted at
    // a checkpoint would cover only the later bytes.
    EXPECT_EQ(stats.last_error, tc.entry + ": zip: checksum error");
    // The last checkpoint never counts the bad entry as done.
    auto last = testing::LoadCheckpoint(cp);
    core::io::OsFile f = core::io::Open(bad);
    auto entries = New(f, f.Stat().Size())->Entries();
    for (size_t i = 0; last && i < entries.size(); ++i) {
      if (entries[i]->CanonicalPath == tc.entry) {
        // An index equal to i means the run was still inside the bad entry; i + 1 would count it
        // as done. Without a checkpoint the loop does not run.
        EXPECT_LE(last->EntryIndex, static_cast<int64_t>(i));
      }
    }
  }
}

TEST_F(ZipExtractorTest, LzmaEntriesResumeAtEntryBoundaries) {
  // Entries smaller than the distance between kills, so that boundaries
  // are reached between them.
  for (int i = 0; i < 40; ++i) {
    // The sizes go from 20000 to 59000 bytes, about 1.5 MiB in all, spread over three folders.
    testing::WriteFile(tmp_ / fmt::format("src/d{}/f{}.txt", i % 3, i), testing::TextBytes(20000 + 1000 * i, i));
  }
  std::filesystem::create_symlink("d0/f0.txt", tmp_ / "src/link");
  // Packed with 7z, which can write LZMA entries into a zip archive.
  Sh(tmp_ / "src", "7z a -tzip -mm=LZMA ../l.zip . >/dev/null");
  std::string zip = tmp_ / "l.zip";
  {
    core::io::OsFile f = core::io::Open(zip);
    EXPECT_EQ(ToString(New(f, f.Stat().Size())->Features()), "zip: resume=entry +preallocate +randomaccess");
  }
  auto stats = testing::ExtractWithCrashes(Over(zip), tmp_ / "out", tmp_ / "cp.json", 32 * 1024, 5, 25);
  ASSERT_EQ(stats.exit_code, 0) << stats.last_error;
  EXPECT_GT(stats.killed, 0);
  EXPECT_GT(stats.resumed, 0) << "boundary checkpoints after whole entries";
  // 7z keeps no Unix modes: kinds, bytes and link targets must be the tree's.
  auto ours = Snapshot(tmp_ / "out");
  auto theirs = Snapshot(tmp_ / "src");
  // Equal counts, together with finding each source path in the output, mean that the two sets of
  // paths are the same and nothing extra was written.
  ASSERT_EQ(ours.size(), theirs.size());
  for (const auto& [path, node] : theirs) {
    ASSERT_TRUE(ours.count(path)) << path;
    EXPECT_EQ(ours[path].kind, node.kind) << path;
    EXPECT_EQ(ours[path].data, node.data) << path;
  }
}

// An archive written entry by entry with our own writer: names and links
// that no zip tool would write.
std::string HostileZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& links,
                       const std::vector<std::string>& files) {
  core::io::BufferWriter buf;
  auto w = tessel::zip::Writer::NewWriter(buf);
  // A deque leaves its elements in place when it grows at the end, where a vector would move them
  // and leave those pointers dangling.
  std::deque<tessel::zip::FileHeader> headers;  // the writer keeps pointers to them
  // The links come first, so they already exist when a later file's name leads through them.
  for (const auto& [name, target] : links) {
    tessel::zip::FileHeader& h = headers.emplace_back();
    h.Name = name;
    h.SetMode(core::io::kModeSymlink | core::io::FileMode(0777));
    // A link's target is stored as the content of its entry.
    w->CreateHeader(h).Write(core::io::AsBytes(target));
  }
  for (const auto& name : files) {
    tessel::zip::FileHeader& h = headers.emplace_back();
    h.Name = name;
    h.SetMode(core::io::FileMode(0644));
    w->CreateHeader(h).Write(core::io::AsBytes("payload\n"));
  }
  // Writes the central directory, without which the reader could not list the entries.
  w->Close();
  testing::WriteFile(path, std::string(buf.String()));
  return path;
}

// Extracts `zip` afresh into a folder sink at `out`; the error's message,
// empty when it succeeded.
std::string ExtractError(const std::string& zip, const std::string& out) {
  core::io::OsFile f = core::io::Open(zip);
  auto ex = New(f, f.Stat().Size());
  FolderSink sink(out);
  std::string err;
  // Only core::Error becomes a message; an exception of another type would fail the test. The sink
  // is closed in both outcomes.
  try {
    ex->Resume(nullptr, sink);
  } catch (const core::Error& e) {
    err = e.Message();
  }
  sink.Close();
  return err;
}

TEST_F(ZipExtractorTest, HostileEntriesAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> files;
    std::string error;   // empty: succeeds
    std::string lands;   // a path under out that must then hold "payload\n"
  };
  const Case cases[] = {
      {"climbing name", {}, {"../evil"}, "open ../evil: path leads outside", ""},
      {"climbing deep", {}, {"a/../../evil"}, "path leads outside", ""},
      {"absolute name", {}, {"/abs/evil"}, "", "abs/evil"},
      {"climb and back", {}, {"a/../b"}, "", "b"},
      {"through a link out", {{"l", "../outside"}}, {"l/evil"}, "symbolic link", ""},
      {"through an absolute link", {{"l", "/tmp"}}, {"l/evil"}, "symbolic link", ""},
      {"link at the folder itself", {{"a/..", "/tmp"}}, {}, "destination folder itself", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir t;
    std::string zip = HostileZip(t / "h.zip", tc.links, tc.files);
    std::filesystem::create_directories(t / "outside");
    // The output lies two levels down, so that a name such as ../evil would land in root/evil,
    // still inside the temporary folder, where the check below can see it.
    std::string err = ExtractError(zip, t / "root/out");
    if (tc.error.empty()) {
      EXPECT_EQ(err, "");
      // Names that stay inside are accepted: a/../b becomes b, and the absolute /abs/evil is
      // placed beneath the output folder.
      EXPECT_EQ(testing::ReadFile(t / ("root/out/" + tc.lands)), "payload\n");
    } else {
      EXPECT_NE(err.find(tc.error), std::string::npos) << err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(t / "outside"));
    EXPECT_FALSE(std::filesystem::exists(t / "root/evil"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil"));
  }
}

// Bytes the folder's files occupy on disk.
int64_t DiskBytes(const std::string& dir) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct ::stat st {};
    // The field st_blocks counts units of 512 bytes whatever the file system's block size. Unlike
    // the file's length it shows space really taken, so reserved blocks count and holes do not.
    // Links are measured themselves and not followed.
    if (::lstat(e.path().c_str(), &st) == 0) n += int64_t(st.st_blocks) * 512;
  }
  return n;
}

TEST_F(ZipExtractorTest, EntriesThatLieAboutTheirSize) {
  struct Case {
    const char* name;
    std::string content;
    const char* flags;
    uint32_t declared;
    std::string error;
  };
  // The first case packs 8 MiB of zeros and declares 1000 bytes; the last holds 2 bytes and
  // declares 300 MiB.
  const Case cases[] = {
      // Inflates to far more than it says: stops at the declared size.
      {"bomb", std::string(8 << 20, '\0'), "-9", 1000, "entry f0 is larger than its header says (1000 bytes)"},
      {"stored, too long", testing::TextBytes(200000, 7), "-0", 1000, "larger than its header says"},
      // Says far more than it holds: reserves no more than it could hold.
      {"tiny, declared huge", "hi", "-9", 300u << 20, "unexpected EOF"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir t;
    // Five equal files: the first one fails, and the rest show what becomes of the space reserved
    // for entries that are never reached.
    for (int i = 0; i < 5; ++i) testing::WriteFile(t / ("src/f" + std::to_string(i)), tc.content);
    Sh(t / "src", std::string("zip -q ") + tc.flags + " ../a.zip f0 f1 f2 f3 f4");
    std::string bytes = testing::ReadFile(t / "a.zip");
    tessel::zip::testing::DeclareSize(bytes, tc.declared);
    testing::WriteFile(t / "a.zip", bytes);
    std::string err = ExtractError(t / "a.zip", t / "out");
    EXPECT_NE(err.find(tc.error), std::string::npos) << err;
    // The entry that failed is gone; the others hold no more than the archive.
    EXPECT_FALSE(std::filesystem::exists(t / "out/f0"));
    // The limit is 65536 bytes. Reserving the declared 300 MiB for each entry and leaving it there
    // would exceed it many times over.
    EXPECT_LT(DiskBytes(t / "out"), 64 << 10);
  }
}

}  // namespace
}  // namespace keplin::zipextractor
