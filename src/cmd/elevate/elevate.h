// The hidden `elevate` command and the elevation worker that the global
// --elevate flag calls. Elevation exists on Windows only; on every other
// platform both fail without running anything.
//
// Thread safety: the workers touch no shared state.
#pragma once

#include <string>
#include <vector>

namespace core::io {
class Writer;
}  // namespace core::io
namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::elevate {

// Declares the hidden command `elevate <command>...` on ctx.App and maps
// its handler, which calls Do and ends the process through ctx.Must. Does
// no other work; cannot fail.
void Register(ruruvud::Context& ctx);

// Runs `command` (a program and its arguments) with administrator rights,
// its output going to the writers (borrowed; may be null), and returns its
// exit code. Here it runs nothing and throws "elevate is a not supported
// on %s" with the platform's name ("linux").
int Elevate(const std::vector<std::string>& command, core::io::Writer* stdout_writer,
            core::io::Writer* stderr_writer);

// Elevate with this process's standard streams; a failure, or a non-zero
// exit code, is thrown wrapped "while elevating" (here always:
// "while elevating: elevate is a not supported on linux").
void Do(const std::vector<std::string>& command);

}  // namespace cmd::elevate
