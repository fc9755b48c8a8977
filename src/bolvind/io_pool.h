// The Asio io_contexts whose threads serve every socket of the daemon (TCP
// connections, the HTTP and HTTPS listeners): one context per thread, so
// that a connection's handlers stay on one processor and no two threads
// contend for one scheduler. Private to the daemon's packages; Asio itself
// stays in .cpp files.
//
// Thread safety: every function may be called from any thread.
#pragma once

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace bolvind {

// The pool's first io_context, for listeners and their timers; the threads
// (a few, fixed) start on the first call of this or NextIOContext and run
// until StopIO. Handlers on the pool must never block.
boost::asio::io_context& IOContext();

// The io_context for a new connection: each in turn.
boost::asio::io_context& NextIOContext();

// True on a thread of the pool.
bool OnIOThread();

// Stops the pool and joins its threads (pending handlers are dropped).
void StopIO();

}  // namespace bolvind
