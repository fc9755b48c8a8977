/*
 * Copies a stream block by block through one buffer, looking at the context only between blocks.
 */
#include "quarn/ctxcopy/ctxcopy.h"

#include <memory>

#include "core/context.h"
#include "quarn/werrors/werrors.h"

namespace quarn::ctxcopy {

int64_t DoBuffer(const core::Context& ctx, core::io::Writer& dst, core::io::Reader& src,
                 core::io::ByteSpan buf, int64_t* written) {
  std::unique_ptr<std::byte[]> own;
  if (buf.empty()) {
    own = std::make_unique<std::byte[]>(kDefaultBufferSize);
    buf = core::io::ByteSpan(own.get(), kDefaultBufferSize);
  }
  int64_t total = 0;
  int64_t since_poll = 0;
  if (written != nullptr) *written = 0;
  for (;;) {
    const size_t n = src.Read(buf);
    if (n == 0) break;
    // Counting follows the write, so a block whose write throws is missing from the total.
    dst.Write(buf.first(n));
    total += static_cast<int64_t>(n);
    if (written != nullptr) *written = total;
    since_poll += static_cast<int64_t>(n);
    // The sum must exceed the interval: sixteen full 16 KiB blocks reach it exactly and do not
    // poll.
    if (since_poll > kPollInterval) {
      since_poll = 0;
      if (ctx.Err()) throw werrors::ErrCancelled();
    }
  }
  return total;
}

}  // namespace quarn::ctxcopy
