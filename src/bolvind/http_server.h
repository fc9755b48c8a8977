// The HTTP and HTTPS transport: JSON-RPC over a server-sent-event feed per
// client id ("/feed"), one POST per call ("/call/<method>"), and short
// POSTs answering the daemon's own requests ("/reply") or cancelling a call
// ("/cancel"). The secret travels in the feed's query and in the "x-secret"
// header of every POST.
//
// Thread safety: ServeHTTP runs once per daemon.
#pragma once

#include <memory>

#include "bolvind/http_tls.h"
#include "bolvind/jsonrpc2.h"
#include "bolvind/server.h"
#include "core/context.h"
#include "core/signal.h"
#include "quarn/state/consumer.h"

namespace bolvind {

struct ServeHTTPParams {
  std::shared_ptr<TCPListener> HTTPListener;   // plain HTTP
  std::shared_ptr<TCPListener> HTTPSListener;  // HTTPS with TLSState
  bolvind::TLSState TLSState;
  jsonrpc2::Handler Handler;  // every call's request (the daemon's handler)
  quarn::state::Consumer Consumer;  // not used by the HTTP side
  core::Signal ShutdownChan;  // closed: both servers stop gracefully
  bool Log = false;           // access log on standard error
};

// Serves both listeners (taking their sockets) until ShutdownChan closes
// and both servers have stopped gracefully: no new connections, idle ones
// closed, requests in progress (open feeds too) allowed to finish. Throws
// core::Error when a server stops for another reason (after closing both
// listeners).
void ServeHTTP(const core::Context& ctx, const Server& server, ServeHTTPParams params);

}  // namespace bolvind
