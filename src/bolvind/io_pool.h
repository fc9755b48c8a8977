// The one Asio io_context whose threads serve every socket of the daemon
// (TCP connections, the HTTP and HTTPS listeners). Private to the daemon's
// packages; Asio itself stays in .cpp files.
//
// Thread safety: every function may be called from any thread.
#pragma once

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace bolvind {

// The shared io_context; its threads (a few, fixed) start on the first call
// and run until StopIO. Handlers on it must never block.
boost::asio::io_context& IOContext();

// True on a thread of the pool.
bool OnIOThread();

// Stops the pool and joins its threads (pending handlers are dropped).
void StopIO();

}  // namespace bolvind
