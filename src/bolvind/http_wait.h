// How an HTTP connection waits for news from its handler and for the
// client's bytes at once. Includes Asio; only for the connections
// (http_h1.cpp, http_h2.cpp) and their tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>

namespace bolvind::httpwire {

// What WaitForWakeOrRead saw of the read.
struct WakeOrRead {
  bool read = false;             // the read ended: bytes, the end of the stream or a failure
  boost::system::error_code ec;  // the read's outcome, when it ended
  size_t n = 0;                  // bytes read into the buffer
};

// Waits until `wake` fires (its wait ends, cancelled or expired) or a read
// from `stream` into `buf` ends, and cancels the other. A read that ended is
// reported even when the wake-up came first, as both may be done before
// either is looked at: its bytes would be lost otherwise, and so would an
// end of stream, which the reactor (edge-triggered, and not trying again
// after a read that drained the socket) does not report a second time.
template <class Timer, class Stream>
boost::asio::awaitable<WakeOrRead> WaitForWakeOrRead(Timer& wake, Stream& stream, boost::asio::mutable_buffer buf) {
  namespace asio = boost::asio;
  auto [order, wake_ec, read_ec, n] =
      co_await asio::experimental::make_parallel_group(wake.async_wait(asio::deferred),
                                                       stream.async_read_some(buf, asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)wake_ec;
  WakeOrRead out;
  // Cancelled (nothing read) only when the wake-up came first.
  out.read = order[0] == 1 || read_ec != asio::error::operation_aborted;
  if (out.read) {
    out.ec = read_ec;
    out.n = n;
  }
  co_return out;
}

}  // namespace bolvind::httpwire
