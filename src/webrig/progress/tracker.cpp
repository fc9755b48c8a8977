/*
 * Turns a progress fraction into a bar position and a work throughput. SetProgress does both under
 * the tracker's lock, reading the byte total and the clock from the bar, and the getters for those
 * results take the same lock. The download speed is separate: it comes from a process-wide
 * function pointer that all trackers share.
 */
#include "webrig/progress/tracker.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace webrig::progress {

namespace {

std::atomic<double (*)()> g_download_bps_source{nullptr};

// Bars of the tracker: 10000 steps, so that a fraction shows with two
// decimals of percentage.
constexpr int64_t kTrackerSteps = 10000;

}  // namespace

int64_t StepsForFraction(double alpha) {
  // Multiplying in two steps affects the result: 0.29 * 100 is slightly below 29 and ends as 2899,
  // while 0.29 * 10000 would round to 2900.
  double steps = alpha * 100 * 100;
  if (std::isnan(steps)) return 0;
  if (steps >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (steps <= -0x1p63) return std::numeric_limits<int64_t>::min();
  return int64_t(steps);  // truncates toward zero
}

Tracker::Tracker() : bar_(NewBar(kTrackerSteps)) {
  bar_->AlwaysUpdate = true;
  bar_->RefreshRate = std::chrono::milliseconds(125);
}

std::unique_ptr<Tracker> NewTracker() { return std::make_unique<Tracker>(); }

void Tracker::SetProgress(double alpha) {
  std::lock_guard lock(mu_);
  int64_t total_bytes = bar_->GetTotalBytes();
  if (total_bytes != 0) {
    auto now = bar_->Now();
    // The first call with a byte total just sets the starting point; elapsed is then zero and bps_
    // stays as it was.
    if (!last_bandwidth_update_) {
      last_bandwidth_update_ = now;
      last_bandwidth_alpha_ = alpha;
    }
    auto elapsed = now - *last_bandwidth_update_;
    if (elapsed > std::chrono::seconds(1)) {
      double seconds = std::chrono::duration<double>(elapsed).count();
      // Going from 0.20 to 0.25 of 1000000 bytes in 2 s gives 25000 bytes per second. Calls within
      // the first second leave the starting point alone, so their progress adds up.
      bps_ = (alpha - last_bandwidth_alpha_) * double(total_bytes) / seconds;
      last_bandwidth_update_ = now;
      last_bandwidth_alpha_ = alpha;
    }
  } else {
    bps_ = 0;
  }
  alpha_ = alpha;
  bar_->Set64(StepsForFraction(alpha));
}

double Tracker::Alpha() const {
  std::lock_guard lock(mu_);
  return alpha_;
}

void Tracker::SetTotalBytes(int64_t total_bytes) { bar_->SetTotalBytes(total_bytes); }

void Tracker::SetSilent(bool silent) { bar_->SetNotPrint(silent); }

void Tracker::Start() { bar_->Start(); }

void Tracker::Finish() {
  bar_->Postfix("");
  bar_->Finish();
}

void Tracker::Pause() { bar_->SetAlwaysUpdate(false); }

void Tracker::Resume() { bar_->SetAlwaysUpdate(true); }

core::Duration Tracker::ETA() const { return bar_->GetTimeLeft(); }

double Tracker::WorkBPS() const {
  std::lock_guard lock(mu_);
  return bps_;
}

double Tracker::BPS() const {
  // The pointer is loaded once, so the null test and the call use the same value.
  auto source = g_download_bps_source.load(std::memory_order_acquire);
  return source ? source() : 0.0;
}

void SetDownloadBPSSource(double (*source)()) { g_download_bps_source.store(source, std::memory_order_release); }

}  // namespace webrig::progress
