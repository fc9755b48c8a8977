// A router that keeps its handlers in maps, and a connection that records
// what the daemon sends and answers from a script.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "bolvind/conn.h"
#include "bolvind/errors.h"
#include "bolvind/messages/router.h"
#include "bolvind/request_context.h"
#include "core/record/json.h"

namespace bolvind::messages {

class FakeRouter : public router {
 public:
  void Register(std::string_view method, RequestHandler handler) override {
    requests.emplace(std::string(method), std::move(handler));
  }
  void RegisterNotification(std::string_view method, NotificationHandler handler) override {
    notifications.emplace(std::string(method), std::move(handler));
  }
  bool HasHandler(std::string_view method) const { return requests.count(std::string(method)) != 0; }

  // The outcome of one request as the client would see it.
  struct Reply {
    int64_t code = 0;  // 0: a result
    std::string message;
    std::string result;  // JSON of the result
  };
  // Runs the request handler of `method` with params parsed from
  // `params_json` (no params member at all when it is nullptr).
  Reply Run(std::string_view method, const char* params_json) {
    RequestContext rc;
    if (params_json != nullptr) rc.Params = core::record::ParseJSON(params_json);
    try {
      return {0, "", core::record::ToJSON(requests.at(std::string(method))(rc))};
    } catch (const core::Error& e) {
      ErrorReply r = MapError(e, "test");
      return {r.Code, r.Message, ""};
    }
  }

  std::map<std::string, RequestHandler> requests;
  std::map<std::string, NotificationHandler> notifications;
};

// Registers a handler for the wrapper's method that, once decoding and
// validation have run, answers -32601 "Method '<name>' not found": a router
// filled for a test without the daemon's own families.
// W must be a ClientRequest wrapper (its Params, Result and Method).
template <class W>
void RegisterNotFound(router& r, const W& wrapper) {
  wrapper.Register(r, [](RequestContext&, const typename W::Params&) -> typename W::Result {
    throw NewRpcError(kCodeMethodNotFound, fmt::format("Method '{}' not found", W::Method()));
  });
}

class FakeConn : public Conn {
 public:
  struct Sent {
    std::string method;
    std::string params;  // JSON
  };
  core::record::Value Call(const core::Context&, std::string_view method, const core::record::Value& params) override {
    sent.push_back({std::string(method), core::record::ToJSON(params)});
    return answer(method);
  }
  void Notify(const core::Context&, std::string_view method, const core::record::Value& params) override {
    sent.push_back({std::string(method), core::record::ToJSON(params)});
  }

  std::vector<Sent> sent;
  std::function<core::record::Value(std::string_view method)> answer = [](std::string_view) {
    return core::record::Value(nullptr);
  };
};

}  // namespace bolvind::messages
