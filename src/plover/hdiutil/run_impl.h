// Running the tool: no shell, the process's environment and working
// folder, standard input from a text, both outputs collected.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace plover::hdiutil::detail {

struct RunOutput {
  std::string Out, Err;
  int Status = 0;  // as waitpid reports it
};

// The stand-in beside the running executable, else "hdiutil" (the search path).
std::string ProgramPath();

// Starts `program` with `args`, writes `input` to its standard input, and
// collects its outputs until it exits. The program gets SIGTERM when the
// calling thread ends first (its parent-death signal), so a killed caller
// leaves no tool running. Throws "fork/exec <program>: ..." when it cannot
// be started.
RunOutput RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input);

}  // namespace plover::hdiutil::detail
