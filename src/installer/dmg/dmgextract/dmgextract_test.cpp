// Runs against the stand-in tool beside the test program, on images the
// test tool makes from folders built here.
#include "installer/dmg/dmgextract/dmgextract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/io/os_file.h"
#include "installer/dmg/dmgextract/wire.h"
#include "keplin/foldersink.h"
#include "trund/probe.h"

namespace installer::dmg::dmgextract {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder with a src tree for Image to pack. Two files, three nested
// folders and the "run" link must survive extraction; .DS_Store and the "Applications" link are
// there to be filtered out.
class DmgExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char t[] = "/tmp/dmgextract-test-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    ::setenv("VESTORIA_HDIUTIL_STATE", (dir_ + "/state").c_str(), 1);
    fs::create_directories(dir_ + "/src/Game.app/Contents/MacOS");
    Write("src/Game.app/Contents/MacOS/game", "#!/bin/sh\necho hi\n");
    ::chmod((dir_ + "/src/Game.app/Contents/MacOS/game").c_str(), 0755);
    Write("src/data.bin", std::string(300000, 'z'));
    Write("src/.DS_Store", "junk");
    fs::create_symlink("/Applications", dir_ + "/src/Applications");
    fs::create_symlink("Game.app/Contents/MacOS/game", dir_ + "/src/run");
  }
  // remove_all deletes links without following them, so the link to /Applications leads to no
  // deletion outside dir_.
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the data is written before the
  // next step reads it. The parent folder must already exist.
  void Write(const std::string& rel, const std::string& data) { std::ofstream(dir_ + "/" + rel) << data; }

  // Packs src as it is at the time of the call, so changes to the tree must come first, and a
  // second call writes to the same game.dmg. A failing tool marks the test as failed but the path
  // is still returned.
  std::string Image(const std::string& extra = "") {
    const std::string img = dir_ + "/game.dmg";
    const std::string cmd = "/usr/bin/python3 " VESTORIA_SOURCE_DIR "/tests/tools/mkudif.py --folder " + dir_ +
                            "/src --out " + img + " " + extra;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return img;
  }

  // The consumer keeps a pointer to the fixture and must not be used after it. Messages from
  // successive runs pile up in log_, stored like "info: Mounted!".
  std::shared_ptr<const quarn::state::Consumer> Recorder() {
    auto c = std::make_shared<quarn::state::Consumer>();
    c->OnMessage = [this](std::string_view level, std::string_view msg) {
      log_.push_back(std::string(level) + ": " + std::string(msg));
    };
    return c;
  }
  // Searches every message since the last clear, whichever run logged it.
  bool Logged(std::string_view part) const {
    for (const auto& l : log_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_;
  std::vector<std::string> log_;
};

TEST_F(DmgExtract, ExtractToCopiesTheVolumeWithoutJunk) {
  const std::string img = Image("--method bzip2 --crc");
  const std::string mp = dir_ + "/mp", dst = dir_ + "/out";
  fs::create_directory(mp);
  // Starts at -1 so that a callback that never came cannot be mistaken for a total of zero.
  int64_t started = -1;
  int ended = 0;
  auto ex = New(img, {WithConsumer(Recorder()), WithMountFolder(mp),
                      WithProgressTotalBytes([&](int64_t n) { started = n; }, [&] { ++ended; })});
  ExtractorResult r = ex->ExtractTo(dst);
  // The files are game and data.bin, the folders Game.app, Contents and MacOS, and the link is
  // run.
  EXPECT_EQ(r.Container.Stats(), "2 files, 3 dirs, 1 symlinks");
  EXPECT_EQ(started, r.Container.Size);
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(r.SLA.has_value());
  std::ifstream game(dst + "/Game.app/Contents/MacOS/game");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(game), {}), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(fs::file_size(dst + "/data.bin"), 300000u);
  EXPECT_EQ(fs::status(dst + "/Game.app/Contents/MacOS/game").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(dst + "/run"), "Game.app/Contents/MacOS/game");
  EXPECT_FALSE(fs::exists(dst + "/.DS_Store"));
  // Asks about the link itself: exists would follow it and also report false for a link whose
  // target is missing.
  EXPECT_FALSE(fs::is_symlink(dst + "/Applications"));
  EXPECT_TRUE(fs::is_empty(mp));  // detached
  for (const char* line : {"Analyzing DMG file...", "UDBZ image [checksum] [compress]", "Mounting...", "Mounted!",
                           "Walking mounted volume...", "Found 2 files, 3 dirs, 1 symlinks",
                           "Preparing dirs and symlinks in (", "Copying to ("}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
}

TEST_F(DmgExtract, ListWritesNothing) {
  const std::string img = Image();
  // No mount folder is given, so the run makes its own temporary one.
  ExtractorResult r = New(img, {WithConsumer(Recorder())})->List();
  EXPECT_EQ(r.Container.Files.size(), 2u);
  EXPECT_TRUE(Logged("info: Done! (should not extract)"));
  EXPECT_FALSE(Logged("Copying to"));
}

TEST_F(DmgExtract, AgreementOnlyWhenAsked) {
  Write("sla.txt", "You agree.\n");
  const std::string img = Image("--sla " + dir_ + "/sla.txt");
  // Without ExtractSLA the agreement's presence is still logged, but its text is not fetched.
  ExtractorResult plain = New(img, {WithConsumer(Recorder())})->List();
  EXPECT_TRUE(Logged("info: Found SLA (Software License Agreement)"));
  EXPECT_FALSE(plain.SLA.has_value());
  // Cleared so that the checks below see only the second run.
  log_.clear();
  ExtractorResult with = New(img, {WithConsumer(Recorder()), ExtractSLA})->ExtractTo(dir_ + "/out");
  ASSERT_TRUE(with.SLA.has_value());
  EXPECT_EQ(with.SLA->Text, "You agree.\n");
  // "You agree." is 10 bytes and the newline makes 11.
  EXPECT_TRUE(Logged("Fetched SLA text (11 bytes)"));
}

// The bytes are no disk image, so the run already fails while reading the description. That is why
// "Mounting..." must be absent and the given folder untouched.
TEST_F(DmgExtract, UnmountableImageFails) {
  Write("bad.dmg", std::string(4096, 'x'));
  const std::string mp = dir_ + "/mp";
  fs::create_directory(mp);
  EXPECT_THROW(New(dir_ + "/bad.dmg", {WithConsumer(Recorder()), WithMountFolder(mp)})->List(), core::Error);
  EXPECT_FALSE(Logged("Mounting..."));
  EXPECT_TRUE(fs::is_empty(mp));
}

// The copy fails after the progress start callback, so this covers the held-back error: the end
// callback must run exactly once, and the image must still be detached.
TEST_F(DmgExtract, FailedCopyEndsProgressAndDetaches) {
  const std::string img = Image();
  const std::string mp = dir_ + "/mp", dst = dir_ + "/out";
  fs::create_directory(mp);
  // A folder with contents where a file goes: the copy cannot write it.
  fs::create_directories(dst + "/data.bin/keep");
  int ended = 0;
  auto ex = New(img, {WithConsumer(Recorder()), WithMountFolder(mp), WithProgressTotalBytes([](int64_t) {}, [&] {
                        ++ended;
                      })});
  EXPECT_THROW(ex->ExtractTo(dst), core::Error);
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(fs::is_empty(mp));
}

// The mount folder made for a run is gone after it, whether the mount
// worked or failed.
TEST_F(DmgExtract, OwnMountFolderIsRemoved) {
  Write("vol.raw", std::string(1 << 20, 'v'));  // no file system the library can open
  const std::string good = Image();
  const std::string bad = dir_ + "/nofs.dmg";
  ASSERT_EQ(std::system(("/usr/bin/python3 " VESTORIA_SOURCE_DIR "/tests/tools/mkudif.py --volume " + dir_ +
                         "/vol.raw --out " + bad)
                            .c_str()),
            0);
  // TMPDIR points to an empty folder of the test's own, so any mount folder left behind shows up
  // as an entry there.
  const std::string tmp = dir_ + "/tmp";
  fs::create_directory(tmp);
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned. From then on old
  // is only compared with null.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_NO_THROW(New(good, {WithConsumer(Recorder())})->List());
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_THROW(New(bad, {WithConsumer(Recorder())})->List(), core::Error);
  EXPECT_TRUE(Logged("Mounting..."));
  EXPECT_TRUE(fs::is_empty(tmp));
  // An unset variable and an empty one both give an empty saved string; the null check tells them
  // apart, so an unset TMPDIR is unset again.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(DmgExtract, ProbedImagesExtractIntoAFolderSink) {
  // Called before the probe, which is expected to answer with the disk-image strategy.
  WireStartUp();
  const std::string img = Image();
  core::io::OsFile f = core::io::Open(img);
  trund::ProbeParams params;
  params.File = &f;
  auto info = trund::Probe(params);
  // Fatal on failure, because info is dereferenced from here on.
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->Strategy, trund::StrategyDmg);
  auto ex = info->GetExtractor(f, Recorder());
  keplin::FolderSink sink(dir_ + "/sunk");
  keplin::ExtractorResult r = ex->Resume(nullptr, sink);
  // data.bin gives 300000 bytes and the game script 18: 10 for "#!/bin/sh" and 8 for "echo hi",
  // newlines included.
  EXPECT_EQ(r.Size(), 300000 + 18);
  EXPECT_EQ(fs::file_size(dir_ + "/sunk/data.bin"), 300000u);
  // This message is logged by the extractor's copy step, so it shows that the sink was filled by
  // way of ExtractTo.
  EXPECT_TRUE(Logged("Copying to ("));
}

}  // namespace
}  // namespace installer::dmg::dmgextract
