// The transport wrapper that gives every request of the context's shared
// HTTP client the context's user agent.
//
// Thread safety: RoundTrip may be called from many threads at once (the
// context no longer changes once handlers run).
#pragma once

#include <memory>

#include "webrig/timeout/http.h"

namespace ruruvud {

class Context;

class UserAgentSetter final : public webrig::timeout::Transport {
 public:
  // REQUIRES: original != nullptr, context != nullptr. Borrows `context`,
  // which must outlive every request.
  UserAgentSetter(std::shared_ptr<webrig::timeout::Transport> original, const ruruvud::Context* context);

  // Sets "User-Agent" to the context's UserAgent(), replacing any value
  // the request had, and hands the request to OriginalTransport; returns
  // or throws what it does.
  webrig::timeout::Response RoundTrip(const webrig::timeout::Request& req) override;

  const std::shared_ptr<webrig::timeout::Transport> OriginalTransport;
  const ruruvud::Context* const Context;
};

}  // namespace ruruvud
