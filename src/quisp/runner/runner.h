// The process runner: the one place that starts a game's program.
//
//   auto runner = quisp::runner::GetRunner(params);
//   runner->Prepare();
//   int64_t pid = runner->Start();
//   runner->Wait();   // throws an error carrying ExitError for a non-zero exit
//
// The Linux runner starts the program with posix_spawn in Dir, argv[0] =
// Name, a bare name looked up on PATH; of names given twice in Env the last
// wins; no descriptor but 0-2 is inherited; the child leads a process group
// of its own, so ending the group ends every descendant. When Ctx ends
// before the program does, the group gets SIGTERM, then SIGKILL 5 s later.
// With Sandbox set the program runs under firejail (FirejailParams), which
// Prepare requires; a sandbox asked for is never skipped.
//
// Thread safety: a runner is driven by one thread (Prepare, Start, Wait);
// Stdout and Stderr are written from the runner's own reading threads, which
// have ended when Wait returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io/io.h"
#include "quarn/state/consumer.h"
#include "senka/settings.h"
#include "vaska/runtime.h"

namespace quisp::runner {

struct FirejailParams {
  std::string BinaryPath;  // the firejail program for sandboxed starts
};

struct SenkaParams {
  senka::Settings Settings;
  // The one-time elevated setup of the sandbox user; throws its failure.
  // No Linux runner calls it.
  std::function<void()> PerformElevatedSetup;
};

struct AttachParams {
  std::function<void(int64_t pid)> BringWindowToForeground;  // may be empty
};

struct RunnerParams {
  const quarn::state::Consumer* Consumer = nullptr;  // may be null
  core::Context Ctx;
  bool Sandbox = false;
  bool Console = false;          // nothing to do on Linux
  std::string FullTargetPath;    // absolute path, or a bare name looked up on PATH
  std::string Name;              // argv[0]
  std::string Dir;               // working folder; empty: ours
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // "NAME=value", in order
  // Where the program's output goes; null inherits this process's stream.
  core::io::Writer* Stdout = nullptr;
  core::io::Writer* Stderr = nullptr;
  std::string InstallFolder;
  vaska::Runtime Runtime;
  runner::FirejailParams FirejailParams;
  runner::SenkaParams SenkaParams;
  runner::AttachParams AttachParams;
};

// The payload of the error Wait throws when the program did not exit with
// status 0: the raw wait status of waitpid.
struct ExitError {
  int WaitStatus = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Checks what Start needs (the sandbox program). Throws its failure.
  virtual void Prepare() = 0;
  // Start then Wait.
  virtual void Run() = 0;
  // Starts the program; its process id. Throws "fork/exec <path>: ...",
  // `exec: "<name>": executable file not found in $PATH`, ...
  virtual int64_t Start() = 0;
  // Blocks until the program has ended and its output has been handed on.
  // Nothing for status 0; otherwise throws "exit status N" or "signal: <name>"
  // carrying ExitError. Any other error means waiting failed.
  virtual void Wait() = 0;
};

// A runner for this platform bound to `params`. Throws "unsupported
// platform" where there is none (the runtime's platform is not "linux").
std::unique_ptr<Runner> GetRunner(RunnerParams params);

// The program to start for `name`: a name with '/' is checked (relative to
// `dir` when not absolute) and returned as given; a bare name is looked up
// in the folders of PATH. Throws `exec: "<name>": executable file not
// found in $PATH` or `exec: "<name>": <stat or permission failure>`.
std::string LookPath(const std::string& name, const std::string& dir = "");

// Hands SIGINT, SIGTERM, SIGHUP and SIGQUIT that reach this process on to
// the process group `pid` leads, for commands that wait for a program in
// the foreground (the group does not get the terminal's signals itself).
// The last call wins; 0 stops forwarding (the signals then act as before).
// When standard input is the terminal we hold the foreground of, the group
// gets the foreground for the while, so it may read the terminal.
void ForwardSignalsToGroup(int64_t pid);

// `env` with every name that occurs again later removed: the last wins.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// The firejail words before the program: our fixed options (the default
// profile, the install folder whitelisted), then "--".
std::vector<std::string> FirejailOptions(const std::string& install_folder);

}  // namespace quisp::runner
