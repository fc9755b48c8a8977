#include "core/exit.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

namespace {

struct ExitState {
  std::mutex mu;
  std::vector<std::function<void()>> hooks;
  bool started = false;
  std::thread::id exiting_thread;
};

ExitState& State() {
  static ExitState* s = new ExitState();  // never destroyed
  return *s;
}

}  // namespace

void AtExitFlush(std::function<void()> hook) {
  ExitState& s = State();
  std::lock_guard lock(s.mu);
  if (s.started) return;
  s.hooks.push_back(std::move(hook));
}

void Exit(int status) {
  ExitState& s = State();
  std::vector<std::function<void()>> hooks;
  {
    std::unique_lock lock(s.mu);
    if (s.started) {
      if (s.exiting_thread == std::this_thread::get_id()) {
        lock.unlock();
        std::fflush(nullptr);
        _exit(status);
      }
      // Another thread is on its way out; wait for the process to end.
      lock.unlock();
      for (;;) pause();
    }
    s.started = true;
    s.exiting_thread = std::this_thread::get_id();
    hooks.swap(s.hooks);
  }
  for (auto& hook : hooks) {
    try {
      if (hook) hook();
    } catch (const std::exception&) {
      // Ending the process matters more than one hook's failure.
    }
  }
  // Output goes through stdio only: <iostream> stays out of the executable,
  // whose static initialiser (streams and locale) every start would pay.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace core
