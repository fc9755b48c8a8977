// A JSON-RPC 2.0 connection over an object stream: request ids (numbers or
// texts), replies matched to the daemon's own calls, and the optional
// message log. The transports supply the stream (one JSON object per line
// over TCP; a call's body and its feed over HTTP) and feed what they read
// into the connection.
//
//   auto conn = jsonrpc2::Connection::New(ctx, stream, handler, {});
//   conn->Serve();            // reads until the stream ends (pull streams)
//   // or: conn->Receive(message) from an asynchronous reader, then
//   //     conn->Disconnect(std::nullopt) when its input ends.
//
// Thread safety: Connection is thread-safe. Receive must be called by one
// reading task at a time (messages are handed to the handler in arrival
// order, on that task).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bolvind/conn.h"
#include "core/context.h"
#include "core/error.h"
#include "core/record/value.h"
#include "core/signal.h"

namespace bolvind::jsonrpc2 {

// A request id: a number or a text.
struct ID {
  bool IsString = false;
  int64_t Num = 0;
  std::string Str;

  static ID Number(int64_t n) { return ID{false, n, {}}; }
  static ID Text(std::string s) { return ID{true, 0, std::move(s)}; }
  // The number in decimal, or the text in double quotes (JSON form).
  std::string String() const;
  core::record::Value ToValue() const;
  bool operator==(const ID&) const = default;
  auto operator<=>(const ID&) const = default;
};

// A request or, with Notif set, a notification (its ID is then 0).
struct Request {
  std::string Method;
  std::optional<core::record::Value> Params;  // absent when the message had none
  jsonrpc2::ID ID;
  bool Notif = false;

  // The message as sent on the wire.
  core::record::Value ToValue() const;
};

// The "error" member of an error reply.
struct ErrorObject {
  int64_t Code = 0;
  std::string Message;
  std::optional<core::record::Value> Data;

  core::record::Value ToValue() const;
};

// A reply: exactly one of Result and Error is set.
struct Response {
  jsonrpc2::ID ID;
  std::optional<core::record::Value> Result;
  std::optional<ErrorObject> Error;

  core::record::Value ToValue() const;
};

// One JSON-RPC message read from a stream.
struct Message {
  std::optional<jsonrpc2::Request> Request;
  std::optional<jsonrpc2::Response> Response;
};
// Reads `value` as a request, notification or reply. Throws core::Error
// ("jsonrpc2: ...") for anything else: the connection treats that as a
// protocol error.
Message ParseMessage(const core::record::Value& value);

// Where a connection writes (and, for pull streams, reads) whole messages.
class ObjectStream {
 public:
  virtual ~ObjectStream() = default;
  // Blocks for the next message. False at the end of the stream (the peer
  // closed it); throws for input that is no JSON value (a protocol error)
  // and for read failures. Only Serve calls it; push transports may leave
  // the default, which answers false.
  virtual bool ReadObject(core::record::Value* out);
  // Writes one message whole; called from any thread (implementations
  // serialise). Throws on failure; the error reaches the caller of Call,
  // Notify or Reply unchanged.
  virtual void WriteObject(const core::record::Value& message) = 0;
  // Ends the stream; later writes fail. Called once, by Disconnect.
  virtual void Close() = 0;
};

class Connection;

// Called for every incoming request and notification, in arrival order, on
// the reading task; it should hand long work to another task.
using Handler = std::function<void(const core::Context& ctx, const std::shared_ptr<Connection>& conn,
                                   const Request& request)>;

// The message log: one line per message in and out, without line end.
using LogFunc = std::function<void(std::string_view line)>;

class Connection final : public bolvind::Conn, public std::enable_shared_from_this<Connection> {
 public:
  struct Options {
    LogFunc Log;  // empty: no message log
  };
  // A connection whose handler receives `ctx` with every message.
  static std::shared_ptr<Connection> New(core::Context ctx, std::shared_ptr<ObjectStream> stream, Handler handler,
                                         Options options);
  ~Connection() override;

  // Pull streams: reads with ReadObject and Receives every message until
  // the stream ends or fails, then Disconnects. Returns when disconnected.
  void Serve();
  // Push streams: one message as read. A value that is no JSON-RPC message
  // disconnects with a protocol error.
  void Receive(const core::record::Value& message);
  // Ends the connection: closes the stream, fails every call still waiting
  // (with `err`, or "jsonrpc2: connection is closed"), and closes
  // DisconnectNotify. A protocol error is logged on the standard log. Only
  // the first call has an effect.
  void Disconnect(const std::optional<core::Error>& err);
  // Closed once the connection has ended.
  core::Signal DisconnectNotify() const;

  // Replies to the request `id`. Throws the stream's error (or
  // "jsonrpc2: connection is closed").
  void Reply(const core::Context& ctx, const jsonrpc2::ID& id, const core::record::Value& result);
  void ReplyWithError(const core::Context& ctx, const jsonrpc2::ID& id, const ErrorObject& error);

  // bolvind::Conn. Call uses a fresh numeric id per request.
  core::record::Value Call(const core::Context& ctx, std::string_view method,
                           const core::record::Value& params) override;
  void Notify(const core::Context& ctx, std::string_view method, const core::record::Value& params) override;

  struct Rep;  // private

 private:
  explicit Connection(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace bolvind::jsonrpc2
