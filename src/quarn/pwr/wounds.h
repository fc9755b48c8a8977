// Wounds: what a check of build content against a signature found wrong
// (or, for CLOSED_FILE, found healthy), the consumers that take a stream
// of them, and the merging of runs of file wounds. The wounds file layout
// is in docs/formats/wounds.md.
//
// Thread safety: a consumer's Do runs on one thread; its counters are read
// after Do has returned. Wound sinks serve one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/channel.h"
#include "core/error.h"
#include "quarn/tlc/container.h"
#include "quarn/wire/messages.h"

namespace core {
class Context;
}  // namespace core

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace quarn::pwr {

using Wound = wire::Wound;
using WoundKind = wire::WoundKind;
// The wound queue between checkers and their one consumer.
using WoundChannel = core::Channel<Wound>;

// Depth of the queue Validate makes.
inline constexpr size_t kWoundQueueDepth = 1024;
// Largest merged file wound while validating: 64 blocks.
inline constexpr int64_t kWoundAggregationLimit = int64_t{4} << 20;

// End - Start (negative for the wound of a file longer than expected).
int64_t WoundSize(const Wound& w);
// True for a CLOSED_FILE marker, which is progress, not corruption.
bool Healthy(const Wound& w);

// One line describing `w` against `container` (sizes by FormatBytes):
//   FILE     "~<size> wound <start> into <path>"
//   SYMLINK  "symlink wound (<path> should point to <dest>)"
//   DIR      "directory wound (<path> should exist)"
//   other    "unknown wound (<kind number>)"
// An index outside the container's list of that kind prints
// "<kind> wound at index <i> outside the container" instead. Never throws
// but for allocation.
std::string PrettyString(const Wound& w, const tlc::Container& container);

// The payload of the error made for the first real wound of a fail-fast
// check; callers recognise it with core::As<ErrHasWound>(err).
struct ErrHasWound {
  pwr::Wound Wound;
  std::shared_ptr<const tlc::Container> Container;
  // PrettyString of the wound for the container.
  std::string Error() const;
};
// An error whose text is PrettyString(w, container) and whose payload is an
// ErrHasWound holding a copy of both.
core::Error NewErrHasWound(const Wound& w, const tlc::Container& container);

// Takes a stream of wounds. Do runs once; HasWounds and TotalCorrupted are
// read after it has returned.
class WoundsConsumer {
 public:
  virtual ~WoundsConsumer() = default;
  // Consumes `wounds` until it is closed, `ctx` ends or the consumer stops
  // on its own; `container` (borrowed for the call) is what the indices
  // refer to. Throws the consumer's failure.
  virtual void Do(const core::Context& ctx, const tlc::Container& container,
                  WoundChannel wounds) = 0;
  // Whether any wound other than CLOSED_FILE arrived.
  virtual bool HasWounds() const = 0;
  // Sum of WoundSize over the wounds other than CLOSED_FILE taken.
  virtual int64_t TotalCorrupted() const = 0;
};

// Fails at the first real wound with NewErrHasWound; returns when the
// queue closes or ctx ends.
class WoundsGuardian final : public WoundsConsumer {
 public:
  void Do(const core::Context& ctx, const tlc::Container& container, WoundChannel wounds) override;
  bool HasWounds() const override { return has_wounds_; }
  int64_t TotalCorrupted() const override { return total_corrupted_; }

 private:
  bool has_wounds_ = false;
  int64_t total_corrupted_ = 0;
};

// Writes the real wounds to a wounds file at WoundsPath. The file is
// created (0666 before the umask, truncated) only when the first real
// wound arrives, with the magic, the header and the container first; a
// clean stream leaves no file. Returns when the queue closes or ctx ends;
// throws the first open or write error (that wound is already counted).
// The file is closed on every way out.
class WoundsWriter final : public WoundsConsumer {
 public:
  explicit WoundsWriter(std::string wounds_path) : WoundsPath(std::move(wounds_path)) {}
  void Do(const core::Context& ctx, const tlc::Container& container, WoundChannel wounds) override;
  bool HasWounds() const override { return has_wounds_; }
  int64_t TotalCorrupted() const override { return total_corrupted_; }

  std::string WoundsPath;

 private:
  bool has_wounds_ = false;
  int64_t total_corrupted_ = 0;
};

// Sends the PrettyString of every real wound as a debug message through
// Consumer (borrowed; must outlive Do). Throws "Missing Consumer in
// WoundsPrinter" at once without one.
class WoundsPrinter final : public WoundsConsumer {
 public:
  explicit WoundsPrinter(const state::Consumer* consumer) : Consumer(consumer) {}
  void Do(const core::Context& ctx, const tlc::Container& container, WoundChannel wounds) override;
  bool HasWounds() const override { return has_wounds_; }
  int64_t TotalCorrupted() const override { return total_corrupted_; }

  const state::Consumer* Consumer;

 private:
  bool has_wounds_ = false;
  int64_t total_corrupted_ = 0;
};

// Where one writer's wounds go, in order, on the writer's own thread.
// Send may block while the queue behind it is full; Close flushes what is
// held back and closes the sink (not the queue it leads to). One thread
// at a time.
class WoundSink {
 public:
  virtual ~WoundSink() = default;
  // Throws core::ErrSendOnClosed() when the queue behind is closed.
  virtual void Send(Wound w) = 0;
  // A second Close does nothing.
  virtual void Close() = 0;
};

// Sends straight into `out`.
std::unique_ptr<WoundSink> ChannelSink(WoundChannel out);

// Merges runs of FILE wounds before they reach `out`: a FILE wound that
// starts at or after the pending one's end (and start) extends it; once
// the merged wound spans at least `limit` bytes it is sent. Any other
// wound sends the pending one first, then itself. Close sends the pending
// wound. Indices are not compared: use one per file.
std::unique_ptr<WoundSink> AggregateWounds(WoundChannel out, int64_t limit);

// Turns the queue that leads on into the sink to send into.
using WoundsFilterFunc = std::function<std::unique_ptr<WoundSink>(WoundChannel out)>;

}  // namespace quarn::pwr
