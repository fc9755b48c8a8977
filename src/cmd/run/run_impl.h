// Private to cmd/run: the parts of Do that tests call without ending the
// test process.
#pragma once

#include <string>
#include <vector>

namespace cmd::run::detail {

// The program to start for `name` as Do describes (PATH lookup for a name
// without '/', checked relative to `dir` otherwise). Throws
// `exec: "<name>": executable file not found in $PATH` or
// `exec: "<name>": <stat or permission failure>`.
std::string LookPath(const std::string& name, const std::string& dir);

// Starts the program and waits; the wait status of waitpid. Throws the
// start or wait failure (unwrapped).
int StartAndWait(const std::vector<std::string>& command, const std::string& dir);

}  // namespace cmd::run::detail
