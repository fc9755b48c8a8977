// HTTPTransport: the toolkit's HTTP transport over libcurl.
//
// Every connection it opens:
//   - fails at once, before any socket is made, while the simulated offline
//     mode is on ("dial: simulated offline", an OpError with op "dial");
//   - gives up connecting after the connect time-out, which covers name
//     resolution, connecting and the TLS handshake (a handshake that runs
//     out reads "http: TLS handshake timeout");
//   - once connected, fails when no byte moved for the idle time-out, even
//     while a request waits on it or its body is not being read: the
//     request or the next body read that needs the network then throws
//     neterr::ErrIdle() (bytes already received are still handed out first);
//     time spent waiting on the bandwidth throttle does not count;
//   - draws every byte read or written from the process-wide throttle and
//     counts every byte read in the download meter (throttle.h);
//   - takes its proxy from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy
//     and NO_PROXY/no_proxy, read when the transport is made (requests to
//     localhost and loopback addresses never use a proxy);
//   - verifies TLS certificates unless the TLS settings say otherwise, and
//     offers HTTP/2 on TLS unless they force HTTP/1.1.
// Idle connections are kept for reuse (at most kMaxIdleConnections in all,
// none older than the idle time-out). Redirects are never followed here.
//
// All transfers of one transport are driven by one thread of its own,
// started by the first request; a response body is filled as far as a
// small buffer, then its transfer waits until the reader takes more.
//
// libcurl is loaded by the process's first request, not when a transport
// is made: programs that never send one never load it. Where it cannot be
// loaded, RoundTrip throws "loading libcurl: <reason>".
//
// Errors thrown by RoundTrip and body reads carry neterr payloads so that
// neterr::IsNetworkError can judge them: failed dials and sends are
// OpErrors or CurlFailures, a reply that never came is core::ErrEOF(), a
// body cut short is core::ErrUnexpectedEOF(); a cancelled request's
// context error (core::ErrCanceled(), core::ErrDeadlineExceeded()) is
// thrown as it is.
//
// Thread safety: RoundTrip, SetTLSConfig and CloseIdleConnections may be
// called from any thread at once; each response body has one reader.
#pragma once

#include <memory>

#include "core/time.h"
#include "webrig/timeout/http.h"

namespace webrig::timeout {

namespace detail {
class Engine;
}  // namespace detail

struct TLSConfig {
  // Accept any certificate (WEBRIG_IGNORE_CERTIFICATE_ERRORS).
  bool InsecureSkipVerify = false;
  // Offer no other protocol than HTTP/1.1 during the TLS handshake.
  bool ForceHTTP1 = false;
};

class HTTPTransport final : public Transport {
 public:
  static constexpr long kMaxIdleConnections = 16;

  // A connect or idle time-out <= 0 means none.
  HTTPTransport(core::Duration connect_timeout, core::Duration idle_timeout);
  ~HTTPTransport() override;
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  // See Transport::RoundTrip and the notes above. Also throws, before any
  // request goes out, for a URL that is not http or https, a method or
  // header that is not valid HTTP, or a request context that has ended.
  Response RoundTrip(const Request& req) override;

  // Applies to requests started afterwards.
  void SetTLSConfig(TLSConfig config);
  TLSConfig GetTLSConfig() const;

  // Closes the connections that no request is using now, so that the next
  // requests dial again. While some transfer is still running, new requests
  // open fresh connections that are not kept, and the idle ones close as
  // soon as the last running transfer ends.
  void CloseIdleConnections();

  core::Duration ConnectTimeout() const { return connect_timeout_; }
  core::Duration IdleTimeout() const { return idle_timeout_; }

 private:
  struct Settings;  // TLS and proxy settings

  // The engine, made (and libcurl loaded) by the first call with `create`;
  // null before that when !create. Throws as the engine's constructor.
  std::shared_ptr<detail::Engine> GetEngine(bool create);

  core::Duration connect_timeout_;
  core::Duration idle_timeout_;
  std::unique_ptr<Settings> settings_;
  std::shared_ptr<detail::Engine> engine_;  // guarded by Settings::engine_mu
};

}  // namespace webrig::timeout
