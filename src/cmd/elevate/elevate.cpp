/*
 * Reports that elevation is unavailable: Elevate throws before looking at its arguments, and Do
 * puts the same "while elevating" prefix on a thrown error and on a non-zero exit code.
 */
#include "cmd/elevate/elevate.h"

#include "core/error.h"
#include "vaska/runtime.h"

namespace cmd::elevate {

int Elevate(const std::vector<std::string>& /*command*/, core::io::Writer* /*stdout_writer*/,
            core::io::Writer* /*stderr_writer*/) {
  throw core::Errorf("elevate is a not supported on {}", vaska::CurrentRuntime().OS());
}

void Do(const std::vector<std::string>& command) {
  int code = 0;
  core::Wrapped("while elevating", [&] { code = Elevate(command, nullptr, nullptr); });
  if (code != 0) throw core::Wrap(core::Errorf("exit code {}", code), "while elevating");
}

}  // namespace cmd::elevate
