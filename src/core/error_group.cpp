/*
 * Starts one thread per task, counts running tasks in active_ under mu_ and keeps the first
 * exception in first_. Go and TryGo reach StartLocked with mu_ held, Run gives the slot back, and
 * JoinAll collects the threads. Wait joins before it cancels, so tasks that succeed are not cut
 * short by it.
 */
#include "core/error_group.h"

#include <cassert>
#include <utility>

namespace core {

ErrorGroup::ErrorGroup() : cancel_([] {}) {}

ErrorGroup::ErrorGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

ErrorGroup::~ErrorGroup() {
  JoinAll();
  cancel_();
}

void ErrorGroup::SetLimit(int limit) {
  std::lock_guard lock(mu_);
  assert(active_ == 0 && "ErrorGroup::SetLimit while tasks run");
  limit_ = limit;
}

void ErrorGroup::Go(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  slot_free_.wait(lock, [this] { return limit_ < 0 || active_ < limit_; });
  StartLocked(std::move(fn));
}

bool ErrorGroup::TryGo(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (limit_ >= 0 && active_ >= limit_) return false;
  StartLocked(std::move(fn));
  return true;
}

void ErrorGroup::StartLocked(std::function<void()> fn) {
  ++active_;
  try {  // emplace_back leaves the vector as it was when the thread cannot start
    threads_.emplace_back([this, fn = std::move(fn)] { Run(fn); });
  } catch (...) {
    --active_;
    throw;
  }
}

void ErrorGroup::Run(const std::function<void()>& fn) {
  bool first = false;
  try {
    fn();
  } catch (...) {
    std::lock_guard lock(mu_);
    if (!first_) {
      first_ = std::current_exception();
      first = true;
    }
  }
  // Called without mu_, and before the slot is freed.
  if (first) cancel_();
  std::lock_guard lock(mu_);
  --active_;
  slot_free_.notify_all();
}

void ErrorGroup::JoinAll() {
  // A joined task may have added threads, so batches are taken until one is empty. Holding mu_
  // while joining would block Run, which needs it to finish.
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) t.join();
  }
}

void ErrorGroup::Wait() {
  JoinAll();
  cancel_();
  std::lock_guard lock(mu_);
  if (first_) std::rethrow_exception(first_);
}

}  // namespace core
