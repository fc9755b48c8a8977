// Runs a few tasks, each on a thread of its own, and reports the first
// failure, wrapped "task %d" with the failing task's 1-based position.
//
// Unlike a plain error group, Do returns at the first failure (or when the
// context ends) without waiting for the others to succeed: the caller's
// `release` callback is run then, and must make every remaining task end
// (close the pipes they block on, say); Do joins every thread before it
// returns, so no task outlives the call and tasks may borrow the caller's
// stack.
//
// Thread safety: Do may be called from any thread; tasks run concurrently
// and must synchronise what they share.
#pragma once

#include <functional>
#include <vector>

namespace core {
class Context;
}  // namespace core

namespace quarn::taskgroup {

// A task throws core::Error to fail.
using Task = std::function<void()>;

// Starts every task, then waits for one result per task or the end of
// `ctx`. Returns when all succeeded. Throws the first failure as
// "task %d: <cause>" (stack attached), or quarn::werrors::ErrCancelled()
// unwrapped when `ctx` ends first. On such an early exit `release` (may be
// empty) runs once on this thread, then every thread is joined; results of
// the remaining tasks are dropped. The join waits for every task: `release`
// must make each of them return in bounded time.
void Do(const core::Context& ctx, const std::vector<Task>& tasks,
        const std::function<void()>& release = {});

}  // namespace quarn::taskgroup
