// The hidden `probe` command: reads one patch from start to end and tells
// where its weight lies (build sizes, series counts, the fresh data each
// new file needs and the files holding most of it); with --deep it reads
// the patch again and looks inside the series of every file with fresh
// data. It writes nothing.
//
// Thread safety: one analysis per thread; the progress bar is the
// process's one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarn/wire/messages.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace quarn::tlc {
class Container;
struct File;
}  // namespace quarn::tlc

namespace cmd::probe {

// The unit of block-range operations.
inline constexpr int64_t kBlockSize = 65536;

// The values of the command line.
struct Params {
  std::string Patch;      // path or URL of the patch
  bool FullPath = false;  // --fullpath: whole stored paths in the list
  bool Deep = false;      // --deep
  std::string Dump;       // --dump: print the ops of files whose path holds this
};

// What one new file costs.
struct patchStat {
  int64_t fileIndex = 0;  // index in the new container
  int64_t freshData = 0;  // bytes the patch carries itself
  quarn::wire::SyncHeaderType algo = quarn::wire::SyncHeaderType::RSYNC;  // as read
};

// The sorting order: larger fresh data first (ties in no defined order).
struct byDecreasingFreshData {
  bool operator()(const patchStat& a, const patchStat& b) const { return b.freshData < a.freshData; }
};

// Declares `probe <patch> [--fullpath] [--deep] [--dump <text>]` (hidden)
// on ctx.App and maps its handler, which ends the process through Must on
// an error. Cannot fail.
void Register(ruruvud::Context& ctx);

// The primary analysis, then with p.Deep the deep one. Prints through the
// output layer. Throws the first error of either (see below).
void Do(const Params& p);

// Reads the whole patch and prints the primary figures; returns one entry
// per new file, sorted by byDecreasingFreshData. Throws the opener's,
// reader's and decompressor's errors ("wrong magic (invalid input file)"),
// "malformed patch: expected file %d, got %d", "expected HEY_YOU_DID_IT,
// got %s", and a "malformed patch: ..." error for an operation that names
// an old file outside the old container or blocks outside that file.
std::vector<patchStat> doPrimaryAnalysis(const Params& p);

// Reads the patch a second time and analyses the series of every file
// whose entry in `stats` has fresh data; most findings are debug lines.
// Throws the errors above and "don't know how to analyze series of type
// %d", "dunno how to skip series of type %d", "missing HEY_YOU_DID_IT after
// bsdiff series".
void doDeepAnalysis(const Params& p, const std::vector<patchStat>& stats);

// The byte length of `span` blocks from `block_index` of an old file of
// `old_size` bytes (the last block may be short). Throws "malformed patch:
// ..." when the range is empty, negative or ends past the file.
int64_t BlockRangeLength(int64_t old_size, int64_t block_index, int64_t span);

// The old file `index` names; throws "malformed patch: old file index %d
// out of range (%d files)" outside the container.
const quarn::tlc::File& OldFile(const quarn::tlc::Container& target, int64_t index);

// Go's "%.Nf": "NaN", "+Inf" and "-Inf" for the values that have no digits.
std::string FixedPoint(double v, int decimals);

}  // namespace cmd::probe
