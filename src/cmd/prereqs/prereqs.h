// The hidden commands `install-prereqs <plan>` (carry out an install plan)
// and `test-prereqs [names...]` (list the registry, or download the named
// prerequisites into a work folder, write a plan and install it).
//
// Thread safety: one command per process; the functions run on the
// caller's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "redist/redist.h"
#include "vaska/runtime.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state
namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::prereqs {

// Declares `install-prereqs` and `test-prereqs` (both hidden) and maps
// their handlers. Cannot fail.
void Register(ruruvud::Context& ctx);

// What an install touches of the machine; tests put fakes there.
struct InstallEnv {
  vaska::Runtime Runtime;
  const quarn::state::Consumer* Consumer = nullptr;  // may be null
  // Writes one task state ("installing", "done").
  std::function<void(const std::string& name, const std::string& status)> WriteState;
  // Installs an MSI package (cmd::msi::Install); throws its failure.
  std::function<void(const quarn::state::Consumer*, const std::string& msi, const std::string& log)> MSIInstall;
};

// The environment of this process: the current runtime, the output
// layer's consumer, states as result messages, cmd::msi::Install.
InstallEnv SystemInstallEnv();

// Installs every task of the plan file at `plan_path`, in order. Throws
// the plan's read or decode error, "Don't know how to install prereqs for
// platform %s", or "Some prereqs failed to install: %s" (each failure was
// logged "For prereq (%s): %+v").
void InstallPlan(const std::string& plan_path, const InstallEnv& env);

// install-prereqs: InstallPlan with SystemInstallEnv. `pipe` is not used:
// states always go out as result messages here.
void Install(ruruvud::Context& ctx, const std::string& plan_path, const std::string& pipe);

// One task on Linux (a "hosted" payload: modes set beneath its work
// folder, never through a link) or on Windows (an MSI package or a program
// and its exit-code table). Throws the task's failure.
void InstallLinuxTask(const quarn::state::Consumer* consumer, const redist::PrereqTask& task);
void InstallWindowsTask(const redist::PrereqTask& task, const InstallEnv& env);

// test-prereqs.
void Test(ruruvud::Context& ctx, const std::vector<std::string>& names);

// The work folder of test-prereqs ($TMPDIR, else /tmp, joined with
// "bolvin-test-prereqs"), made 0700 when missing. An existing one must be a
// folder (not a link) of this user that nobody else can write: else throws
// "refusing to use <path>: ...". Its payloads become setuid root.
std::string PrepareWorkFolder();

}  // namespace cmd::prereqs
