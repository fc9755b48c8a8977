// The threads of the daemon: an elastic pool for handlers (which may block
// for hours) and, in io_pool.h, the socket threads (one Asio context each).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace bolvind {

// Idle workers beyond this many end as soon as their task has.
inline constexpr size_t kMaxIdleWorkers = 32;

// Runs `task` on an idle worker thread, or on a new one when none is idle.
// Idle workers wait for the next task for a while before they end (see
// kMaxIdleWorkers). `task` must not throw (whatever it throws is dropped).
void Go(std::function<void()> task);

// Waits for every running task to end, then ends and joins every worker.
// Tasks submitted meanwhile still run. Used when serving has stopped.
void JoinWorkers();

// Worker threads alive right now (running or idle); for tests.
size_t WorkerCount();

// Whether the handler of `method` answers from memory and never waits (no
// disk, network, client or long-held lock), or only reads the database
// with a few short statements. The transports run such requests on the
// socket thread that read them, which saves handing each to a worker and
// back; a database read there takes only an idle connection and stops at
// kInlineSteps, and the request then goes to a worker instead (see
// InlineOverran).
bool AnswersAtOnce(std::string_view method);

// The database steps an inline request may run on its socket thread (about
// a millisecond's work), and how long a method that ran out of them goes to
// workers only.
inline constexpr int64_t kInlineSteps = 100000;
inline constexpr auto kInlinePause = std::chrono::seconds(1);

// True on this thread while an inline request runs.
bool RunningInline();
// Called when the inline request on this thread ran out of kInlineSteps.
void InlineOutOfSteps();
// Whether the inline request on this thread ran out of kInlineSteps.
bool InlineRanOutOfSteps();

// Tells that an inline request of `method` ran out of its budget (and so
// goes to a worker): AnswersAtOnce answers false for it for kInlinePause.
void InlineOverran(std::string_view method);

// Runs `task` on this thread as an inline request. True when it ran to its
// end (what it threw is dropped, as with Go). False when it met something
// that would wait (BeforeWaiting): it has then sent nothing, and the caller
// runs the whole request again with Go. REQUIRES: not nested.
bool TryInline(const std::function<void()>& task);

// What BeforeWaiting and BeforeAnswering throw on an inline request. Not a
// std::exception, so that the layers between pass it through.
struct InlineWouldWait {};

// Called before anything that may wait (a call to the client, a flush, a
// hand-off to another connection). On an inline request it marks the
// request and throws InlineWouldWait; elsewhere it does nothing.
void BeforeWaiting();

// Called before a request's answer goes out: throws InlineWouldWait when
// this inline request met BeforeWaiting (whoever caught that throw), so
// that it is answered once, by its run on a worker.
void BeforeAnswering();

}  // namespace bolvind
