// Router: the daemon's one dispatcher. Request families register their
// handlers at start-up; both transports hand every request to Dispatch,
// which runs it and replies. The router also owns the graceful shutdown.
//
// Thread safety: Register/RegisterNotification during start-up only;
// everything else from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bolvind/jsonrpc2.h"
#include "bolvind/messages/router.h"
#include "bolvind/request_context.h"
#include "core/context.h"
#include "core/signal.h"

namespace bolvind {

// What the router hands to every request context.
struct RouterParams {
  database::Pool* DBPool = nullptr;  // owned by the daemon command; outlives the router
  GetClientFunc GetClient;
  std::shared_ptr<webrig::timeout::Client> HTTPClient;
  std::shared_ptr<webrig::timeout::HTTPTransport> HTTPTransport;
  std::shared_ptr<p2p::Service> P2PNode;
  std::shared_ptr<shardstreamer::RuruvudWrapper> RuruvudWrapper;
  int64_t FetchSlots = 50;
  std::string BolvinVersion;
  std::string BolvinVersionString;
};

class Router final : public messages::router {
 public:
  explicit Router(RouterParams params);
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // messages::router. A second registration of a name throws core::Panic
  // "Can't register handler twice for <name>".
  void Register(std::string_view method, RequestHandler handler) override;
  void RegisterNotification(std::string_view method, NotificationHandler handler) override;
  // Whether a request handler is registered for `method`.
  bool HasHandler(std::string_view method) const;

  // Serves one request (or notification) that `conn` received: runs its
  // handler with a RequestContext whose Ctx is `ctx`, and replies on conn
  // (nothing for a notification). A handler's error or panic becomes the
  // error reply; nothing escapes. Blocks until the reply is sent.
  void Dispatch(const core::Context& ctx, const std::shared_ptr<jsonrpc2::Connection>& conn,
                const jsonrpc2::Request& request);

  // The graceful shutdown's start (once per router; a concurrent call
  // waits for the first). The shutdown completes when no request is in
  // flight any more.
  void InitiateShutdown();
  // Closed when the shutdown has completed.
  core::Signal ShutdownChan() const;

  // The child-process set: game processes the shutdown ends.
  void AddPID(int64_t pid);
  void RemovePID(int64_t pid);

  const std::shared_ptr<bolvind::CancelFuncs>& GetCancelFuncs() const;

  struct Rep;  // private

 private:
  std::unique_ptr<Rep> rep_;
};

// Ends the process `pid` and every process descended from it (SIGKILL).
// Throws the signalling error.
void KillProcess(int64_t pid);

}  // namespace bolvind
