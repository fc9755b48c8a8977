// Bar: a terminal progress bar, redrawn in place on one line by a
// refresher thread of its own.
//
//   auto bar = NewBar(10000);
//   bar->BarWidth = 20;
//   bar->SetMaxWidth(80);
//   bar->Start();          // draws every RefreshRate until Finish
//   bar->Set64(2500);
//   bar->Finish();         // draws once more, then erases the line
//
// A drawn line is: the bar ("[====>-----]"), the percentage box
// ("  25.00% "), the time-left box (padded on the left to TimeBoxWidth) and
// the label, padded with blanks to Width - 1 characters. ANSI colour
// sequences in any part do not count towards widths.
//
// Thread safety: every operation below takes the bar's lock and may be
// called from any thread. The public fields are settings: write them before
// Start; once the refresher runs, change them only through the setters
// (SetAlwaysUpdate, SetNotPrint, SetTotalBytes, SetMaxWidth, ...).
// Lock order: a Tracker's lock may be held when calling into its bar; the
// bar never calls out while holding its lock, except into the output sink.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/time.h"

namespace webrig::progress {

// Receives each write of terminal output whole ("\r" + line, or the
// erasing blanks). Called with the bar's lock held: it must not call back
// into the bar.
using Sink = std::function<void(std::string_view text)>;

class Bar {
 public:
  // A bar of `total` steps with the defaults of NewBar. Output goes to
  // standard output, time comes from core::SystemClock().
  explicit Bar(int64_t total);
  // Stops the refresher (without drawing) if Finish was not called.
  ~Bar();
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  // --- settings (write before Start) ---
  int64_t Total;                          // steps of the whole work
  core::Duration RefreshRate;             // pause between redraws: 200 ms
  bool ShowPercent = true;
  bool ShowTimeLeft = true;
  bool ShowBar = true;
  bool NotPrint = false;                  // compute everything, write nothing
  int64_t Width = 0;                      // columns of the whole line
  int64_t TotalBytes = 0;                 // bytes of the whole work (Tracker)
  int64_t TimeBoxWidth = 0;               // minimum width of the time box
  int64_t BarWidth = 0;                   // maximum cells of the bar
  std::string BarStart = "[";
  std::string Current = "=";
  std::string CurrentN = ">";             // head cell while not full
  std::string Empty = "-";
  std::string BarEnd = "]";
  bool AlwaysUpdate = false;              // redraw even when the value is unchanged

  // Replaces where output goes / whose monotonic time the estimates use
  // (shared; the refresher still paces itself in real time).
  // REQUIRES: before Start; clock not null.
  void SetOutput(Sink sink);
  void SetClock(std::shared_ptr<core::Clock> clock);

  // Sets the five glyphs from five one-byte characters in the order left
  // bracket, filled cell, head cell, empty cell, right bracket ("[=>-]").
  // Text of any other length changes nothing.
  void Format(std::string_view glyphs);

  // Records the start time and value, turns the percentage and time boxes
  // off when Total is 0, and starts the refresher thread, which calls
  // Update every RefreshRate until Finish. A second call only restarts the
  // clock of the time-left estimate.
  void Start();

  // The value to draw.
  void Set64(int64_t value);
  // The share of the bar's cells that the fill may use (1 at first).
  void SetScale(double scale);
  // The label drawn at the end of the line.
  void Postfix(std::string_view label);
  // Width of the whole line.
  void SetMaxWidth(int64_t width);
  void SetAlwaysUpdate(bool on);
  void SetNotPrint(bool on);
  void SetTotalBytes(int64_t total_bytes);
  int64_t GetTotalBytes() const;

  // Draws when AlwaysUpdate is on or the value changed since the last draw.
  // Draws nothing once finished.
  void Update();

  // Once: marks the bar finished, draws a last time (the time box then
  // holds only blanks), erases the line ("\r", Width blanks, "\r") unless
  // NotPrint, and joins the refresher. Later calls do nothing.
  // REQUIRES: not called from the output sink.
  void Finish();

  // The last time-left estimate (0 until one was made).
  core::Duration GetTimeLeft() const;

  // The line drawn last (without the leading "\r"); empty before the first
  // draw. Drawn even under NotPrint.
  std::string Line() const;

  // The monotonic time of the bar's clock.
  core::Clock::MonoTime Now() const;

 private:
  void DrawLocked(int64_t value);
  void WriteLocked(std::string_view text);
  void RefreshLoop(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Sink sink_;
  std::shared_ptr<core::Clock> clock_;
  int64_t current_ = 0;
  int64_t current_value_ = -1;
  int64_t start_value_ = 0;
  std::chrono::steady_clock::time_point start_time_{};
  core::Duration time_left_{};
  std::string postfix_;
  std::string line_;
  double scale_ = 1.0;
  bool started_ = false;
  bool finished_ = false;
  // The thread inside the sink, so that Finish can tell it is called from
  // there (it would wait for itself).
  std::atomic<std::thread::id> in_sink_{};
  std::jthread refresher_;
};

// A bar with the defaults: Total `total`, RefreshRate 200 ms, percentage,
// time and bar shown, glyphs "[=>-]".
std::unique_ptr<Bar> NewBar(int64_t total);

// Number of characters (UTF-8 code points) of `text`, not counting ANSI
// colour sequences (ESC, then one or more of '[' and digits, then 'm').
int64_t DisplayWidth(std::string_view text);

}  // namespace webrig::progress
