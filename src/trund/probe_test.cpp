/*
 * Builds a scratch directory of real archives with command-line tools, then runs probing,
 * extraction and the second stage over it. ProbeFile opens a fixture by name and returns what
 * Probe made of it, while Log collects the consumer's messages so that cases can compare them with
 * expected text. Extracted trees are checked against what the usual tools produce from the same
 * archive. The cases of a suite share the directory, so each writes its output under names of its
 * own. The shell needs 7z, zip, unzip, tar, gcab and xorriso.
 */
#include "trund/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "core/record/json.h"
#include "fennic/verdict.h"
#include "keplin/foldersink.h"
#include "keplin/tarextractor/tarextractor.h"
#include "keplin/zipextractor/zipextractor.h"
#include "trund/sz/sz.h"
#include "trund/szextractor/sztest_util.h"

namespace trund {
namespace {

using sztest::fs::path;
using sztest::Sh;
using ::testing::HasSubstr;

// Gathers messages as "level: text" lines. The callback holds its own reference to the string
// instead of pointing at the Log, so it stays valid in a copy of the consumer that outlives this
// object.
struct Log {
  std::shared_ptr<Consumer> consumer = std::make_shared<Consumer>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  Log() {
    consumer->OnMessage = [t = text](std::string_view level, std::string_view msg) {
      *t += fmt::format("{}: {}\n", level, msg);
    };
  }
};

// Writes the low n bytes of v in little-endian order, so Put(f, 0x3c, 0x40, 4) stores 40 00 00 00.
// The range at..at+n must already lie inside the string, because operator[] neither grows nor
// checks it.
void Put(std::string& out, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The smallest portable executable the library reads: MS-DOS header, PE and
// COFF headers, an optional header and one section of code.
std::string PEStub() {
  // The first 0x200 bytes hold the headers and the last 0x200 the section; whatever is not set
  // below stays zero.
  std::string f(0x400, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  // The MS-DOS header keeps the offset of the PE signature here, so this value and the position in
  // the next statement must change together.
  Put(f, 0x3c, 0x40, 4);
  // The explicit length keeps the two NUL bytes; without it the string would end after "PE".
  f.replace(0x40, 4, std::string("PE\0\0", 4));
  // The COFF header follows the four signature bytes: 0x40 + 4 = 0x44.
  size_t coff = 0x44;
  Put(f, coff, 0x14c, 2);         // i386
  Put(f, coff + 2, 1, 2);         // one section
  Put(f, coff + 16, 0xE0, 2);     // optional header size
  Put(f, coff + 18, 0x102, 2);    // executable, 32-bit
  // The COFF header is 20 bytes long, which puts the optional header at 0x58.
  size_t opt = coff + 20;
  Put(f, opt, 0x10b, 2);          // PE32
  Put(f, opt + 16, 0x1000, 4);    // entry point
  Put(f, opt + 28, 0x400000, 4);  // image base
  Put(f, opt + 32, 0x1000, 4);    // section alignment
  Put(f, opt + 36, 0x200, 4);     // file alignment
  Put(f, opt + 40, 4, 2);
  Put(f, opt + 48, 4, 2);
  // One 0x1000 unit for the headers plus one for the section, which starts at 0x1000.
  Put(f, opt + 56, 0x2000, 4);    // image size
  Put(f, opt + 60, 0x200, 4);     // headers size
  Put(f, opt + 68, 3, 2);         // console
  Put(f, opt + 92, 16, 4);        // data directories
  // The section table follows the optional header, at 0x58 + 0xE0 = 0x138. The 0xE0 has to equal
  // the size stored at coff + 16, or a reader would look for the table elsewhere.
  size_t sec = opt + 0xE0;
  f.replace(sec, 5, ".text");
  // Size in memory, address in memory, size in the file and offset in the file, in that order. The
  // file range 0x200 to 0x400 ends exactly at the end of the string.
  Put(f, sec + 8, 0x200, 4);
  Put(f, sec + 12, 0x1000, 4);
  Put(f, sec + 16, 0x200, 4);
  Put(f, sec + 20, 0x200, 4);
  Put(f, sec + 36, 0x60000020, 4);
  // The entry point 0x1000 is the section's first address, which maps to file offset 0x200, so
  // this return instruction is the whole program.
  f[0x200] = '\xc3';
  return f;
}

// Holds the fixtures for all cases. ASSERT_EQ around each tool stops the setup at the first
// command that fails.
class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Pins the modes of created files, so the trees do not depend on the umask of whoever starts
    // the tests.
    umask(022);
    keplin::RegisterTypes();
    keplin::tarextractor::RegisterTypes();
    keplin::zipextractor::RegisterTypes();
    scratch_ = new sztest::Scratch("szx_probe");
    const path& d = scratch_->dir;
    path t = d / "tree";
    sztest::Spit(t / "a.txt", "alpha\n");
    std::string big;
    // The pattern repeats every 253 bytes, since 131 and 253 share no factor, so the file
    // compresses well yet is not constant.
    for (uint64_t i = 0; i < 200000; ++i) big += static_cast<char>((i * 131) % 253);
    sztest::Spit(t / "sub/big.bin", big);
    sztest::Spit(t / "run.sh", "#!/bin/sh\n");
    sztest::fs::permissions(t / "run.sh", sztest::fs::perms(0755));
    sztest::fs::create_symlink("a.txt", t / "link");
    // Entering the tree first makes the archived names relative (a.txt, sub/big.bin), and "../"
    // places the archives beside the tree, not inside it.
    std::string in = "cd " + t.string() + " && ";
    const char* files = " a.txt sub run.sh link";
    // -snl here and -y for zip below store the link as a link instead of the file it points to.
    ASSERT_EQ(Sh(in + "7z a -bd -snl ../game.7z" + files + " >/dev/null"), 0);
    ASSERT_EQ(Sh(in + "zip -qry ../game.zip" + files), 0);
    ASSERT_EQ(Sh(in + "tar cf ../game.tar" + files), 0);
    ASSERT_EQ(Sh(in + "tar czf ../game.tar.gz" + files), 0);
    ASSERT_EQ(Sh(in + "tar cjf ../game.tar.bz2" + files), 0);
    ASSERT_EQ(Sh(in + "tar cJf ../game.tar.xz" + files), 0);
    // -mhe=on encrypts the file list too, so this archive cannot even be listed without the
    // password. The next one encrypts only the contents: it probes normally and fails on
    // extraction.
    ASSERT_EQ(Sh(in + "7z a -bd -pSecret -mhe=on ../locked.7z a.txt >/dev/null"), 0);
    ASSERT_EQ(Sh(in + "7z a -bd -pSecret ../pw.7z a.txt >/dev/null"), 0);
    ASSERT_EQ(Sh(in + "gcab -c ../game.cab a.txt sub/big.bin run.sh >/dev/null"), 0);
    ASSERT_EQ(Sh(in + "xorriso -as mkisofs -quiet -R -o ../game.iso a.txt sub run.sh 2>/dev/null"), 0);
    // The same bytes under other names show where the contents overrule the name. The copies of
    // /bin/true do the reverse: an executable once without and once with an archive extension.
    ASSERT_EQ(Sh("cd " + d.string() + " && cp game.7z noext7z && cp game.zip zipnoext && cp game.tar tarnoext"
                 " && cp game.tar.gz game.gz && cp game.tar.bz2 game.bz2 && cp game.tar.xz game.xz"
                 " && cp game.tar.gz game.tgz && cp /bin/true elfgame && cp /bin/true elf.7z"), 0);
    sztest::Spit(d / "readme.txt", "just some text, not an archive\n");
    sztest::Spit(d / "setup.exe", PEStub());
    sztest::Spit(d / "image.dmg", "not really a disk image");
    sztest::Spit(d / "installer.sh", "#!/bin/sh\necho install\n");
    // zip -A adjusts the offsets stored in the archive for the executable now in front of it.
    ASSERT_EQ(Sh("cd " + d.string() + " && cat /bin/true game.zip > appended.bin && zip -qA appended.bin"), 0);
  }
  static void TearDownTestSuite() { delete scratch_; }
  static path Dir() { return scratch_->dir; }

  // The opened file lasts only for this call, so the returned Info must stand on its own; a case
  // that wants an extractor opens the file again.
  static std::unique_ptr<Info> ProbeFile(const std::string& name, Log* log = nullptr,
                                         const fennic::Candidate* candidate = nullptr) {
    auto file = sztest::OpenFile(Dir() / name);
    ProbeParams p;
    p.File = file.get();
    p.Consumer = log != nullptr ? log->consumer : nullptr;
    p.Candidate = candidate;
    return Probe(p);
  }

  // Set by SetUpTestSuite and deleted by TearDownTestSuite, so it is usable only while a suite
  // runs.
  static sztest::Scratch* scratch_;
};
sztest::Scratch* ProbeTest::scratch_ = nullptr;

// Covers the three outcomes of probing in turn: an Info, null with warnings, and an error.
TEST_F(ProbeTest, ArchivesAndNonArchives) {
  struct Case {
    std::string file;
    Strategy strategy;
    std::string format, features;
  };
  const std::string sz7 = "sz: resume=none +preallocate +randomaccess";
  const std::string sze = "sz: resume=entry +preallocate +randomaccess";
  const std::string zip = "zip: resume=block +preallocate +randomaccess";
  // A name alone does not settle the result. StrategyForName gives StrategySevenZipUnsure for
  // zipnoext, tarnoext, game.gz and game.tgz, yet the contents lead to the zip and tar strategies;
  // noext7z keeps the unsure one because 7-Zip remains its extractor.
  for (const Case& c : {
           Case{"game.7z", StrategySevenZip, "7z", sz7},
           Case{"noext7z", StrategySevenZipUnsure, "7z", sz7},
           Case{"pw.7z", StrategySevenZip, "7z", sz7},
           Case{"game.cab", StrategySevenZipUnsure, "cab", sze},
           Case{"game.iso", StrategySevenZipUnsure, "iso", sze},
           Case{"game.zip", StrategyZip, "zip", zip},
           Case{"zipnoext", StrategyZip, "zip", zip},
           Case{"game.tar", StrategyTar, "tar", "tar: resume=block (via source seek: resume=block)"},
           Case{"tarnoext", StrategyTar, "tar", "tar: resume=block (via source seek: resume=block)"},
           Case{"game.tar.gz", StrategyTarGz, "tar.gz", "tar: resume=block (via source gzip: resume=block)"},
           Case{"game.gz", StrategyTarGz, "tar.gz", "tar: resume=block (via source gzip: resume=block)"},
           Case{"game.tgz", StrategyTarGz, "tar.gz", "tar: resume=block (via source gzip: resume=block)"},
           Case{"game.tar.bz2", StrategyTarBz2, "tar.bz2", "tar: resume=block (via source bzip2: resume=block)"},
           Case{"game.bz2", StrategyTarBz2, "tar.bz2", "tar: resume=block (via source bzip2: resume=block)"},
           Case{"game.tar.xz", StrategyTarXz, "tar.xz", "tar: resume=none (via source xz: resume=none)"},
           Case{"game.xz", StrategyTarXz, "tar.xz", "tar: resume=none (via source xz: resume=none)"},
       }) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<Info> info;
    ASSERT_NO_THROW(info = ProbeFile(c.file));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Strategy, c.strategy);
    EXPECT_EQ(info->Format, c.format);
    EXPECT_EQ(keplin::ToString(info->Features), c.features);
    EXPECT_EQ(info->String(), fmt::format("{} (via {}), {}", c.format, ToString(c.strategy), c.features));
    // The install engine keeps the probe result in its staging context.
    EXPECT_EQ(core::record::FromJSON<Info>(core::record::ToJSON(*info)).String(), info->String());
  }
  struct NotArchive {
    std::string file, warning;
  };
  // These names lie outside the extension table, so a failure to open means "not an archive". The
  // whole log is compared, so an additional message would fail the case too.
  for (const NotArchive& c : {
           NotArchive{"readme.txt", "Tried opening archive with 7-zip but we got: creating 7-zip extractor: "
                                    "could not open with 7-zip, tried [.txt signature]"},
           NotArchive{"elfgame", "Tried opening archive with 7-zip but we got: refusing to extract ELF file"},
           NotArchive{"setup.exe", "Tried opening archive with 7-zip but we got: refusing to extract PE file"},
       }) {
    SCOPED_TRACE(c.file);
    Log log;
    EXPECT_FALSE(ProbeFile(c.file, &log));
    EXPECT_EQ(*log.text, "warning: " + c.warning + "\nwarning: Ignoring...\n");
  }
  struct Refused {
    std::string file, error;
  };
  // A known extension turns the same failure into an error: elf.7z has the bytes of elfgame above,
  // which gave null.
  for (const Refused& c : {
           Refused{"elf.7z", "opening archive: refusing to extract ELF file"},
           Refused{"locked.7z", "opening archive: creating 7-zip extractor: Password required to extract archive with 7-zip"},
       }) {
    // ADD_FAILURE is reached only when nothing was thrown; an exception of another type is not
    // caught here and fails the test as well.
    try {
      ProbeFile(c.file);
      ADD_FAILURE() << c.file << " probed";
    } catch (const core::Error& err) {
      EXPECT_EQ(err.what(), c.error);
    }
  }
}

// The fixture is plain text, so the Info can only come from the .dmg name. The case relies on no
// disk-image extractor having been registered in this process.
TEST_F(ProbeTest, DiskImageWaitsForItsExtractor) {
  auto info = ProbeFile("image.dmg");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Strategy, StrategyDmg);
  EXPECT_EQ(info->Format, "");
  // Default features have an empty name, which leaves nothing in front of the colon.
  EXPECT_EQ(keplin::ToString(info->Features), ": resume=none");
  auto file = sztest::OpenFile(Dir() / "image.dmg");
  try {
    info->GetExtractor(*file, nullptr);
    ADD_FAILURE() << "disk image extractor made";
  } catch (const core::Error& err) {
    EXPECT_THAT(err.what(), HasSubstr("unknown Strategy 400"));
  }
}

// The candidate's flavor overrides the name: without it, "appended.bin" would start as
// StrategySevenZipUnsure. The shell script shows that a Linux candidate without a zip is ignored,
// not refused.
TEST_F(ProbeTest, LinuxCandidateMeansAppendedZip) {
  fennic::Candidate linux;
  linux.Flavor = "linux";
  auto info = ProbeFile("appended.bin", nullptr, &linux);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Strategy, StrategyZipUnsure);
  EXPECT_EQ(info->Format, "zip");
  Log log;
  EXPECT_FALSE(ProbeFile("installer.sh", &log, &linux));
  EXPECT_THAT(*log.text, HasSubstr("warning: Tried opening as a zip but we got: creating zip extractor: "));
  EXPECT_THAT(*log.text, HasSubstr("\nwarning: Ignoring...\n"));
}

// Unpacks each archive twice, with a reference tool and with SimpleExtract, and compares the
// descriptions of both trees.
TEST_F(ProbeTest, ExtractsLikeTheTools) {
  struct Case {
    std::string file, tool;
  };
  // tar does not create the directory given to -C, hence the mkdir; unzip and 7z create theirs.
  for (const Case& c : {Case{"game.7z", "7z x -bd -snl -y -o{out} {in} >/dev/null"},
                        Case{"noext7z", "7z x -bd -snl -y -o{out} {in} >/dev/null"},
                        Case{"game.zip", "unzip -q {in} -d {out}"},
                        Case{"game.tar", "mkdir -p {out} && tar xf {in} -C {out}"},
                        Case{"game.tar.gz", "mkdir -p {out} && tar xf {in} -C {out}"},
                        Case{"game.bz2", "mkdir -p {out} && tar xf {in} -C {out}"},
                        Case{"game.tar.xz", "mkdir -p {out} && tar xf {in} -C {out}"},
                        Case{"game.xz", "mkdir -p {out} && tar xf {in} -C {out}"},
                        Case{"game.cab", "7z x -bd -y -o{out} {in} >/dev/null"},
                        Case{"game.iso", "7z x -bd -y -o{out} {in} >/dev/null"}}) {
    SCOPED_TRACE(c.file);
    path want = Dir() / ("want_" + c.file);
    path got = Dir() / ("got_" + c.file);
    // The command is chosen at run time, so fmt::runtime is needed to bypass the compile-time
    // check of format strings.
    ASSERT_EQ(Sh(fmt::format(fmt::runtime(c.tool), fmt::arg("in", (Dir() / c.file).string()),
                             fmt::arg("out", want.string()))),
              0);
    keplin::ExtractorResult result;
    ASSERT_NO_THROW(result = SimpleExtract({(Dir() / c.file).string(), got.string(), nullptr}));
    EXPECT_EQ(sztest::Describe(got), sztest::Describe(want));
    // big.bin alone is 200000 bytes, so the strict comparison also needs the small files to be
    // counted (6 bytes for a.txt, 10 for run.sh).
    EXPECT_GT(result.Size(), 200000);
  }
}

TEST_F(ProbeTest, SimpleExtractFailures) {
  path dest = Dir() / "never";
  try {
    SimpleExtract({(Dir() / "readme.txt").string(), dest.string(), nullptr});
    ADD_FAILURE() << "extracted text";
  } catch (const core::Error& err) {
    EXPECT_TRUE(core::Is(err, ErrUnrecognizedArchiveType()));
    EXPECT_STREQ(err.what(), "Unrecognized archive type");
  }
  // An unrecognised file must be rejected before the destination folder is created.
  EXPECT_FALSE(sztest::fs::exists(dest));
  try {
    // Only the contents of this archive are encrypted, so probing succeeds and the password error
    // arises during extraction.
    SimpleExtract({(Dir() / "pw.7z").string(), (Dir() / "pwout").string(), nullptr});
    ADD_FAILURE() << "extracted without password";
  } catch (const core::Error& err) {
    EXPECT_TRUE(core::Is(err, trund::sz::ErrNeedPassword())) << err.what();
  }
  // A damaged .tar.xz is an error, never a short tree reported as done.
  std::string xz = sztest::Slurp(Dir() / "game.tar.xz");
  // Keeps the first two thirds of the compressed stream, so the name still selects .tar.xz while
  // the data ends early.
  sztest::Spit(Dir() / "cut.tar.xz", xz.substr(0, xz.size() * 2 / 3));
  try {
    SimpleExtract({(Dir() / "cut.tar.xz").string(), (Dir() / "cutout").string(), nullptr});
    ADD_FAILURE() << "cut stream extracted";
  } catch (const core::Error& err) {
    EXPECT_THAT(err.what(), HasSubstr("decompressing xz stream with 7-zip"));
  }
}

// A suite of its own: GoogleTest runs the inherited setup again for it, with a fresh set of
// fixtures.
class StageTwoTest : public ProbeTest {};

// Follows a MojoSetup installer from probing through the main extraction to the second stage.
TEST_F(StageTwoTest, MojoSetupPayload) {
  const path& d = Dir();
  path m = d / "mojo";
  sztest::Spit(m / "inner/one.txt", "inner one\n");
  sztest::Spit(m / "inner/deep/two.txt", "inner two\n");
  // Both payloads are packed from within inner, so their entries carry no "inner/" prefix. The
  // upper-case .ZIP checks that the extension's case does not matter.
  ASSERT_EQ(Sh("cd " + (m / "inner").string() + " && mkdir -p ../data && tar cJf ../data/game.tar.xz one.txt deep"
               " && zip -qr ../data/extra.ZIP one.txt"),
            0);
  sztest::Spit(m / "data/readme.txt", "read me\n");
  sztest::Spit(m / "scripts/mojosetup_init.lua", "-- lua\n");
  sztest::Spit(m / "Scripts/mojosetup_init.lua", "-- lua\n");
  // notmojo.zip differs in the capital S of its Scripts folder, which must not count as the
  // MojoSetup marker.
  ASSERT_EQ(Sh("cd " + m.string() + " && zip -q ../mojo.zip scripts/mojosetup_init.lua data/game.tar.xz"
               " data/extra.ZIP data/readme.txt && zip -q ../notmojo.zip Scripts/mojosetup_init.lua data/game.tar.xz"),
            0);

  Log log;
  std::vector<std::string> listed;
  auto file = sztest::OpenFile(d / "mojo.zip");
  ProbeParams p;
  p.File = file.get();
  p.Consumer = log.consumer;
  p.OnEntries = [&](const std::vector<std::shared_ptr<keplin::Entry>>& es) {
    for (const auto& e : es) listed.push_back(e->CanonicalPath);
  };
  auto info = Probe(p);
  ASSERT_TRUE(info);
  // zip was given four files by name, so the archive has no directory entries to list.
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(info->StageTwoStrategy, StageTwoStrategyMojoSetup);
  EXPECT_EQ(info->PostExtract, (std::vector<std::string>{"data/game.tar.xz", "data/extra.ZIP"}));
  EXPECT_THAT(info->String(), HasSubstr(", stage two: MojoSetup, post-extract: [data/game.tar.xz data/extra.ZIP]"));
  // Three entries lie under data/, and readme.txt drops out of the second count because it is not
  // an archive.
  EXPECT_THAT(*log.text, HasSubstr("info: Will apply stage-two strategy MojoSetup\ninfo: Found 3 data files:\n"
                                   "info: Found 2 post-extract files: \ninfo: - data/game.tar.xz\n"
                                   "info: - data/extra.ZIP\n"));
  EXPECT_EQ(ProbeFile("notmojo.zip")->StageTwoStrategy, StageTwoStrategyNone);

  path f = d / "mojo_out";
  // The extractor borrows the file, which is declared earlier and therefore destroyed later.
  auto ex = info->GetExtractor(*file, nullptr);
  keplin::FolderSink sink(f.string());
  auto result = ex->Resume(nullptr, sink);
  // The sink is closed before the second stage, which reads the payload archives back from the
  // folder.
  sink.Close();
  result = info->ApplyStageTwo(log.consumer, result, f.string());
  EXPECT_EQ(sztest::Slurp(f / "data/one.txt"), "inner one\n");
  EXPECT_EQ(sztest::Slurp(f / "data/deep/two.txt"), "inner two\n");
  std::set<std::string> paths;
  for (const auto& e : result.Entries) paths.insert(e->CanonicalPath);
  // Names from the payload gain the "data/" of the archive that held them, and the archive itself
  // stays in the result.
  for (const char* want : {"data/one.txt", "data/deep", "data/deep/two.txt", "data/game.tar.xz"}) {
    EXPECT_EQ(paths.count(want), 1u) << want;
  }
  EXPECT_THAT(*log.text, HasSubstr("info: Hey everything went fine!\n"));

  // A default Info has no second stage, so the number of entries must not change.
  Info none;
  EXPECT_EQ(none.ApplyStageTwo(log.consumer, result, f.string()).Entries.size(), result.Entries.size());
  EXPECT_THAT(*log.text, HasSubstr("info: No stage-two strategy to apply, all is well.\n"));
}

// Tries two ways out of the folder: a link named data that points outside, and a ".." in the path
// itself.
TEST_F(StageTwoTest, NeverLeavesTheFolder) {
  const path& d = Dir();
  path outside = d / "elsewhere";
  // A valid archive waits at the target, so a refusal cannot be mistaken for a missing file.
  ASSERT_EQ(Sh("mkdir -p " + outside.string() + " && cp " + (d / "game.tar.xz").string() + " " + outside.string()), 0);
  path f = d / "linked_out";
  sztest::fs::create_directories(f);
  sztest::fs::create_symlink(outside, f / "data");
  Info info;
  info.StageTwoStrategy = StageTwoStrategyMojoSetup;
  for (const char* p : {"data/game.tar.xz", "../elsewhere/game.tar.xz"}) {
    info.PostExtract = {p};
    try {
      info.ApplyStageTwo(nullptr, {}, f.string());
      ADD_FAILURE() << "followed " << p;
    } catch (const core::Error& err) {
      EXPECT_THAT(err.what(), HasSubstr("handling post-extract file (stage two): opening stage-two file: "));
      EXPECT_TRUE(core::Is(err, core::io::ErrOutsideRoot())) << err.what();
    }
  }
  // a.txt would appear here had either archive been unpacked beside itself.
  EXPECT_FALSE(sztest::fs::exists(outside / "a.txt"));
}

}  // namespace
}  // namespace trund
