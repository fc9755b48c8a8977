// The Asio io_contexts whose threads serve every socket of the daemon (TCP
// connections, the HTTP and HTTPS listeners): one context per thread, so
// that a connection's handlers stay on one processor and no two threads
// contend for one scheduler. Each context is run by its one thread and no
// other: the TCP and HTTP connections post to their socket's executor
// without a strand and rely on that to run one handler at a time. Private to
// the daemon's packages; Asio itself stays in .cpp files.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace bolvind {

// The pool's first io_context, for listeners and their timers; the threads
// (a few, fixed) start on the first call of this or IOTurn::Next and run
// until StopIO. Handlers on the pool must never block: one that does holds
// up every connection of its thread and, on the first, the listeners.
boost::asio::io_context& IOContext();

// One listener's turn among the socket threads: the io_context for its next
// connection, each in turn, so that two connections it accepts one after
// the other never share a thread.
class IOTurn {
 public:
  boost::asio::io_context& Next();

 private:
  std::atomic<size_t> next_{0};
};

// True on a thread of the pool.
bool OnIOThread();

// Stops the pool and joins its threads (pending handlers are dropped).
void StopIO();

}  // namespace bolvind
