// The `rediff` command: rewrites a default (rsync) patch so that every new
// file with a matching old file is a bsdiff series against it, reading the
// old and the new build from their folders.
//
// Thread safety: runs on the command's thread; touches no shared state
// beyond the output layer.
#pragma once

#include <cstdint>
#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::rediff {

struct Args {
  std::string Patch;   // the rsync patch (a path or any location the file opener takes)
  std::string Old;     // folder of the old build
  std::string New;     // folder of the new build
  std::string Output;  // the optimised patch, created or truncated
  int Partitions = 0;  // differ partitions; 0 means 1
  int Concurrency = -1;
  int32_t RediffQuality = 1;  // brotli quality of the output
};

// Declares `rediff` on ctx.App and maps its handler, which calls Do and
// ends through ctx.Must on an error. Does no other work; cannot fail.
void Register(ruruvud::Context& ctx);

// Analyses the patch, then writes the optimised patch to args.Output
// (brotli at args.RediffQuality), printing "Writing with compression %s",
// "Analyzed.", the before and after containers, "Optimizing..." and
// "Wrote %s patch, processed at %s / s (%s total)". Throws the file
// opener's, the analysis', the optimiser's and the file system's errors;
// the output is created only once the analysis succeeded, and a failed
// optimisation leaves it partial.
void Do(const Args& args);

}  // namespace cmd::rediff
