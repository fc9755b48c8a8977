/*
 * Tests the NSIS kind with a crafted setup program and an install folder whose name holds a space.
 * Without a fake runner the elevated start fails on Linux, which exercises the error path and the
 * restoring of the folder. With a fake runner the elevated call is played by a lambda, so the
 * exact arguments, a failing installer and a successful one can be checked too.
 */
#include "installer/nsis/nsis.h"

#include <gtest/gtest.h>

#include "installer/bfs/receipt.h"
#include "installer/test_util.h"
#include "quarn/tlc/tree_test_util.h"
#include "testing/error_of_test.h"

namespace installer::nsis {
namespace {

using installer::testing::CraftedPE;
using installer::testing::FakeRunnerScope;
using installer::testing::Recorder;
using quarn::tlc::testing::ReadFileText;
using quarn::tlc::testing::Sh;
using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

using Args = std::vector<std::string>;

TEST(NsisPathArguments, SplitAtEverySpace) {
  struct Case {
    std::string prefix, path;
    Args want;
  };
  // The backslashes are kept as they are, and only the first piece gets the prefix. The last case
  // shows that empty pieces are not dropped.
  const Case cases[] = {
      {"/D=", "C:\\Program Files\\Game", {"/D=C:\\Program", "Files\\Game"}},
      {"_?=", "C:\\Program Files\\Game", {"_?=C:\\Program", "Files\\Game"}},
      {"/D=", "C:\\Games\\My Game", {"/D=C:\\Games\\My", "Game"}},
      {"/D=", "/games/plain", {"/D=/games/plain"}},
      {"/D=", "", {"/D="}},
      {"/D=", "a  b ", {"/D=a", "", "b", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(GetSeriouslyMisdesignedNsisPathArguments(c.prefix, c.path), c.want) << c.path;
}

class NsisKind : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in "my game" makes the folder argument fall into two pieces in the tests below.
    // game.exe stands for an installed file and saves/s.dat for one of the user's.
    Sh(t_.Path(),
       "mkdir -p stage 'my game/saves' && echo v1 > 'my game/game.exe' && echo mine > 'my game/saves/s.dat'");
    WriteFile(t_ / "setup.exe", CraftedPE("nsis"), 0755);
  }
  InstallResult Install(Recorder& rec) {
    InstallParams p;
    p.File = std::make_shared<core::io::OsFile>(core::io::Open(t_ / "setup.exe"));
    auto receipt = std::make_shared<bfs::Receipt>();
    // Only game.exe is named in the receipt, so saves/s.dat counts as the user's file.
    receipt->Files = Args{"game.exe"};
    p.ReceiptIn = receipt;
    p.StageFolderPath = t_ / "stage";
    p.InstallFolderPath = t_ / "my game";
    p.Consumer = &rec.consumer;
    return New()->Install(p);
  }
  // Lists the names and adds the content of game.exe, so a changed game.exe shows up as well as a
  // missing or extra file.
  std::string Tree() { return Sh(t_ / "my game", "find . | sort && cat game.exe"); }
  TempDir t_;
};

TEST_F(NsisKind, HereElevationIsRefusedAndTheFolderRestored) {
  std::string before = Tree();
  Recorder rec;
  // The message reads from the outermost step to the innermost, one prefix per wrapper around the
  // failing call.
  EXPECT_EQ(testing_support::ErrorOf([&] { Install(rec); }),
            "running nsis installer: performing inner task while saving angels: making sure nsis installer ran "
            "correctly: elevate is a not supported on linux");
  EXPECT_EQ(Tree(), before);
  EXPECT_TRUE(rec.Has("info → Launching nsis installer"));
  EXPECT_TRUE(rec.Has("info → Running elevated command:"));
}

TEST_F(NsisKind, ThroughTheSeam) {
  FakeRunnerScope fake;
  // Captured by reference, so the same fake plays a failing installer first and a successful one
  // after the value is changed.
  int code = 3;
  fake->OnElevate = [&](const Args& args, core::io::Writer&, core::io::Writer&) {
    EXPECT_EQ(args, (Args{t_ / "setup.exe", "/S", "/NCRC", "/D=" + t_.Path() + "/my", "game"}));
    // Writes before returning the code, so in the failing run there is a changed file that has to
    // be put back.
    WriteFile(t_ / "my game/game.exe", "v2\n");
    return code;
  };
  std::string before = Tree();
  Recorder rec;
  EXPECT_EQ(testing_support::ErrorOf([&] { Install(rec); }),
            "running nsis installer: performing inner task while saving angels: making sure nsis installer ran "
            "correctly: non-zero exit code 3 (3)");
  EXPECT_EQ(Tree(), before);
  code = 0;
  InstallResult r = Install(rec);
  // The save file survives the install but is not reported as one of the installer's files.
  EXPECT_EQ(r.Files, Args{"game.exe"});
  EXPECT_EQ(ReadFileText(t_ / "my game/game.exe"), "v2\n");
  EXPECT_EQ(ReadFileText(t_ / "my game/saves/s.dat"), "mine\n");
}

TEST_F(NsisKind, Uninstall) {
  UninstallParams u;
  u.InstallFolderPath = t_ / "my game";
  Recorder rec;
  u.Consumer = &rec.consumer;
  // The folder holds no uninstaller yet, so the search fails before a command is run.
  EXPECT_EQ(testing_support::ErrorOf([&] { New()->Uninstall(u); }), "could not find nsis uninstaller in folder");
  WriteFile(t_ / "my game/uninst.exe", CraftedPE("nsis"));
  EXPECT_EQ(testing_support::ErrorOf([&] { New()->Uninstall(u); }),
            "making sure nsis uninstaller ran correctly: elevate is a not supported on linux");
  EXPECT_TRUE(rec.Has("info uninst.exe: is our chosen uninstaller"));
  EXPECT_TRUE(rec.Has("info → Launching nsis uninstaller"));

  // Put in place only now: the call above needed the system runner to get the Linux error.
  FakeRunnerScope fake;
  fake->OnElevate = [](const Args&, core::io::Writer&, core::io::Writer&) { return 0; };
  New()->Uninstall(u);
  ASSERT_EQ(fake->Elevated.size(), 1u);
  EXPECT_EQ(fake->Elevated[0], (Args{t_ / "my game/uninst.exe", "/S", "_?=" + t_.Path() + "/my", "game"}));
}

}  // namespace
}  // namespace installer::nsis
