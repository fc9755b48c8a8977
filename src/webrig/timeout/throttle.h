// The process-wide bandwidth throttle and download-throughput meter that
// every connection of the toolkit's HTTP clients shares, and the simulated
// offline switch.
//
// The throttle is a token bucket in bytes that may run into debt: a
// connection that finds the bucket not in debt moves its next chunk (and
// pays for it), one that finds it in debt waits until the debt is paid.
// Reads and writes draw from the same bucket, so the limit holds for all
// traffic of the process together.
//
// Thread safety: every function and method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

namespace webrig::timeout {

using SteadyTime = std::chrono::steady_clock::time_point;

class Throttle {
 public:
  // The largest signed 64-bit value: no limit.
  static constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

  Throttle() = default;
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Replaces the limit, in bytes per second, for every connection at once;
  // a limit <= 0 or kUnlimited means none. Returns once the new limit is in
  // force, and wakes the connections waiting on the old one.
  void SetLimit(int64_t bytes_per_second);
  // The same, taking effect at `now` (for tests that bring their own times).
  void SetLimit(int64_t bytes_per_second, SteadyTime now);
  // The limit in force; kUnlimited when none.
  int64_t Limit() const;

  // The methods that take `now` expect it never to go back between calls.

  // True when a connection may move its next chunk at `now`.
  bool Ready(SteadyTime now);
  // Pays for `n` bytes moved at `now` (the bucket may go into debt).
  void Consume(int64_t n, SteadyTime now);
  // When the debt will be paid; `now` when not in debt or unlimited.
  SteadyTime ReadyAt(SteadyTime now);

  // Bytes paid for since the process started, limited or not.
  int64_t TotalConsumed() const;

  // `wake` is called whenever the limit changes, on SetLimit's thread and
  // under the throttle's lock: it must be quick and must not call the
  // throttle. Returns an id for Unsubscribe; once Unsubscribe returns,
  // `wake` is not called again.
  uint64_t Subscribe(std::function<void()> wake);
  void Unsubscribe(uint64_t id);

 private:
  void RefillLocked(SteadyTime now);

  mutable std::mutex mu_;
  int64_t limit_ = kUnlimited;
  double tokens_ = 0;  // bytes; negative while in debt
  SteadyTime last_{};
  int64_t total_ = 0;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> subscribers_;
};

// The one throttle of the process ("ThrottlerPool"), created unlimited.
Throttle& ThrottlerPool();

// Download throughput over intervals of more than one second.
class Meter {
 public:
  // Counts `n` bytes read at `now` (nothing for n <= 0). When more than
  // one second has passed since the current interval began, closes it:
  // bps = bytes / elapsed seconds, and a new interval begins at `now`.
  void Record(int64_t n, SteadyTime now);
  // The last closed interval's speed; 0 when no interval was ever begun or
  // when more than two seconds have passed since the last one began.
  double BPS(SteadyTime now) const;

 private:
  mutable std::mutex mu_;
  double bytes_since_last_update_ = 0;
  bool started_ = false;
  SteadyTime last_bandwidth_update_{};
  double bps_ = 0;
};

// The process-wide meter fed by every read of every connection.
Meter& DownloadMeter();
// DownloadMeter().BPS(now): current download throughput in bytes/second.
double GetBPS();

// The simulated offline mode: while on, every new connection of the
// toolkit's clients fails with "dial: simulated offline"; connections
// already open are untouched. Off at start.
void SetSimulateOffline(bool on);
bool SimulateOffline();

// True when WEBRIG_IGNORE_CERTIFICATE_ERRORS was exactly "1" when the
// program started: clients made by NewClient then skip TLS verification.
bool IgnoreCertificateErrors();

}  // namespace webrig::timeout
