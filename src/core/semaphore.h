// Semaphore: a weighted counting semaphore (the daemon's fetch semaphore of
// 50 slots, say). Waiters are served first come, first served: a large
// request at the head is not overtaken by smaller ones behind it.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "core/waiter.h"

namespace core {

class Context;

class Semaphore {
 public:
  // A semaphore with `size` free slots. REQUIRES: size >= 0.
  explicit Semaphore(int64_t size);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes `n` slots, waiting while they are not free. Throws ctx.Err()
  // when ctx ends first (also when it had ended before the call) and then
  // holds nothing. A request larger than the size waits for ctx only.
  // REQUIRES: n >= 0.
  void Acquire(const Context& ctx, int64_t n = 1);

  // Takes `n` slots when they are free now and nobody is waiting; true
  // when taken.
  bool TryAcquire(int64_t n = 1);

  // Gives back `n` slots and wakes the waiters they satisfy. REQUIRES: the
  // caller holds at least n (the process aborts when more is released than
  // is held).
  void Release(int64_t n = 1);

 private:
  friend class SemaphoreCase;
  struct Entry {
    detail::Waiter* waiter;
    int index;
    int64_t n;
  };
  // Grants slots to waiters from the front while they fit. Call only while
  // holding mu_.
  void NotifyLocked();

  std::mutex mu_;
  const int64_t size_;
  int64_t used_ = 0;
  std::deque<Entry> waiters_;
};

}  // namespace core
