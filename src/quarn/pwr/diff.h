// The patch writer: a new build turned, in one pass over its bytes, into a
// patch against an old build and into the new build's signature (layouts
// in docs/formats/patch.md).
//
// The old build is known only by its container and its block hashes; its
// files are never read. Per new file three threads run in lockstep over
// synchronous pipes: a fan-out reader of the new file, the rsync diff
// (writing the patch stream) and the signature (writing the signature
// stream).
//
// Thread safety: a DiffContext serves one WritePatch at a time. The
// consumer's callbacks are called from worker threads (progress from the
// fan-out, labels from the caller's thread).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/io/io.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/container.h"
#include "quarn/wire/messages.h"
#include "quarn/wsync/block_library.h"
#include "quarn/wsync/pool.h"

namespace core {
class Context;
}  // namespace core

namespace quarn::pwr {

struct DiffContext {
  // Compression of both outputs; required.
  std::optional<wire::CompressionSettings> Compression;
  // Progress (fraction of the new build read) and labels (file paths);
  // may be null. Borrowed.
  const state::Consumer* Consumer = nullptr;
  // The new build; borrowed, required.
  const tlc::Container* SourceContainer = nullptr;
  // Reader of the new build's files by index; borrowed, required, closed
  // by WritePatch.
  wsync::Pool* Pool = nullptr;
  // The old build; borrowed, may be null for an empty build.
  const tlc::Container* TargetContainer = nullptr;
  // The old build's block hashes, as read from its signature. Every
  // FileIndex must name a file of TargetContainer (checked).
  std::vector<wsync::BlockHash> TargetSignature;

  // Outputs, only added to: bytes of the new build taken from old files,
  // and bytes of literal data (uncompressed).
  int64_t ReusedBytes = 0;
  int64_t FreshBytes = 0;
  // Left untouched; no part of the program reads them.
  int64_t AddedBytes = 0;
  int64_t SavedBytes = 0;

  // Writes the patch to `patch_writer` and the new build's signature to
  // `signature_writer` (both borrowed) and finishes both compressed
  // streams. With NONE neither writer is closed by us; other coders close
  // or leave open their destination as they do (see compression.h).
  // Throws, with a stack: "No compression settings specified, bailing
  // out" before writing anything; CompressWire's errors; a refusal when
  // SourceContainer or Pool is missing or TargetSignature names a file
  // outside TargetContainer; the first write, pool or diff failure,
  // wrapped "task %d" (1 diff, 2 signature, 3 reading the new file) when
  // it comes from a file's three tasks; quarn::werrors::ErrCancelled() as
  // the root cause when `ctx` ends. The pool is closed on every way out
  // (its close error thrown only when nothing else failed). Every worker
  // thread has ended when WritePatch returns or throws. After a failure
  // neither output is usable; nothing is cleaned up.
  void WritePatch(const core::Context& ctx, core::io::Writer& patch_writer,
                  core::io::Writer& signature_writer);
};

}  // namespace quarn::pwr
