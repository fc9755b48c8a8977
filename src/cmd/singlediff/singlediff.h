// The `singlediff` command: a complete patch between two single files, made
// of one bsdiff series, with the differ's timings.
//
// Thread safety: runs on the command's thread; touches no shared state
// beyond the output layer.
#pragma once

#include <string>

#include "quarn/wire/messages.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::singlediff {

struct Args {
  std::string Old;     // relative path, stored as typed
  std::string New;     // relative path, stored as typed
  std::string Output;  // the patch, created or truncated
  int Partitions = 1;
  int Concurrency = 1;
  bool MeasureMem = false;
};

// Declares `singlediff` on ctx.App and maps its handler, which calls Do
// with the global compression settings and ends through ctx.Must on an
// error. Does no other work; cannot fail.
void Register(ruruvud::Context& ctx);

// Writes the patch that turns a one-file build (args.Old, mode 0644) into
// another (args.New) to args.Output, compressed with `settings`, printing
// the containers, "Using compression settings: %s", the differ's settings
// and "Wrote %s patch to %s @ %s (%s total)", "Spent %s sorting", "Spent
// %s scanning". Throws "%s: singlediff only works with relative paths"
// before opening anything; the file system's errors unwrapped (a missing
// input fails before the output is created); the compressor's, writer's
// and differ's errors, leaving a partial output.
void Do(const Args& args, const quarn::wire::CompressionSettings& settings);

}  // namespace cmd::singlediff
