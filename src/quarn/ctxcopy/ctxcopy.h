// A stream copy that can be cancelled: the context is polled, never waited
// on, once more than 256 KiB have been written since the last poll.
//
// Thread safety: runs on the caller's thread; the context may be ended from
// any thread.
#pragma once

#include <cstdint>

#include "core/io/io.h"

namespace core {
class Context;
}  // namespace core

namespace quarn::ctxcopy {

// The buffer used when the caller gives none.
inline constexpr int64_t kDefaultBufferSize = 16 * 1024;
// Bytes written between two polls of the context (a poll happens once the
// running sum exceeds this).
inline constexpr int64_t kPollInterval = 256 * 1024;

// Copies `src` to `dst` until `src` ends and returns the bytes written.
// Uses `buf` when it is not empty, else a new 16 KiB buffer. Throws the
// first read or write error unchanged (bytes read with nothing written yet
// are dropped), and quarn::werrors::ErrCancelled() unwrapped when a poll
// finds `ctx` ended; up to one poll interval may be copied after the
// context ends. When `written` is not null it holds the total written so
// far on every exit, failures included. Borrows everything.
int64_t DoBuffer(const core::Context& ctx, core::io::Writer& dst, core::io::Reader& src,
                 core::io::ByteSpan buf = {}, int64_t* written = nullptr);

}  // namespace quarn::ctxcopy
