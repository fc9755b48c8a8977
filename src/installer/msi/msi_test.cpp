/*
 * Tests the MSI kind without a real Windows Installer. ShouldTryElevated is fed results parsed
 * from JSON text and checked for both its answer and its log lines. Install is run for real and
 * has to fail with the folder untouched. Uninstall goes through RunSelf with a fake runner whose
 * scripted output and exit codes stand for the child, which shows how many runs are made, with
 * which arguments, and what error comes out.
 */
#include "installer/msi/msi.h"

#include <gtest/gtest.h>

#include "bolvind/errors.h"
#include "core/record/json.h"
#include "installer/bfs/receipt.h"
#include "installer/test_util.h"
#include "quarn/tlc/tree_test_util.h"
#include "testing/error_of_test.h"

namespace installer::msi {
namespace {

using installer::testing::FakeRunner;
using installer::testing::FakeRunnerScope;
using installer::testing::Recorder;
using quarn::tlc::testing::Sh;
using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

using Args = std::vector<std::string>;

Any Obj(const std::string& json) { return core::record::ParseJSON(json).AsObject(); }

TEST(ShouldTryElevated, ByInstallerErrorCode) {
  struct Case {
    std::vector<std::string> results;
    bool want;
    std::vector<std::string> lines;
  };
  // The second case shows that keys match whatever their letter case. The third puts three results
  // before the match: another type with a listed code, a value that is not an object, and an
  // unlisted code; all three are passed over without a log line. In the fourth, code 1721 does not
  // count because its result has no type.
  const std::vector<Case> cases = {
      {{R"({"type":"windowsInstallerError","value":{"code":1721,"text":"boom"}})"},
       true,
       {"info MSI complained about a program it needs to run, will retry elevated. Original error: ", "info boom"}},
      {{R"({"type":"windowsInstallerError","value":{"Code":1406,"TEXT":"reg"}})"},
       true,
       {"info MSI complained about a registry key it needs to write, will retry elevated. Original error: ",
        "info reg"}},
      {{R"({"type":"other","value":{"code":1925}})", R"({"type":"windowsInstallerError","value":"junk"})",
        R"({"type":"windowsInstallerError","value":{"code":1603}})",
        R"({"type":"windowsInstallerError","value":{"code":1925,"text":"t"}})"},
       true,
       {"info MSI complained about elevation, will retry elevated. Original error: ", "info t"}},
      {{R"({"type":"windowsInstallerError","value":{"code":1603,"text":"x"}})", R"({"value":{"code":1721}})"},
       false,
       {}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<Any> results;
    for (const std::string& r : c.results) results.push_back(Obj(r));
    Recorder rec;
    EXPECT_EQ(ShouldTryElevated(&rec.consumer, results), c.want) << ::testing::PrintToString(c.results);
    EXPECT_EQ(rec.lines, c.lines);
  }
}

// Gives the tests a temporary folder and an Uninstall helper that wraps a product code in a
// receipt, the one field the MSI uninstall reads from it.
class MsiKind : public ::testing::Test {
 protected:
  void Uninstall(const std::string& code, Recorder& rec) {
    UninstallParams u;
    u.InstallFolderPath = t_ / "game";
    u.Consumer = &rec.consumer;
    auto receipt = std::make_shared<bfs::Receipt>();
    receipt->MSIProductCode = code;
    u.Receipt = receipt;
    New()->Uninstall(u);
  }
  // What the hidden command prints: results, then its exit code.
  static FakeRunner::RunFunc Child(std::vector<std::pair<std::string, int>> script) {
    // The position is shared through a pointer, so copies of the returned function go on from the
    // same step; the lambda could not change a plain captured number either, as it is not mutable.
    auto step = std::make_shared<size_t>(0);
    return [script, step](const Args&, core::io::Writer& out, core::io::Writer&) {
      // at() throws when the code under test starts more children than the script has entries.
      const auto& [lines, code] = script.at((*step)++);
      out.Write(core::io::AsBytes(lines));
      return code;
    };
  }
  TempDir t_;
};

TEST_F(MsiKind, InstallFailsBeforeTouchingTheFolder) {
  // Install fails while reading the package's information, which comes before SaveAngels. The
  // stage folder is left out of the listing below, so the check covers the install folder and the
  // package itself.
  Sh(t_.Path(), "mkdir -p stage game && echo v1 > game/a.txt");
  WriteFile(t_ / "game.msi", "msi bytes");
  InstallParams p;
  p.File = std::make_shared<core::io::OsFile>(core::io::Open(t_ / "game.msi"));
  p.StageFolderPath = t_ / "stage";
  p.InstallFolderPath = t_ / "game";
  EXPECT_EQ(testing_support::ErrorOf([&] { New()->Install(p); }), "msi-info is a windows-only command");
  EXPECT_EQ(Sh(t_.Path(), "find . -path ./stage -prune -o -print | sort"), ".\n./game\n./game.msi\n./game/a.txt\n");
}

TEST_F(MsiKind, UninstallNeedsAProductCode) {
  Recorder rec;
  UninstallParams u;
  // No receipt and no consumer are set here: the receipt check has to come before either is used.
  EXPECT_EQ(testing_support::ErrorOf([&] { New()->Uninstall(u); }), "Missing receipt, don't know what to uninstall");
  FakeRunnerScope fake;
  EXPECT_EQ(testing_support::ErrorOf([&] { Uninstall("", rec); }),
            "Missing product code in receipt, don't know what to uninstall");
  // The empty code must be refused before a child is started.
  EXPECT_TRUE(fake->Runs.empty());
}

TEST_F(MsiKind, UninstallRetriesElevatedWhenTheInstallerAsks) {
  const std::string wants_elevation =
      R"({"type":"result","value":{"type":"windowsInstallerError","value":{"code":1721,"text":"needs admin"}}})"
      "\n";
  struct Case {
    std::vector<std::pair<std::string, int>> script;
    size_t runs;
    std::string error;  // empty: success
    bool aborted;
  };
  // Exit code 0 ends after one run. An exit of 1603 with code 1721 in the results leads to a
  // second run, whose exit code decides: 0 succeeds, 127 aborts and 1618 gives the final error. In
  // the last case the child's own error line becomes the exception, so the exit code is not looked
  // at and no second run follows.
  const std::vector<Case> cases = {
      {{{"", 0}}, 1, "", false},
      {{{R"({"type":"result","value":{"type":"windowsInstallerError","value":{"code":1603}}})"
         "\n",
         1603}},
       1,
       "",
       false},
      {{{wants_elevation, 1603}, {"", 0}}, 2, "", false},
      {{{wants_elevation, 1603}, {"", 127}}, 2, "", true},
      {{{wants_elevation, 1603}, {"", 1618}}, 2, "Elevated MSI uninstallation failed", false},
      {{{R"({"type":"error","message":"msi-uninstall is a windows-only command"})"
         "\n",
         1}},
       1,
       "msi-uninstall is a windows-only command",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.back().second);
    FakeRunnerScope fake;
    fake->OnRun = Child(c.script);
    Recorder rec;
    try {
      Uninstall("{PRODUCT}", rec);
      // Reached when nothing was thrown, so the case must be one that expects neither an error nor
      // an abort.
      EXPECT_TRUE(c.error.empty() && !c.aborted);
    } catch (const core::Error& e) {
      if (c.aborted) {
        EXPECT_TRUE(bolvind::IsCode(e, bolvind::CodeOperationAborted)) << e.what();
        EXPECT_TRUE(rec.Has("error User or system did not grant elevation privileges"));
      } else {
        EXPECT_EQ(e.what(), c.error);
      }
    }
    ASSERT_EQ(fake->Runs.size(), c.runs);
    // RunSelf puts the path of the binary and --json in front of the arguments that Uninstall
    // passes.
    EXPECT_EQ(fake->Runs[0], (Args{"/opt/vestoria-cli", "--json", "msi-uninstall", "{PRODUCT}"}));
    EXPECT_TRUE(rec.Has("info Attempting non-elevated MSI uninstall"));
    if (c.runs == 2) {
      EXPECT_EQ(fake->Runs[1], (Args{"/opt/vestoria-cli", "--json", "msi-uninstall", "{PRODUCT}", "--elevate"}));
      EXPECT_TRUE(rec.Has("info Attempting elevated MSI uninstall"));
      // The text inside the child's result reaches the log through ShouldTryElevated, before the
      // elevated run starts.
      EXPECT_TRUE(rec.Has("info needs admin"));
    }
    if (c.error == "Elevated MSI uninstallation failed") {
      EXPECT_TRUE(rec.Has("error Elevated MSI uninstall failed (code 1618, 0x652), we're out of options"));
    }
  }
}

}  // namespace
}  // namespace installer::msi
