/*
 * Tests the native launcher as a whole and its helpers one by one. Params builds the launch from a
 * Request, which records messages, pids and notifications, and a target that is mostly a Script in
 * a temporary folder; the tests then compare what Do threw with what was recorded. Some launches
 * run real shell scripts through the real runner, while the timing test puts in a FakeRunner on a
 * fake clock. The runner factory, the process runner and the environment belong to the whole
 * process, so a test that changes one puts it back.
 */
#include "endpoints/launch/launchers/native/native.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "bolvind/conn.h"
#include "bolvind/errors.h"
#include "bolvind/request_context.h"
#include "core/clock.h"
#include "core/record/json.h"
#include "database/models/caves.h"
#include "installer/runner.h"
#include "testing/error_of_test.h"
#include "testing/temp_dir_test.h"

namespace endpoints::launch::launchers::native {
namespace {

using testing_support::ErrorOf;

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The front-end: answers calls by method, keeps notifications.
class FakeConn : public bolvind::Conn {
 public:
  std::map<std::string, std::function<core::record::Value(const core::record::Value&)>> answers;
  std::vector<std::string> notifications;  // "<method> <params JSON>"
  core::record::Value Call(const core::Context&, std::string_view method, const core::record::Value& params) override {
    auto it = answers.find(std::string(method));
    if (it == answers.end()) throw core::Errorf("client error -32601: no answer for {}", method);
    // The params go through JSON text and back, so an answer sees them as a front-end would
    // receive them.
    return it->second(core::record::ParseJSON(core::record::ToJSON(params)));
  }
  void Notify(const core::Context&, std::string_view method, const core::record::Value& params) override {
    std::lock_guard lock(mu_);
    notifications.push_back(std::string(method) + " " + core::record::ToJSON(params));
  }

 private:
  std::mutex mu_;
};

// A request context whose messages are kept as "<level> <text>".
struct Request {
  bolvind::RequestContext rc;
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::vector<std::string> messages;
  std::vector<int64_t> added, removed;
  std::mutex mu;
  // The callbacks hold `this`, so a Request has to stay where it was made; its mutex already rules
  // out copying and moving.
  Request() {
    rc.Ctx = core::Background();
    rc.Conn = conn;
    rc.Consumer.OnMessage = [this](std::string_view level, std::string_view msg) {
      std::lock_guard lock(mu);
      messages.push_back(std::string(level) + " " + std::string(msg));
    };
    rc.AddPID = [this](int64_t pid) { added.push_back(pid); };
    rc.RemovePID = [this](int64_t pid) { removed.push_back(pid); };
  }
  bool Has(std::string_view line) {
    std::lock_guard lock(mu);
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  }
};

using testing_support::TempDir;

// A shell script `name` in `dir` that runs `body`.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  fs::path p = dir.Root() / name;
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement: a script still open for
  // writing could not be executed.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
  return p.string();
}

LauncherParams Params(Request& r, const TempDir& dir, const std::string& target) {
  LauncherParams p;
  p.RequestContext = &r.rc;
  p.Ctx = r.rc.Ctx;
  p.FullTargetPath = target;
  p.InstallFolder = dir.Path();
  p.PrereqsDir = (dir / "prereqs");
  p.Runtime = vaska::Runtime{"linux", true};
  // A ready candidate keeps Do from identifying the file itself, and "script" matches none of the
  // flavors it treats specially.
  p.Candidate = std::make_shared<fennic::Candidate>();
  p.Candidate->Flavor = "script";
  p.RecordPlayTime = [](core::Duration) {};
  return p;
}

TEST(OutputCollector, KeepsTheLastLines) {
  OutputCollector c(40);
  std::string text;
  // Odd lines end in "\r\n" and even ones in "\n", so both endings are covered; steps of 7 bytes
  // also cut through lines.
  for (int i = 1; i <= 100; ++i) text += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  // Written in awkward pieces: lines cross writes.
  for (size_t at = 0; at < text.size(); at += 7) c.Write(core::io::AsBytes(std::string_view(text).substr(at, 7)));
  c.Write(core::io::AsBytes(std::string_view("tail")));
  c.Finish();
  std::vector<std::string> lines = c.Lines();
  // With the tail 101 lines came in; the last 40 are 62 to 100 and "tail".
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front(), "line 62");
  EXPECT_EQ(lines[38], "line 100");
  EXPECT_EQ(lines.back(), "tail");

  // The same text in one piece, after a partial line: the partial line and
  // all but the last 40 lines are dropped.
  OutputCollector whole(40);
  whole.Write(core::io::AsBytes(std::string_view("partial ")));
  whole.Write(core::io::AsBytes(text));
  whole.Finish();
  std::vector<std::string> want(lines.begin(), lines.end() - 1);
  want.insert(want.begin(), "line 61");
  EXPECT_EQ(whole.Lines(), want);
}

TEST(OutputCollector, CutsAnOverlongLineAndGoesOn) {
  OutputCollector c(40);
  // Three times the limit without a newline: 64 KiB are kept, and "yy" is still part of the
  // dropped rest.
  const std::string huge(OutputCollector::kMaxLine * 3, 'x');
  c.Write(core::io::AsBytes(huge));
  c.Write(core::io::AsBytes(std::string_view("yy\nnext\n")));
  EXPECT_THAT(c.Lines(), ElementsAre(std::string(OutputCollector::kMaxLine, 'x'), "next"));
}

TEST(InterpretRunError, Codes) {
  EXPECT_EQ(InterpretRunError(std::nullopt).first, 0);
  // 3 << 8 is how a wait status holds exit code 3; the bare 9 below is a signal number without an
  // exit code.
  EXPECT_EQ(InterpretRunError(core::New("exit status 3").WithPayload(quisp::runner::ExitError{3 << 8})).first, 3);
  // Wrapped exit errors are found through their causes.
  EXPECT_EQ(InterpretRunError(core::Wrap(core::New("signal: killed").WithPayload(quisp::runner::ExitError{9}), "x"))
                .first,
            -1);
  auto [code, err] = InterpretRunError(core::New("wait: no child processes"));
  EXPECT_EQ(code, 127);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "wait: no child processes");
}

// A runner that takes `duration` of fake time and ends with `status`.
class FakeRunner : public quisp::runner::Runner {
 public:
  FakeRunner(core::FakeClock* clock, core::Duration duration, int status)
      : clock_(clock), duration_(duration), status_(status) {}
  void Prepare() override {}
  void Run() override {}
  int64_t Start() override { return 4242; }
  // Wait moves the fake clock itself, so the launcher measures precisely `duration_` and the test
  // doesn't have to wait for it.
  void Wait() override {
    clock_->Advance(duration_);
    if (status_ != 0) throw core::New("exit").WithPayload(quisp::runner::ExitError{status_});
  }

 private:
  core::FakeClock* clock_;
  core::Duration duration_;
  int status_;
};

TEST(NativeLauncher, TheTenSecondRuleAndPlayTime) {
  struct Case {
    core::Duration ran;
    int status;
    std::string error;
  };
  // The cases stand on both sides of the ten-second limit: 10 s still fails and 11 s doesn't.
  // Status 9 is a signal, reported as -1 and so 0xffffffff. The last case gives 59 whole seconds
  // from 59.9.
  const Case cases[] = {
      {core::kSecond * 3, 1 << 8, "Exit code 0x1 (1) for (game.sh)"},
      {core::kSecond * 10, 1 << 8, "Exit code 0x1 (1) for (game.sh)"},
      {core::kSecond * 3, 9, "Exit code 0xffffffff (-1) for (game.sh)"},
      {core::kSecond * 11, 1 << 8, ""},
      {core::kMillisecond * 59900, 0, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Request r;
    auto clock = std::make_shared<core::FakeClock>();
    // Has to come before Params, which copies this context into the launch.
    r.rc.Ctx = core::WithClock(core::Background(), clock);
    // Captures locals of this round by reference, so the factory is reset right after Do.
    SetGetRunnerForTest([&](quisp::runner::RunnerParams) {
      return std::make_unique<FakeRunner>(clock.get(), c.ran, c.status);
    });
    // The script never runs here, but Do's stat needs the file to exist.
    LauncherParams p = Params(r, dir, Script(dir, "game.sh", "exit 0\n"));
    std::vector<core::Duration> recorded;
    p.RecordPlayTime = [&](core::Duration d) { recorded.push_back(d); };
    EXPECT_EQ(ErrorOf([&] { Launcher().Do(p); }, ""), c.error) << c.ran.String();
    SetGetRunnerForTest(nullptr);
    // Recorded in failing rounds as well: play time is taken before the exit code is judged.
    EXPECT_THAT(recorded, ElementsAre(c.ran));
    EXPECT_THAT(r.conn->notifications, ElementsAre("LaunchRunning {\"pid\":4242}", "LaunchExited {\"pid\":4242}"));
    EXPECT_THAT(r.added, ElementsAre(4242));
    EXPECT_THAT(r.removed, ElementsAre(4242));
    // The cave keeps whole seconds of it.
    models::Cave cave;
    cave.RecordPlayTime(c.ran);
    EXPECT_EQ(cave.SecondsRun, c.ran.Nanoseconds() / 1000000000);
  }
}

TEST(NativeLauncher, AQuickFailureReportsTheLastLines) {
  TempDir dir;
  Request r;
  // Writes 100 lines to standard error and two to standard output; the second shows the temporary
  // folder, the sandbox flag, the account's key and the working directory as the game sees them.
  const std::string game = Script(
      dir, "bin/game.sh",
      "for i in $(seq 1 100); do echo \"err $i\" >&2; done\necho \"out\"\necho \"$TMP|$TOVIKIO_SANDBOX|${VESTORIA_API_KEY-unset}|$(pwd)\"\nexit 2\n");
  ::setenv("VESTORIA_API_KEY", "account-secret", 1);
  LauncherParams p = Params(r, dir, game);
  p.Env["TOVIKIO_API_KEY"] = "scoped";
  EXPECT_EQ(ErrorOf([&] { Launcher().Do(p); }), "Exit code 0x2 (2) for (game.sh)");
  ::unsetenv("VESTORIA_API_KEY");
  const std::string temp = (dir.Root() / ".vestoria" / "temp").string();
  EXPECT_TRUE(r.Has("info Giving app temp dir (" + temp + ")"));
  EXPECT_TRUE(r.Has("info Environment variables passed: TEMP, TMP, TOVIKIO_API_KEY"));
  std::vector<std::string> errors;
  for (const std::string& m : r.messages) {
    if (m.starts_with("error ")) errors.push_back(m.substr(6));
  }
  // One line for the error, 42 for standard error (heading, 40 lines, closing rule) and 4 for
  // standard output (heading, 2 lines, closing rule).
  ASSERT_EQ(errors.size(), 1u + 42u + 4u);
  EXPECT_EQ(errors[0], "Had error: Exit code 0x2 (2) for (game.sh)");
  EXPECT_EQ(errors[1], "→ Standard error ================");
  // The last 40 of 100 lines start at 61.
  EXPECT_EQ(errors[2], "  err 61");
  EXPECT_EQ(errors[41], "  err 100");
  EXPECT_EQ(errors[43], "→ Standard output ===============");
  EXPECT_EQ(errors[44], "  out");
  // No sandbox was asked for, so that field is empty; "unset" shows that the account's key was
  // taken out of the environment.
  EXPECT_EQ(errors[45], "  " + temp + "||unset|" + fs::canonical(dir / "bin").string());
  EXPECT_FALSE(fs::exists(temp));
}

TEST(NativeLauncher, ALinkedDotVestoriaGetsNoTemporaryFolderAndKeepsWhatItLeadsTo) {
  TempDir dir;
  TempDir outside;
  // temp already exists behind the link, so following it would succeed quietly and the wipe at the
  // end would delete "keep".
  fs::create_directories(outside.Root() / "temp");
  { std::ofstream(outside.Root() / "temp" / "keep") << "mine"; }
  fs::create_directory_symlink(outside.Path(), dir / ".vestoria");
  Request r;
  LauncherParams p = Params(r, dir, Script(dir, "game.sh", "exit 0\n"));
  Launcher().Do(p);
  EXPECT_TRUE(r.Has("warning Could not make temporary directory: " + dir.Path() +
                    "/.vestoria is not a folder of the install folder"));
  EXPECT_FALSE(r.Has("info Environment variables passed: TEMP, TMP"));
  EXPECT_TRUE(fs::exists(outside.Root() / "temp" / "keep"));
}

TEST(NativeLauncher, SandboxAndMissingPrograms) {
  TempDir dir;
  {
    // Asked for and not available: an error, never an unsandboxed start.
    Request r;
    LauncherParams p = Params(r, dir, Script(dir, "game.sh", "exit 0\n"));
    p.Sandbox = true;
    EXPECT_EQ(ErrorOf([&] { Launcher().Do(p); }),
              "sandbox program not found at " + (dir.Root() / "prereqs" / "firejail-amd64" / "firejail").string());
    EXPECT_TRUE(r.Has("info Environment variables passed: TEMP, TMP, TOVIKIO_SANDBOX"));
    EXPECT_TRUE(r.conn->notifications.empty());
  }
  {
    // A jar without java on the search path: code 6000, nothing started.
    Request r;
    // The file has to exist to get past stat; its content doesn't matter, as the lookup of java
    // fails first.
    LauncherParams p = Params(r, dir, Script(dir, "game.jar", ""));
    p.Candidate->Flavor = "jar";
    const char* old_path = std::getenv("PATH");
    // Copied into a string, since the pointer from getenv may not survive the setenv below.
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", dir.Path().c_str(), 1);
    try {
      Launcher().Do(p);
      ADD_FAILURE();
    } catch (const core::Error& e) {
      EXPECT_TRUE(bolvind::IsCode(e, bolvind::CodeJavaRequired));
    }
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(r.conn->notifications.empty());
    // The error comes after the folder was made, so this shows that the wipe also runs on that way
    // out.
    EXPECT_FALSE(fs::exists(dir.Root() / ".vestoria" / "temp"));
  }
  {
    // A new folder, since the launches above have made .vestoria in `dir`.
    TempDir fresh;
    Request r;
    LauncherParams p = Params(r, fresh, (fresh / "missing"));
    EXPECT_THAT(ErrorOf([&] { Launcher().Do(p); }), HasSubstr("no such file or directory"));
    EXPECT_FALSE(fs::exists(fresh.Root() / ".vestoria"));
  }
}

// Runs of this program, for the elevated setup.
class SelfRunner : public installer::ProcessRunner {
 public:
  int code = 0;
  std::vector<std::string> args;
  // The setup is expected here and not in Elevate: "--elevate" is just an argument to the new
  // process.
  int Run(const std::vector<std::string>& a, core::io::Writer&, core::io::Writer&) override {
    args = a;
    return code;
  }
  int Elevate(const std::vector<std::string>&, core::io::Writer&, core::io::Writer&) override { return 0; }
  std::string SelfPath() override { return "/opt/self"; }
};

TEST(NativeLauncher, PerformElevatedSetup) {
  struct Case {
    bool allow;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {false, 0, "The operation was aborted."},
      {true, 127, "The operation was aborted."},
      {true, 3, "non-zero exit code 3 (3)"},
      {true, 0, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Request r;
    r.conn->answers["AllowSandboxSetup"] = [&](const core::record::Value&) {
      core::record::Value v = core::record::Value::MakeObject();
      v["allow"] = c.allow;
      return v;
    };
    auto self = std::make_shared<SelfRunner>();
    self->code = c.code;
    installer::SetProcessRunnerForTest(self);
    LauncherParams p = Params(r, dir, "x");
    quisp::runner::SenkaParams s = SenkaParams(p);
    EXPECT_EQ(s.Settings.CredentialsRegistryKey, "SOFTWARE\\tovik\\Sandbox");
    EXPECT_EQ(ErrorOf([&] { s.PerformElevatedSetup(); }, ""), c.error);
    installer::SetProcessRunnerForTest(nullptr);
    if (c.allow) {
      // RunSelf puts the program's path and "--json" before the arguments it is given.
      EXPECT_THAT(self->args, ElementsAre("/opt/self", "--json", "--elevate", "senka", "setup"));
    } else {
      EXPECT_TRUE(self->args.empty());
    }
  }
}

}  // namespace
}  // namespace endpoints::launch::launchers::native
