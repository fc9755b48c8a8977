// The hidden `repack` command: recompresses a patch, keeping its messages
// byte for byte and changing only the compression of everything after the
// header. Without an output path it measures eight settings instead and
// prints one comma-separated line per setting on standard output.
//
// Thread safety: one run per thread; the progress bar is the process's one.
#pragma once

#include <string>

#include "quarn/wire/messages.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::repack {

struct Params {
  std::string InPath;   // the patch to read (path or URL)
  std::string OutPath;  // where to write; empty: a benchmark run, output discarded
  quarn::wire::CompressionSettings Compression;  // what to write with
};

// Declares `repack <inpath> [-o <outpath>]` (hidden) on ctx.App and maps
// its handler, which ends the process through Must on the first error.
// Cannot fail.
void Register(ruruvud::Context& ctx);

// One recompression run. With OutPath: creates (truncates) it before
// reading anything, prints the operation and result lines and writes the
// patch there; without: writes one benchmark row "<ALGO>-q<n>,<relative
// size>,<MiB/s>" straight to standard output. Throws, with a stack, the
// errors of opening and reading the input ("wrong magic (invalid input
// file)", "no compression specified", "no decompressor registered for
// %s"), of creating and writing the output, and of the compressor ("no
// compressor registered for %s"); "refusing to repack %s onto itself" when
// OutPath names the input file (nothing is truncated then).
void Do(const Params& p);

// The settings' one-line text form: "algorithm:BROTLI quality:1 ".
std::string SettingsText(const quarn::wire::CompressionSettings& s);

}  // namespace cmd::repack
