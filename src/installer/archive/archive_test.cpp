/*
 * Runs the archive kind end to end on real archives built by the command-line tools. A fixture
 * makes a small source tree, and each test packs it and installs it through the same detection
 * step the engine uses, or by filling in the parameters itself. Installed trees are compared with
 * the source or with what the real tools unpack. The tests also follow install-state.dat in the
 * stage folder, which survives a cancelled install but neither a finished nor a failed one. They
 * need zip, unzip, tar and 7z on the machine.
 */
#include "installer/archive/archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "bolvind/errors.h"
#include "installer/bfs/receipt.h"
#include "installer/test_util.h"
#include "keplin/keplin.h"
#include "keplin/tarextractor/tarextractor.h"
#include "keplin/zipextractor/zipextractor.h"
#include "quarn/tlc/tree_test_util.h"
#include "tessel/tar/tar.h"
#include "testing/error_of_test.h"

namespace installer::archive {
namespace {

using installer::testing::Recorder;
using installer::testing::RemoteLike;
using quarn::tlc::testing::Sh;
using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

// Paths, kinds, modes and link targets of a tree, then its bytes compared
// with another tree by diff.
std::string Listing(const std::string& dir) {
  // The root itself is left out, so its own mode does not count, and sorting removes the order in
  // which the file system returns entries. Sizes are not listed; content differences show up only
  // in the separate diff.
  return Sh(dir, "find . -mindepth 1 ! -path './.vestoria*' -printf '%P %y %m %l\\n' | sort");
}

class ArchiveKind : public ::testing::Test {
 protected:
  // The stage folder is made here because the install puts its checkpoint there. The tree holds an
  // executable, a plain file, nested folders and a symlink, so modes and link targets are covered
  // as well as bytes.
  void SetUp() override {
    // Checkpoints carry the extractors' states as variants.
    keplin::RegisterTypes();
    tessel::tar::RegisterTypes();
    keplin::zipextractor::RegisterTypes();
    keplin::tarextractor::RegisterTypes();
    Sh(t_.Path(), "mkdir -p src/bin src/data/deep stage");
    WriteFile(t_ / "src/bin/game", "#!/bin/sh\necho hi\n", 0755);
    // Incompressible and several copy chunks long, so saves come mid-entry.
    Sh(t_.Path(), "head -c 3000000 /dev/urandom > src/data/deep/big.dat");
    WriteFile(t_ / "src/readme.txt", "hello\n", 0644);
    Sh(t_.Path(), "ln -s bin/game src/run");
  }

  // Detection as the engine runs it, then the kind.
  InstallResult Install(const std::string& archive, const std::string& dest, core::Context ctx = core::Background(),
                        Recorder* rec = nullptr, bool remote = false) {
    InstallParams p;
    {
      // This handle serves detection only and is closed at the end of the block; the install reads
      // through its own, opened below.
      core::io::OsFile f = core::io::Open(archive);
      p.InstallerInfo = std::make_shared<InstallerInfo>(GetInstallerInfo(nullptr, f));
    }
    if (remote) {
      p.File = std::make_shared<RemoteLike>(archive);
    } else {
      p.File = std::make_shared<core::io::OsFile>(core::io::Open(archive));
    }
    p.StageFolderPath = t_ / "stage";
    p.InstallFolderPath = dest;
    p.Consumer = rec ? &rec->consumer : nullptr;
    p.Context = ctx;
    return New()->Install(p);
  }

  // Looks at the path Install builds from StageFolderPath, so the two names must stay in step.
  bool StateExists() { return access((t_ / "stage/install-state.dat").c_str(), F_OK) == 0; }

  TempDir t_;
};

TEST_F(ArchiveKind, TreesMatchTheRealTools) {
  struct Case {
    std::string name;
    std::string make;     // run in src
    std::string extract;  // run in the reference folder, $A the archive
  };
  // Packing "." makes tar store names beginning with "./", which the check of r.Files below
  // depends on. The -y of zip and -snl of 7z store src/run as a link; without them it would be
  // packed as a copy of the game file.
  const Case cases[] = {
      {"game.zip", "zip -qry ../game.zip .", "unzip -q \"$A\""},
      {"game.tar", "tar cf ../game.tar .", "tar xf \"$A\""},
      {"game.tar.gz", "tar czf ../game.tar.gz .", "tar xzf \"$A\""},
      {"game.tar.bz2", "tar cjf ../game.tar.bz2 .", "tar xjf \"$A\""},
      {"game.7z", "7z a -snl -bd -bso0 ../game.7z .", "7z x -snl -bd -bso0 \"$A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = t_ / c.name;
    Sh(t_ / "src", c.make);
    std::string ref = t_ / ("ref-" + c.name), dest = t_ / ("got-" + c.name);
    Sh(t_.Path(), "mkdir -p '" + ref + "' && cd '" + ref + "' && A='" + archive + "' && " + c.extract);
    Recorder rec;
    InstallResult r = Install(archive, dest, core::Background(), &rec);
    EXPECT_EQ(Listing(dest), Listing(ref));
    EXPECT_EQ(Sh(t_.Path(), "diff -r --no-dereference '" + ref + "' '" + dest + "' && echo same"), "same\n");
    // Clean relative paths whatever the archive calls them ("./bin/" in a tar).
    std::vector<std::string> files = r.Files;
    std::sort(files.begin(), files.end());
    // Folders are listed as well as files. The tar entry "./" cleans to "." and is dropped, while
    // "./bin/" becomes "bin", so every format gives these seven names.
    EXPECT_EQ(files, (std::vector<std::string>{"bin", "bin/game", "data", "data/deep", "data/deep/big.dat",
                                               "readme.txt", "run"}));
    EXPECT_TRUE(rec.Contains(" Applying stage-two..."));
    EXPECT_TRUE(rec.Has("info Clearing archive install state"));
    EXPECT_FALSE(StateExists());
  }
}

TEST_F(ArchiveKind, RemoteSourceNeedsLocalOnlyWithoutResume) {
  Sh(t_ / "src", "zip -qry ../game.zip . && 7z a -snl -bd -bso0 ../game.7z .");
  // The zip extractor resumes: it reads the remote file directly.
  Install(t_ / "game.zip", t_ / "zip", core::Background(), nullptr, /*remote=*/true);
  EXPECT_EQ(Listing(t_ / "zip"), Listing(t_ / "src"));
  // The 7-Zip extractor cannot: the engine must fetch the file first.
  Recorder rec;
  {
    // The error comes from AsLocalFile, before an extractor or folder sink exists, so the local
    // install below can use the same destination.
    core::Error e = testing_support::ErrorThrownBy(
        [&] { Install(t_ / "game.7z", t_ / "sz", core::Background(), &rec, /*remote=*/true); });
    EXPECT_TRUE(core::Is(e, ErrNeedLocal()));
  }
  EXPECT_TRUE(rec.HasPrefix("info Forcing local for "));
  Install(t_ / "game.7z", t_ / "sz");
  EXPECT_EQ(Listing(t_ / "sz"), Listing(t_ / "src"));
}

TEST_F(ArchiveKind, CancelKeepsTheCheckpointAndTheNextAttemptFinishes) {
  Sh(t_ / "src", "zip -qry ../game.zip .");
  core::ContextAndCancel cc = core::WithCancel(core::Background());
  // Cancelled before Install starts, so the stop does not depend on timing. Install turns the
  // extractor's stop error into CodeOperationCancelled and marks the run as stopped, which is what
  // keeps its cleanup from deleting the checkpoint.
  cc.cancel();
  {
    core::Error e = testing_support::ErrorThrownBy([&] { Install(t_ / "game.zip", t_ / "game", cc.ctx); });
    EXPECT_TRUE(bolvind::IsCode(e, bolvind::CodeOperationCancelled)) << e.what();
  }
  EXPECT_TRUE(StateExists());
  Recorder rec;
  Install(t_ / "game.zip", t_ / "game", core::Background(), &rec);
  // A checkpoint that failed to decode would also end in a complete tree, by starting over; the
  // missing warning shows that the saved one was readable.
  EXPECT_FALSE(rec.HasPrefix("warning Could not load checkpoint"));
  EXPECT_EQ(Listing(t_ / "game"), Listing(t_ / "src"));
  EXPECT_EQ(Sh(t_.Path(), "diff -r --no-dereference src game && echo same"), "same\n");
  EXPECT_FALSE(StateExists());
}

TEST_F(ArchiveKind, BadCheckpointAndFailures) {
  Sh(t_ / "src", "zip -qry ../game.zip .");
  // A checkpoint that does not decode: warned about, extraction from the start.
  WriteFile(t_ / "stage/install-state.dat", "{not json");
  // Load throws on this text, Install logs the warning and goes on with a null checkpoint, and the
  // cleanup after success removes the bad file.
  Recorder rec;
  Install(t_ / "game.zip", t_ / "game", core::Background(), &rec);
  EXPECT_TRUE(rec.HasPrefix("warning Could not load checkpoint: "));
  EXPECT_EQ(Listing(t_ / "game"), Listing(t_ / "src"));
  EXPECT_FALSE(StateExists());

  // An extraction that fails removes the checkpoint: the next try starts over.
  WriteFile(t_ / "stage/install-state.dat", "{}");
  // A regular file at the install path makes extraction fail with an ordinary error rather than a
  // stop, so the cleanup deletes the state file.
  WriteFile(t_ / "blocked", "a file where the folder goes");
  EXPECT_THROW(Install(t_ / "game.zip", t_ / "blocked"), core::Error);
  EXPECT_FALSE(StateExists());
}

TEST_F(ArchiveKind, WithoutProbeInformationNothingIsExtracted) {
  WriteFile(t_ / "selfextract.exe", "MZ not an archive we can open");
  InstallParams p;
  p.File = std::make_shared<core::io::OsFile>(core::io::Open(t_ / "selfextract.exe"));
  // The type says "archive" but ArchiveInfo stays unset, and Install tests for that before it
  // creates anything, hence no game folder at the end.
  p.InstallerInfo = std::make_shared<InstallerInfo>();
  p.InstallerInfo->Type = "archive";
  p.StageFolderPath = t_ / "stage";
  p.InstallFolderPath = t_ / "game";
  {
    core::Error e = testing_support::ErrorThrownBy([&] { New()->Install(p); });
    EXPECT_TRUE(bolvind::IsCode(e, bolvind::CodeUnsupportedPackaging)) << e.what();
  }
  EXPECT_NE(access((t_ / "game").c_str(), F_OK), 0);
}

TEST_F(ArchiveKind, GhostsOfTheLastInstallGo) {
  Sh(t_ / "src", "zip -qry ../game.zip .");
  Sh(t_.Path(), "mkdir -p game/old && echo x > game/old/gone.txt && echo mine > game/user.txt");
  InstallParams p;
  {
    core::io::OsFile f = core::io::Open(t_ / "game.zip");
    p.InstallerInfo = std::make_shared<InstallerInfo>(GetInstallerInfo(nullptr, f));
  }
  p.File = std::make_shared<core::io::OsFile>(core::io::Open(t_ / "game.zip"));
  auto receipt = std::make_shared<bfs::Receipt>();
  // old/gone.txt is in the receipt but not in the new archive, so it goes, and the emptied folder
  // with it. readme.txt is in both and stays. user.txt is in neither, so it is not the installer's
  // to remove.
  receipt->Files = std::vector<std::string>{"old/gone.txt", "readme.txt"};
  p.ReceiptIn = receipt;
  p.StageFolderPath = t_ / "stage";
  p.InstallFolderPath = t_ / "game";
  New()->Install(p);
  EXPECT_EQ(access((t_ / "game/old").c_str(), F_OK), -1);
  EXPECT_EQ(access((t_ / "game/user.txt").c_str(), F_OK), 0);
  EXPECT_EQ(access((t_ / "game/readme.txt").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace installer::archive
