// IsNetworkError: the one test of whether a failure is a network failure
// worth retrying or waiting out (retry loops, remote files, the download
// driver, the daemon's error mapping).
//
// Network code marks its errors with the payloads below; IsNetworkError
// walks an error's chain of causes and reads them:
//   - OpError: a socket operation (dial, read, write) failed. The timeout
//     client's dial errors, the simulated offline error among them, carry it.
//   - RequestError: the HTTP client's error around one request; its cause is
//     what went wrong underneath.
//   - CurlFailure: the transfer library's result code for a failed transfer.
//   - TemporaryError: an error that knows whether it is temporary.
// core::SysError payloads (errno errors) count when their errno is one of a
// broken or timed-out connection.
//
// Thread safety: pure functions; the payload types are plain values.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace webrig::neterr {

// A failed socket operation. Op is "dial", "read" or "write"; the level's
// text is "<op>: <inner error>".
struct OpError {
  std::string Op;
};

// The HTTP client's error around one request: "<Method> \"<URL>\": <cause>".
// Method in the client's form ("Get", "Post"); URL without its query, which
// may carry an API key.
struct RequestError {
  std::string Method;
  std::string URL;
};

// A transfer that the transfer library ended with result code Code (a
// CURLcode); OSErrno is the last socket errno it saw, 0 when none.
struct CurlFailure {
  int Code = 0;
  int OSErrno = 0;
};

// An error that can say whether it is temporary (name resolution failures,
// time-outs and the like).
struct TemporaryError {
  bool Temporary = false;
};

// "Use of idled network connection": an HTTP connection on which nothing
// moved for its idle time-out was closed. A sentinel, compared with core::Is.
const core::Error& ErrIdle();

// "<op>: <inner>" with an OpError payload; `inner` keeps its stack.
core::Error NewOpError(std::string op, const core::Error& inner);

// True when err, followed through its causes, is a network failure. In
// this order, the first rule that applies answers:
//   1. the unexpected end of a stream (core::ErrUnexpectedEOF): true;
//   2. a RequestError level: true when its cause is exactly core::ErrEOF,
//      else the answer for the cause;
//   3. an OpError level, or ErrIdle: true;
//   4. a CurlFailure level: true for failed name resolution, connecting,
//      time-outs, sends, receives, empty or cut-short replies, HTTP/2 stream
//      and connection errors, proxy failures, and TLS handshakes broken by a
//      socket error; false for everything else (certificates, bad URLs,
//      refused callbacks);
//   5. any other level with a cause: the answer for the cause;
//   6. the innermost level: true when its text begins with "stream error:
//      stream ID " or "connection error: ", or contains "forcibly closed by
//      the remote host", "broken pipe" or "protocol wrong type for socket";
//      else the TemporaryError answer; else, for an errno error, whether the
//      errno is a reset, aborted, refused, unreachable or timed-out
//      connection, a broken pipe or a temporary condition (EAGAIN, EINTR,
//      EMFILE, ENFILE); else false.
// Never throws.
bool IsNetworkError(const core::Error& err) noexcept;

// No error is not a network failure.
bool IsNetworkError(const core::Error* err) noexcept;
bool IsNetworkError(const std::optional<core::Error>& err) noexcept;

}  // namespace webrig::neterr
