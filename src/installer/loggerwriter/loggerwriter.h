// The line logger: a writer that hands each line of a program's output to a
// consumer as "[<prefix>] <line>" (a warning for prefix "err", an info line
// otherwise).
//
// Thread safety: one writer is written by one thread at a time; its lines
// reach the consumer on that thread, in the order written.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/io/io.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace installer::loggerwriter {

// The longest line handed on. A longer one ends the handling of the stream:
// nothing more is handed on, but the rest is still accepted (and dropped) so
// that the program writing it never blocks on a full pipe.
inline constexpr size_t kMaxLine = 65536;

// Splits what is written into lines (up to a line feed, a carriage return
// before it removed) and calls `on_line` with each. Close() hands on a last
// line that has no line feed; it may be called more than once.
class LineWriter : public core::io::WriteCloser {
 public:
  using LineFunc = std::function<void(std::string_view line)>;
  explicit LineWriter(LineFunc on_line) : on_line_(std::move(on_line)) {}
  void Write(core::io::ConstByteSpan data) override;
  void Close() override;
  // True once a line longer than kMaxLine was met.
  bool Overflowed() const { return overflowed_; }

 private:
  void Emit(std::string_view line);
  LineFunc on_line_;
  std::string pending_;
  bool overflowed_ = false;
};

// The line logger over `consumer` (borrowed; must outlive the writer; may
// be null, and then nothing is logged).
std::unique_ptr<LineWriter> New(const quarn::state::Consumer* consumer, std::string prefix);

}  // namespace installer::loggerwriter
