/*
 * Draws a progress line and rewrites it in place, from a background thread and from callers of
 * Update and Finish. Setters store values under mu_; the refresher wakes at each interval and
 * calls Update, which has DrawLocked compose the line and hand it to the sink when a redraw is
 * due. Finish sets finished_, draws and erases within one locked section, so no later draw can
 * dirty the cleared line. The thread is joined after the lock is released, because it needs that
 * lock to see that it should stop.
 */
#include "webrig/progress/bar.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "core/scope_exit.h"
#include "webrig/progress/format.h"

namespace webrig::progress {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// write may accept just part of the text, so the loop sends the remainder until nothing is left.
// An interrupted call is repeated; another error drops the rest.
void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored
    }
    text.remove_prefix(size_t(n));
  }
}

// Length of an ANSI colour sequence at the start of `s` (ESC, one or more of
// '[' and digits, 'm'); 0 when none starts there.
size_t ColourSequenceLength(std::string_view s) {
  if (s.empty() || s[0] != '\x1b') return 0;
  size_t i = 1;
  while (i < s.size() && (s[i] == '[' || (s[i] >= '0' && s[i] <= '9'))) ++i;
  // At least one '[' or digit must follow ESC, hence the check for i == 1. For "\x1b[31mred" the
  // scan stops at i = 4 on the 'm' and the length is 5.
  if (i == 1 || i >= s.size() || s[i] != 'm') return 0;
  return i + 1;
}

std::string Repeat(std::string_view glyph, int64_t n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(glyph.size() * size_t(n));
  for (int64_t i = 0; i < n; ++i) out.append(glyph);
  return out;
}

// ceil() of a double into int64, saturating; NaN gives 0.
int64_t CeilToInt(double x) {
  if (std::isnan(x)) return 0;
  x = std::ceil(x);
  // 2^63 is the first double above the int64 range, and converting it or anything larger would be
  // undefined. The largest int64 itself has no exact double, so the bound is written as a power of
  // two.
  if (x >= 0x1p63) return kMaxInt64;
  if (x <= -0x1p63) return std::numeric_limits<int64_t>::min();
  return int64_t(x);
}

}  // namespace

int64_t DisplayWidth(std::string_view text) {
  int64_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t skip = ColourSequenceLength(text.substr(i))) {
      i += skip;
      continue;
    }
    // Count lead bytes only: continuation bytes are 10xxxxxx.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
    ++i;
  }
  return n;
}

Bar::Bar(int64_t total)
    : Total(total), RefreshRate(std::chrono::milliseconds(200)), sink_(&WriteStdout), clock_(core::SystemClock()) {}

// Setting finished_ under the lock and then notifying ends the refresher's pause at once. The
// jthread's own stop request would not wake this wait, so destruction could last a whole
// RefreshRate.
Bar::~Bar() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

std::unique_ptr<Bar> NewBar(int64_t total) { return std::make_unique<Bar>(total); }

void Bar::SetOutput(Sink sink) {
  std::lock_guard lock(mu_);
  assert(!started_);
  sink_ = std::move(sink);
}

void Bar::SetClock(std::shared_ptr<core::Clock> clock) {
  assert(clock != nullptr);
  std::lock_guard lock(mu_);
  assert(!started_);
  clock_ = std::move(clock);
}

void Bar::Format(std::string_view glyphs) {
  if (glyphs.size() != 5) return;
  std::lock_guard lock(mu_);
  BarStart = glyphs.substr(0, 1);
  Current = glyphs.substr(1, 1);
  CurrentN = glyphs.substr(2, 1);
  Empty = glyphs.substr(3, 1);
  BarEnd = glyphs.substr(4, 1);
}

void Bar::Start() {
  std::lock_guard lock(mu_);
  started_ = true;
  start_time_ = clock_->MonotonicNow();
  // The time-left estimate counts steps from here, so work done before Start does not inflate the
  // rate.
  start_value_ = current_;
  if (Total == 0) {
    ShowTimeLeft = false;
    ShowPercent = false;
  }
  // A second Start finds the thread joinable and keeps it; after Finish, finished_ prevents a new
  // one. The new thread's first Update waits until Start releases mu_.
  if (!refresher_.joinable() && !finished_) {
    refresher_ = std::jthread([this](std::stop_token stop) { RefreshLoop(stop); });
  }
}

void Bar::RefreshLoop(std::stop_token stop) {
  for (;;) {
    Update();
    // Taken after Update has returned, since Update locks the same non-recursive mutex. The wait
    // below releases it, so setters are not blocked during the pause.
    std::unique_lock lock(mu_);
    if (finished_ || stop.stop_requested()) return;
    auto rate = RefreshRate.Chrono();
    cv_.wait_for(lock, rate, [&] { return finished_ || stop.stop_requested(); });
    if (finished_ || stop.stop_requested()) return;
  }
}

void Bar::Set64(int64_t value) {
  std::lock_guard lock(mu_);
  current_ = value;
}

void Bar::SetScale(double scale) {
  std::lock_guard lock(mu_);
  scale_ = scale;
}

void Bar::Postfix(std::string_view label) {
  std::lock_guard lock(mu_);
  postfix_ = label;
}

void Bar::SetMaxWidth(int64_t width) {
  std::lock_guard lock(mu_);
  Width = width;
}

void Bar::SetAlwaysUpdate(bool on) {
  std::lock_guard lock(mu_);
  AlwaysUpdate = on;
}

void Bar::SetNotPrint(bool on) {
  std::lock_guard lock(mu_);
  NotPrint = on;
}

void Bar::SetTotalBytes(int64_t total_bytes) {
  std::lock_guard lock(mu_);
  TotalBytes = total_bytes;
}

int64_t Bar::GetTotalBytes() const {
  std::lock_guard lock(mu_);
  return TotalBytes;
}

void Bar::Update() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  // current_value_ starts at -1, so a bar still at 0 gets its first draw.
  if (AlwaysUpdate || current_ != current_value_) {
    DrawLocked(current_);
    current_value_ = current_;
  }
}

void Bar::Finish() {
  assert(in_sink_.load(std::memory_order_relaxed) != std::this_thread::get_id());
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    // Set before the draw, because DrawLocked leaves the time box blank once this is true.
    finished_ = true;
    DrawLocked(current_);
    if (!NotPrint) {
      std::string erase = "\r";
      erase.append(size_t(std::max<int64_t>(Width, 0)), ' ');
      erase += '\r';
      WriteLocked(erase);
    }
  }
  cv_.notify_all();
  // Only the call that set finished_ gets this far, so two Finish calls never join the same
  // thread.
  if (refresher_.joinable() && refresher_.get_id() != std::this_thread::get_id()) refresher_.join();
}

core::Duration Bar::GetTimeLeft() const {
  std::lock_guard lock(mu_);
  return time_left_;
}

std::string Bar::Line() const {
  std::lock_guard lock(mu_);
  return line_;
}

core::Clock::MonoTime Bar::Now() const {
  std::lock_guard lock(mu_);
  return clock_->MonotonicNow();
}

void Bar::WriteLocked(std::string_view text) {
  if (!sink_) return;
#ifndef NDEBUG
  // Relaxed order is enough: Finish compares the value with its own thread id, and a thread sees
  // its own stores.
  in_sink_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  core::ScopeExit clear([this] { in_sink_.store(std::thread::id(), std::memory_order_relaxed); });
#endif
  sink_(text);
}

void Bar::DrawLocked(int64_t v) {
  if (Total <= 0) {
    // Nothing to measure against; only the label is shown.
    line_ = postfix_;
  } else {
    // 1. Percentage box.
    std::string percent_box = " ";
    if (ShowPercent) {
      percent_box = fmt::format(" {:6.2f}% ", double(v) / (double(Total) / 100.0));
    }

    // 2. Time box.
    std::string time_box;
    // Without progress since Start there is no rate, and the division below would be by zero.
    // time_left_ then keeps its previous estimate.
    if (!finished_ && ShowTimeLeft && v - start_value_ > 0) {
      int64_t elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->MonotonicNow() - start_time_).count();
      int64_t per_step = elapsed_ns / (v - start_value_);
      // The product can exceed 64 bits, so it is formed in 128 and then clamped. With 1000 steps
      // done in 10 s, a step takes 10 ms and 4000 remaining steps give 40 s.
      __int128 left = static_cast<__int128>(Total - v) * per_step;
      if (left > kMaxInt64) left = kMaxInt64;
      if (left < -kMaxInt64) left = -kMaxInt64;
      int64_t left_ns = int64_t(left);
      left_ns -= left_ns % core::kSecond.Nanoseconds();
      time_left_ = core::Duration(left_ns);
      time_box = FormatDuration(time_left_);
    }
    int64_t time_width = DisplayWidth(time_box);
    // An empty box is padded too, so the label does not move when the estimate disappears.
    if (time_width < TimeBoxWidth) time_box.insert(0, size_t(TimeBoxWidth - time_width), ' ');

    // 3. Room for the bar.
    int64_t measure = DisplayWidth(BarStart) + DisplayWidth(BarEnd) + DisplayWidth(percent_box) +
                      DisplayWidth(time_box) + DisplayWidth(postfix_);
    // The bar gives way to the other parts. With Width 80, brackets of 2, boxes of 9 and 8 and a
    // label of 40, 79 - 59 leaves 20 cells. A narrow line can make this negative.
    int64_t cells = std::min(BarWidth, Width - 1 - measure);

    // 4. The bar.
    std::string bar;
    if (ShowBar) {
      int64_t fill = CeilToInt(double(cells) * scale_);
      int64_t rest = cells - fill;
      if (fill <= 0) {
        if (rest > 0) bar = BarStart + std::string(size_t(rest - 1), ' ') + BarEnd;
      } else {
        // Rounding up makes the first step visible: 1 of 10000 over 20 cells is 0.002, which
        // becomes one cell. The clamp keeps 12000 of 10000 at 20 cells instead of 24.
        int64_t filled = CeilToInt(double(v) / double(Total) * double(fill));
        filled = std::clamp<int64_t>(filled, 0, fill);
        int64_t empty = fill - filled;
        bar = BarStart;
        if (empty == 0) {
          bar += Repeat(Current, filled);
        } else if (filled > 0) {
          // The head replaces the last filled cell, so the bar's length stays the same.
          bar += Repeat(Current, filled - 1);
          bar += CurrentN;
        }
        bar += Repeat(Empty, empty);
        if (rest > 0) bar.append(size_t(rest - 1), ' ');
        bar += BarEnd;
      }
    }

    // 5. The line, padded to Width - 1 characters.
    line_ = bar + percent_box + time_box + postfix_;
  }
  int64_t width = DisplayWidth(line_);
  // Blanks overwrite what a longer previous line left on the terminal. A line that is already too
  // long is not cut.
  if (width < Width - 1) line_.append(size_t(Width - 1 - width), ' ');

  // 6. Out.
  if (!NotPrint) {
    std::string out = "\r";
    out += line_;
    WriteLocked(out);
  }
}

}  // namespace webrig::progress
