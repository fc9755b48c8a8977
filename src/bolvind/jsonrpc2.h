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
#include <vector>

#include "bolvind/conn.h"
#include "core/context.h"
#include "core/error.h"
#include "core/record/value.h"
#include "core/signal.h"

namespace bolvind::jsonrpc2 {

// A request id: a number or a text; null in the answer to a message whose
// id could not be read.
struct ID {
  enum class Kind : uint8_t { kNumber, kText, kRawNumber, kNull };
  Kind Type = Kind::kNumber;
  int64_t Num = 0;  // kNumber
  // kText: the text. kRawNumber: a number that is no int64 ("1e3", "1.5",
  // "9223372036854775808", "1e400") as it was sent, so that its answer
  // carries the very same number.
  std::string Str;

  static ID Number(int64_t n) { return ID{Kind::kNumber, n, {}}; }
  static ID Text(std::string s) { return ID{Kind::kText, 0, std::move(s)}; }
  // REQUIRES: `json` is one JSON number, or null for an infinity held
  // without its text.
  static ID RawNumber(std::string json) { return ID{Kind::kRawNumber, 0, std::move(json)}; }
  static ID Null() { return ID{Kind::kNull, 0, {}}; }
  bool IsString() const { return Type == Kind::kText; }
  // The JSON form: the number in decimal (or as sent), the text in double
  // quotes, or null.
  std::string String() const;
  // A raw number reads as its double (an infinity for 1e400) or uint64.
  core::record::Value ToValue() const;
  bool operator==(const ID&) const = default;
  auto operator<=>(const ID&) const = default;
};

// The answers of one batch, gathered until the last of them is in.
struct Batch;

// A request or, with Notif set, a notification (its ID is then 0).
struct Request {
  std::string Method;
  std::optional<core::record::Value> Params;  // absent when the message had none
  jsonrpc2::ID ID;
  bool Notif = false;
  // Set when the request came in a batch: its answer goes out in the
  // batch's array, with the others'.
  std::shared_ptr<jsonrpc2::Batch> Batch;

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
  // The reply as one line of compact JSON (members sorted, as ToValue's
  // writes them), a raw number id as it was sent. Throws the writer's error
  // for a result it cannot write (a NaN).
  std::string ToJSON() const;
};

// One JSON-RPC message read from a stream, or (Invalid) the error answer
// to send, with id null, for a value that is none.
struct Message {
  std::optional<jsonrpc2::Request> Request;
  std::optional<jsonrpc2::Response> Response;
  std::optional<ErrorObject> Invalid;
};
// Reads `value` as a request, notification or reply. Throws core::Error
// ("jsonrpc2: ...") for anything else. An id that is a number but no int64
// is kept as the writer writes that number.
Message ParseMessage(const core::record::Value& value);

// What one line (TCP) or body (HTTP) holds: one message, or the members of
// a batch (a JSON array) in their order.
struct Incoming {
  std::vector<Message> Messages;
  bool Batch = false;
};
// Never throws. Text that is no JSON gives one Invalid message of code
// -32700, an empty array one of -32600 (not a batch: it is answered alone),
// and anything else that is no message, alone or in a batch, an Invalid of
// code -32600. An id that is a number but no int64 keeps its text.
Incoming DecodeIncoming(std::string_view text);
// The same for `value` parsed from `text` (empty: raw number ids as
// ParseMessage keeps them).
Incoming DecodeParsed(const core::record::Value& value, std::string_view text = {});
// One message of `value`, not an array, parsed from `text` (or empty), as
// DecodeParsed reads it; and the message for text that did not parse.
Message ReadMessage(const core::record::Value& value, std::string_view text = {});
Message NotJSON(const core::Error& parse_error);
// The common request read straight from `text`, as DecodeIncoming would read
// it: an object of no members but "jsonrpc" ("2.0"), "method" and "id" (plain
// printable texts, an id of at most 18 digits, or null) and "params" (an
// object, an array or null), each at most once. nullopt for any other text,
// which the full reader takes.
std::optional<Message> ReadPlainRequest(std::string_view text);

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
  // The same for a message already written as compact JSON (an answer
  // whose id must go out as it came in, or a batch's array). The default
  // parses it and calls WriteObject.
  virtual void WriteEncoded(std::string json);
  // The same for an answer (a result or an error reply) to a request
  // that came alone, not in a batch. The default calls WriteEncoded.
  virtual void WriteAnswer(std::string json);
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
    // Asked on the reading task for each batch: an error to answer the
    // whole batch with (once, id null) instead of serving it. Empty: every
    // batch is served.
    std::function<std::optional<ErrorObject>()> RefuseBatch;
  };
  // A connection whose handler receives `ctx` with every message.
  static std::shared_ptr<Connection> New(core::Context ctx, std::shared_ptr<ObjectStream> stream, Handler handler,
                                         Options options);
  ~Connection() override;

  // Pull streams: reads with ReadObject and Receives every message until
  // the stream ends or fails, then Disconnects. Returns when disconnected.
  void Serve();
  // Push streams: one line or body as read (ReceiveText) or parsed
  // (Receive). What is no JSON-RPC message is answered with an error and id
  // null (-32700 for text that is no JSON, -32600 otherwise); a batch is
  // served member by member, its answers sent together as one array once
  // the last is in (nothing when it held only notifications). The
  // connection goes on in every case.
  void ReceiveText(std::string_view text);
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
  // Replies to `request`: alone, or into its batch's array (which the last
  // answer of the batch sends, with that answer's errors).
  void Reply(const core::Context& ctx, const Request& request, const core::record::Value& result);
  void ReplyWithError(const core::Context& ctx, const Request& request, const ErrorObject& error);

  // bolvind::Conn. Call uses a fresh numeric id per request.
  core::record::Value Call(const core::Context& ctx, std::string_view method,
                           const core::record::Value& params) override;
  void Notify(const core::Context& ctx, std::string_view method, const core::record::Value& params) override;

  struct Rep;  // private

 private:
  // Only New makes connections (one allocation with their owner count).
  struct Private {
    explicit Private() = default;
  };

 public:
  Connection(Private, std::unique_ptr<Rep> rep);

 private:
  void Take(Incoming in);
  void Deliver(Message& m, const std::shared_ptr<Batch>& batch);
  void Answer(const ID& id, const core::record::Value& result, const std::shared_ptr<Batch>& batch);
  void AnswerError(const ID& id, const ErrorObject& error, const std::shared_ptr<Batch>& batch);
  std::unique_ptr<Rep> rep_;
};

}  // namespace bolvind::jsonrpc2
