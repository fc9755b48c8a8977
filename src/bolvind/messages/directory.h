// The directory of every method of the protocol, in catalogue order, and
// the start-up check that every client-to-daemon request has a handler.
#pragma once

#include <concepts>
#include <functional>
#include <span>
#include <string_view>

namespace bolvind::messages {

enum class MethodKind {
  kClientRequest,  // sent by the client, answered by a handler
  kServerRequest,  // sent by the daemon while it handles a request
  kNotification,   // sent by the daemon, no answer
};

struct MethodEntry {
  std::string_view Method;  // the wire name
  MethodKind Kind;
};

// All 89 methods ("Log" last, which has a record but no wrapper). The
// returned table lives for the whole process.
std::span<const MethodEntry> Directory();

// Looks every client-to-daemon request of the directory up, in order, and
// throws core::Error "missing request handler for (<method>)" naming the
// first that has_handler refuses. Other kinds, and handlers for names
// outside the catalogue, are not looked at.
void EnsureAllRequests(const std::function<bool(std::string_view method)>& has_handler);

// The same against a router that can tell its request handlers.
template <class R>
requires requires(const R& r, std::string_view m) {
  { r.HasHandler(m) } -> std::convertible_to<bool>;
}
void EnsureAllRequests(const R& router) {
  EnsureAllRequests([&router](std::string_view method) { return router.HasHandler(method); });
}

}  // namespace bolvind::messages
