/*
 * Runs the choice of strategy, the launcher's file listing and sniffing, and the license question
 * against real files in temporary folders. Detection is not faked: the flavors asserted come from
 * the bytes written here, such as a "#!" line. The license test replaces only the front-end, with
 * a connection that gives a set answer and counts calls. That test is one long sequence in which
 * each step builds on the marker file left by the step before.
 */
#include "endpoints/launch/strategy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "bolvind/conn.h"
#include "bolvind/errors.h"
#include "bolvind/request_context.h"
#include "core/record/json.h"
#include "endpoints/launch/launcher.h"
#include "endpoints/launch/license.h"
#include "quarn/tlc/container.h"
#include "testing/error_of_test.h"
#include "testing/temp_dir_test.h"

namespace endpoints::launch {
namespace {

using testing_support::ErrorOf;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing_support::TempDir;

// The name "Play" turns up in the expected error texts below, so changing it here breaks those
// comparisons.
bolvind::Action ActionAt(const std::string& path) {
  bolvind::Action a;
  a.Name = "Play";
  a.Path = path;
  return a;
}

const vaska::Runtime kLinux{"linux", true};
const vaska::Runtime kMac{"osx", true};

TEST(DetermineStrategy, FoldersFilesAndAddresses) {
  TempDir dir;
  const std::string root = dir.Path();
  // The upper-case suffix checks that ".app" is matched without regard to case. The same folder is
  // opened as an application on osx and in the file manager on linux, so the runtime decides, not
  // the folder.
  fs::create_directories(dir.Root() / "Game.APP");
  // Content in which detection finds nothing to launch: the strategy falls back to "shell" and no
  // candidate is set.
  std::ofstream(dir.Root() / "notes.bin") << "just some bytes";
  {
    // The unnamed stream is closed when its statement ends, so the file is complete before its
    // mode is changed and before detection reads it.
    std::ofstream(dir.Root() / "run.sh") << "#!/bin/sh\nexit 0\n";
    ::chmod((dir.Root() / "run.sh").c_str(), 0755);
  }
  StrategyResult r = DetermineStrategy(nullptr, kMac, root, ActionAt("Game.APP"));
  EXPECT_EQ(r.Strategy, "native");
  r = DetermineStrategy(nullptr, kLinux, root, ActionAt("Game.APP"));
  EXPECT_EQ(r.Strategy, "shell");
  EXPECT_EQ(r.FullTargetPath, root + "/Game.APP");
  r = DetermineStrategy(nullptr, kLinux, root, ActionAt("notes.bin"));
  EXPECT_EQ(r.Strategy, "shell");
  EXPECT_EQ(r.FullTargetPath, root + "/notes.bin");
  EXPECT_EQ(r.Candidate, nullptr);
  r = DetermineStrategy(nullptr, kLinux, root, ActionAt("run.sh"));
  EXPECT_EQ(r.Strategy, "native");
  EXPECT_EQ(r.FullTargetPath, root + "/run.sh");
  ASSERT_NE(r.Candidate, nullptr);
  EXPECT_EQ(r.Candidate->Flavor, "script");

  // Joined to the folder this names nothing on disk, so the text itself is examined. The double
  // slash and the query must come back unchanged, which shows that the joined path was not used.
  r = DetermineStrategy(nullptr, kLinux, root, ActionAt("https://example.invalid/play?x=1"));
  EXPECT_EQ(r.Strategy, "url");
  EXPECT_EQ(r.FullTargetPath, "https://example.invalid/play?x=1");
  // A relative path without a colon could be a reference, so the plain stat error is expected. In
  // "1x:y" a digit cannot start a scheme and the colon rules out a reference, which leads to the
  // message about a non-existent path.
  EXPECT_EQ(ErrorOf([&] { DetermineStrategy(nullptr, kLinux, root, ActionAt("missing/game")); }),
            "stat " + root + "/missing/game: no such file or directory");
  EXPECT_EQ(ErrorOf([&] { DetermineStrategy(nullptr, kLinux, root, ActionAt("1x:y")); }),
            "Manifest action 'Play' refers to non-existent path (" + root + "/1x:y)");
}

TEST(DetermineStrategy, TargetsThatAreNeitherFileNorFolderAreRefused) {
  TempDir dir;
  const std::string root = dir.Path();
  // Opening a FIFO to sniff it would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((dir / "game").c_str(), 0755), 0);
  // Covers a device reached through a link. The kind that counts is that of the target, so this is
  // refused just like the FIFO.
  fs::create_symlink("/dev/zero", dir / "zero");
  for (const char* name : {"game", "zero"}) {
    EXPECT_EQ(ErrorOf([&] { DetermineStrategy(nullptr, kLinux, root, ActionAt(name)); }),
              fmt::format("Manifest action 'Play' refers to neither a regular file nor a folder ({}/{})", root, name));
  }
}

TEST(StrategyResult, StringAndFlavors) {
  StrategyResult r;
  r.Strategy = "native";
  r.FullTargetPath = "/g/game";
  EXPECT_EQ(r.String(), "| (/g/game) (native)\n|-- ↗ Will be launched as a native application");
  r.Strategy = "";
  EXPECT_EQ(r.String(), "| (/g/game) ()\n|-- (Unknown strategy)");
  EXPECT_EQ(FlavorToStrategy("html"), "html");
  EXPECT_EQ(FlavorToStrategy("windows-script"), "native");
  EXPECT_EQ(FlavorToStrategy("dmg"), "");
  // An unknown flavor is no error: the path is still joined, and just the strategy stays empty.
  auto odd = std::make_shared<fennic::Candidate>();
  odd->Path = "x.odd";
  odd->Flavor = "odd";
  r = DetermineCandidateStrategy("/base", odd);
  EXPECT_EQ(r.Strategy, "");
  EXPECT_EQ(r.FullTargetPath, "/base/x.odd");
}

TEST(ReconfigureReason, OnlyAGoneCandidateOrNoneAtAllCallForAFreshVerdict) {
  struct Case {
    core::Error err;
    std::optional<std::string> reason;
  };
  // The wrapped cases matter because errors gain context on the way up, and matching on the
  // message would miss them. The last two, another code and an error without any code, must not
  // lead to a fresh verdict.
  const Case cases[] = {
      {core::Wrap(ErrCandidateDisappeared(), "while picking from verdict"), "Candidate disappeared!"},
      {bolvind::NewError(bolvind::CodeNothingToLaunch), "No candidates!"},
      {core::Wrap(bolvind::NewError(bolvind::CodeNothingToLaunch), "picking"), "No candidates!"},
      {bolvind::NewError(bolvind::CodeOperationAborted), std::nullopt},
      {core::New("more than one action available"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReconfigureReason(c.err), c.reason) << c.err.Message();
}

TEST(LauncherParams, InstallContainerAndSniffing) {
  TempDir dir;
  fs::create_directories(dir.Root() / "node_modules" / "x");
  fs::create_directories(dir.Root() / ".vestoria");
  // The files under node_modules and .vestoria must be missing from the container, so the listing
  // below holds just the two at the top.
  std::ofstream(dir.Root() / "node_modules" / "x" / "a.js") << "x";
  std::ofstream(dir.Root() / ".vestoria" / "receipt") << "x";
  std::ofstream(dir.Root() / "run.sh") << "#!/bin/sh\n";
  std::ofstream(dir.Root() / "data.bin") << "data";
  LauncherParams p;
  p.InstallFolder = dir.Path();
  const quarn::tlc::Container& c = p.GetInstallContainer();
  std::vector<std::string> paths;
  for (const auto& f : c.Files) paths.push_back(f.Path);
  // Sorted so that the test does not depend on the order in which the folder was walked.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"data.bin", "run.sh"}));
  EXPECT_EQ(&p.GetInstallContainer(), &c);  // cached
  // Setting the path alone is enough for SniffFile, which looks it up under InstallFolder. The
  // script has no execute bit here and is still detected by its first line.
  quarn::tlc::File f;
  f.Path = "run.sh";
  auto candidate = p.SniffFile(f);
  ASSERT_NE(candidate, nullptr);
  EXPECT_EQ(candidate->Flavor, "script");
  f.Path = "data.bin";
  EXPECT_EQ(p.SniffFile(f), nullptr);
  // Null means that the file was read and no flavor found; a file that is absent is an error
  // instead.
  f.Path = "gone";
  EXPECT_THAT(ErrorOf([&] { p.SniffFile(f); }), HasSubstr("no such file or directory"));
}

// A front-end that answers AcceptLicense with `accept` and counts the questions.
class LicenseConn : public bolvind::Conn {
 public:
  // Public so that the test can switch the answer between calls on the same connection.
  bool accept = true;
  int asked = 0;
  core::record::Value Call(const core::Context&, std::string_view, const core::record::Value&) override {
    // Counted before the answer is built and whatever the method name, so refusals count too.
    ++asked;
    core::record::Value v = core::record::Value::MakeObject();
    v["accept"] = accept;
    return v;
  }
  void Notify(const core::Context&, std::string_view, const core::record::Value&) override {}
};

TEST(License, AcceptanceIsRememberedPerText) {
  TempDir dir;
  const std::string folder = dir.Path();
  auto conn = std::make_shared<LicenseConn>();
  std::vector<std::string> logs;
  bolvind::RequestContext rc;
  rc.Ctx = core::Background();
  rc.Conn = conn;
  rc.Consumer.OnMessage = [&](std::string_view level, std::string_view m) {
    logs.push_back(std::string(level) + " " + std::string(m));
  };
  // Without a license file the front-end must not be asked at all.
  ensureLicenseAcceptance(rc, folder);  // no agreement
  EXPECT_EQ(conn->asked, 0);
  EXPECT_EQ(logs.back(), "debug No license agreement, continuing");

  fs::create_directories(dir.Root() / ".vestoria");
  std::ofstream(licensePath(folder)) << "terms v1";
  conn->accept = false;
  try {
    ensureLicenseAcceptance(rc, folder);
    // Reached when the refusal does not throw, which would let the launch go on.
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(bolvind::IsCode(e, bolvind::CodeOperationCancelled));
  }
  // A refusal leaves no marker, so the next call asks again. That is why the count reaches 2 below
  // although just one call was accepted.
  EXPECT_FALSE(fs::exists(licenseMarkerPath(folder)));
  // Taken from the end because the refusal itself logs one more message after this one.
  EXPECT_EQ(logs[logs.size() - 2], "info Found license, never accepted before");

  conn->accept = true;
  ensureLicenseAcceptance(rc, folder);
  // The marker has 32 bytes while "terms v1" has 8, so it is not a copy of the text.
  EXPECT_EQ(fs::file_size(licenseMarkerPath(folder)), 32u);
  // With text and marker unchanged the question is skipped: the count stays at 2, one refusal and
  // one acceptance.
  ensureLicenseAcceptance(rc, folder);
  EXPECT_EQ(conn->asked, 2);
  EXPECT_EQ(logs.back(), "info License agreement already accepted");

  // Opening the stream truncates the file, so the new terms replace the old ones and the stored
  // marker no longer fits them.
  std::ofstream(licensePath(folder)) << "terms v2";
  ensureLicenseAcceptance(rc, folder);
  EXPECT_EQ(conn->asked, 3);
  EXPECT_THAT(logs, ::testing::Contains("info Found license, a different one was accepted before"));

  // An empty marker counts as a different acceptance; a link standing
  // there is replaced, its target untouched.
  std::ofstream(licenseMarkerPath(folder), std::ios::trunc).flush();
  // Cleared so that front() is the first message of the next call and not one left from the steps
  // above.
  logs.clear();
  ensureLicenseAcceptance(rc, folder);
  EXPECT_EQ(logs.front(), "info Found license, a different one was accepted before");
  std::ofstream(dir.Root() / "elsewhere") << "keep";
  // The marker has to go first, since create_symlink fails when the name is taken.
  fs::remove(licenseMarkerPath(folder));
  fs::create_symlink(dir.Root() / "elsewhere", licenseMarkerPath(folder));
  // The connection still accepts, so this call writes a marker again. Writing through the link
  // would have overwritten "elsewhere", which the last check reads back.
  ensureLicenseAcceptance(rc, folder);
  EXPECT_FALSE(fs::is_symlink(licenseMarkerPath(folder)));
  std::ifstream kept(dir.Root() / "elsewhere");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace
}  // namespace endpoints::launch
