// The registration side of the daemon's router, as the method wrappers see
// it. bolvind::Router implements it; tests implement it with a map.
#pragma once

#include <functional>
#include <string_view>

#include "core/record/value.h"

namespace bolvind {

struct RequestContext;

// The same aliases as request_context.h (redeclaring an alias with the same
// type is allowed), so that this header stays light.
using RequestHandler = std::function<core::record::Value(RequestContext&)>;
using NotificationHandler = std::function<void(RequestContext&)>;

namespace messages {

// Abstract so that wrappers can register on a fake in tests.
// Thread safety: registration runs on the start-up thread only.
class router {
 public:
  virtual ~router() = default;
  // Enters `handler` for requests of `method`.
  virtual void Register(std::string_view method, bolvind::RequestHandler handler) = 0;
  // Enters `handler` for notifications of `method`.
  virtual void RegisterNotification(std::string_view method, bolvind::NotificationHandler handler) = 0;
};

}  // namespace messages
}  // namespace bolvind
