// Running outside programs and the program itself: RunCommand runs a program
// and logs its output line by line, RunElevatedCommand asks for the same with
// administrator rights, CheckExitCode turns an outcome into an error, and
// RunSelf runs this executable with a sub-command in JSON mode and reads its
// JSON-lines output back.
//
// Thread safety: the runners may be called from several threads at once;
// each blocks its caller until the program has ended. The consumer's
// callbacks are called from the runners' reading threads, and lines of
// standard output and standard error may interleave in any order.
// SetProcessRunnerForTest must not race a run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record/value.h"

namespace core::io {
class Writer;
}  // namespace core::io
namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace installer {

// The exit code and the error of a run. ExitCode is the program's exit
// status, -1 when it was ended by a signal, 127 when it could not be started
// or waiting for it failed (Err then says why).
struct CommandResult {
  int ExitCode = 0;
  std::optional<core::Error> Err;
};

// Logs "→ Running command:" and "  <args joined by ' ::: '>", then runs
// args[0] with the other arguments, this process's environment and working
// folder, an empty standard input, and its output into line loggers "out"
// and "err". A non-zero status is not an error here. A Windows (MZ) program
// is never started: 127 and "cannot run windows program <path> on linux".
// `consumer` is borrowed and may be null. REQUIRES: !args.empty().
CommandResult RunCommand(const quarn::state::Consumer* consumer, const std::vector<std::string>& args);

// Logs "→ Running elevated command:" and the arguments, then hands them to
// the elevation service. Here elevation does not exist: exit code 0 and the
// error "elevate is a not supported on linux", nothing run.
CommandResult RunElevatedCommand(const quarn::state::Consumer* consumer, const std::vector<std::string>& args);

// Throws the outcome's error when it has one; otherwise, for a non-zero
// code, "non-zero exit code <decimal> (<lower-case hex>)". Returns for 0.
void CheckExitCode(const CommandResult& result);

// A "result" value of a self-run: a JSON object.
using Any = core::record::Object;
using OnResultFunc = std::function<void(const Any& value)>;

struct RunSelfParams {
  const quarn::state::Consumer* Consumer = nullptr;  // borrowed, may be null
  std::vector<std::string> Args;                     // sub-command and arguments
  OnResultFunc OnResult;                             // optional
};

struct RunSelfResult {
  int ExitCode = 0;
  std::vector<Any> Results;         // filled only without OnResult
  std::vector<std::string> Errors;  // the messages of "error" lines
};

// Runs this executable with "--json" and params.Args, reading its JSON
// lines: "log" lines go to the consumer's message callback, "progress" to
// its progress callback, "result" objects to OnResult (else Results),
// "error" messages to Errors; a line that is not a JSON object is logged
// "self: <line>". Throws the first "error" message whatever the exit status,
// the start or wait failure, or "getting path to own binary: cannot find
// executable path". A non-zero exit without "error" line is not a failure.
RunSelfResult RunSelf(const RunSelfParams& params);

// Starting programs; abstract so tests can stand in for the system.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs args[0] with the other arguments and an empty standard input, its
  // standard output and error into the writers, and waits for it and for its
  // output to be handed on. Returns the exit status, -1 after a signal.
  // Throws when it cannot be started or waited for.
  virtual int Run(const std::vector<std::string>& args, core::io::Writer& out, core::io::Writer& err) = 0;
  // The elevation service (cmd::elevate::Elevate); throws its failure.
  virtual int Elevate(const std::vector<std::string>& args, core::io::Writer& out, core::io::Writer& err) = 0;
  // This executable's path; throws "cannot find executable path".
  virtual std::string SelfPath() = 0;
};

// A runner over the system (posix_spawn, cmd::elevate, this executable's
// path), for test runners that change one part of it. Never fails.
std::shared_ptr<ProcessRunner> NewSystemRunner();

// Replaces the system's runner; null puts it back. Tests only.
void SetProcessRunnerForTest(std::shared_ptr<ProcessRunner> runner);

}  // namespace installer
