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

// True when err, followed through its causes, is a network failure: a cut
// stream, a failed socket operation or idle connection, a transfer the
// library ended for a network reason (not certificates, bad URLs or refused
// callbacks), the texts that other layers give such failures, or an errno
// of a broken connection or a passing condition. The outermost level that
// can tell answers. Never throws.
bool IsNetworkError(const core::Error& err) noexcept;

// No error is not a network failure.
bool IsNetworkError(const core::Error* err) noexcept;
bool IsNetworkError(const std::optional<core::Error>& err) noexcept;

}  // namespace webrig::neterr
