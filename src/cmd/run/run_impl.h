// Private to cmd/run: the part of Do that tests call without ending the
// test process.
#pragma once

#include <string>
#include <vector>

namespace cmd::run::detail {

// Starts the program through the process runner and waits; the wait
// status of waitpid. Throws the start or wait failure (unwrapped).
int StartAndWait(const std::vector<std::string>& command, const std::string& dir);

}  // namespace cmd::run::detail
