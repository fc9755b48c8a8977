/*
 * Starts a child program through the process runner and turns its wait status into this process's
 * own ending. StartAndWait hands back the raw status, and Do alone decides between returning and
 * core::Exit.
 */
#include "cmd/run/run.h"

#include <sys/wait.h>

#include "cmd/run/run_impl.h"
#include "core/context.h"
#include "core/error.h"
#include "core/exit.h"
#include "core/scope_exit.h"
#include "quisp/runner/runner.h"
#include "vaska/runtime.h"

extern char** environ;

namespace cmd::run {

namespace detail {

int StartAndWait(const std::vector<std::string>& command, const std::string& dir) {
  if (command.empty()) throw core::New("no command given");
  quisp::runner::RunnerParams params;
  params.Ctx = core::Background();
  params.FullTargetPath = command[0];
  params.Name = command[0];
  params.Dir = dir;
  params.Args.assign(command.begin() + 1, command.end());
  for (char** e = environ; *e != nullptr; ++e) params.Env.emplace_back(*e);
  params.Runtime = vaska::CurrentRuntime();
  std::unique_ptr<quisp::runner::Runner> runner = quisp::runner::GetRunner(std::move(params));
  runner->Prepare();
  quisp::runner::ForwardSignalsToGroup(runner->Start());
  // Resets the forwarding target on every way out, so no later signal is sent to a group that has
  // ended.
  core::ScopeExit stop([] { quisp::runner::ForwardSignalsToGroup(0); });
  try {
    runner->Wait();
  } catch (const core::Error& e) {
    // An ExitError is a result here, not a failure. Its status stays undecoded: on Linux `exit 3`
    // comes back as 768, from which WEXITSTATUS yields 3.
    if (const auto* exit = core::As<quisp::runner::ExitError>(e)) return exit->WaitStatus;
    throw;
  }
  return 0;
}

}  // namespace detail

void Do(const std::vector<std::string>& command, const std::string& dir) {
  int status = 0;
  core::Wrapped("while running command", [&] { status = detail::StartAndWait(command, dir); });
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return;
    core::Exit(WEXITSTATUS(status));
  }
  core::Exit(-1);  // ended by a signal
}

}  // namespace cmd::run
