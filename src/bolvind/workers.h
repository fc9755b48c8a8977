// The threads of the daemon: an elastic pool for handlers (which may block
// for hours) and, in io_pool.h, the one Asio pool for all sockets.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>

namespace bolvind {

// Runs `task` on an idle worker thread, or on a new one when none is idle.
// Idle workers wait for the next task for a while before they end. `task`
// must not throw (whatever it throws is dropped).
void Go(std::function<void()> task);

// Waits for every running task to end, then ends and joins every worker.
// Tasks submitted meanwhile still run. Used when serving has stopped.
void JoinWorkers();

// Worker threads alive right now (running or idle); for tests.
size_t WorkerCount();

}  // namespace bolvind
