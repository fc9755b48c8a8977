// Once: runs a function once, like std::call_once. Concurrent callers wait
// for the running call. When the function throws, the exception reaches its
// caller and the Once is not done: the next caller runs its function.
//
// Thread safety: Do may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace core {

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs fn unless a call has completed; waits while another call runs.
  // fn must not call Do on the same Once (it would wait for itself).
  template <class F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    if (!Begin()) return;
    try {
      std::forward<F>(fn)();
    } catch (...) {
      End(false);
      throw;
    }
    End(true);
  }

  // True once a call has completed without throwing.
  bool Done() const noexcept { return done_.load(std::memory_order_acquire); }

 private:
  // True when the caller is to run its function now.
  bool Begin();
  void End(bool completed);

  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
};

}  // namespace core
