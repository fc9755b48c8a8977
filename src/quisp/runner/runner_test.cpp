/*
 * Launches real processes through GetRunner and checks what comes back: wait statuses, output,
 * environment, open descriptors and process lifetime. The cases start from Params, change a few
 * fields, then drive the runner through Start and Wait, some with Prepare first. Wait returns on a
 * clean exit and otherwise throws a core::Error holding an ExitError, which WaitStatus turns back
 * into a plain number. Output is collected in a StringWriter and read after Wait has returned. The
 * children rely on /bin/sh and a Linux /proc.
 */
#include "quisp/runner/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "testing/temp_dir_test.h"

namespace quisp::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The mutex allows Write to run on one thread while another calls Text, which hands out a copy
// that later writes cannot change.
class StringWriter : public core::io::Writer {
 public:
  void Write(core::io::ConstByteSpan data) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

using testing_support::TempDir;

// A shell script `name` in `dir` that runs `body`.
fs::path Script(const TempDir& dir, const std::string& name, const std::string& body) {
  fs::path p = dir.Root() / name;
  // The temporary stream is closed at the end of this statement, so the script is complete and no
  // longer open for writing when it is run; Linux refuses to execute a file that is open for
  // writing. Folders within the name must exist already.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
  return p;
}

RunnerParams Params(const std::string& program, std::vector<std::string> args = {}) {
  RunnerParams p;
  p.Ctx = core::Background();
  p.FullTargetPath = program;
  p.Name = program;
  p.Args = std::move(args);
  p.Runtime = vaska::Runtime{"linux", true};
  return p;
}

// The wait status Wait reports; 0 for a clean exit.
int WaitStatus(Runner& r) {
  try {
    r.Wait();
    return 0;
  } catch (const core::Error& e) {
    const ExitError* exit = core::As<ExitError>(e);
    // An error without an ExitError says nothing about how the child ended, so it goes on to the
    // test instead of becoming a status.
    if (exit == nullptr) throw;
    // This is the raw wait status, not the exit code: on Linux "exit 3" gives 3 * 256 = 768, so
    // callers decode it with the W... macros.
    return exit->WaitStatus;
  }
}

TEST(Runner, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    std::string message;  // empty: no error
    int code;             // exit code, or -1 for a signal
  };
  const Case cases[] = {
      {"exit 0", "", 0},
      {"exit 3", "exit status 3", 3},
      {"kill -9 $$", "signal: killed", -1},
  };
  for (const Case& c : cases) {
    auto r = GetRunner(Params("/bin/sh", {"-c", c.script}));
    r->Prepare();
    EXPECT_GT(r->Start(), 0);
    try {
      r->Wait();
      // Reached only when Wait did not throw, which is right just for the case with an empty
      // message.
      EXPECT_EQ(c.message, "") << c.script;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), c.message);
      const ExitError* exit = core::As<ExitError>(e);
      ASSERT_NE(exit, nullptr);
      if (c.code < 0) {
        EXPECT_TRUE(WIFSIGNALED(exit->WaitStatus));
      } else {
        EXPECT_EQ(WEXITSTATUS(exit->WaitStatus), c.code);
      }
    }
  }
}

TEST(Runner, UnsupportedPlatformAndStartFailures) {
  RunnerParams p = Params("/bin/true");
  p.Runtime.Platform = "osx";
  try {
    GetRunner(p);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "unsupported platform");
  }
  // GetRunner accepts an unknown program; the lookup failure comes from Start.
  auto r = GetRunner(Params("no-such-program-la"));
  try {
    r->Start();
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "exec: \"no-such-program-la\": executable file not found in $PATH");
  }
}

TEST(Runner, NameEnvironmentFolderAndDescriptors) {
  TempDir dir;
  // A descriptor of ours without close-on-exec must not reach the game.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // With no operand after the script, $0 is the shell's argv[0], so it shows p.Name while the
  // program run is still /bin/sh.
  RunnerParams p = Params("/bin/sh", {"-c", "echo \"$0|$A|$B|$(pwd)\"; ls /proc/self/fd"});
  p.Name = "game-name";
  p.Dir = dir.Path();
  p.Env = {"A=inherited", "B=kept", "A=launch"};
  StringWriter out;
  p.Stdout = &out;
  auto r = GetRunner(p);
  r->Start();
  EXPECT_EQ(WaitStatus(*r), 0);
  ::close(leaked);
  std::istringstream lines(out.Text());
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first, "game-name|launch|kept|" + fs::canonical(dir.Root()).string());
  std::vector<std::string> fds;
  for (std::string fd; std::getline(lines, fd);) fds.push_back(fd);
  // 0-2, and the descriptor ls itself opens on the folder.
  EXPECT_THAT(fds, ElementsAre("0", "1", "2", "3"));
}

TEST(Runner, DedupEnvKeepsTheLast) {
  // Survivors stand where their last occurrence stood: A=2 comes after PATH because A=1 was
  // dropped. The bare "B" does not survive beside "B=x".
  EXPECT_THAT(DedupEnv({"A=1", "PATH=/bin", "A=2", "B", "B=x"}), ElementsAre("PATH=/bin", "A=2", "B=x"));
}

TEST(Runner, WaitReturnsWhileADescendantHoldsThePipe) {
  // The background sleep inherits the shell's standard output, so the pipe has no end of file
  // until 30 seconds have passed, although the shell exits at once.
  RunnerParams p = Params("/bin/sh", {"-c", "echo started; sleep 30 & echo $! ; exit 0"});
  StringWriter out;
  p.Stdout = &out;
  auto r = GetRunner(p);
  r->Start();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitStatus(*r), 0);
  // The limit lies below the 30 seconds of the sleep, so a Wait that reads to end of file fails
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  std::istringstream lines(out.Text());
  std::string started, grandchild;
  std::getline(lines, started);
  std::getline(lines, grandchild);
  EXPECT_EQ(started, "started");
  ::kill(std::stoi(grandchild), SIGKILL);
}

TEST(Runner, EndingTheContextEndsTheWholeGroup) {
  TempDir dir;
  const fs::path pidfile = dir.Root() / "grandchild";
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // The shell stays in "wait", so both it and the sleep are alive when the context ends.
  RunnerParams p = Params("/bin/sh", {"-c", "sleep 60 & echo $! > " + pidfile.string() + "; wait"});
  p.Ctx = ctx;
  auto r = GetRunner(p);
  r->Start();
  int grandchild = 0;
  // Polls for at most 500 * 10 ms = 5 s. A missing or still empty file fails the extraction and
  // leaves grandchild at 0.
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::ifstream(pidfile) >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(grandchild, 0);
  cancel();
  const int status = WaitStatus(*r);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The grandchild got the same signal; it is a zombie or gone.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    // The first three fields are the process id, the name in parentheses and the state. No
    // readable line means the process is gone; "Z" means it has ended but is not yet reaped.
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Runner, SandboxNeedsItsProgramAndWrapsTheGame) {
  TempDir dir;
  RunnerParams p = Params("/bin/echo", {"hello"});
  p.Sandbox = true;
  p.InstallFolder = dir.Path();
  p.FirejailParams.BinaryPath = (dir.Root() / "firejail-amd64" / "firejail").string();
  try {
    GetRunner(p)->Prepare();
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "sandbox program not found at " + p.FirejailParams.BinaryPath);
  }
  fs::create_directories(dir.Root() / "firejail-amd64");
  const fs::path jail = Script(dir, "firejail-amd64/firejail", "for a in \"$@\"; do echo \"[$a]\"; done\n");
  StringWriter out;
  p.Stdout = &out;
  auto r = GetRunner(p);
  r->Prepare();
  r->Start();
  EXPECT_EQ(WaitStatus(*r), 0);
  EXPECT_EQ(out.Text(), "[--profile=default]\n[--whitelist=" + dir.Path() + "]\n[--]\n[/bin/echo]\n[hello]\n");
  EXPECT_TRUE(fs::exists(jail));
}

}  // namespace
}  // namespace quisp::runner
