// The hidden `pipe` command: runs a program with its standard streams
// redirected to named pipes, on Windows only. Here it is declared, so that
// the command line accepts it, and always fails.
//
// Thread safety: stateless.
#pragma once

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::pipe {

// Declares the hidden command `pipe [--stdin p] [--stdout p] [--stderr p]
// <command>...` on ctx.App and maps its handler, which ends the process
// through ctx.Must with "pipe is a windows-only command". Does no other
// work; cannot fail.
void Register(ruruvud::Context& ctx);

}  // namespace cmd::pipe
