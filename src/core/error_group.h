// ErrorGroup: runs tasks on their own threads and collects the first
// failure, like Go's errgroup.
//
//   ErrorGroup group(ctx);         // group.Ctx() ends on the first failure
//   group.SetLimit(4);             // at most 4 tasks at once
//   for (auto& item : items) group.Go([&, item] { Work(group.Ctx(), item); });
//   group.Wait();                  // rethrows the first failure
//
// Thread safety: Go and TryGo may be called from any thread, tasks
// included; Wait from any thread but a task of the group. SetLimit only
// while no task runs.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"

namespace core {

class ErrorGroup {
 public:
  // A group whose Ctx() is the background context.
  ErrorGroup();
  // A group whose Ctx() is derived from `parent` and ends with
  // ErrCanceled() when a task first throws, or when Wait returns.
  explicit ErrorGroup(const Context& parent);
  ErrorGroup(const ErrorGroup&) = delete;
  ErrorGroup& operator=(const ErrorGroup&) = delete;
  // Waits for every task; a failure not collected by Wait is dropped.
  ~ErrorGroup();

  // The group's context; lives as long as the group.
  const Context& Ctx() const { return ctx_; }

  // At most `limit` tasks run at once; negative: no limit (the default).
  // REQUIRES: no task is running.
  void SetLimit(int limit);

  // Starts fn on a new std::jthread, first waiting for a free slot when a
  // limit is set. An exception thrown by fn is the group's failure if it is
  // the first; it ends Ctx().
  void Go(std::function<void()> fn);

  // Starts fn only when a slot is free now; true when started.
  bool TryGo(std::function<void()> fn);

  // Waits until every task started so far (and every task they start) has
  // returned, ends Ctx(), then rethrows the first failure, if any.
  void Wait();

 private:
  void StartLocked(std::function<void()> fn);
  void Run(const std::function<void()>& fn);
  void JoinAll();

  std::mutex mu_;
  std::condition_variable slot_free_;
  int limit_ = -1;
  int active_ = 0;
  std::exception_ptr first_;
  std::vector<std::jthread> threads_;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace core
