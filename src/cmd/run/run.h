// The hidden `run` command: starts a program and passes its exit status
// on.
//
// Thread safety: Do blocks its thread until the program ends; it touches
// no shared state (the program shares this process's standard streams).
#pragma once

#include <string>
#include <vector>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::run {

// Declares the hidden command `run [--dir <dir>] <command>...` on ctx.App
// and maps its handler, which calls Do and ends the process through
// ctx.Must on failure. Does no other work; cannot fail.
void Register(ruruvud::Context& ctx);

// Starts command[0] with the other words as its arguments (never through a
// shell); a name without '/' is looked up in the folders of PATH. The
// program runs in `dir` when it is not empty (a relative program path is
// then taken from there), inherits the environment and this process's
// standard input, output and error, and is waited for.
//   - exit status 0: returns;
//   - another exit status: ends this process at once with that status,
//     printing nothing (core::Exit);
//   - ended by a signal: ends this process with -1 (status 255).
// Throws "while running command: <reason>" when the program cannot be
// started or waited for: `exec: "x": executable file not found in $PATH`,
// "chdir <dir>: no such file or directory", "fork/exec <path>: permission
// denied", ...; and "while running command: no command given" for an
// empty command.
void Do(const std::vector<std::string>& command, const std::string& dir);

}  // namespace cmd::run
