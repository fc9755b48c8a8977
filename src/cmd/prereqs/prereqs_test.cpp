/*
 * Runs whole plans through InstallPlan against fakes and checks messages, states, error texts and
 * file modes. Recorder supplies the InstallEnv and keeps what is reported to it, PayloadRunner
 * supplies exit codes in place of real programs, and WritePlan puts the JSON on disk because
 * InstallPlan takes a path. The platform is a string given to Recorder, so the Windows branch can
 * be tested on Linux. The last test checks PrepareWorkFolder on real folders.
 */
#include "cmd/prereqs/prereqs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/record/json.h"
#include "installer/runner.h"
#include "quarn/state/consumer.h"
#include "testing/error_of_test.h"
#include "testing/temp_dir_test.h"

namespace cmd::prereqs {
namespace {

using testing_support::ErrorOf;

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing_support::TempDir;

// An install environment that keeps what it is told.
struct Recorder {
  quarn::state::Consumer consumer;
  std::vector<std::string> messages, states, msis;
  InstallEnv env;
  // The callbacks capture this and env.Consumer points at a member, so a Recorder must stay where
  // it was built: a copy would still write into the first one.
  explicit Recorder(std::string platform) {
    consumer.OnMessage = [this](std::string_view level, std::string_view m) {
      messages.push_back(std::string(level) + " " + std::string(m));
    };
    env.Runtime = vaska::Runtime{std::move(platform), true};
    env.Consumer = &consumer;
    env.WriteState = [this](const std::string& n, const std::string& s) { states.push_back(n + ":" + s); };
    env.MSIInstall = [this](const quarn::state::Consumer*, const std::string& msi, const std::string& log) {
      msis.push_back(msi);
      // Checked during the call, since InstallWindowsTask removes the log folder once this returns
      // or throws.
      EXPECT_TRUE(fs::is_directory(fs::path(log).parent_path()));
      throw core::New("msi-install is a windows-only command");
    };
  }
  bool Has(std::string_view prefix) const {
    for (const auto& m : messages) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }
};

std::string WritePlan(const TempDir& dir, const std::string& json) {
  const std::string p = (dir / "plan.json");
  // The temporary stream closes at the end of this statement, so the JSON is written out before
  // the path is used. Each call in the same folder overwrites plan.json.
  std::ofstream(p) << json;
  return p;
}

// Exit codes of the payloads run by RunCommand, by program path.
class PayloadRunner : public installer::ProcessRunner {
 public:
  std::map<std::string, int> codes;
  // a[0] is the payload path. A path missing from codes is inserted with 0, that is, success.
  int Run(const std::vector<std::string>& a, core::io::Writer&, core::io::Writer&) override { return codes[a[0]]; }
  int Elevate(const std::vector<std::string>&, core::io::Writer&, core::io::Writer&) override { return 0; }
  std::string SelfPath() override { return "/self"; }
};

TEST(InstallPlan, EmptyPlanAndBadPlans) {
  TempDir dir;
  Recorder r("linux");
  InstallPlan(WritePlan(dir, R"({"tasks":[]})"), r.env);
  EXPECT_EQ(r.messages.front(), "info Installing 0 prereqs");
  EXPECT_TRUE(r.Has("info ✓ All done! (Spent ") || r.Has("info < All done! (Spent "));
  EXPECT_THAT(ErrorOf([&] { InstallPlan(WritePlan(dir, "not json"), r.env); }), HasSubstr("json:"));
  EXPECT_THAT(ErrorOf([&] { InstallPlan((dir / "missing.json"), r.env); }),
              HasSubstr("no such file or directory"));
}

TEST(InstallPlan, OtherPlatformsStopAtTheFirstTask) {
  TempDir dir;
  Recorder r("osx");
  EXPECT_EQ(ErrorOf([&] {
              InstallPlan(WritePlan(dir, R"({"tasks":[{"name":"a","workDir":"/x"},{"name":"b","workDir":"/y"}]})"),
                          r.env);
            }),
            "Don't know how to install prereqs for platform osx");
  // The throw skips the "done" of task a, and b is never reached.
  EXPECT_THAT(r.states, ElementsAre("a:installing"));
}

TEST(InstallPlan, WindowsExitCodesAndMSIPackages) {
  TempDir dir;
  auto runner = std::make_shared<PayloadRunner>();
  // One outcome each with the shared table below: 3010 is listed as a success, 5 is not listed,
  // 1603 is listed as a failure.
  runner->codes["/w/ok/setup.exe"] = 3010;
  runner->codes["/w/bad/setup.exe"] = 5;
  runner->codes["/w/known/setup.exe"] = 1603;
  // InstallWindowsTask calls RunCommand without passing a runner, so the fake has to be set
  // globally before the plan runs; it is taken out again before the message checks.
  installer::SetProcessRunnerForTest(runner);
  Recorder r("windows");
  const std::string entry_codes =
      R"("exitCodes":[{"code":3010,"success":true,"message":"Reboot needed"},{"code":1603,"success":false,"message":"Fatal"}])";
  const std::string plan = R"({"tasks":[)"
                           R"({"name":"ok","workDir":"/w/ok","info":{"command":"setup.exe",)" + entry_codes + "}},"
                           R"({"name":"bad","workDir":"/w/bad","info":{"command":"setup.exe",)" + entry_codes + "}},"
                           R"({"name":"known","workDir":"/w/known","info":{"command":"setup.exe",)" + entry_codes + "}},"
                           R"({"name":"pkg","workDir":"/w/pkg","info":{"command":"Runtime.MSI"}}]})";
  EXPECT_EQ(ErrorOf([&] { InstallPlan(WritePlan(dir, plan), r.env); }), "Some prereqs failed to install: bad, known, pkg");
  installer::SetProcessRunnerForTest(nullptr);
  EXPECT_TRUE(r.Has("info Reboot needed (Code 3010), continuing"));
  EXPECT_TRUE(r.Has("error For prereq (bad): Got unknown exit code 0x5 (5), will error out"));
  EXPECT_TRUE(r.Has("error For prereq (known): Fatal (Code 1603), we'll error out eventually"));
  EXPECT_TRUE(r.Has("error For prereq (pkg): MSI install failed: msi-install is a windows-only command"));
  // The upper-case extension still selects the MSI branch, and the path is WorkDir joined with the
  // command.
  EXPECT_THAT(r.msis, ElementsAre("/w/pkg/Runtime.MSI"));
  // Failed tasks report "done" as well, and a failure does not stop those after it.
  EXPECT_THAT(r.states, ElementsAre("ok:installing", "ok:done", "bad:installing", "bad:done", "known:installing",
                                    "known:done", "pkg:installing", "pkg:done"));
  EXPECT_TRUE(r.Has("error Some prereqs failed to install: bad, known, pkg"));
}

TEST(InstallPlan, LinuxHostedPayloads) {
  TempDir dir;
  const fs::path work = dir.Root() / "jail";
  fs::create_directories(work / "bin");
  std::ofstream(work / "bin" / "tool") << "x";
  std::ofstream(work / "bin" / "helper") << "x";
  ::chmod((work / "bin" / "tool").c_str(), 0600);
  // Sits beside the work folder, reachable from it only through the link or "../"; an unchanged
  // mode of 0600 is the sign that neither worked.
  std::ofstream(dir.Root() / "outside") << "x";
  ::chmod((dir.Root() / "outside").c_str(), 0600);
  fs::create_symlink(dir.Root() / "outside", work / "bin" / "link");
  Recorder r("linux");
  auto task = [&](const std::string& name, const std::string& linux) {
    // An empty `linux` leaves the key out, which gives the "bare" task: info present, but no Linux
    // part.
    return R"({"name":")" + name + R"(","workDir":")" + work.string() + R"(","info":{"command":"x")" +
           (linux.empty() ? "" : R"(,"linux":)" + linux) + "}}";
  };
  // One good task, then five that fail on different input: a link as the final element, a path
  // that climbs out, an unknown type, no Linux part, and no info at all.
  const std::string plan = R"({"tasks":[)" +
                           task("good", R"({"type":"hosted","ensureExecutable":["bin/tool"],"ensureSuidRoot":["bin/helper"]})") + "," +
                           task("link", R"({"type":"hosted","ensureSuidRoot":["bin/link"]})") + "," +
                           task("escape", R"({"type":"hosted","ensureExecutable":["../outside"]})") + "," +
                           task("kind", R"({"type":"apt"})") + "," + task("bare", "") + "," +
                           R"({"name":"noinfo","workDir":"/x"}]})";
  EXPECT_EQ(ErrorOf([&] { InstallPlan(WritePlan(dir, plan), r.env); }),
            "Some prereqs failed to install: link, escape, kind, bare, noinfo");
  EXPECT_EQ(fs::status(work / "bin" / "tool").permissions(), fs::perms(0755));
  struct ::stat st {};
  ASSERT_EQ(::stat((work / "bin" / "helper").c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, 0u);
  }
  // Neither the link's target nor anything outside the work folder changed.
  EXPECT_EQ(fs::status(dir.Root() / "outside").permissions(), fs::perms(0600));
  EXPECT_TRUE(r.Has("info Making (" + (work / "bin" / "tool").string() + ") executable"));
  EXPECT_TRUE(r.Has("error For prereq (kind): Don't know how to install linux redist type (apt)"));
  EXPECT_TRUE(r.Has("error For prereq (bare): prereq bare has no linux install instructions"));
  EXPECT_TRUE(r.Has("error For prereq (noinfo): prereq noinfo has no linux install instructions"));
  EXPECT_TRUE(r.Has("error For prereq (escape): open ../outside: path leads outside"));
  EXPECT_TRUE(r.Has("error For prereq (link): open "));
}

TEST(PrepareWorkFolder, RefusesFoldersOthersControl) {
  TempDir dir;
  ::setenv("TMPDIR", dir.Path().c_str(), 1);
  // The first call creates the folder, so the mode checked below is the one PrepareWorkFolder gave
  // to mkdir.
  const std::string work = PrepareWorkFolder();
  EXPECT_EQ(work, (dir / "bolvin-test-prereqs"));
  EXPECT_EQ(fs::status(work).permissions(), fs::perms(0700));
  EXPECT_EQ(PrepareWorkFolder(), work);  // kept between runs
  ::chmod(work.c_str(), 0777);
  // 0777 has write bits for group and others; the folder is refused as it is, not repaired.
  EXPECT_THAT(ErrorOf([] { PrepareWorkFolder(); }), HasSubstr("refusing to use " + work + ": others can write"));
  fs::remove_all(work);
  fs::create_directory(dir.Root() / "elsewhere");
  // The target is a real folder, so the refusal shows that the link itself is examined, not what
  // it points to.
  fs::create_directory_symlink(dir.Root() / "elsewhere", work);
  EXPECT_EQ(ErrorOf([] { PrepareWorkFolder(); }), "refusing to use " + work + ": not a folder");
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace cmd::prereqs
