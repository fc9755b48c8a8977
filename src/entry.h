// Private to the entry package (the .cpp files directly in src/): the
// pieces of the start-up sequence that live in separate files.
//
// Thread safety: everything here runs on the main thread during start-up,
// except the profiling server's own threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace entry {

// The start-up sequence for one command line (the process arguments, or
// the words of one script line); returns when the command's handler
// returns, or ends the process.
void DoMain(const std::vector<std::string>& args);

// Nothing without an error; otherwise ends the process through the output
// layer's Dief: "{:+}" under --verbose or --json, else "{}".
void Must(const std::optional<core::Error>& err);

// Registers every package's variant record types (checkpoint states) with
// the record facility. Once per process, before any command runs.
void RegisterTypes();

// Has every command package declare its commands on ctx.App, in the order
// of the command table.
void RegisterCommands(ruruvud::Context& ctx);

// The hidden `script` command: DoScript(path), its error passed to
// ctx.Must.
void Script(ruruvud::Context& ctx, const std::string& path);

// Runs every line of the file at `path` through DoMain. Throws the open
// error, or "While parsing `<line>`: <reason>" for a line that cannot be
// split into words. Reading stops without an error at a line that does not
// fit in 64 KiB with its line end.
void DoScript(const std::string& path);

// With VESTORIA_DEBUG_PORT set and not empty: serves the profiling routes
// under "/debug/pprof/" on localhost:<port> in the background and logs
// "serving pprof debug interface on <address>". A serving failure is
// logged as "http debug error: <error>" by the background task. Only the
// first call of the process starts the server; later calls do nothing.
void SetupHTTPDebug();

// The daemon's diagnostics service: the profiling server above, bound at
// once on localhost with a port the system chooses. Writes the port into
// the file "<pid>" (mode 0600) under $XDG_CONFIG_HOME (else ~/.config)
// "/vestoria-daemon"; from then on an interrupt signal removes that file
// and ends the process with status 1 (an exit through core::Exit removes
// it as well). Returns "host:port"; throws when the
// socket or the file cannot be made (nothing is left behind then). Once per
// process.
std::string StartDiagnostics();

// Starts writing a CPU profile of the process into `path`, created (or
// truncated) read-write with mode 0666 before the umask. When the file
// cannot be created, the standard logger prints the error and the process
// ends with status 1, leaving no file. Returns false, doing nothing, when a
// profile started by an earlier start-up (an outer script line) still runs.
bool StartCPUProfile(const std::string& path);
// Completes the profile StartCPUProfile started. The exit path does this
// too, so a command that ends through Must still leaves a whole profile.
void StopCPUProfile();

}  // namespace entry
