/*
 * Starts one thread per task and lets the calling thread gather results from a channel, in the
 * order tasks finish rather than in list order. The gathering loop ends after one result per task,
 * or early at the first error or the end of the context. An early end leads through the release
 * callback, then the joins, then the throw.
 */
#include "quarn/taskgroup/taskgroup.h"

#include <optional>
#include <thread>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/select.h"
#include "quarn/werrors/werrors.h"

namespace quarn::taskgroup {

void Do(const core::Context& ctx, const std::vector<Task>& tasks,
        const std::function<void()>& release) {
  using Result = std::optional<core::Error>;
  // Room for every result, so a task never blocks on posting one.
  core::Channel<Result> results(tasks.empty() ? 1 : tasks.size());
  std::vector<std::jthread> threads;
  threads.reserve(tasks.size());

  std::optional<core::Error> failure;
  bool cancelled = false;
  try {
    for (size_t i = 0; i < tasks.size(); i++) {
      // The index is captured by value because the loop changes it while threads run; the task is
      // only borrowed from `tasks`.
      threads.emplace_back([&results, &task = tasks[i], i] {
        Result r;
        try {
          task();
        } catch (...) {
          r = core::Wrapf(core::FromCurrentException(), "task {}", i + 1);
        }
        results.Send(std::move(r));
      });
    }
    for (size_t done = 0; done < tasks.size(); done++) {
      std::optional<Result> got;
      const size_t which = core::Select(core::Recv(results, got), core::Recv(ctx.Done()));
      if (which == 1) {
        cancelled = true;
        break;
      }
      if (got && *got) {
        failure = **got;
        break;
      }
    }
  } catch (...) {
    // Starting a thread failed: release whatever runs and report it.
    failure = core::FromCurrentException();
  }
  // This has to come before the joins, which would otherwise wait for tasks that are still
  // blocked.
  if (failure || cancelled) {
    if (release) release();
  }
  for (auto& t : threads) t.join();
  if (cancelled) throw werrors::ErrCancelled();
  if (failure) throw core::WithCause(failure->what(), *failure);
}

}  // namespace quarn::taskgroup
