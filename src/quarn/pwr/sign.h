// Signatures: a build's container and the hashes of every 64 KiB block of
// its files, computed from a pool and read back from a signature file
// (layout in docs/formats/patch.md).
//
// Thread safety: each call runs on its caller's thread and uses the pool,
// writer and consumer from that thread only.
#pragma once

#include <vector>

#include "keplin/keplin.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/container.h"
#include "quarn/wire/messages.h"
#include "quarn/wire/write_context.h"
#include "quarn/wsync/wsync.h"

namespace core {
class Context;
}  // namespace core

namespace quarn::pwr {

struct SignatureInfo {
  tlc::Container Container;
  // One entry per block of every file: file 0's blocks in order, then
  // file 1's, and so on.
  std::vector<wsync::BlockHash> Hashes;
};

// Hands `writer` the hash of every block of every file of `container`, in
// order, reading each file once from `pool` (64 KiB blocks, MD5). Reports
// each file's path as progress label and the fraction of the container's
// Size read (nothing for an empty container) to `consumer` (may be null).
// Throws quarn::werrors::ErrCancelled() unwrapped when `ctx` ends (polled
// before each file and between groups of blocks); the pool's or writer's
// error wrapped. Closes the pool on every way out; its close failure is
// thrown when nothing else is. What the writer got before a failure stays
// written.
void ComputeSignatureToWriter(const core::Context& ctx, const tlc::Container& container,
                              wsync::Pool& pool, const state::Consumer* consumer,
                              const wsync::SignatureWriter& writer);

// The same computation, collecting the hashes in order.
std::vector<wsync::BlockHash> ComputeSignature(const core::Context& ctx,
                                               const tlc::Container& container, wsync::Pool& pool,
                                               const state::Consumer* consumer);

// Reads a signature file from `source` (borrowed, already resumed at 0).
// A stream that ends after the container but before all hashes gives
// fewer hashes without error (validation then refuses the count). Throws
// "signature ends before its container" when the stream ends before or
// inside the container's frame, wire::ErrFormat() wrapped on a wrong
// magic, DecompressWire's errors, core::ErrUnexpectedEOF() for a frame cut
// inside its body, decoder errors (a container the decoder refuses among
// them), and ErrCancelled() unwrapped when `ctx` ends.
SignatureInfo ReadSignature(const core::Context& ctx, keplin::SeekSource& source);

// Writes the signature magic and a SignatureHeader with `settings`, and
// gives the context to write the container and the hashes into
// (compressed as the settings say; Close it to finish the stream). Throws
// CompressWire's errors and the writer's.
std::shared_ptr<wire::WriteContext> StartSignature(core::io::Writer& out,
                                                   const wire::CompressionSettings& settings);

// A writer that frames each block hash as a BlockHash message (weak and
// strong hash only) into `ctx`, borrowed.
wsync::SignatureWriter BlockHashWriter(wire::WriteContext& ctx);

}  // namespace quarn::pwr
