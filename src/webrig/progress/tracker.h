// Tracker: progress as a fraction plus a work throughput, around one Bar.
//
// The command line keeps one for its single progress bar; the daemon keeps
// one per request with its bar silenced, to compute the time left and the
// throughput of its progress notifications.
//
// Thread safety: every operation may be called from any thread. The
// tracker's lock is taken before its bar's lock, never the other way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/time.h"
#include "webrig/progress/bar.h"

namespace webrig::progress {

class Tracker {
 public:
  // A tracker around a new bar of 10000 steps with AlwaysUpdate on and a
  // RefreshRate of 125 ms (not started).
  Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Records `alpha` (0 to 1) and moves the bar to alpha * 100 * 100 steps,
  // truncated (0.29 gives 2899). When the bar has a byte total, the work
  // throughput is recomputed from the progress made since the start of the
  // current interval once more than 1 s has passed; without one it is 0.
  // A NaN fraction moves the bar to 0, infinities to the int64 limits.
  void SetProgress(double alpha);
  // The last fraction given to SetProgress (0 at first).
  double Alpha() const;

  // The bar's TotalBytes.
  void SetTotalBytes(int64_t total_bytes);
  // The bar's NotPrint.
  void SetSilent(bool silent);

  // Starts the bar (its refresher begins drawing).
  void Start();
  // Clears the label, then finishes the bar.
  void Finish();

  // The bar's AlwaysUpdate off / on: while paused it redraws only when
  // its value changes.
  void Pause();
  void Resume();

  // The bar's last time-left estimate.
  core::Duration ETA() const;
  // Work throughput in bytes per second over the last measured interval.
  double WorkBPS() const;
  // The process-wide download throughput (see SetDownloadBPSSource), not
  // this tracker's.
  double BPS() const;

  // The bar it drives; lives as long as the tracker.
  progress::Bar& Bar() { return *bar_; }
  const progress::Bar& Bar() const { return *bar_; }

 private:
  mutable std::mutex mu_;
  std::unique_ptr<progress::Bar> bar_;
  double alpha_ = 0;
  double bps_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_bandwidth_update_;
  double last_bandwidth_alpha_ = 0;
};

// A new tracker as the constructor makes it.
std::unique_ptr<Tracker> NewTracker();

// The bar value for a fraction: alpha * 100 * 100 in double precision,
// truncated toward zero; NaN gives 0 and out-of-range values saturate.
int64_t StepsForFraction(double alpha);

// Tracker::BPS answers with `source` (the HTTP toolkit's download meter,
// set at start-up); until one is set it answers 0. Kept as a hook so that
// this package does not depend on the HTTP client.
// Thread safety: set before any tracker is read.
void SetDownloadBPSSource(double (*source)());

}  // namespace webrig::progress
