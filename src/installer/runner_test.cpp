/*
 * Exercises the runners at two levels: the RunCommand tests start real programs through the
 * system's runner, while the RunSelf tests swap in a runner that hands back canned bytes.
 * RunnerOverride installs that runner for its own lifetime, so a test must have one alive before
 * it calls RunSelf. A Recorder gathers what reaches the consumer as "<level> <message>" lines, and
 * ErrorText turns an outcome into the text CheckExitCode throws.
 */
#include "installer/runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/io.h"
#include "installer/test_util.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/tree_test_util.h"
#include "testing/error_of_test.h"

namespace installer {
namespace {

using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

using installer::testing::Recorder;

// Gives the empty string when CheckExitCode returns normally, so success and failure can be
// compared in one expression.
std::string ErrorText(const CommandResult& r) {
  return testing_support::ErrorOf([&] { CheckExitCode(r); }, "");
}

TEST(RunCommand, ExitStatusesAndOutput) {
  Recorder rec;
  CommandResult r = RunCommand(&rec.consumer, {"/bin/sh", "-c", "echo hi; echo oops >&2; cat; exit 3"});
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_FALSE(r.Err);
  // 3 reads the same in decimal and hexadecimal; the exit status 255 below, 15 * 16 + 15 = ff, is
  // what tells the two forms apart.
  EXPECT_EQ(ErrorText(r), "non-zero exit code 3 (3)");
  EXPECT_TRUE(rec.Has("info → Running command:"));
  EXPECT_TRUE(rec.Has("info   /bin/sh ::: -c ::: echo hi; echo oops >&2; cat; exit 3"));
  EXPECT_TRUE(rec.Has("info [out] hi"));
  EXPECT_TRUE(rec.Has("warning [err] oops"));  // and `cat` found an empty standard input

  EXPECT_EQ(ErrorText(RunCommand(nullptr, {"sh", "-c", "exit 255"})), "non-zero exit code 255 (ff)");
  EXPECT_EQ(ErrorText(RunCommand(nullptr, {"true"})), "");
  // $$ is the shell's own process id, so the child is ended by a signal; that outcome is -1
  // without an error, unlike the 127 of a failed start.
  CommandResult killed = RunCommand(nullptr, {"/bin/sh", "-c", "kill -9 $$"});
  EXPECT_EQ(killed.ExitCode, -1);
  EXPECT_FALSE(killed.Err);
}

TEST(RunCommand, ProgramsThatCannotStart) {
  TempDir t;
  struct Case {
    std::string program;
    std::string error;
  };
  // A path with a slash fails when it is started, a bare name already in the PATH lookup, hence
  // the two forms of message under the same exit code.
  const Case cases[] = {
      {t / "missing", "fork/exec " + (t / "missing") + ": no such file or directory"},
      {"no-such-program-anywhere", "exec: \"no-such-program-anywhere\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    CommandResult r = RunCommand(nullptr, {c.program});
    EXPECT_EQ(r.ExitCode, 127);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), c.error);
    EXPECT_EQ(ErrorText(r), c.error);  // CheckExitCode passes it on
  }
}

TEST(RunCommand, NeverStartsAWindowsProgram) {
  // A shell would happily run this file; an emulator registered for MZ
  // files would too. Neither may happen.
  TempDir t;
  // The content is also a valid shell script: MZ=1 assigns a variable and touch then creates
  // "ran", so that marker file would betray any start.
  WriteFile(t / "setup.exe", "MZ=1; touch " + (t / "ran") + "\n", 0755);
  CommandResult r = RunCommand(nullptr, {t / "setup.exe", "/VERYSILENT"});
  EXPECT_EQ(r.ExitCode, 127);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "cannot run windows program " + (t / "setup.exe") + " on linux");
  // Found through PATH as a bare name: refused the same way.
  std::string old_path = getenv("PATH");
  // The folder goes first in PATH so the bare name resolves there. The old value is put back
  // before the assertions, because a failing ASSERT leaves the test at once.
  setenv("PATH", (t.Path() + ":" + old_path).c_str(), 1);
  r = RunCommand(nullptr, {"setup.exe"});
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(r.ExitCode, 127);
  ASSERT_TRUE(r.Err);
  // The message repeats the name as the caller gave it, not the path found for it.
  EXPECT_EQ(r.Err->Message(), "cannot run windows program setup.exe on linux");
  EXPECT_NE(access((t / "ran").c_str(), F_OK), 0);
}

TEST(RunElevatedCommand, IsNotSupportedHere) {
  Recorder rec;
  CommandResult r = RunElevatedCommand(&rec.consumer, {"/bin/true"});
  // The exit code alone looks like success here; CheckExitCode fails because it looks at Err
  // first.
  EXPECT_EQ(r.ExitCode, 0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(ErrorText(r), "elevate is a not supported on linux");
  EXPECT_TRUE(rec.Has("info → Running elevated command:"));
  EXPECT_TRUE(rec.Has("info   /bin/true"));
}

// A child that prints canned output.
class CannedRunner : public ProcessRunner {
 public:
  std::string out;
  int exit_code = 0;
  std::vector<std::string> args;
  // Writes all of the output in one call, so splitting it into lines is left to the receiving
  // writer. Standard error follows only afterwards, which keeps the order of the logged lines
  // fixed.
  int Run(const std::vector<std::string>& a, core::io::Writer& o, core::io::Writer& e) override {
    args = a;
    o.Write(core::io::AsBytes(out));
    e.Write(core::io::AsBytes("complaint\n"));
    return exit_code;
  }
  int Elevate(const std::vector<std::string>&, core::io::Writer&, core::io::Writer&) override { return 0; }
  std::string SelfPath() override { return "/opt/self"; }
};

// The destructor puts the system's runner back even when an ASSERT ends the test early, so later
// tests are not served canned output.
struct RunnerOverride {
  std::shared_ptr<CannedRunner> runner = std::make_shared<CannedRunner>();
  RunnerOverride() { SetProcessRunnerForTest(runner); }
  ~RunnerOverride() { SetProcessRunnerForTest(nullptr); }
};

TEST(RunSelf, ReadsTheJSONLines) {
  RunnerOverride o;
  o.runner->exit_code = 2;
  // Mixes good lines with malformed ones: the numeric level and the numeric type leave no trace,
  // the array value is dropped with a warning, and the two lines that are not objects are logged
  // as plain text, "not json" without its carriage return.
  o.runner->out =
      R"({"type":"log","level":"warning","message":"careful","time":1})" "\n"
      R"({"type":"progress","progress":0.5})" "\n"
      R"({"type":"result","value":{"type":"windowsInstallerError","value":{"code":1721}}})" "\n"
      R"({"type":"result","value":[1,2]})" "\n"
      R"({"type":"log","level":3,"message":"ignored"})" "\n"
      R"({"type":7})" "\n"
      "not json\r\n"
      "[1]\n"
      R"({"type":"result","value":{"n":2}})";  // last line without line feed
  Recorder rec;
  RunSelfParams params;
  params.Consumer = &rec.consumer;
  params.Args = {"msi-uninstall", "{X}"};
  RunSelfResult r = RunSelf(params);
  EXPECT_EQ(o.runner->args, (std::vector<std::string>{"/opt/self", "--json", "msi-uninstall", "{X}"}));
  // Status 2 comes back as a plain value; without an "error" line RunSelf does not throw.
  EXPECT_EQ(r.ExitCode, 2);
  // Three "result" lines went in and [1,2] was refused, which leaves two; the second one also
  // shows that an unterminated last line is read.
  ASSERT_EQ(r.Results.size(), 2u);
  EXPECT_EQ(r.Results[0].Find("type")->AsString(), "windowsInstallerError");
  EXPECT_EQ(r.Results[1].Find("n")->AsInt(), 2);
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_EQ(rec.progress, (std::vector<double>{0.5}));
  // The logged command leaves out "--json", although the runner did receive it.
  EXPECT_EQ(rec.lines, (std::vector<std::string>{
                           "info → Invoking self (/opt/self)",
                           "info   bolvin ::: msi-uninstall ::: {X}",
                           "warning careful",
                           "warning runself: ignoring result because value is not a map",
                           "info self: not json",
                           "info self: [1]",
                           "warning [err] complaint",
                       }));

  // With OnResult, results go there and not into Results.
  std::vector<std::string> seen;
  params.Consumer = nullptr;
  params.OnResult = [&](const Any& v) { seen.push_back(v.Find("type") ? "typed" : "plain"); };
  r = RunSelf(params);
  EXPECT_EQ(seen, (std::vector<std::string>{"typed", "plain"}));
  EXPECT_TRUE(r.Results.empty());
}

TEST(RunSelf, AnErrorLineFailsWhateverTheStatus) {
  RunnerOverride o;
  o.runner->out = R"({"type":"error","message":"msi-uninstall is a windows-only command"})" "\n"
                  R"({"type":"error","message":"second"})" "\n";
  RunSelfParams params;
  params.Args = {"msi-uninstall", "{X}"};
  // exit_code is still 0, so the failure comes from the "error" line alone, and the first of the
  // two messages wins.
  EXPECT_EQ(testing_support::ErrorOf([&] { RunSelf(params); }), "msi-uninstall is a windows-only command");
}

}  // namespace
}  // namespace installer
