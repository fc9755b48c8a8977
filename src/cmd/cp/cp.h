// The hidden `cp` command and its worker: copies one file, local or
// remote (anything the file opener takes), to a local path, optionally
// continuing a partial copy, with progress, statistics and, for HTTP
// sources, the download's size and CRC-32C checks.
//
// Thread safety: single-threaded; the retry pause blocks the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "quarn/state/consumer.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::cp {

// Called once before the bytes flow with the starting fraction and the
// total size (0, 0 when the size is unknown).
using OnCopyStart = std::function<void(double start, int64_t total)>;
// Called once after the bytes have flowed.
using OnCopyStop = std::function<void()>;

struct CopyParams {
  OnCopyStart OnStart;
  OnCopyStop OnStop;
  // Operation lines, warnings and per-write progress; may be empty.
  quarn::state::Consumer Consumer;
};

// Declares the hidden command `cp <src> <dest> [--resume]` on ctx.App and
// maps its handler. Cannot fail.
void Register(ruruvud::Context& ctx);

// The copy with retries: Try, and once more after the retry pause when
// the first try failed an integrity check (the destination is then
// empty). Other errors are thrown at once as they came; a second
// integrity failure is thrown wrapped in "cp".
void Do(const ruruvud::Context& ctx, const CopyParams& params, const std::string& src, const std::string& dest,
        bool resume);

// One attempt: opens `src` through the file opener, creates dest's folders
// (0755) and dest (0644, not truncated), copies from the resume offset (the
// end of dest with `resume`, else 0), cuts dest to the final size, checks
// HTTP sources (dest cut to 0 on failure) and prints the statistics line.
// Throws the opener's, file system's or copy's error as it came.
void Try(const ruruvud::Context& ctx, const CopyParams& params, const std::string& src, const std::string& dest,
         bool resume);

}  // namespace cmd::cp
