#include "installer/bfs/crashpoint.h"

#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <mutex>
#include <string>

namespace installer::bfs {

namespace detail {

std::atomic<bool> crash_armed{false};

namespace {
struct Plan {
  std::mutex mu;
  std::string point;   // guarded by mu
  long remaining = 0;  // guarded by mu
};
Plan& ThePlan() {
  static Plan* plan = new Plan();  // never destroyed: passes may come during exit
  return *plan;
}
}  // namespace

void CrashPass(std::string_view point) {
  Plan& plan = ThePlan();
  std::lock_guard lock(plan.mu);
  if (point != plan.point) return;
  if (--plan.remaining > 0) return;
  ::kill(::getpid(), SIGKILL);
  ::pause();
}

}  // namespace detail

void ArmCrashPoint(std::string_view point, long count) {
  assert(count >= 1);
  // Arming sets the flag for good, so a set flag means a second call.
  assert(!detail::crash_armed.load(std::memory_order_relaxed));
  detail::Plan& plan = detail::ThePlan();
  std::lock_guard lock(plan.mu);
  plan.point = std::string(point);
  plan.remaining = count;
  detail::crash_armed.store(true, std::memory_order_relaxed);
}

}  // namespace installer::bfs
