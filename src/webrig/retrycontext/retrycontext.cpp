/*
 * Carries out the wait between two tries of a loop. Retry stores the error, reports it, sleeps for
 * a power of two in seconds plus a random part, and only then counts the try, so the first delay
 * is based on 2^0 and the next ShouldTry sees the new count. The helpers keep the arithmetic
 * within int64_t.
 */
#include "webrig/retrycontext/retrycontext.h"

#include <chrono>
#include <limits>
#include <thread>

#include "core/random.h"
#include "webrig/neterr/neterr.h"

namespace webrig::retrycontext {

namespace {

// 2^tries seconds; the delay has no bound of its own, but it must not
// overflow (a loop allowed that many tries would sleep for ever anyway).
int64_t BackoffSeconds(int64_t tries) {
  if (tries < 0) return 1;
  // 2^62 is the largest power of two that an int64_t holds.
  if (tries > 62) return std::numeric_limits<int64_t>::max();
  return int64_t{1} << tries;
}

core::Duration DelayOf(int64_t seconds, int64_t jitter_ms) {
  // The limit is 9223372035 seconds; the one second taken off leaves room for the jitter. 2^33
  // seconds still fits, and 2^34 gives the longest Duration instead.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000LL - 1;
  if (seconds > kMaxSeconds) return core::Duration(std::numeric_limits<int64_t>::max());
  return core::kSecond * seconds + core::kMillisecond * jitter_ms;
}

}  // namespace

void Context::Retry(const core::Error& err) {
  LastError = err;
  const quarn::state::Consumer* consumer = Settings.Consumer.get();
  if (consumer != nullptr) {
    consumer->PauseProgress();
    if (neterr::IsNetworkError(err)) {
      consumer->Infof("having network troubles...");
    } else {
      consumer->Infof("{}", err);
    }
  }

  const int64_t seconds = BackoffSeconds(Tries);
  const core::Duration delay = DelayOf(seconds, core::RandomIntn(1000));
  // The message leaves out the jitter, so the real wait can be up to 999 ms longer.
  if (consumer != nullptr) consumer->Infof("Sleeping {} seconds then retrying", seconds);

  if (Settings.NoSleep) {
    if (Settings.FakeSleep) Settings.FakeSleep(delay);
  } else {
    std::this_thread::sleep_for(delay.Chrono());
  }

  ++Tries;
  if (consumer != nullptr) consumer->ResumeProgress();
}

Context New(retrycontext::Settings settings) { return Context(std::move(settings)); }

Context NewDefault() { return Context(retrycontext::Settings{.MaxTries = 10}); }

}  // namespace webrig::retrycontext
