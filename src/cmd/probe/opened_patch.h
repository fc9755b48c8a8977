// A patch opened for reading up to its first series: both passes of the
// probe open it the same way.
//
// Thread safety: an opened patch belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/io/file.h"
#include "keplin/keplin.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/container.h"
#include "quarn/wire/read_context.h"

namespace cmd::probe {

// Members are destroyed bottom-up: each reader borrows the one above it.
struct OpenedPatch {
  std::unique_ptr<core::io::File> file;
  std::unique_ptr<keplin::SeekSource> seek;
  std::unique_ptr<keplin::SeekSource> counting;
  std::unique_ptr<quarn::wire::ReadContext> raw;
  std::unique_ptr<quarn::wire::ReadContext> rctx;  // the decompressed messages
  quarn::tlc::Container target;                    // old build
  quarn::tlc::Container source;                    // new build
  int64_t size = 0;                                // of the patch file

  OpenedPatch() = default;
  OpenedPatch(const OpenedPatch&) = delete;
  OpenedPatch& operator=(const OpenedPatch&) = delete;
  // Closes the file; a close failure is dropped (nothing was written).
  ~OpenedPatch();
};

// Opens `path` through the file opener with `consumer`, reports progress
// every 128 KiB read, prints "patch:  %s", reads the magic, the header and
// both containers. Throws what the opener and the readers throw.
std::unique_ptr<OpenedPatch> OpenPatch(const std::string& path, const quarn::state::Consumer& consumer);

// a + b; throws "malformed patch: sum overflows (%d + %d)" past int64.
int64_t CheckedAdd(int64_t a, int64_t b);

// The zero bytes of `b`.
int64_t CountZeros(const quarn::wire::Bytes& b);

}  // namespace cmd::probe
