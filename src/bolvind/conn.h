// Conn: the way back from a request handler to the client that sent the
// request: daemon-to-client notifications and requests. Over TCP they go
// out on the request's own connection; over HTTP on the feed of the call's
// client id.
//
// Thread safety: every operation may be called from any thread; the
// connection writes each message whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/record/value.h"

namespace bolvind {

// Payload of the error Call throws for the client's error reply: its code,
// message and data as received.
struct ReplyError {
  int64_t Code = 0;
  std::string Message;
  std::optional<core::record::Value> Data;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Sends the daemon-to-client request `method` with `params` and waits for
  // the client's reply; returns its "result" (null when it had none).
  // Throws: a core::Error with a ReplyError payload (text "client error
  // <code>: <message>") for an error reply; ctx's error when ctx ends
  // first; the transport's error when the request cannot be sent or the
  // connection is lost while waiting.
  virtual core::record::Value Call(const core::Context& ctx, std::string_view method,
                                   const core::record::Value& params) = 0;

  // Sends the daemon-to-client notification `method` with `params`.
  // Throws the transport's error when it cannot be sent.
  virtual void Notify(const core::Context& ctx, std::string_view method, const core::record::Value& params) = 0;
};

}  // namespace bolvind
