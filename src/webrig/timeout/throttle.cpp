#include "webrig/timeout/throttle.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace webrig::timeout {

namespace {

// Unused credit is kept for this long at most, so that a connection that
// was briefly idle does not burst past the limit afterwards.
constexpr double kBurstSeconds = 0.05;
// Debt carried over a change of limit is cut to this much time at the new
// limit, so that lowering the limit does not stall for long.
constexpr double kMaxCarriedDebtSeconds = 1.0;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::atomic<bool> simulate_offline{false};


}  // namespace

void Throttle::RefillLocked(SteadyTime now) {
  if (limit_ == kUnlimited) return;
  if (now > last_) {
    tokens_ += double(limit_) * Seconds(now - last_);
    tokens_ = std::min(tokens_, double(limit_) * kBurstSeconds);
    last_ = now;
  }
}

void Throttle::SetLimit(int64_t bytes_per_second) { SetLimit(bytes_per_second, std::chrono::steady_clock::now()); }

void Throttle::SetLimit(int64_t bytes_per_second, SteadyTime now) {
  if (bytes_per_second <= 0) bytes_per_second = kUnlimited;
  std::lock_guard lock(mu_);
  RefillLocked(now);
  const bool was_unlimited = limit_ == kUnlimited;
  limit_ = bytes_per_second;
  if (limit_ == kUnlimited || was_unlimited) {
    tokens_ = 0;
  } else {
    tokens_ = std::max(tokens_, -double(limit_) * kMaxCarriedDebtSeconds);
  }
  last_ = now;
  // Under the lock, so that a subscriber gone after Unsubscribe is never called.
  for (const auto& s : subscribers_) s.second();
}

int64_t Throttle::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

bool Throttle::Ready(SteadyTime now) {
  std::lock_guard lock(mu_);
  if (limit_ == kUnlimited) return true;
  RefillLocked(now);
  return tokens_ >= 0;
}

void Throttle::Consume(int64_t n, SteadyTime now) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  total_ += n;
  if (limit_ == kUnlimited) return;
  RefillLocked(now);
  tokens_ -= double(n);
}

SteadyTime Throttle::ReadyAt(SteadyTime now) {
  std::lock_guard lock(mu_);
  if (limit_ == kUnlimited) return now;
  RefillLocked(now);
  if (tokens_ >= 0) return now;
  auto wait = std::chrono::duration<double>(-tokens_ / double(limit_));
  // Round up, so that a waiter woken at that time finds the debt paid.
  return now + std::chrono::ceil<std::chrono::steady_clock::duration>(wait);
}

int64_t Throttle::TotalConsumed() const {
  std::lock_guard lock(mu_);
  return total_;
}

uint64_t Throttle::Subscribe(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  subscribers_.emplace_back(id, std::move(wake));
  return id;
}

void Throttle::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(subscribers_, [id](const auto& s) { return s.first == id; });
}

Throttle& ThrottlerPool() {
  static Throttle* pool = new Throttle();  // never destroyed: transfers use it until _exit
  return *pool;
}

void Meter::Record(int64_t n, SteadyTime now) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  bytes_since_last_update_ += double(n);
  if (!started_) {
    started_ = true;
    last_bandwidth_update_ = now;
  }
  auto elapsed = now - last_bandwidth_update_;
  if (elapsed > std::chrono::seconds(1)) {
    bps_ = bytes_since_last_update_ / Seconds(elapsed);
    last_bandwidth_update_ = now;
    bytes_since_last_update_ = 0;
  }
}

double Meter::BPS(SteadyTime now) const {
  std::lock_guard lock(mu_);
  if (!started_ || now - last_bandwidth_update_ > std::chrono::seconds(2)) return 0;
  return bps_;
}

Meter& DownloadMeter() {
  static Meter* meter = new Meter();  // never destroyed, as ThrottlerPool
  return *meter;
}

double GetBPS() { return DownloadMeter().BPS(std::chrono::steady_clock::now()); }

void SetSimulateOffline(bool on) { simulate_offline.store(on, std::memory_order_relaxed); }

bool SimulateOffline() { return simulate_offline.load(std::memory_order_relaxed); }

// Read on first use and fixed for the life of the process.
bool IgnoreCertificateErrors() {
  static const bool ignore = [] {
    const char* v = std::getenv("WEBRIG_IGNORE_CERTIFICATE_ERRORS");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return ignore;
}

}  // namespace webrig::timeout
