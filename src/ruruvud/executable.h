// Where the running executable lies: for --elevate, which re-runs the
// program, and for `which`.
//
// Thread safety: ExecutablePath and ResolveExecutablePath may be called
// from any thread once RememberStartup has run (start-up calls it first).
#pragma once

#include <string>
#include <string_view>

namespace ruruvud {

// Remembers argv[0] and the working folder at start-up, the fallback of
// ExecutablePath where the system cannot name the executable. Call once,
// from main, before any other thread starts.
void RememberStartup(std::string_view argv0);

// The absolute path of the running executable: what the system reports
// (/proc/self/exe), else the argv[0] remembered at start-up as
// ResolveExecutablePath makes it absolute. Throws core::Error "cannot find
// executable path" when neither names one.
std::string ExecutablePath();

// `path` made absolute: an absolute path is returned as it is; a relative
// one has one leading "./" removed and is joined to `start_dir` with "/".
// An empty path, or a relative one without `start_dir`, throws
// "cannot find executable path".
std::string ResolveExecutablePath(std::string_view path, std::string_view start_dir);

}  // namespace ruruvud
