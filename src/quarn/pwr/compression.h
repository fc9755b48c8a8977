// Compression of the part of a patch-family file after its header: the
// coder registries and the two moves between a raw and a compressed
// context. See docs/formats/patch.md.
//
// Thread safety: the registries are filled at start-up, before any thread
// runs, and only read afterwards; contexts belong to one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/io/io.h"
#include "keplin/keplin.h"
#include "quarn/wire/messages.h"
#include "quarn/wire/read_context.h"
#include "quarn/wire/write_context.h"

namespace quarn::pwr {

using wire::CompressionAlgorithm;
using wire::CompressionSettings;

class Compressor {
 public:
  virtual ~Compressor() = default;
  // A writer that compresses into `dst` (borrowed: it must outlive the
  // result) at `quality`. Closing it finishes the compressed stream; each
  // coder says whether it closes `dst` too. Thread-safe (stateless).
  virtual std::unique_ptr<core::io::WriteCloser> Apply(core::io::Writer& dst, int32_t quality) const = 0;
};

class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // A source of the bytes decompressed from `compressed` (borrowed: it
  // must outlive the result), not yet resumed. Thread-safe (stateless).
  virtual std::unique_ptr<keplin::Source> Apply(keplin::Source& compressed) const = 0;
};

// Installs `c` for `a`; an existing entry is replaced after the standard
// logger printed "RegisterCompressor: overwriting current compressor for
// %s" (decompressor alike). Start-up only. REQUIRES: c != nullptr (d alike).
void RegisterCompressor(CompressionAlgorithm a, std::shared_ptr<const Compressor> c);
void RegisterDecompressor(CompressionAlgorithm a, std::shared_ptr<const Decompressor> d);

// The registered coder, or null.
const Compressor* FindCompressor(CompressionAlgorithm a);
const Decompressor* FindDecompressor(CompressionAlgorithm a);

// The context later messages go to: `ctx` itself for NONE, else a new
// context over the registered compressor writing into ctx's writer (it
// holds `ctx`); closing it finishes the compressed stream. Throws "no
// compression specified" (null settings), "no compressor registered for
// %s". `ctx` is unchanged on failure.
std::shared_ptr<wire::WriteContext> CompressWire(std::shared_ptr<wire::WriteContext> ctx,
                                                 const CompressionSettings* settings);

struct DecompressOptions {
  // Decode on a thread of its own, ahead of the reader
  // (keplin/read_ahead_source.h). The context then never checkpoints: for
  // readers that take no save.
  bool ReadAhead = false;
};

// A new context over the rest of ctx's source (from its Tell to its end),
// decompressed as the settings say, resumed at 0. The section of ctx's
// source is shared with it: ctx's source must outlive the result, and ctx
// is not read again. Throws "no compression specified", "can only
// DecompressWire when source is a keplin.SeekSource", "no decompressor
// registered for %s", "expected source to resume at 0, got %d", or the
// section's or resume's error wrapped.
std::unique_ptr<wire::ReadContext> DecompressWire(wire::ReadContext& ctx,
                                                  const CompressionSettings* settings,
                                                  DecompressOptions options = {});

}  // namespace quarn::pwr
