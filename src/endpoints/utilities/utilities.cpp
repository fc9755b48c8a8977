/*
 * Answers version queries and changes the process-wide network settings. Register binds each
 * handler to its message on the router. The offline handler also drops pooled connections, and the
 * throttle handler passes its rate through ThrottleLimit before setting it on the shared pool.
 */
#include "endpoints/utilities/utilities.h"

#include <limits>

#include "bolvind/messages/meta.h"
#include "bolvind/request_context.h"
#include "webrig/timeout/throttle.h"
#include "webrig/timeout/transport.h"

namespace endpoints::utilities {

namespace {

bolvind::VersionGetResult VersionGet(bolvind::RequestContext& rc, const bolvind::VersionGetParams&) {
  return {std::string(rc.BolvinVersion), std::string(rc.BolvinVersionString)};
}

bolvind::NetworkSetSimulateOfflineResult SetSimulateOffline(bolvind::RequestContext& rc,
                                                            const bolvind::NetworkSetSimulateOfflineParams& params) {
  rc.Consumer.Infof("Setting offline mode to: {}", params.Enabled ? "true" : "false");
  // Set before the idle connections are closed; in the reverse order a request could dial a real
  // connection in between and leave it for reuse.
  webrig::timeout::SetSimulateOffline(params.Enabled);
  if (params.Enabled) {
    // The next request must dial, and so meet the simulated failure.
    rc.Consumer.Infof("Closing idle connections");
    if (rc.HTTPTransport) rc.HTTPTransport->CloseIdleConnections();
  }
  return {};
}

bolvind::NetworkSetBandwidthThrottleResult SetBandwidthThrottle(
    bolvind::RequestContext&, const bolvind::NetworkSetBandwidthThrottleParams& params) {
  // When the throttle is disabled, Rate is ignored.
  webrig::timeout::ThrottlerPool().SetLimit(params.Enabled ? ThrottleLimit(params.Rate)
                                                           : webrig::timeout::Throttle::kUnlimited);
  return {};
}

}  // namespace

int64_t ThrottleLimit(int64_t rate) {
  int64_t out = 0;
  // The factor is positive, so an overflow goes in the direction of rate's sign: the largest rate
  // stays at the maximum, the most negative at the minimum.
  if (__builtin_mul_overflow(rate, int64_t{128}, &out)) {
    return rate < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

void Register(bolvind::messages::router& router) {
  bolvind::messages::VersionGet.Register(router, &VersionGet);
  bolvind::messages::NetworkSetSimulateOffline.Register(router, &SetSimulateOffline);
  bolvind::messages::NetworkSetBandwidthThrottle.Register(router, &SetBandwidthThrottle);
}

}  // namespace endpoints::utilities
