// Re-optimisation of an rsync patch: every new file that takes most of its
// bytes from one old file (or, taking none, has a non-empty old file at
// its own path) gets a bsdiff series against that old file instead of its
// rsync series; every other series is copied as it is. Two passes over the
// same patch on one RediffContext: AnalyzePatch chooses the pairs,
// OptimizePatch writes the new patch (layout in docs/formats/patch.md).
//
// Thread safety: a RediffContext is used by one thread at a time, for one
// patch: AnalyzePatch once, then OptimizePatch once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/io/io.h"
#include "keplin/keplin.h"
#include "quarn/bsdiff/diff.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/container.h"
#include "quarn/wire/messages.h"
#include "quarn/wsync/pool.h"

namespace quarn::pwr {

// "malformed patch": a patch whose operations cannot be what a patch
// writer makes. Compared by identity (core::Is) after unwrapping.
const core::Error& ErrMalformedPatch();

// The old file chosen for one new file.
struct DiffMapping {
  int64_t TargetIndex = 0;  // index in the old container
  int64_t NumBytes = 0;     // ranking count; 0 for a choice by path alone
  friend bool operator==(const DiffMapping&, const DiffMapping&) = default;
};

// New-file index -> its old file; a new file without entry keeps its
// rsync series.
using DiffMappings = std::map<int64_t, DiffMapping>;

// Old-file index -> count, built for one new file during the analysis.
using FileOrigin = std::map<int64_t, int64_t>;

// One line "%s <- %s (%s in common)\n" per mapping: the new file's path in
// `source`, the old file's path in `target`, NumBytes by FormatBytes.
// REQUIRES: every index of `mappings` is an index of its container.
std::string ToString(const DiffMappings& mappings, const tlc::Container& source,
                     const tlc::Container& target);

struct RediffContext {
  // The new and the old build's files, by container index; borrowed, and
  // required by OptimizePatch (a pool each: one open file per pool).
  wsync::Pool* SourcePool = nullptr;
  wsync::Pool* TargetPool = nullptr;
  // Files above this size, old or new, are not diffed; 0 means 4 GiB,
  // which AnalyzePatch writes in.
  int64_t RediffSizeLimit = 0;
  // Handed to the differ (which does not use it).
  int SuffixSortConcurrency = 0;
  // Handed to the differ; 0 means 1.
  int Partitions = 0;
  // Of the output; absent: BROTLI at quality 9.
  std::optional<wire::CompressionSettings> Compression;
  // Progress labels and fractions of both passes; borrowed, may be null.
  const state::Consumer* Consumer = nullptr;
  // The differ's statistics; borrowed, may be null.
  bsdiff::DiffStats* BsdiffStats = nullptr;
  // Also map files whose series is one block range and nothing else.
  bool ForceMapAll = false;
  // Results of AnalyzePatch: the containers as read from the patch.
  tlc::Container TargetContainer;
  tlc::Container SourceContainer;
  // Result of AnalyzePatch; OptimizePatch requires it.
  std::optional<pwr::DiffMappings> DiffMappings;
  // Handed to the differ.
  bool MeasureMem = false;

  // Reads the patch from where `patch` stands (resumed by the caller at
  // the patch's start; it is not rewound) and fills TargetContainer,
  // SourceContainer and a new DiffMappings. Throws, wrapped with the
  // stack: the reader's errors (wire::ErrFormat() for a wrong magic, the
  // end-of-file errors of a cut stream, decoding and decompression
  // errors); "Malformed patch, expected index %d, got %d" for a series out
  // of order; ErrMalformedPatch() for an operation type that an rsync
  // series cannot hold, a block range into a file the old container lacks
  // or past that file's blocks. What was filled before a failure is left.
  void AnalyzePatch(keplin::SeekSource& patch);

  // Reads the patch again from where `patch` stands (the caller brings it
  // back to the start) and writes the optimised patch to `out`, borrowed,
  // finishing the compressed stream (closing it closes `out` when `out` is
  // a Closer and no compressor stands between). Throws, before reading or
  // writing anything, "SourcePool cannot be nil", "TargetPool cannot be
  // nil", "AnalyzePatch must be called before OptimizePatch"; then,
  // wrapped with the stack, the errors of the reader, the writer, the
  // pools and the differ, and the out-of-order message of AnalyzePatch.
  // After a failure `out` holds a partial patch for the caller to discard.
  void OptimizePatch(keplin::SeekSource& patch, core::io::Writer& out);
};

}  // namespace quarn::pwr
