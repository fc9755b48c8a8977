/*
 * Checks the extractor built by New against archives that the real command-line tools make from
 * one small tree. The suite set-up builds the tree and the archives once in a shared scratch
 * folder, and most tests go through Extract, which opens an archive, runs Resume into a folder
 * sink and hands back the result with the captured log. Checkpoints are either captured by Saver
 * or made by hand to enter an archive in the middle. Formats the tools cannot easily provide are
 * written byte by byte. The last test stands apart: it has its own temporary tree and kills and
 * resumes extractions across processes.
 */
#include "trund/szextractor/szextractor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/ranges.h>

#include "core/io/os_file.h"
#include "core/record/json.h"
#include "keplin/crash_resume_test_util.h"
#include "keplin/foldersink.h"
#include "trund/sz/sz.h"
#include "trund/szextractor/deps.h"
#include "trund/szextractor/sztest_util.h"

namespace trund::szextractor {
namespace {

using sztest::fs::path;
using sztest::Sh;
using ::testing::HasSubstr;

// The callbacks hold shared pointers to the text and the number, not to the Log, so a Log can be
// moved or destroyed while the extractor still has its consumer. `last` starts at -1, a value no
// progress report gives, so an extraction that reports nothing fails the progress checks.
struct Log {
  std::shared_ptr<quarn::state::Consumer> consumer = std::make_shared<quarn::state::Consumer>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  std::shared_ptr<double> last = std::make_shared<double>(-1);
  Log() {
    consumer->OnMessage = [t = text](std::string_view level, std::string_view msg) {
      *t += fmt::format("{}: {}\n", level, msg);
    };
    consumer->OnProgress = [l = last](double p) { *l = p; };
  }
};

// Saves whenever asked to; answers stop after `stop_after` saves (0: never).
class Saver : public keplin::SaveConsumer {
 public:
  explicit Saver(int stop_after = 0) : stop_after_(stop_after) {}
  keplin::AfterSaveAction Save(const keplin::ExtractorCheckpoint& c) override {
    saved.push_back(c);
    // With stop_after 1 the first save makes the size 1 and answers Stop. With 0 the first
    // condition is false, so the answer is Continue however many saves were taken.
    return stop_after_ > 0 && static_cast<int>(saved.size()) >= stop_after_ ? keplin::AfterSaveStop
                                                                              : keplin::AfterSaveContinue;
  }
  // Ignoring the byte count gives the extractor a chance to save at each point where it asks, so
  // small files produce checkpoints too.
  bool ShouldSave(int64_t) override { return true; }
  std::vector<keplin::ExtractorCheckpoint> saved;

 private:
  int stop_after_;
};

// Archives of one small tree, made once with the real tools.
class SzExtractorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Fixes the permission bits of created files whatever the caller's shell uses: 0666 becomes
    // 0644. Trees written by the extractor and by the tool are compared bit by bit later.
    umask(022);
    scratch_ = new sztest::Scratch("szx_extractor");
    const path& d = scratch_->dir;
    path t = d / "tree";
    sztest::Spit(t / "a.txt", "alpha\n");
    sztest::Spit(t / "sub/b.bin", std::string(300000, 'b') + "tail");
    sztest::Spit(t / "sub/deeper/c.txt", "gamma\n");
    sztest::Spit(t / "run.sh", "#!/bin/sh\n");
    sztest::Spit(t / "empty", "");
    sztest::fs::permissions(t / "run.sh", sztest::fs::perms(0755));
    // The target is relative to the tree and 16 characters long; the entry test relies on that
    // length.
    sztest::fs::create_symlink("sub/deeper/c.txt", t / "link");
    std::string in = "cd " + t.string() + " && ";
    // -snl stores the symlink as a link instead of the file it points to. The same tree is packed
    // solid here and with one stream per file below, as the two layouts are read differently.
    ASSERT_EQ(Sh(in + "7z a -bd -snl -ms=on ../solid.7z a.txt sub run.sh empty link >/dev/null"), 0);
    ASSERT_EQ(Sh(in + "7z a -bd -snl -ms=off ../flat.7z a.txt sub run.sh empty link >/dev/null"), 0);
    ASSERT_EQ(Sh(in + "zip -qry ../z.zip a.txt sub run.sh empty link"), 0);
    ASSERT_EQ(Sh(in + "tar cf ../t.tar a.txt sub run.sh empty link"), 0);
    // Without -mhe only the content is encrypted and the names stay readable. With -mhe=on the
    // headers are encrypted as well, so that archive cannot even be listed without the password.
    ASSERT_EQ(Sh(in + "7z a -bd -pSecret ../pw.7z a.txt >/dev/null"), 0);
    ASSERT_EQ(Sh(in + "7z a -bd -pSecret -mhe=on ../pwh.7z a.txt >/dev/null"), 0);
    ASSERT_EQ(Sh(in + "gcab -c ../c.cab a.txt sub/b.bin run.sh >/dev/null"), 0);
    ASSERT_EQ(Sh(in + "xorriso -as mkisofs -quiet -R -o ../i.iso a.txt sub run.sh 2>/dev/null"), 0);
    ASSERT_EQ(Sh(in + "xz -c sub/b.bin > ../b.bin.xz"), 0);
    // A real 7z without an extension can be recognised by its content alone. The copies of
    // data.bin further down hold the same meaningless bytes under three kinds of name, so just the
    // name changes which formats are tried.
    sztest::fs::copy_file(d / "flat.7z", d / "noext");
    sztest::Spit(d / "data.bin", std::string(5000, 'x'));
    sztest::Spit(d / "noext.junk", std::string(5000, 'y'));
    sztest::fs::copy_file(d / "data.bin", d / "junk");
    sztest::fs::copy_file(d / "data.bin", d / "setup.exe");
  }
  static void TearDownTestSuite() { delete scratch_; }

  static path Dir() { return scratch_->dir; }

  // Extracts `archive` into a fresh folder with the folder sink.
  struct Run {
    // The extractor reads through this file. Members are destroyed in reverse order, so `se` goes
    // before `file`; keep this declaration first.
    std::unique_ptr<core::io::File> file;
    std::unique_ptr<SzExtractor> se;
    keplin::ExtractorResult result;
    path out;
    Log log;
  };
  // Runs one extraction from opening to closed sink. A null `from` starts afresh. Errors of New
  // and Resume pass through to the caller, and then no Run is returned.
  static std::unique_ptr<Run> Extract(const std::string& archive, std::shared_ptr<keplin::SaveConsumer> sc = nullptr,
                                      std::shared_ptr<keplin::ExtractorCheckpoint> from = nullptr,
                                      const std::string& out_name = "") {
    auto r = std::make_unique<Run>();
    r->file = sztest::OpenFile(Dir() / archive);
    r->se = New(*r->file, r->log.consumer);
    r->se->SetSaveConsumer(sc);
    // Tests that extract an archive already used elsewhere pass their own name, since files left
    // by another run in the same folder would spoil checks on what is absent.
    r->out = Dir() / (out_name.empty() ? "out_" + archive : out_name);
    keplin::FolderSink sink(r->out.string());
    // The sink is closed on both ways out, and the original exception goes on unchanged.
    try {
      r->result = r->se->Resume(std::move(from), sink);
    } catch (...) {
      sink.Close();
      throw;
    }
    sink.Close();
    return r;
  }

  // Shared by the tests of the suite, which also add archives of their own to it. New file names
  // must not clash with those made in the set-up.
  static sztest::Scratch* scratch_;
};
sztest::Scratch* SzExtractorTest::scratch_ = nullptr;

// Extracts each archive with the code under test and with the 7z tool, then compares both trees.
// The solid and flat 7z report no resume support inside an entry, the other formats report entry
// support.
TEST_F(SzExtractorTest, ExtractsAsTheToolDoes) {
  struct Case {
    std::string archive, format;
    keplin::ResumeSupport resume;
  };
  for (const Case& c : {Case{"solid.7z", "7z", keplin::ResumeSupportNone},
                        Case{"flat.7z", "7z", keplin::ResumeSupportNone},
                        Case{"noext", "7z", keplin::ResumeSupportNone},
                        Case{"z.zip", "zip", keplin::ResumeSupportEntry},
                        Case{"t.tar", "tar", keplin::ResumeSupportEntry},
                        Case{"c.cab", "cab", keplin::ResumeSupportEntry},
                        Case{"i.iso", "iso", keplin::ResumeSupportEntry}}) {
    SCOPED_TRACE(c.archive);
    std::unique_ptr<Run> r;
    // Catching here lets one failing format be reported while the remaining ones still run.
    try {
      r = Extract(c.archive);
    } catch (const core::Error& err) {
      ADD_FAILURE() << err.what();
      continue;
    }
    EXPECT_EQ(r->se->GetFormat(), c.format);
    EXPECT_EQ(r->se->Features().ResumeSupport, c.resume);
    EXPECT_EQ(keplin::ToString(r->se->Features()),
              fmt::format("sz: resume={} +preallocate +randomaccess", keplin::ToString(c.resume)));
    path want = Dir() / ("want_" + c.archive);
    // The reference is what the tool writes from the same archive, not the source tree, because
    // some formats leave out details or entries.
    ASSERT_EQ(Sh(fmt::format("7z x -bd -y -snl -o{} {} >/dev/null", want.string(), (Dir() / c.archive).string())), 0);
    EXPECT_EQ(sztest::Describe(r->out), sztest::Describe(want));
    EXPECT_THAT(*r->log.text, HasSubstr("info: → Starting fresh extraction\n"));
    EXPECT_THAT(*r->log.text, HasSubstr("Extracted " + r->result.Stats()));
    EXPECT_EQ(*r->log.last, 1.0);
    // Released after a good Resume; the format is still known.
    EXPECT_TRUE(r->se->Entries().empty());
    EXPECT_EQ(r->se->GetFormat(), c.format);
    // A second Resume on the same extractor has to be refused, as the first one freed its library
    // objects.
    sztest::Scratch dummy("szx_again");
    keplin::FolderSink again(dummy.dir.string());
    try {
      r->se->Resume(nullptr, again);
      ADD_FAILURE() << "resumed a freed extractor";
    } catch (const core::Error& err) {
      EXPECT_STREQ(err.what(), "cannot use freed szExtractor");
    }
  }
}

TEST_F(SzExtractorTest, EntriesCarryKindsAndModes) {
  auto file = sztest::OpenFile(Dir() / "flat.7z");
  auto se = New(*file, nullptr);
  std::map<std::string, std::string> got;
  for (const auto& e : se->Entries()) {
    // The fields are kind, octal mode, size and link target. The expected strings end in a space
    // where the target is empty.
    got[e->CanonicalPath] = fmt::format("{} {:o} {} {}", keplin::EntryKindString(e->Kind), e->Mode,
                                        e->UncompressedSize, e->Linkname);
  }
  // The listed modes are wider than those on disk: run.sh was 0755 and shows 777, a.txt was 0644
  // and shows 666. Masking them with 022 gives the disk values again.
  EXPECT_EQ(got["run.sh"], "file 777 10 ");
  EXPECT_EQ(got["a.txt"], "file 666 6 ");
  EXPECT_EQ(got["sub"], "dir 755 0 ");
  EXPECT_EQ(got["link"], "symlink 777 16 ");  // the target is the content
  auto tar = sztest::OpenFile(Dir() / "t.tar");
  auto st = New(*tar, nullptr);
  // Unlike the 7z above, the tar listing already carries the link target in Linkname.
  for (const auto& e : st->Entries()) {
    if (e->CanonicalPath == "link") {
      EXPECT_EQ(e->Linkname, "sub/deeper/c.txt");
    }
  }
}

TEST_F(SzExtractorTest, OpeningFailures) {
  struct Case {
    std::string name, want;
  };
  // The message names the attempts in order. A .bin name tries its extension, then the signature;
  // a name without extension tries the signature first and then three fixed guesses; .exe puts the
  // signature between .exe and .cab. pwh.7z fails at opening because its headers are encrypted.
  for (const Case& c : {Case{"data.bin", "could not open with 7-zip, tried [.bin signature]"},
                        Case{"junk", "could not open with 7-zip, tried [signature .exe .cab .dmg]"},
                        Case{"setup.exe", "could not open with 7-zip, tried [.exe signature .cab]"},
                        Case{"pwh.7z", "Password required to extract archive with 7-zip"}}) {
    auto file = sztest::OpenFile(Dir() / c.name);
    try {
      New(*file, nullptr);
      ADD_FAILURE() << c.name << " opened";
    } catch (const core::Error& err) {
      EXPECT_EQ(err.what(), c.want) << c.name;
    }
  }
  // The result is lower case and without the dot, takes just the last suffix, and ignores a dot in
  // a folder name.
  EXPECT_EQ(nameToExt("Setup.EXE"), "exe");
  EXPECT_EQ(nameToExt("game.tar.xz"), "xz");
  EXPECT_EQ(nameToExt("dir.d/noext"), "");
}

TEST_F(SzExtractorTest, EncryptedContentNeedsPassword) {
  try {
    // The error is matched by identity rather than by its text, which may carry added context.
    Extract("pw.7z");
    ADD_FAILURE() << "extracted without password";
  } catch (const core::Error& err) {
    EXPECT_TRUE(core::Is(err, trund::sz::ErrNeedPassword())) << err.what();
  }
}

TEST_F(SzExtractorTest, ResumeSkipsCompletedItems) {
  // Item order of the archive, so the test names what it skips.
  auto file = sztest::OpenFile(Dir() / "flat.7z");
  // The listing comes from a separate extractor, since the one that extracts drops its entries
  // after a good Resume.
  auto entries = New(*file, nullptr)->Entries();
  ASSERT_GE(entries.size(), 5u);
  int64_t from = 3;
  auto cp = std::make_shared<keplin::ExtractorCheckpoint>();
  // EntryIndex is the first item still to do: with 3, items 0, 1 and 2 are skipped. The size check
  // above makes sure that items remain on the far side.
  cp->EntryIndex = from;
  cp->Progress = 0.5;
  auto r = Extract("flat.7z", nullptr, cp, "resumed");
  EXPECT_THAT(*r->log.text, HasSubstr("info: ↻ Resuming @ 50.0%\n"));
  // A resumed extraction must not preallocate again, and its progress must not end below the
  // checkpoint's 0.5.
  EXPECT_THAT(*r->log.text, ::testing::Not(HasSubstr("Pre-allocating")));
  EXPECT_GE(*r->log.last, 0.5);
  // The result lists the skipped items too, not just those written by this run.
  ASSERT_EQ(r->result.Entries.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& p = entries[i]->CanonicalPath;
    // symlink_status looks at the link itself. With plain status, a link whose target was skipped
    // would count as absent.
    bool there = sztest::fs::symlink_status(r->out / p).type() != sztest::fs::file_type::not_found;
    // A skipped file may still exist as the parent folder of a later one.
    if (static_cast<int64_t>(i) >= from) {
      EXPECT_TRUE(there) << p;
    } else if (entries[i]->Kind == keplin::EntryKindFile) {
      EXPECT_FALSE(there) << p;
    }
  }

  cp = std::make_shared<keplin::ExtractorCheckpoint>();
  // An index equal to the number of entries means that all are done. Resume then still returns the
  // full list but writes nothing, not even the output folder.
  cp->EntryIndex = static_cast<int64_t>(entries.size());
  r = Extract("flat.7z", nullptr, cp, "nothing");
  EXPECT_THAT(*r->log.text, HasSubstr("info: Nothing to do! (all items extracted)\n"));
  EXPECT_EQ(r->result.Entries.size(), entries.size());
  EXPECT_FALSE(sztest::fs::exists(r->out));
}

TEST_F(SzExtractorTest, StopAfterFirstFile) {
  for (std::string archive : {"flat.7z", "t.tar", "z.zip"}) {
    SCOPED_TRACE(archive);
    // Stops at the first checkpoint, so exactly one is saved and Resume ends with ErrStop.
    auto saver = std::make_shared<Saver>(1);
    auto file = sztest::OpenFile(Dir() / archive);
    auto entries = New(*file, nullptr)->Entries();
    try {
      Extract(archive, saver, nullptr, "stopped_" + archive);
      ADD_FAILURE() << "not stopped";
    } catch (const core::Error& err) {
      EXPECT_TRUE(err.SameAs(keplin::ErrStop())) << err.what();
    }
    ASSERT_EQ(saver->saved.size(), 1u);
    // The index points past the item just completed, so the file that caused the save is at next -
    // 1. The check for at least 1 keeps that subscript valid.
    int64_t next = saver->saved[0].EntryIndex;
    ASSERT_GE(next, 1);
    EXPECT_EQ(entries[next - 1]->Kind, keplin::EntryKindFile);
    // A checkpoint taken between two items describes no partly written entry and no position in a
    // source.
    EXPECT_FALSE(saver->saved[0].Entry);
    EXPECT_FALSE(saver->saved[0].SourceCheckpoint);
    // Files after the stop hold only what preallocation put there: zeros.
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = *entries[i];
      path p = Dir() / ("stopped_" + archive) / e.CanonicalPath;
      // Items before the stop must match the source tree. Later files have their full size but
      // hold zeros, and later symlinks have not been made.
      if (static_cast<int64_t>(i) < next) {
        EXPECT_EQ(sztest::Slurp(p), sztest::Slurp(Dir() / "tree" / e.CanonicalPath)) << e.CanonicalPath;
      } else if (e.Kind == keplin::EntryKindFile) {
        EXPECT_EQ(sztest::Slurp(p), std::string(e.UncompressedSize, '\0')) << e.CanonicalPath;
      } else if (e.Kind == keplin::EntryKindSymlink) {
        EXPECT_FALSE(sztest::fs::is_symlink(p)) << e.CanonicalPath;
      }
    }
  }
}

// RAR 4 blocks: marker, main header, one file header per entry, end.
std::string Rar(const std::vector<std::pair<std::string, uint8_t>>& files, const std::string& content) {
  // Bitwise CRC-32: 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the
  // polynomial is applied without a branch.
  auto crc32 = [](const std::string& s) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char ch : s) {
      c ^= ch;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
    }
    return ~c;
  };
  // Writes the low n bytes of v, lowest first: le(13, 2) gives 0D 00.
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  // A block starts with the low 16 bits of the CRC of what follows it. Packed data is not covered
  // and is appended after the block.
  auto block = [&](const std::string& body) { return le(crc32(body) & 0xFFFF, 2) + body; };
  std::string out = "Rar!\x1a\x07";
  // Added on its own because a string literal converted to std::string ends at the first NUL.
  out += '\0';
  out += block(std::string("\x73", 1) + le(0, 2) + le(13, 2) + le(0, 6));
  for (const auto& [name, method] : files) {
    // The size field counts the whole header, including its 2 CRC bytes: 32 fixed bytes plus the
    // name, so 42 for stored.txt. Packed and unpacked size are equal because the content is
    // written as it is, whatever `method` says.
    std::string h = std::string("\x74", 1) + le(0x8000, 2) + le(32 + name.size(), 2) + le(content.size(), 4) +
                    le(content.size(), 4) + le(3, 1) + le(crc32(content), 4) + le(0x5A210000, 4) + le(29, 1) +
                    le(method, 1) + le(name.size(), 2) + le(0100644u << 0, 4) + name;
    out += block(h) + content;
  }
  // The 7 is the size of this bare block: 2 bytes of CRC, 1 of type, 2 of flags and 2 of size.
  out += block(std::string("\x7b", 1) + le(0x4000, 2) + le(7, 2));
  return out;
}

TEST_F(SzExtractorTest, RarListedCompressedUnsupported) {
  sztest::Spit(Dir() / "s.rar", Rar({{"stored.txt", 0x30}}, "plain bytes\n"));
  // Both entries hold the same plain bytes; only the method byte of packed.bin claims compression.
  sztest::Spit(Dir() / "m.rar", Rar({{"stored.txt", 0x30}, {"packed.bin", 0x33}}, "plain bytes\n"));
  auto r = Extract("s.rar");
  EXPECT_EQ(r->se->GetFormat(), "rar");
  EXPECT_EQ(sztest::Slurp(r->out / "stored.txt"), "plain bytes\n");

  auto file = sztest::OpenFile(Dir() / "m.rar");
  auto se = New(*file, nullptr);
  std::vector<std::string> names;
  for (const auto& e : se->Entries()) names.push_back(e->CanonicalPath);
  // An entry that cannot be unpacked must not stop the archive from opening and listing; the
  // refusal comes with the extraction.
  EXPECT_EQ(names, (std::vector<std::string>{"stored.txt", "packed.bin"}));
  try {
    Extract("m.rar");
    ADD_FAILURE() << "compressed rar entry extracted";
  } catch (const core::Error& err) {
    EXPECT_TRUE(core::Is(err, trund::sz::ErrNotSupportedArchive())) << err.what();
  }
}

TEST_F(SzExtractorTest, DamagedFileGetsNoCheckpoint) {
  // A stored (copy) 7z whose second file's bytes are changed: its CRC fails.
  std::string in = "cd " + (Dir() / "tree").string() + " && ";
  // -mx=0 stores the bytes uncompressed, so the script's text can be found in the archive and
  // changed in place.
  ASSERT_EQ(Sh(in + "7z a -bd -mx=0 -ms=off ../copy.7z a.txt run.sh >/dev/null"), 0);
  std::string data = sztest::Slurp(Dir() / "copy.7z");
  size_t at = data.find("#!/bin/sh");
  ASSERT_NE(at, std::string::npos);
  // Turns "#!/bin/sh" into "#!?bin/sh". The length stays the same, so the headers still fit and
  // just the file's checksum is wrong.
  data[at + 2] = '?';
  sztest::Spit(Dir() / "bad.7z", data);
  auto saver = std::make_shared<Saver>();
  EXPECT_THROW(Extract("bad.7z", saver), core::Error);
  auto file = sztest::OpenFile(Dir() / "bad.7z");
  auto entries = New(*file, nullptr)->Entries();
  // EntryIndex - 1 is the item a checkpoint declares complete. If that were run.sh, a resume would
  // skip the damaged file and keep it.
  for (const auto& c : saver->saved) {
    ASSERT_LE(c.EntryIndex, static_cast<int64_t>(entries.size()));
    EXPECT_NE(entries[c.EntryIndex - 1]->CanonicalPath, "run.sh");
  }
}

TEST(SzExtractorCrashTest, KilledAndResumedInNewProcesses) {
  umask(022);
  keplin::RegisterTypes();
  GetLib(nullptr);  // loaded once here, inherited by every child
  keplin::testing::TempDir tmp;
  // Many small files, so that a run of the driver between two kills
  // completes some of them.
  for (int i = 0; i < 48; ++i) {
    std::string name = fmt::format("tree/d{}/f{:02}.dat", i % 5, i);
    // Sizes run from 1000 bytes to 22934 (i % 23 = 22), the content varies with i, and every third
    // file is executable, so a mixed-up file shows in the comparison.
    keplin::testing::WriteFile(tmp / name, keplin::testing::TextBytes(1000 + 997 * (i % 23), i), i % 3 ? 0644 : 0755);
  }
  // f00.dat lies in the same folder, as 0 % 5 is 0, so the relative link resolves.
  sztest::fs::create_symlink("f00.dat", tmp / "tree/d0/link");
  keplin::testing::Sh(tmp / "tree", "7z a -bd -snl -ms=off ../flat.7z . >/dev/null");
  keplin::testing::Sh(tmp / "tree", "7z a -bd -snl -ms=on -mqs=on ../solid.7z . >/dev/null");
  keplin::testing::Sh(tmp / "tree", "zip -qry ../z.zip .");
  for (const char* archive : {"flat.7z", "solid.7z", "z.zip"}) {
    SCOPED_TRACE(archive);
    std::string want = tmp / (std::string("want_") + archive);
    keplin::testing::Sh(tmp.Path(), fmt::format("7z x -bd -snl -y -o{} {} >/dev/null", want, archive));
    std::string dest = tmp / (std::string("out_") + archive);
    std::string cp = tmp / (std::string("cp_") + archive);
    auto stats = keplin::testing::ExtractWithCrashes(
        [&](const std::function<void(keplin::Extractor&)>& use) {
          auto file = sztest::OpenFile(tmp / archive);
          auto se = New(*file, nullptr);
          use(*se);
        },
        dest, cp, 16 * 1024, 7, 40);
    EXPECT_EQ(stats.exit_code, 0) << stats.last_error;
    // Without a kill and a resume the final comparison would pass while testing nothing but a
    // plain extraction.
    EXPECT_GT(stats.killed, 0);
    EXPECT_GT(stats.resumed, 0);
    EXPECT_EQ(keplin::testing::Snapshot(dest), keplin::testing::ToolSnapshot(want));
  }
}

}  // namespace
}  // namespace trund::szextractor
