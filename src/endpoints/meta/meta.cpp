/*
 * Ties the daemon's life to one long call. Flow claims a process-wide slot under a mutex, sends
 * the established notification with the process id, then blocks until the request's context is
 * done and asks for shutdown. Shutdown asks for the same at once, and Authenticate does nothing
 * but throw.
 */
#include "endpoints/meta/meta.h"

#include <unistd.h>

#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "bolvind/messages/meta.h"
#include "bolvind/request_context.h"
#include "core/log.h"
#include "core/time.h"

namespace endpoints::meta {

namespace {

// Once set, never cleared: one flow per daemon process.
std::mutex flow_mu;
std::optional<core::Time> flow_established;

// A UTC time as "2006-01-02 15:04:05.999999999 +0000 UTC" (fraction only
// when not zero, without trailing zeros).
std::string FormatUTC(const core::Time& t) {
  core::Time u = t.UTC();
  std::string text = u.Strftime("%Y-%m-%d %H:%M:%S");
  // The second modulo keeps the fraction positive for times before 1970: -1 ns leaves -1, which
  // becomes 999999999.
  int64_t nanos = ((u.UnixNano() % 1000000000) + 1000000000) % 1000000000;
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns is "005000000", trimmed to
    // ".005".
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + " +0000 UTC";
}

bolvind::MetaAuthenticateResult Authenticate(bolvind::RequestContext&, const bolvind::MetaAuthenticateParams&) {
  throw core::New("Meta.Authenticate not needed (and not valid) for your current transport");
}

bolvind::MetaFlowResult Flow(bolvind::RequestContext& rc, const bolvind::MetaFlowParams&) {
  {
    // Test and set happen under one lock, so only one of two concurrent calls gets the slot. The
    // lock ends before the long wait below; held longer, it would leave a second caller hanging
    // instead of failing at once.
    std::lock_guard lock(flow_mu);
    if (flow_established) {
      throw core::Errorf("Cannot establish Meta.Flow twice in the same daemon instance. Last established {}",
                         FormatUTC(*flow_established));
    }
    flow_established = core::Time::Now();
  }
  bolvind::messages::MetaFlowEstablished.Notify(rc, bolvind::MetaFlowEstablishedNotification{int64_t(::getpid())});
  rc.Ctx.Done().Wait();
  core::log::Println("Meta.Flow cancelled, requesting shutdown");
  rc.Shutdown();
  return {};
}

bolvind::MetaShutdownResult Shutdown(bolvind::RequestContext& rc, const bolvind::MetaShutdownParams&) {
  rc.Shutdown();
  return {};
}

}  // namespace

void Register(bolvind::messages::router& router) {
  bolvind::messages::MetaAuthenticate.Register(router, &Authenticate);
  bolvind::messages::MetaFlow.Register(router, &Flow);
  bolvind::messages::MetaShutdown.Register(router, &Shutdown);
}

}  // namespace endpoints::meta
