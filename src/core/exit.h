// The one way the program ends.
//
// Exit runs the registered flush hooks (the output layer registers its
// flush) in the order they were registered, flushes stdio and the standard
// C++ streams, and leaves with _exit(status): no static destructor runs, so
// none can race a worker thread, and background tasks that are still
// running (stdin readers, callback servers) are cut.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>

namespace core {

// Adds `hook` to the hooks Exit runs. Hooks added once Exit has started
// are not run. A hook that throws is skipped over; the exit goes on.
void AtExitFlush(std::function<void()> hook);

// Runs the hooks, flushes, and ends the process with `status`. Only the
// first call does this: a call from another thread meanwhile blocks until
// the process is gone; a call from inside a hook skips the remaining hooks
// and ends the process at once with its own status.
[[noreturn]] void Exit(int status);

}  // namespace core
