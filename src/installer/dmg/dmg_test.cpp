// Runs against the disk-image stand-in beside the test program, on images
// that the test tool makes from folders built here.
#include "installer/dmg/dmg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "installer/bfs/receipt.h"
#include "installer/test_util.h"
#include "quarn/tlc/tree_test_util.h"
#include "testing/error_of_test.h"

namespace installer::dmg {
namespace {

using installer::testing::Recorder;
using installer::testing::RemoteLike;
using quarn::tlc::testing::ReadFileText;
using quarn::tlc::testing::Sh;
using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

class DmgKind : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VESTORIA_HDIUTIL_STATE", (t_ / "hdiutil-state").c_str(), 1);
    Sh(t_.Path(), "mkdir -p stage src/Game.app/Contents/MacOS && printf 'a' > src/a.txt");
    WriteFile(t_ / "src/Game.app/Contents/MacOS/game", "#!/bin/sh\necho hi\n", 0755);
    Sh(t_.Path(), "ln -s Game.app/Contents/MacOS/game src/run");
  }

  std::string Image(const std::string& extra = "") {
    std::string img = t_ / "game.dmg";
    Sh(t_.Path(),
       "/usr/bin/python3 " VESTORIA_SOURCE_DIR "/tests/tools/mkudif.py --folder src --out game.dmg " + extra);
    return img;
  }

  InstallResult Install(const std::string& img, Recorder& rec, bool remote = false) {
    InstallParams p;
    if (remote) {
      p.File = std::make_shared<RemoteLike>(img);
    } else {
      p.File = std::make_shared<core::io::OsFile>(core::io::Open(img));
    }
    p.InstallerInfo = std::make_shared<InstallerInfo>();
    p.InstallerInfo->Type = "dmg";
    p.StageFolderPath = t_ / "stage";
    p.InstallFolderPath = t_ / "game";
    p.Consumer = &rec.consumer;
    return New()->Install(p);
  }

  TempDir t_;
};

TEST_F(DmgKind, CopiesTheVolumeAndKeepsTheAgreement) {
  // Bytes as the image holds them: no charset or line-ending change.
  WriteFile(t_ / "sla.txt", "You agree.\r\nCaf\xc3\xa9\n");
  std::string img = Image("--sla sla.txt");
  Recorder rec;
  InstallResult r = Install(img, rec);
  // Files, then links, then folders.
  EXPECT_EQ(r.Files, (std::vector<std::string>{"Game.app/Contents/MacOS/game", "a.txt", "run", "Game.app",
                                               "Game.app/Contents", "Game.app/Contents/MacOS"}));
  EXPECT_EQ(ReadFileText(t_ / "game/.vestoria/sla.txt"), "You agree.\r\nCaf\xc3\xa9\n");
  EXPECT_EQ(Sh(t_.Path(), "stat -c %a game/.vestoria/sla.txt game/.vestoria"), "644\n755\n");
  EXPECT_EQ(ReadFileText(t_ / "game/Game.app/Contents/MacOS/game"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(Sh(t_.Path(), "readlink game/run"), "Game.app/Contents/MacOS/game\n");
  // The mount point stays, empty once the image is detached.
  EXPECT_EQ(Sh(t_.Path(), "ls -A stage/dmg-mountpoint && echo end"), "end\n");
  EXPECT_TRUE(rec.Has("info DMG installer tuning in"));
  EXPECT_TRUE(rec.Has("info Will use (" + (t_ / "stage/dmg-mountpoint") + ") as a mount point"));
  EXPECT_TRUE(rec.Contains(" Writing SLA to (" + (t_ / "game/.vestoria/sla.txt") + ")"));
  EXPECT_TRUE(rec.Contains(" Busting ghosts..."));
}

TEST_F(DmgKind, AnImageWithoutAgreementWipesAnOldOne) {
  std::string img = Image();
  Sh(t_.Path(), "mkdir -p game/.vestoria && echo old > game/.vestoria/sla.txt");
  Recorder rec;
  Install(img, rec);
  EXPECT_NE(access((t_ / "game/.vestoria/sla.txt").c_str(), F_OK), 0);
  EXPECT_TRUE(rec.Contains(" Wiping pre-existing SLA at (" + (t_ / "game/.vestoria/sla.txt") + ")"));
  // Again, now with nothing to wipe: no agreement line at all.
  Recorder again;
  Install(img, again);
  EXPECT_FALSE(again.Contains("SLA"));
}

TEST_F(DmgKind, RemoteImageNeedsLocal) {
  std::string img = Image();
  Recorder rec;
  {
    core::Error e = testing_support::ErrorThrownBy([&] { Install(img, rec, /*remote=*/true); });
    EXPECT_TRUE(core::Is(e, ErrNeedLocal()));
  }
  EXPECT_NE(access((t_ / "game").c_str(), F_OK), 0);
  Install(img, rec);  // the engine's second call, with the downloaded file
  EXPECT_EQ(ReadFileText(t_ / "game/a.txt"), "a");
  New()->Uninstall({});
}

TEST_F(DmgKind, AgreementNeverFollowsALinkInTheFolder) {
  // Left by an earlier install of another kind: the agreement must not go
  // through it.
  Sh(t_.Path(), "mkdir outside game && ln -s ../outside game/.vestoria");
  WriteFile(t_ / "sla.txt", "terms\n");
  std::string img = Image("--sla sla.txt");
  Recorder rec;
  EXPECT_THROW(Install(img, rec), core::Error);
  EXPECT_EQ(Sh(t_.Path(), "ls -A outside && echo end"), "end\n");
}

}  // namespace
}  // namespace installer::dmg
