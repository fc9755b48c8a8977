// WaitGroup: waits for a set of tasks to finish. Add(n) before starting n
// tasks, Done() as each one ends, Wait() until all have.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/waiter.h"

namespace core {

class Context;

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `delta` (may be negative) to the count of running tasks; at zero,
  // every Wait returns. REQUIRES: the count never drops below zero (the
  // process aborts: that is a bookkeeping fault, not a runtime condition).
  void Add(int64_t delta);

  // Add(-1).
  void Done() { Add(-1); }

  // Blocks until the count is zero.
  void Wait();

  // The same, but throws ctx.Err() when ctx ends first.
  void Wait(const Context& ctx);

  // The count now.
  int64_t Count() const;

 private:
  friend class WaitGroupCase;
  struct Entry {
    detail::Waiter* waiter;
    int index;
  };
  mutable std::mutex mu_;
  int64_t count_ = 0;
  std::vector<Entry> waiters_;
};

}  // namespace core
