// The fan-out reader: one upstream reader copied once to several taps, in
// lockstep (each tap is a synchronous pipe, so a chunk is taken in full by
// the first tap before it is offered to the second, and a tap that stops
// reading stops the copy).
//
//   Multiread m(upstream);
//   auto a = m.Reader(), b = m.Reader();
//   ... consumers on other threads read a and b ...
//   m.Do(ctx);
//
// Thread safety: Reader, Do and Abort may be called from any thread; each
// tap belongs to one consumer thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "core/io/io.h"
#include "core/io/pipe.h"

namespace core {
class Context;
}  // namespace core

namespace quarn::multiread {

// Bytes handed to the taps at a time.
inline constexpr size_t kChunkSize = 256 * 1024;

class Multiread {
 public:
  // Copies `upstream`, borrowed: it must outlive Do.
  explicit Multiread(core::io::Reader& upstream) : upstream_(&upstream) {}
  Multiread(const Multiread&) = delete;
  Multiread& operator=(const Multiread&) = delete;

  // A new tap that will deliver every byte of upstream, owned by the
  // caller (closing it drops it out of the copy). After Do has begun, a
  // reader whose every read throws "multiread: cannot call Reader() after
  // Do()".
  std::unique_ptr<core::io::ReadCloser> Reader();

  // Copies upstream to every tap with ctxcopy::DoBuffer (chunks of
  // kChunkSize, cancellation polled every 256 KiB), writing each chunk to the taps in
  // the order they were made. On failure every tap is closed with the
  // failure (its reader then throws it) and the failure is thrown
  // unwrapped; on success every tap is closed and ends normally. Call once.
  void Do(const core::Context& ctx);

  // Closes every tap with `err`: a Do blocked on a tap throws, and every
  // tap's reader throws `err` (a tap already closed keeps its first
  // closing). Used to release the consumers and the copy after a failure
  // elsewhere.
  void Abort(const core::Error& err);

 private:
  core::io::Reader* upstream_;
  std::mutex doingLock_;
  bool doing_ = false;
  std::vector<core::io::PipeWriter> writers_;
};

}  // namespace quarn::multiread
