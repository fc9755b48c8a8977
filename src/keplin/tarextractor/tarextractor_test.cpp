/*
 * Compares the extractor's output with what the system's tar and gzip make of the same archives.
 * Most tests build a tree or an archive in a temporary folder, extract it through Over and a
 * FolderSink, and compare snapshots of the results. Interrupted runs use a checkpoint file: one
 * extractor stops, fails or is killed, and a new one goes on from the loaded checkpoint in the
 * same output folder. The last test builds its archives byte by byte, to get entries that tar
 * wouldn't readily write. The tests need tar, gzip, bzip2 and a shell on the machine.
 */
#include "keplin/tarextractor/tarextractor.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/io/os_file.h"
#include "core/record/json.h"
#include "keplin/bzip2_source.h"
#include "keplin/crash_resume_test_util.h"
#include "keplin/foldersink.h"
#include "keplin/gzip_source.h"
#include "keplin/seek_source.h"

namespace keplin::tarextractor {
namespace {

using testing::Node;
using testing::Sh;
using testing::Snapshot;
using testing::TempDir;

enum class Comp { kNone, kGzip, kBzip2 };

// Gives a function that builds the whole chain anew at each call: file, seek source, perhaps a
// decompressing source, extractor. That is how a resumed run gets fresh objects, as it would in a
// new process. The extractor is valid only inside `use`, as the chain is torn down when it
// returns.
testing::WithExtractor Over(const std::string& archive, Comp comp) {
  return [archive, comp](const std::function<void(Extractor&)>& use) {
    core::io::OsFile f = core::io::Open(archive);
    auto seek = seeksource::FromFile(f);
    std::unique_ptr<Source> top;
    if (comp == Comp::kGzip) top = gzipsource::New(*seek);
    if (comp == Comp::kBzip2) top = bzip2source::New(*seek);
    auto ex = New(top ? *top : *seek);
    use(*ex);
  };
}

// What `tar -x` made, as we must make it: modes under umask 022, and
// without the entries we skip (FIFOs and the like).
std::map<std::string, Node> Expected(const std::string& dir) {
  auto m = testing::ToolSnapshot(dir);
  // The extractor skips such entries with a warning, so tar's copy of them must not count as a
  // difference.
  std::erase_if(m, [](const auto& kv) { return kv.second.kind == '?'; });
  return m;
}

class TarExtractorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::umask(022);
    // Checkpoints are read back from JSON, and their Data can be rebuilt only if its type is
    // registered by then.
    keplin::RegisterTypes();
    RegisterTypes();
  }

  // Each item stands for a case in the format or the sink: no data, one byte, sizes that don't
  // fill the last block, unusual modes, long names, an empty folder, both kinds of link, and a
  // FIFO that has to be skipped.
  void MakeTree(const std::string& src) {
    using testing::RandomBytes;
    using testing::TextBytes;
    using testing::WriteFile;
    WriteFile(src + "/empty.txt", "");
    WriteFile(src + "/one", "x", 0600);
    WriteFile(src + "/text.txt", TextBytes(900 * 1024, 1));
    // The odd 3 bytes leave the last 512-byte block mostly padding, which the reader must not pass
    // on as data.
    WriteFile(src + "/rand.bin", RandomBytes(300 * 1024 + 3, 2));
    WriteFile(src + "/run.sh", "#!/bin/sh\necho hi\n", 0755);
    WriteFile(src + "/setuid", "s", 04755);
    // A header's name field holds 100 bytes, so the 120-character folder alone forces tar to write
    // a long name in an extra entry.
    std::string deep = src + "/dir/" + std::string(120, 'n') + "/" + std::string(90, 'm');
    WriteFile(deep + "/long name.txt", TextBytes(70000, 3));
    // Over a MiB in one file leaves room for many checkpoints inside it.
    WriteFile(src + "/dir/sub/big.txt", TextBytes(1024 * 1024 + 17, 4));
    std::filesystem::create_directories(src + "/dir/emptydir");
    std::filesystem::create_symlink("text.txt", src + "/link");
    // The target doesn't exist: a link has to be made without looking at what it points to.
    std::filesystem::create_symlink("../nowhere", src + "/dir/dangling");
    // tar stores the data under whichever of the two names it meets first and makes the other a
    // hard link entry.
    std::filesystem::create_hard_link(src + "/dir/sub/big.txt", src + "/hard.txt");
    ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0644), 0);
  }

  TempDir tmp_;
};

struct Variant {
  const char* name;
  const char* tar_flags;
  Comp comp;
  const char* features;
};
const Variant kVariants[] = {
    {"gnu", "--format=gnu -cf", Comp::kNone, "tar: resume=block (via source seek: resume=block)"},
    {"pax", "--format=posix -cf", Comp::kNone, "tar: resume=block (via source seek: resume=block)"},
    {"gzip", "-czf", Comp::kGzip, "tar: resume=block (via source gzip: resume=block)"},
    // 100 kB blocks: bzip2's safe points are its block ends.
    {"bzip2", "-I 'bzip2 -1' -cf", Comp::kBzip2, "tar: resume=block (via source bzip2: resume=block)"},
};

// For every archive variant, one uninterrupted run and two runs that are killed again and again
// must all end in the tree that tar itself extracts.
TEST_F(TarExtractorTest, MatchesTarFreshAndAfterCrashes) {
  MakeTree(tmp_ / "src");
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    std::string archive = tmp_ / (std::string("a-") + v.name);
    // Archiving "." puts "./" before the names, which is why the warning below speaks of "./fifo".
    Sh(tmp_ / "src", std::string("tar ") + v.tar_flags + " '" + archive + "' .");
    std::string theirs = archive + ".tar-x";
    std::filesystem::create_directories(theirs);
    Sh(theirs, "tar -xf '" + archive + "'");
    auto expected = Expected(theirs);

    std::vector<std::string> warnings;
    auto consumer = std::make_shared<quarn::state::Consumer>();
    consumer->OnMessage = [&](std::string_view level, std::string_view m) {
      if (level == "warning") warnings.emplace_back(m);
    };
    std::string fresh = archive + ".fresh";
    Over(archive, v.comp)([&](Extractor& ex) {
      EXPECT_EQ(ToString(ex.Features()), v.features);
      ex.SetConsumer(consumer);
      FolderSink sink(fresh);
      ExtractorResult r = ex.Resume(nullptr, sink);
      sink.Close();
      EXPECT_NE(r.Stats().find("symlinks)"), std::string::npos);
    });
    EXPECT_EQ(Snapshot(fresh), expected);
    // Comparing the whole list also shows that nothing but the FIFO was warned about.
    EXPECT_EQ(warnings, std::vector<std::string>{"Skipping ./fifo: unsupported tar entry type '6'"});

    for (bool background : {false, true}) {
      SCOPED_TRACE(background ? "background writer" : "synchronous");
      std::string out = archive + (background ? ".out-bg" : ".out");
      auto stats = testing::ExtractWithCrashes(Over(archive, v.comp), out, out + ".json", 48 * 1024, 3, 40, background);
      ASSERT_EQ(stats.exit_code, 0) << stats.last_error;
      // Without these two lower bounds the equal snapshot could come from runs that were hardly
      // interrupted and would say little about resuming.
      EXPECT_GT(stats.killed, 5);
      EXPECT_GT(stats.resumed_inside_entry, 3);
      EXPECT_EQ(Snapshot(out), expected);
    }
  }
}

// Whatever is done to the checkpoint, the resumed run must still end in the right tree, over the
// partial output of the stopped one.
TEST_F(TarExtractorTest, UnusableCheckpointsStartOver) {
  MakeTree(tmp_ / "src");
  std::string archive = tmp_ / "a.tgz";
  Sh(tmp_ / "src", "tar -czf '" + archive + "' .");
  std::filesystem::create_directories(tmp_ / "theirs");
  Sh(tmp_ / "theirs", "tar -xf '" + archive + "'");
  auto expected = Expected(tmp_ / "theirs");
  struct Case {
    const char* name;
    std::function<void(ExtractorCheckpoint&)> damage;
  };
  // The second case has no state for TryResume to find and the third fails Consistent, so both
  // start afresh. The last one still passes: with no source checkpoint the source begins at its
  // start, and TryResume reads up to the tar reader's offset. It costs time but keeps the entry's
  // progress.
  const Case cases[] = {
      {"as saved", [](ExtractorCheckpoint&) {}},
      {"no state", [](ExtractorCheckpoint& c) { c.Data = {}; }},
      {"writer ahead of the reader", [](ExtractorCheckpoint& c) { c.Entry->WriteOffset += 1; }},
      {"no source checkpoint", [](ExtractorCheckpoint& c) { c.SourceCheckpoint.reset(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The index in the array names the folder, so the third case writes to "out-2". The loop
    // variable has to be a reference for this subtraction to work.
    std::string out = tmp_ / (std::string("out-") + std::to_string(&tc - cases));
    auto save = std::make_shared<testing::CheckpointFile>(out + ".json", 200 * 1024);
    save->stop_at_save = 4;
    Over(archive, Comp::kGzip)([&](Extractor& ex) {
      ex.SetSaveConsumer(save);
      FolderSink sink(out);
      try {
        ex.Resume(nullptr, sink);
        // Reached only if the extraction ran through, in which case there would be no stop to
        // resume from.
        ADD_FAILURE() << "no stop";
      } catch (const core::Error& e) {
        EXPECT_TRUE(e.SameAs(ErrStop())) << e.Message();
      }
      sink.Close();
    });
    auto cp = testing::LoadCheckpoint(out + ".json");
    // The damage below changes the entry, so the stop must have fallen inside a file and after its
    // first bytes.
    ASSERT_TRUE(cp && cp->Entry && cp->Entry->WriteOffset > 0);
    tc.damage(*cp);
    // A new extractor gets the same folder, with the stopped run's files still in it.
    Over(archive, Comp::kGzip)([&](Extractor& ex) {
      FolderSink sink(out);
      ex.Resume(cp, sink);
      sink.Close();
    });
    EXPECT_EQ(Snapshot(out), expected);
  }
}

// A .tar.gz is read to its gzip trailer: the tar's end blocks come before
// the CRC-32 and length that vouch for everything extracted, fresh or
// resumed. Each damage below passes the tar reader and fails `gzip -t`.
TEST_F(TarExtractorTest, GzipTrailerIsCheckedFreshAndResumed) {
  // Random bytes don't compress, which lets the test find a piece of the file unchanged in the
  // archive.
  const std::string random = testing::RandomBytes(300 * 1024, 7);
  testing::WriteFile(tmp_ / "src/rand.bin", random);
  const std::string archive = tmp_ / "a.tgz";
  Sh(tmp_ / "src", "tar -cf - rand.bin | gzip -n -6 > '" + archive + "'");
  const std::string whole = testing::ReadFile(archive);
  // Random bytes go into stored blocks: an edit there decodes fine.
  const size_t stored = whole.find(random.substr(200 * 1024, 64));
  ASSERT_NE(stored, std::string::npos);

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* error;
  };
  // A gzip file ends in 8 bytes: the CRC-32, then the length, 4 bytes each. So size - 8 is the
  // first byte of the checksum and size - 2 the third byte of the length. Changing one bit is
  // enough for a mismatch.
  const Case cases[] = {
      {"stored byte changed", [&](std::string& b) { b[stored + 10] ^= 0x40; }, "gzip: invalid checksum"},
      {"CRC-32 changed", [](std::string& b) { b[b.size() - 8] ^= 1; }, "gzip: invalid checksum"},
      {"length changed", [](std::string& b) { b[b.size() - 2] ^= 1; }, "gzip: invalid checksum"},
      {"trailer cut off", [](std::string& b) { b.resize(b.size() - 8); }, "unexpected EOF"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string bad = whole;
    tc.damage(bad);
    const std::string damaged = tmp_ / "bad.tgz";
    testing::WriteFile(damaged, bad);
    // Makes sure that the damage is real: if gzip accepted the file, an error from the extractor
    // would prove nothing.
    ASSERT_NE(std::system(("gzip -t '" + damaged + "' 2>/dev/null").c_str()), 0);
    const std::string out = tmp_ / (std::string("out-") + std::to_string(&tc - cases));
    // Runs one extraction and returns its error text, empty on success. Either argument may be
    // null: no checkpoint means a fresh run, and no consumer keeps the extractor's default.
    auto resume = [&](std::shared_ptr<ExtractorCheckpoint> cp, std::shared_ptr<SaveConsumer> save) {
      std::string err;
      Over(damaged, Comp::kGzip)([&](Extractor& ex) {
        if (save) ex.SetSaveConsumer(save);
        FolderSink sink(out);
        try {
          ex.Resume(std::move(cp), sink);
        } catch (const core::Error& e) {
          err = e.Message();
        }
        sink.Close();
      });
      return err;
    };
    EXPECT_EQ(resume(nullptr, nullptr), tc.error);
    // Stopped early inside the file, then resumed to the end.
    auto save = std::make_shared<testing::CheckpointFile>(out + ".json", 64 * 1024);
    save->stop_at_save = 1;
    EXPECT_EQ(resume(nullptr, save), "copy was stopped after save!");
    auto cp = testing::LoadCheckpoint(out + ".json");
    // The stop has to lie before the changed byte, or the resumed run would not read it.
    ASSERT_TRUE(cp && cp->Entry && cp->Entry->WriteOffset > 0 && cp->Entry->WriteOffset < 200 * 1024);
    // To give the same answer, the checksum must cover the bytes before the checkpoint too, though
    // this run didn't read them. The whole archives resumed in the other tests show that a resume
    // alone doesn't cause the error.
    EXPECT_EQ(resume(cp, nullptr), tc.error);
  }
}

// Forwards to a folder sink; every entry sync from the `fail_from`-th on
// fails as a disk error would, also when run later on another thread.
class FailingSyncSink final : public testing::ForwardingSink {
 public:
  FailingSyncSink(Sink& inner, int fail_from) : ForwardingSink(inner), fail_from_(fail_from) {}
  std::shared_ptr<EntryWriter> GetWriter(std::shared_ptr<Entry> entry) override {
    return std::make_shared<W>(inner_.GetWriter(std::move(entry)), *this);
  }
  // Counted across all writers of this sink, so "the second sync" may belong to a different file
  // than the first.
  int syncs = 0;

 private:
  struct W final : Writer {
    W(std::shared_ptr<EntryWriter> w, FailingSyncSink& s) : Writer(std::move(w)), s_(s) {}
    // Goes through SyncLater so that both ways of syncing are counted and fail alike.
    void Sync() override { SyncLater()(); }
    SyncFunc SyncLater() override {
      // Counts first, then compares: with fail_from 2 the first request gives 1 and passes, the
      // second gives 2 and fails.
      if (++s_.syncs < s_.fail_from_) return w_->SyncLater();
      // The error comes when the function is run, not when it is asked for. It captures nothing,
      // so it can run on another thread after the writer is gone.
      return [] { throw core::ErrnoError("sync", "a.bin", EIO); };
    }
    FailingSyncSink& s_;
  };
  int fail_from_;
};

// A checkpoint whose data didn't reach the disk must not replace the one before it, and the
// extraction must not carry on as if it had.
TEST_F(TarExtractorTest, FailedSyncEndsTheExtractionAndIsNeverSaved) {
  MakeTree(tmp_ / "src");
  std::string archive = tmp_ / "a.tgz";
  Sh(tmp_ / "src", "tar -czf '" + archive + "' .");
  std::filesystem::create_directories(tmp_ / "theirs");
  Sh(tmp_ / "theirs", "tar -xf '" + archive + "'");
  auto expected = Expected(tmp_ / "theirs");
  // Synchronously the failure ends the save it belongs to; in the background
  // it comes out of the next save. Either way the file keeps the checkpoint
  // before it.
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background writer" : "synchronous");
    std::string out = tmp_ / (background ? "out-bg" : "out");
    auto save = std::make_shared<testing::CheckpointFile>(out + ".json", 200 * 1024, background);
    std::string failure = "no failure";
    Over(archive, Comp::kGzip)([&](Extractor& ex) {
      ex.SetSaveConsumer(save);
      FolderSink folder(out);
      FailingSyncSink sink(folder, 2);
      try {
        ex.Resume(nullptr, sink);
      } catch (const core::Error& e) {
        failure = e.Message();
      }
      sink.Close();
      // OnSave asks for the sync before it hands the checkpoint over. In the background the second
      // failure shows up at the third save, by which time a third sync has been asked for.
      EXPECT_EQ(sink.syncs, background ? 3 : 2);
    });
    EXPECT_EQ(failure, "sync a.bin: input/output error");
    EXPECT_EQ(save->saves, background ? 2 : 1);  // handed over; the second never lands
    std::string at_close = "no failure";
    try {
      save->Close();
    } catch (const core::Error& e) {
      at_close = e.Message();
    }
    // In the background Close reports the failure again; synchronously it was already delivered
    // during the save.
    EXPECT_EQ(at_close, background ? failure : "no failure");
    // The file still holds the first checkpoint, the one whose sync worked. The run below
    // continues from it with a sink that doesn't fail.
    auto cp = testing::LoadCheckpoint(out + ".json");
    ASSERT_TRUE(cp && cp->Entry);
    Over(archive, Comp::kGzip)([&](Extractor& ex) {
      FolderSink sink(out);
      ex.Resume(cp, sink);
      sink.Close();
    });
    EXPECT_EQ(Snapshot(out), expected);
  }
}

// Counts the disk space in use, not the file's length: st_blocks is in units of 512 bytes and
// leaves holes out.
int64_t DiskBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// Sparse files as GNU tar stores them, in each sparse format: written with
// holes (disk for their data alone), byte for byte as tar -x makes them,
// also when killed and resumed, and from checkpoints inside holes.
TEST_F(TarExtractorTest, SparseFilesKeepTheirHoles) {
  constexpr int64_t kMiB = 1 << 20;
  const std::string src = tmp_ / "sparse";
  std::filesystem::create_directories(src);
  // Holes at the start, in the middle and at the end; data first and last;
  // nothing but a hole; and an ordinary file after them.
  {
    // Twelve fragments of 16 KiB, one a MiB from 1 MiB on, so that attempts
    // are killed between them too.
    core::io::OsFile f = core::io::OpenFile(src + "/holes", O_WRONLY | O_CREAT, 0644);
    // Fragment i starts at (1 + i) MiB, so the last is at 12 MiB. Each is 16 KiB long with almost
    // a MiB of hole after it.
    for (int i = 0; i < 12; ++i) {
      f.WriteAt(core::io::AsBytes(testing::RandomBytes(16 * 1024, 5 + i)), (1 + i) * kMiB);
    }
    // Extends the file without writing, which leaves a hole of nearly 4 MiB after the last
    // fragment.
    f.Truncate(16 * kMiB);
    f.Close();
    core::io::OsFile g = core::io::OpenFile(src + "/ends", O_WRONLY | O_CREAT, 0644);
    g.WriteAt(core::io::AsBytes(testing::RandomBytes(64 * 1024, 7)), 0);
    g.WriteAt(core::io::AsBytes(testing::RandomBytes(4096, 8)), 4 * kMiB);
    g.Close();
    core::io::OsFile h = core::io::OpenFile(src + "/nothing", O_WRONLY | O_CREAT, 0644);
    // Has a length but no data at all, so everything the extractor writes for it is hole.
    h.Truncate(8 * kMiB);
    h.Close();
    // Comes last in the archive: it shows that the reader finds the next header correctly after
    // sparse entries.
    testing::WriteFile(src + "/plain", testing::RandomBytes(300 * 1024, 9));
  }
  // Twelve fragments of 16 KiB make 192 KiB, and 64 KiB are added for the file system's own needs.
  // Holes written out as zeros would take 16 MiB and go far beyond this.
  const int64_t kDataLimit = 192 * 1024 + 64 * 1024;  // the largest file's data, and some
  auto expect_small = [&](const std::string& dir) {
    EXPECT_LE(DiskBytes(dir + "/holes"), kDataLimit);
    EXPECT_LE(DiskBytes(dir + "/ends"), kDataLimit);
    EXPECT_LE(DiskBytes(dir + "/nothing"), 64 * 1024);
  };
  struct Format {
    const char* name;
    const char* tar_flags;
    Comp comp;
  };
  const Format formats[] = {
      {"pax (default version)", "--format=posix --sparse -cf", Comp::kNone},
      {"pax 0.0", "--format=posix --sparse --sparse-version=0.0 -cf", Comp::kNone},
      {"pax 0.1", "--format=posix --sparse --sparse-version=0.1 -cf", Comp::kNone},
      {"pax 1.0, gzipped", "--format=posix --sparse --sparse-version=1.0 -czf", Comp::kGzip},
      {"gnu", "--format=gnu --sparse -cf", Comp::kNone},
  };
  for (const Format& fm : formats) {
    SCOPED_TRACE(fm.name);
    const std::string archive = tmp_ / fmt::format("s{}.tar", &fm - formats);
    Sh(src, fmt::format("tar {} '{}' holes ends nothing plain", fm.tar_flags, archive));
    const std::string theirs = archive + ".tar-x";
    std::filesystem::create_directories(theirs);
    Sh(theirs, "tar -xf '" + archive + "'");
    const auto expected = Expected(theirs);
    ASSERT_EQ(expected.size(), 4u);
    // Checks tar's own result first: the holes must count in the length, or the comparisons below
    // would rest on a wrong expectation.
    ASSERT_EQ(expected.at("holes").data.size(), static_cast<size_t>(16 * kMiB));

    const std::string fresh = archive + ".fresh";
    Over(archive, fm.comp)([&](Extractor& ex) {
      FolderSink sink(fresh);
      ex.Resume(nullptr, sink);
      sink.Close();
    });
    EXPECT_EQ(Snapshot(fresh), expected);
    expect_small(fresh);

    const std::string out = archive + ".out";
    auto stats = testing::ExtractWithCrashes(Over(archive, fm.comp), out, out + ".json", 32 * 1024, 11, 20);
    ASSERT_EQ(stats.exit_code, 0) << stats.last_error;
    EXPECT_GT(stats.resumed_inside_entry, 3);
    EXPECT_EQ(Snapshot(out), expected);
    expect_small(out);

    // Leaves the default pax format and the GNU one. The part below opens the archive as a plain
    // file, so a compressed one can't be used.
    if (fm.comp != Comp::kNone || &fm == &formats[1] || &fm == &formats[2]) continue;
    // Checkpoints inside the first entry's holes (at its start, between two
    // fragments, at its end, and at its very end), as a reader that expands
    // holes into zeros saves them.
    for (int64_t at : {kMiB / 2, 2 * kMiB + 300 * 1024, 14 * kMiB, 16 * kMiB}) {
      SCOPED_TRACE(at);
      core::io::OsFile f = core::io::Open(archive);
      auto sr = tessel::tar::NewSaverReader(f);
      std::optional<tessel::tar::Header> h = sr->Next();
      ASSERT_TRUE(h && h->Name == "holes");
      std::vector<std::byte> buf(4096);
      for (int64_t pos = 0; pos < at;) {
        // Each read is limited to what is left before the target, so the loop ends exactly there
        // even if earlier reads came up short.
        pos += static_cast<int64_t>(
            sr->Read(core::io::ByteSpan(buf).first(static_cast<size_t>(std::min<int64_t>(4096, at - pos)))));
      }
      auto st = std::make_shared<TarExtractorState>();
      st->Result = std::make_shared<ExtractorResult>();
      st->TarCheckpoint = std::make_shared<tessel::tar::Checkpoint>(sr->Save());
      // The position includes the holes already passed. Consistent will compare it with the
      // WriteOffset set below, so the two must be equal.
      ASSERT_EQ(st->TarCheckpoint->SparsePos, at);
      auto cp = std::make_shared<ExtractorCheckpoint>();
      // Filled in by hand because a resumed entry's header isn't read again: ExtractOne takes
      // kind, mode and size from here. No source checkpoint is set, so TryResume has to read
      // forward from the archive's start.
      cp->Entry = std::make_shared<Entry>();
      cp->Entry->CanonicalPath = "holes";
      cp->Entry->Kind = EntryKindFile;
      cp->Entry->Mode = 0644;
      cp->Entry->UncompressedSize = h->Size;
      cp->Entry->WriteOffset = at;
      cp->Data = core::record::Variant::Of(st);
      // Stored and read back, as the install engine keeps it.
      cp = std::make_shared<ExtractorCheckpoint>(core::record::FromJSON<ExtractorCheckpoint>(core::record::ToJSON(*cp)));
      const std::string resumed = archive + fmt::format(".at-{}", at);
      // What the killed attempt left: the file's bytes up to the offset.
      Sh(tmp_.Path(), fmt::format("mkdir -p '{0}' && cp --sparse=always '{1}/holes' '{0}/holes' && truncate -s {2} '{0}/holes'",
                                  resumed, fresh, at));
      Over(archive, Comp::kNone)([&](Extractor& ex) {
        FolderSink sink(resumed);
        ex.Resume(cp, sink);
        sink.Close();
      });
      EXPECT_EQ(Snapshot(resumed), expected);
      // Comparing bytes can't tell a hole from written zeros; the disk usage can.
      expect_small(resumed);
    }
  }
}

// One ustar header block plus the data, padded.
std::string TarEntry(const std::string& name, char type, const std::string& data = "",
                     const std::string& link = "", unsigned mode = 0644) {
  std::string b(512, '\0');
  auto put = [&](size_t off, const std::string& s) { b.replace(off, s.size(), s); };
  put(0, name);
  put(100, fmt::format("{:07o}", mode));
  put(108, "0000000");
  put(116, "0000000");
  // Eleven octal digits: 5000 bytes become 00000011610.
  put(124, fmt::format("{:011o}", data.size()));
  put(136, "00000000000");
  b[156] = type;
  put(157, link);
  // The literal is split because "\000" would be read as one octal escape. The length is given as
  // it contains a NUL.
  put(257, std::string("ustar\0" "00", 8));
  // The checksum is defined over the header with its own field full of spaces, so these must be in
  // place before the sum.
  put(148, "        ");
  unsigned sum = 0;
  // Summed as unsigned char, so that a byte above 0x7f adds its value and doesn't subtract.
  for (unsigned char c : b) sum += c;
  // Six digits, then a NUL at 154; the space at 155 is left from the fill above.
  put(148, fmt::format("{:06o}", sum));
  b[154] = '\0';
  std::string padded = data;
  // Rounds up to whole blocks: 9 bytes become 512, 5000 become 5120, and no data adds no block.
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return b + padded;
}

std::string EndOfArchive() { return std::string(1024, '\0'); }

TEST_F(TarExtractorTest, OldTypesLinksAndHostileEntries) {
  struct Case {
    const char* name;
    std::string tar;
    std::string error;                         // empty: succeeds
    std::map<std::string, std::string> files;  // then these hold these bytes
  };
  // Cases with an empty error must succeed and leave the listed bytes; the others must fail with a
  // message containing the given text. The last one keeps 2000 bytes: the 512-byte header and 1488
  // of the 5000 bytes it announces.
  const Case cases[] = {
      {"NUL-typed file and folder", TarEntry("old/", '\0') + TarEntry("old/f", '\0', "old bytes") + EndOfArchive(),
       "", {{"old/f", "old bytes"}}},
      {"hard link is a copy", TarEntry("a", '0', "abc", "", 0755) + TarEntry("d/h", '1', "", "a") + EndOfArchive(),
       "", {{"a", "abc"}, {"d/h", "abc"}}},
      {"absolute name lands below", TarEntry("/abs/f", '0', "x") + EndOfArchive(), "", {{"abs/f", "x"}}},
      {"two zero blocks only", EndOfArchive(), "", {}},
      {"climbing name", TarEntry("../evil", '0', "x") + EndOfArchive(), "path leads outside", {}},
      {"through a link out", TarEntry("l", '2', "", "../outside") + TarEntry("l/evil", '0', "x") + EndOfArchive(),
       "symbolic link", {}},
      {"hard link out", TarEntry("h", '1', "", "../outside/secret") + EndOfArchive(), "path leads outside", {}},
      {"hard link through a link out",
       TarEntry("l", '2', "", "../outside") + TarEntry("h", '1', "", "l/secret") + EndOfArchive(), "symbolic link",
       {}},
      {"symlink at the folder itself", TarEntry("a/..", '2', "", "/tmp") + EndOfArchive(),
       "destination folder itself", {}},
      {"truncated data", TarEntry("f", '0', std::string(5000, 'z')).substr(0, 2000), "unexpected EOF", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new folder for each case, so that a file or link left by one can't affect the next.
    TempDir t;
    testing::WriteFile(t / "outside/secret", "secret");
    testing::WriteFile(t / "h.tar", tc.tar);
    std::string err;
    Over(t / "h.tar", Comp::kNone)([&](Extractor& ex) {
      // The sink's folder is one level below "root", so "../evil" would end up as root/evil, which
      // is checked below.
      FolderSink sink(t / "root/out");
      try {
        ex.Resume(nullptr, sink);
      } catch (const core::Error& e) {
        err = e.Message();
      }
      sink.Close();
    });
    if (tc.error.empty()) {
      EXPECT_EQ(err, "");
      for (const auto& [path, bytes] : tc.files) EXPECT_EQ(testing::ReadFile(t / ("root/out/" + path)), bytes) << path;
    } else {
      EXPECT_NE(err.find(tc.error), std::string::npos) << err;
    }
    // Whether or not the extraction failed, the folder next to the output must still hold just the
    // file put there above.
    EXPECT_EQ(Snapshot(t / "outside").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(t / "root/evil"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil"));
  }
}

}  // namespace
}  // namespace keplin::tarextractor
