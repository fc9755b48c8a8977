/*
 * Exercises the inno kind against a small game folder in a temporary directory. Most install tests
 * replace the runner with a fake whose OnRun plays the setup program: it reads the log path and
 * target folder from the arguments, writes files there and returns an exit code. The remaining
 * tests use the real runner, which refuses Windows programs, or a remote source. Checks cover the
 * folder afterwards, the stage log, the error and the lines a Recorder collected.
 */
#include "installer/inno/inno.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "bolvind/errors.h"
#include "installer/bfs/receipt.h"
#include "installer/test_util.h"
#include "quarn/tlc/tree_test_util.h"
#include "testing/error_of_test.h"

namespace installer::inno {
namespace {

using installer::testing::CraftedPE;
using installer::testing::FakeRunnerScope;
using installer::testing::Recorder;
using quarn::tlc::testing::ReadFileText;
using quarn::tlc::testing::Sh;
using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

// The value of "/NAME=" in args.
std::string Arg(const std::vector<std::string>& args, const std::string& name) {
  // Matches only at the start of an argument: for "/DIR=", the argument "/DIR=/tmp/game" yields
  // "/tmp/game". An absent option yields an empty string.
  for (const std::string& a : args) {
    if (a.rfind(name, 0) == 0) return a.substr(name.size());
  }
  return "";
}

// Fixture holding a previous install: game.exe is named in the receipt, while saves/slot1.dat is
// not and so counts as the user's own file. Install runs the kind on that folder, and Tree and
// LogLeft observe what it left behind.
class InnoKind : public ::testing::Test {
 protected:
  void SetUp() override {
    Sh(t_.Path(), "mkdir -p stage game/saves && echo v1 > game/game.exe && echo mine > game/saves/slot1.dat");
    // The runner's guard refuses Windows programs before the seam: the
    // seam's tests run a stand-in file.
    WriteFile(t_ / "setup.exe", "stand-in installer", 0755);
    receipt_->Files = std::vector<std::string>{"game.exe"};
  }
  InstallResult Install(Recorder& rec) {
    InstallParams p;
    p.File = std::make_shared<core::io::OsFile>(core::io::Open(t_ / "setup.exe"));
    p.ReceiptIn = receipt_;
    p.StageFolderPath = t_ / "stage";
    p.InstallFolderPath = t_ / "game";
    p.Consumer = &rec.consumer;
    p.InstallerInfo = std::make_shared<InstallerInfo>();
    p.InstallerInfo->Type = "inno";
    return New()->Install(p);
  }
  // A snapshot of the names of everything in the folder plus the content of game.exe, so two equal
  // strings mean nothing was added or removed and the program is unchanged.
  std::string Tree() { return Sh(t_.Path(), "cd game && find . | sort && cat game.exe"); }
  bool LogLeft() { return access((t_ / "stage/inno-install-log.txt").c_str(), F_OK) == 0; }

  TempDir t_;
  std::shared_ptr<bfs::Receipt> receipt_ = std::make_shared<bfs::Receipt>();
};

TEST_F(InnoKind, HereTheInstallerIsNeverStarted) {
  WriteFile(t_ / "setup.exe", CraftedPE("inno"), 0755);
  std::string before = Tree();
  Recorder rec;
  // The refusal is thrown inside the SaveAngels callback, which puts its own prefix before the
  // runner's message.
  EXPECT_EQ(
      testing_support::ErrorOf([&] { Install(rec); }),
      "performing inner task while saving angels: cannot run windows program " + (t_ / "setup.exe") + " on linux");
  EXPECT_EQ(Tree(), before);  // the previous folder is back
  EXPECT_FALSE(LogLeft());
  // The line is logged before the command is attempted, so it shows up even though nothing was
  // started.
  EXPECT_TRUE(rec.Has("info → Launching inno installer"));
}

// Each case runs a failing installer and expects the old folder back. The cases cover both cancel
// codes, a known failure and an unknown code, with logs longer than the tail, shorter than it, and
// absent.
TEST_F(InnoKind, ExitCodes) {
  struct Case {
    int code;
    int log_lines;  // -1: no log written
    std::string error;
    bool aborted;
  };
  const Case cases[] = {
      {5, 25, "", true},
      {2, 3, "", true},
      {4, 3, "A fatal error occurred during the actual installation process.", false},
      {42, -1, "Unknown error (exit code 42)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Taken anew for each case; the cases share one folder, so each one relies on the previous
    // case having restored it.
    std::string before = Tree();
    FakeRunnerScope fake;
    fake->OnRun = [&](const std::vector<std::string>& args, core::io::Writer&, core::io::Writer&) {
      std::string log;
      // Lines end in CR LF, while the expected lines below carry no carriage return, so the
      // stripping is tested too.
      for (int i = 1; i <= c.log_lines; i++) log += "line " + std::to_string(i) + "\r\n";
      if (c.log_lines >= 0) WriteFile(Arg(args, "/LOG="), log);
      // A half-finished install: the file must be gone when the trees are compared.
      WriteFile(Arg(args, "/DIR=") + "/half.dat", "partial");
      return c.code;
    };
    Recorder rec;
    {
      // Cancelled runs are checked by error code, which is why their expected text is left empty
      // in the table.
      core::Error e = testing_support::ErrorThrownBy([&] { Install(rec); });
      if (c.aborted) {
        EXPECT_TRUE(bolvind::IsCode(e, bolvind::CodeOperationAborted)) << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), "performing inner task while saving angels: " + c.error);
      }
    }
    EXPECT_EQ(Tree(), before);
    EXPECT_FALSE(LogLeft());
    EXPECT_TRUE(rec.Has("warning InnoSetup installation failed: " + MessageForExitCode(c.code)));
    if (c.log_lines < 0) {
      EXPECT_TRUE(rec.Contains("warning ...aditionally, we could not read the installation log: open "));
      EXPECT_FALSE(rec.Contains("==== last"));
    } else {
      // Always announced as 20; only the last 20 lines follow.
      std::vector<std::string> tail;
      bool in = false;
      for (const std::string& l : rec.lines) {
        // The order of the three checks keeps both marker lines out of the tail: the end marker
        // clears the flag before the push, and the start marker sets it after.
        if (l == "warning ==== end of inno installation log ====") in = false;
        if (in) tail.push_back(l);
        if (l == "warning ==== last 20 lines of inno installation log ====") in = true;
      }
      std::vector<std::string> want;
      // With 25 lines the loop starts at max(1, 6) = 6 and expects 20 lines; with 3 it starts at
      // max(1, -16) = 1 and expects all three.
      for (int i = std::max(1, c.log_lines - 19); i <= c.log_lines; i++)
        want.push_back("warning line " + std::to_string(i));
      EXPECT_EQ(tail, want);
    }
  }
}

TEST_F(InnoKind, SuccessKeepsTheUsersFiles) {
  FakeRunnerScope fake;
  fake->OnRun = [&](const std::vector<std::string>& args, core::io::Writer& out, core::io::Writer&) {
    EXPECT_EQ(args,
              (std::vector<std::string>{t_ / "setup.exe", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NOCANCEL", "/NORESTART",
                                        "/LOG=" + (t_ / "stage/inno-install-log.txt"), "/DIR=" + (t_ / "game")}));
    // A fresh folder: the previous content is aside while it runs.
    EXPECT_EQ(Sh(Arg(args, "/DIR="), "ls -A"), "");
    // Overwrites a file the old receipt names and adds a new one, so the result shows both
    // replacement and addition.
    WriteFile(Arg(args, "/DIR=") + "/game.exe", "v2\n");
    WriteFile(Arg(args, "/DIR=") + "/unins000.exe", "u");
    out.Write(core::io::AsBytes("installed\n"));
    return 0;
  };
  Recorder rec;
  InstallResult r = Install(rec);
  // The list holds what the installer produced; the save file is kept on disk but is not claimed
  // as installed.
  EXPECT_EQ(r.Files, (std::vector<std::string>{"game.exe", "unins000.exe"}));
  EXPECT_TRUE(r.MSIProductCode.empty());
  EXPECT_EQ(ReadFileText(t_ / "game/game.exe"), "v2\n");
  EXPECT_EQ(ReadFileText(t_ / "game/saves/slot1.dat"), "mine\n");
  // The program's standard output reaches the consumer line by line with the "out" prefix.
  EXPECT_TRUE(rec.Has("info [out] installed"));
  EXPECT_FALSE(LogLeft());
}

TEST_F(InnoKind, RemoteSourceNeedsLocal) {
  InstallParams p;
  // Receipt and consumer stay null here, since the source is rejected before either is used.
  p.File = std::make_shared<installer::testing::RemoteLike>(t_ / "setup.exe");
  p.StageFolderPath = t_ / "stage";
  p.InstallFolderPath = t_ / "game";
  {
    core::Error e = testing_support::ErrorThrownBy([&] { New()->Install(p); });
    // Compared with core::Is because AsLocalFile throws a new error that has the sentinel as its
    // cause, not the sentinel itself.
    EXPECT_TRUE(core::Is(e, ErrNeedLocal()));
  }
}

// Offers three candidates, of which only the crafted inno program may be chosen. The others are
// turned down for the wrong installer type and for not being a Windows program.
TEST_F(InnoKind, UninstallTakesTheInnoUninstaller) {
  Sh(t_.Path(), "mkdir -p old");
  WriteFile(t_ / "old/a-nsis-uninst.exe", CraftedPE("nsis"));
  WriteFile(t_ / "old/b-unins000.exe", CraftedPE("inno"));
  WriteFile(t_ / "old/0-run.sh", "#!/bin/sh\n", 0755);
  // Here the uninstaller cannot start.
  Recorder rec;
  UninstallParams u;
  u.InstallFolderPath = t_ / "old";
  u.Consumer = &rec.consumer;
  // The path in the refusal shows which file was picked. There is no SaveAngels prefix, as
  // Uninstall runs the command directly.
  EXPECT_EQ(testing_support::ErrorOf([&] { New()->Uninstall(u); }),
            "cannot run windows program " + (t_ / "old/b-unins000.exe") + " on linux");
  EXPECT_TRUE(rec.Has("info " + (t_ / "old") + ": probing with configurator"));
  EXPECT_TRUE(rec.Has("info a-nsis-uninst.exe: ignoring (wrong installer type 'nsis')"));
  EXPECT_TRUE(rec.Has("info b-unins000.exe: is our chosen uninstaller"));
  EXPECT_TRUE(rec.Has("info 0-run.sh: ignoring (not native windows)"));

  // With the inno program gone, the nsis one is still there but must not be used as a substitute.
  Sh(t_.Path(), "rm old/b-unins000.exe");
  EXPECT_EQ(testing_support::ErrorOf([&] { New()->Uninstall(u); }), "could not find inno uninstaller in folder");
}

}  // namespace
}  // namespace installer::inno
