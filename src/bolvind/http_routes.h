// What the HTTP transport decides from a request's head alone, before it
// reads a body or hands anything to the daemon: the route, the secret
// check, whether the body is read, the call's id. Private to bolvind (the
// transport and its fuzz program).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bolvind/http_wire.h"

namespace bolvind {

struct Route {
  enum class Kind { kRefused, kFeed, kCall, kReply, kCancel };
  Kind kind = Kind::kRefused;
  int status = 0;      // kRefused: the answer's status and text
  std::string text;
  std::string cid;     // kFeed: the query's client id
  std::string method;  // kCall: the wire name
};

// The route of `r`: a feed shows `secret` in its query, a POST in its
// "x-secret" header; anything else is refused with its status and text
// ("Missing or invalid authorization", "Not found", ...).
Route RouteOf(const httpwire::Request& r, std::string_view secret);

// Whether the body of a request with this head is read: only a POST's that
// shows the secret.
bool BodyWanted(const httpwire::Request& r, std::string_view secret);

// Whether `r` is a call of a method that answers at once (AnswersAtOnce).
bool QuickCall(const httpwire::Request& r);

// The id of a call from its "x-id" header (nullptr: none): true and *id, or
// false and the 400 answer's text in *refusal.
bool ParseCallID(const std::string* xid, int64_t* id, std::string* refusal);

}  // namespace bolvind
