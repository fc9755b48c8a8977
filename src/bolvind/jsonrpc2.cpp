/*
 * Carries JSON-RPC 2.0 messages in both directions over one ObjectStream. Incoming text or values
 * are decoded and pass through Deliver, which gives requests to the handler and hands responses to
 * the Call that waits for them. Answers go straight to the stream or, for a batch, are gathered
 * until the last one sends the whole array. One mutex guards the connection's flags, call ids and
 * waiting calls, and it is released before a stream write, a log call or a handler runs.
 * Disconnect takes effect once: it refuses further writes, gives the waiting calls their error,
 * closes the stream and then wakes them.
 */
#include "bolvind/jsonrpc2.h"

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "bolvind/workers.h"
#include "core/log.h"
#include "core/record/json.h"
#include "core/select.h"

namespace bolvind::jsonrpc2 {

using core::record::Value;

namespace {

// Made on first use, which keeps it independent of the order in which static objects are built.
const core::Error& ErrClosedConn() {
  static const core::Error e = core::Sentinel("jsonrpc2: connection is closed");
  return e;
}

bool IsSecretMember(std::string_view key) { return key == "secret" || key == "apiKey"; }
// HTMLLaunch carries the game's environment, which may hold keys.
bool IsSecretMemberWithEnv(std::string_view key) { return IsSecretMember(key) || key == "env"; }

// The message log's JSON: secrets masked.
std::string LogJSON(const std::optional<Value>& v, std::string_view method) {
  // The method decides which members are masked, which is why the methods of open requests are
  // remembered by id: a result on its own does not say what it answers.
  if (!v) return "null";
  auto options = core::record::WriteOptions::Redacted(method == "HTMLLaunch" ? &IsSecretMemberWithEnv
                                                                              : &IsSecretMember);
  // A value that cannot be written as JSON must not fail the message being logged, so the error's
  // text takes its place.
  try {
    return core::record::ToJSON(*v, options);
  } catch (const core::Error& e) {
    return fmt::format("<{}>", e.Message());
  }
}

}  // namespace

// A stream that does not override this is write-only: Serve sees its end at once and disconnects
// without an error.
bool ObjectStream::ReadObject(Value*) { return false; }

// For streams that override only WriteObject: the text is parsed back into a value. A stream that
// can send text directly saves that step by overriding this.
void ObjectStream::WriteEncoded(std::string json) { WriteObject(core::record::ParseJSON(json)); }

void ObjectStream::WriteAnswer(std::string json) { WriteEncoded(std::move(json)); }

// --- batches ---

struct Batch {
  // Guards the members below, as handlers may answer from several threads.
  std::mutex mu;
  // Answers still to come, and one more while the batch is handed out.
  size_t waiting = 1;
  // Has no closing bracket; whoever sends the array adds it. It stays empty when no member
  // produced an answer, and then nothing is sent.
  std::string array;  // "[" and the answers so far, comma-separated

  // Adds one answer (or, with none, only counts one in); true when it was
  // the last to come: `array` then holds the whole batch's.
  bool Add(const std::optional<std::string>& answer) {
    std::lock_guard lock(mu);
    if (answer) {
      array += array.empty() ? '[' : ',';
      array += *answer;
    }
    // Just one caller gets true, and no answer is added after that, so it may read `array` without
    // the lock. With two requests answered at once the count goes 1, 2, 1, 2, 1, and Take's own
    // Add brings it to 0. Without that extra one the first answer would already reach 0 and go out
    // alone.
    return --waiting == 0;
  }
  // Has to come before the member can be answered, or the count could reach zero too early.
  void Expect() {
    std::lock_guard lock(mu);
    ++waiting;
  }
};


// --- Connection ---

namespace {

// A daemon-to-client call waiting for its reply.
struct Pending {
  // Closed after `response` or `error` has been set under the connection's mutex. Whoever takes
  // the entry out of Rep::pending fills it in, so a reply and a disconnect cannot both do so.
  core::Signal done;
  std::optional<Response> response;  // set before done closes
  std::optional<core::Error> error;  // the connection ended first
};

}  // namespace

struct Connection::Rep {
  core::Context ctx;
  std::shared_ptr<ObjectStream> stream;
  Handler handler;
  LogFunc log;
  // Asked once for each batch; an error it returns answers the batch as a whole.
  std::function<std::optional<ErrorObject>()> refuse_batch;

  std::mutex mu;
  // Set first in Disconnect; from then on writes and new calls are refused, though the stream may
  // still be closing.
  bool closed = false;
  bool ended = false;  // Disconnect has done all it does
  // Made when first asked for: most connections (an HTTP call's) never are.
  std::optional<core::Signal> disconnected;
  // Numbers the calls this side makes, from 0 up, so that no two calls on a connection share an
  // id.
  int64_t next_id = 0;
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  // For the message log: methods of requests in both directions by id.
  std::map<ID, std::string> received_methods;
  // Like the map above, filled only when there is a log, and an entry goes with its answer.
  std::map<int64_t, std::string> sent_methods;

  // The lock covers the check alone, so a slow write holds up nobody else. The connection may
  // therefore close between the check and the write, and nothing here keeps two writes apart: both
  // are left to the stream.
  void Write(const Value& message) {
    {
      std::lock_guard lock(mu);
      if (closed) throw ErrClosedConn();
    }
    stream->WriteObject(message);
  }
  void WriteEncoded(std::string json) {
    {
      std::lock_guard lock(mu);
      if (closed) throw ErrClosedConn();
    }
    stream->WriteEncoded(std::move(json));
  }
  void WriteAnswer(std::string json) {
    {
      std::lock_guard lock(mu);
      if (closed) throw ErrClosedConn();
    }
    stream->WriteAnswer(std::move(json));
  }
  // Sends `r`, the answer to a request of `batch` (or to none).
  void Answer(const Response& r, const std::shared_ptr<Batch>& batch) {
    if (batch) {
      // A failure is kept back until the batch has counted this member; thrown at once, it would
      // leave the batch waiting forever for an answer that cannot come.
      std::optional<std::string> json;
      std::optional<core::Error> failed;
      try {
        json = r.ToJSON();
      } catch (const core::Error& e) {
        failed = e;
      }
      // The others' answers still go out when this one cannot be written.
      if (batch->Add(json) && !batch->array.empty()) WriteEncoded(batch->array + ']');
      if (failed) throw *failed;
      return;
    }
    WriteAnswer(r.ToJSON());
  }
};

Connection::Connection(Private, std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
// Defined here because destroying the unique_ptr needs the complete Rep.
Connection::~Connection() = default;

// Connections have to be owned by a shared_ptr, since Deliver passes shared_from_this to the
// handler.
std::shared_ptr<Connection> Connection::New(core::Context ctx, std::shared_ptr<ObjectStream> stream, Handler handler,
                                            Options options) {
  auto rep = std::make_unique<Rep>();
  rep->ctx = std::move(ctx);
  rep->stream = std::move(stream);
  rep->handler = std::move(handler);
  rep->log = std::move(options.Log);
  rep->refuse_batch = std::move(options.RefuseBatch);
  return std::make_shared<Connection>(Private(), std::move(rep));
}

void Connection::Serve() {
  std::optional<core::Error> err;
  try {
    for (;;) {
      Value v;
      if (!rep_->stream->ReadObject(&v)) break;
      // The next message is not read until this returns, so a handler that blocks here also holds
      // up the replies to this side's own calls.
      Receive(v);
      {
        std::lock_guard lock(rep_->mu);
        // A handler may have disconnected meanwhile; there is nothing left to read or to close.
        if (rep_->ended) return;
      }
    }
  } catch (const core::Error& e) {
    err = e;
  } catch (...) {
    err = core::FromCurrentException();
  }
  Disconnect(err);
}

// Tries the cheapest way first: a plain request is read straight from the text, other text is
// parsed in full, and only an array goes through the batch code.
void Connection::ReceiveText(std::string_view text) {
  if (std::optional<Message> m = ReadPlainRequest(text)) {
    Deliver(*m, nullptr);
    return;
  }
  Value value;
  try {
    value = core::record::ParseJSON(text);
  } catch (const core::Error& e) {
    // Goes through Deliver like any other invalid message, so the sender gets an error with a null
    // id.
    Message m = NotJSON(e);
    Deliver(m, nullptr);
    return;
  }
  if (!value.IsArray()) {
    // The common case, one message, without a batch's bookkeeping.
    Message m = ReadMessage(value, text);
    Deliver(m, nullptr);
    return;
  }
  Take(DecodeParsed(value, text));
}

void Connection::Receive(const Value& value) { Take(DecodeParsed(value)); }

void Connection::Take(Incoming in) {
  if (!in.Batch) {
    Deliver(in.Messages[0], nullptr);
    return;
  }
  // A refused batch gets one single error, not an array, and none of its members reaches the
  // handler.
  if (rep_->refuse_batch) {
    if (std::optional<ErrorObject> refusal = rep_->refuse_batch()) {
      Message m;
      m.Invalid = std::move(refusal);
      Deliver(m, nullptr);
      return;
    }
  }
  // Shared, because each request keeps it until its answer is given, which may be long after this
  // method has returned.
  auto batch = std::make_shared<Batch>();
  for (Message& m : in.Messages) Deliver(m, batch);
  // The members are handed out: the last answer, maybe this, sends them.
  try {
    // Takes back the one the count started with. If the handlers have answered everything already,
    // the array goes out from here; otherwise the last answer sends it.
    if (batch->Add(std::nullopt) && !batch->array.empty()) rep_->WriteEncoded(batch->array + ']');
  } catch (const core::Error&) {
    // The client is gone: nobody is left to answer.
  }
}

// Handles the three kinds of message: invalid ones are answered here, requests go to the handler
// and responses wake a caller. Parts of `m` are moved out or changed, so it is not to be used
// again afterwards.
void Connection::Deliver(Message& m, const std::shared_ptr<Batch>& batch) {
  if (m.Invalid) {
    if (rep_->log) rep_->log(fmt::format("--> invalid: {}", m.Invalid->Message));
    Response r;
    r.ID = ID::Null();
    r.Error = std::move(m.Invalid);
    // An invalid member was not counted yet, and Answer will count it off again.
    if (batch) batch->Expect();
    if (rep_->log) rep_->log(fmt::format("<-- error #null: (no previous request): {}", LogJSON(r.Error->ToValue(), "")));
    try {
      rep_->Answer(r, batch);
    } catch (const core::Error&) {
      // The client is gone: nobody is left to answer.
    }
    return;
  }
  if (m.Request) {
    Request& r = *m.Request;
    if (rep_->log) {
      if (r.Notif) {
        rep_->log(fmt::format("--> notif: {}: {}", r.Method, LogJSON(r.Params, r.Method)));
      } else {
        {
          // Recorded before the handler runs, as the handler may answer at once. Notifications are
          // left out: no answer would ever remove their entry.
          std::lock_guard lock(rep_->mu);
          rep_->received_methods[r.ID] = r.Method;
        }
        rep_->log(fmt::format("--> request #{}: {}: {}", r.ID.String(), r.Method, LogJSON(r.Params, r.Method)));
      }
    }
    // Notifications get no answer and so do not count. A batch of nothing else goes from 1 to 0 in
    // Take with an empty array, and nothing is written.
    if (batch && !r.Notif) {
      batch->Expect();
      r.Batch = batch;
    }
    if (rep_->handler) rep_->handler(rep_->ctx, shared_from_this(), r);
    return;
  }
  const Response& r = *m.Response;
  std::shared_ptr<Pending> waiting;
  std::string method = "(no matching request)";
  {
    std::lock_guard lock(rep_->mu);
    // Call gives out numbers only, so a response with another kind of id cannot belong to a
    // waiting call.
    if (r.ID.Type == ID::Kind::kNumber) {
      if (auto it = rep_->pending.find(r.ID.Num); it != rep_->pending.end()) {
        waiting = it->second;
        // Taken out under the lock, so a second response with the same id finds nobody and is
        // merely logged.
        rep_->pending.erase(it);
      }
      if (auto it = rep_->sent_methods.find(r.ID.Num); it != rep_->sent_methods.end()) {
        method = it->second;
        rep_->sent_methods.erase(it);
      }
    }
    if (waiting) waiting->response = r;
  }
  if (rep_->log) {
    if (r.Error) {
      rep_->log(fmt::format("--> error #{}: {}: {}", r.ID.String(), method, LogJSON(r.Error->ToValue(), method)));
    } else {
      rep_->log(fmt::format("--> result #{}: {}: {}", r.ID.String(), method, LogJSON(r.Result, method)));
    }
  }
  // Last of all, so that the result is in place and logged before the caller goes on.
  if (waiting) waiting->done.Close();
}

void Connection::Disconnect(const std::optional<core::Error>& err) {
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(rep_->mu);
    // Later callers leave at once, possibly while the first is still closing the stream; `ended`
    // tells when that is over.
    if (rep_->closed) return;
    rep_->closed = true;
    // From here on neither a late response nor a cancelled call finds these entries; waking them
    // is up to this method.
    pending.swap(rep_->pending);
    for (auto& [id, p] : pending) p->error = err ? core::Wrap(*err, "jsonrpc2: connection is closed") : ErrClosedConn();
  }
  if (err) core::log::Printf("jsonrpc2: protocol error: {}", *err);
  try {
    rep_->stream->Close();
  } catch (const core::Error&) {
    // The connection is over either way; its waiters are told below.
  }
  for (auto& [id, p] : pending) p->done.Close();
  std::optional<core::Signal> notify;
  {
    // `ended` is set and the signal fetched under one lock, so DisconnectNotify either made its
    // signal in time to be closed here or sees `ended` and closes it itself.
    std::lock_guard lock(rep_->mu);
    rep_->ended = true;
    notify = rep_->disconnected;
  }
  if (notify) notify->Close();
}

core::Signal Connection::DisconnectNotify() const {
  std::lock_guard lock(rep_->mu);
  if (!rep_->disconnected) {
    rep_->disconnected.emplace();
    if (rep_->ended) rep_->disconnected->Close();
  }
  return rep_->disconnected->WaitOnly();
}

namespace {

// Removes the entry it returns, so the map holds no more than the requests still unanswered; a
// second answer to the same id is logged as having no request.
std::string TakeMethod(std::mutex& mu, std::map<ID, std::string>& methods, const ID& id) {
  std::lock_guard lock(mu);
  auto it = methods.find(id);
  if (it == methods.end()) return "(no previous request)";
  std::string method = std::move(it->second);
  methods.erase(it);
  return method;
}

}  // namespace

// By id alone the answer goes out on its own. A request that came in a batch needs the overload
// taking the Request, or its batch would keep waiting for it.
void Connection::Reply(const core::Context&, const ID& id, const Value& result) { Answer(id, result, nullptr); }

void Connection::ReplyWithError(const core::Context&, const ID& id, const ErrorObject& error) {
  AnswerError(id, error, nullptr);
}

void Connection::Reply(const core::Context&, const Request& request, const Value& result) {
  Answer(request.ID, result, request.Batch);
}

void Connection::ReplyWithError(const core::Context&, const Request& request, const ErrorObject& error) {
  AnswerError(request.ID, error, request.Batch);
}

void Connection::Answer(const ID& id, const Value& result, const std::shared_ptr<Batch>& batch) {
  if (rep_->log) {
    std::string method = TakeMethod(rep_->mu, rep_->received_methods, id);
    rep_->log(fmt::format("<-- result #{}: {}: {}", id.String(), method, LogJSON(result, method)));
  }
  if (!batch) {
    // Written as Response::ToJSON writes it, without copying the result;
    // a small answer, the common one, in one allocation.
    std::string out;
    out.reserve(256);
    out += "{\"id\":";
    out += id.String();
    out += ",\"jsonrpc\":\"2.0\",\"result\":";
    // If the result cannot be written as JSON this throws before the stream has been given
    // anything, so no half answer is sent.
    core::record::AppendJSON(&out, result);
    out += '}';
    rep_->WriteAnswer(std::move(out));
    return;
  }
  Response r;
  r.ID = id;
  r.Result = result;
  rep_->Answer(r, batch);
}

void Connection::AnswerError(const ID& id, const ErrorObject& error, const std::shared_ptr<Batch>& batch) {
  Response r;
  r.ID = id;
  r.Error = error;
  if (rep_->log) {
    std::string method = TakeMethod(rep_->mu, rep_->received_methods, id);
    rep_->log(fmt::format("<-- error #{}: {}: {}", id.String(), method, LogJSON(error.ToValue(), method)));
  }
  rep_->Answer(r, batch);
}

// Sends a request and blocks until its reply, the end of the connection or the end of `ctx`; the
// last two, a failed write and an error reply are thrown.
Value Connection::Call(const core::Context& ctx, std::string_view method, const Value& params) {
  BeforeWaiting();  // the reply comes in on the thread that reads
  auto p = std::make_shared<Pending>();
  Request r;
  r.Method = std::string(method);
  r.Params = params;
  {
    // The check and the registration share one lock, so a Disconnect either comes first and makes
    // this throw, or finds the entry and wakes it. The entry has to exist before the request is
    // sent, as the reply may arrive before the write returns.
    std::lock_guard lock(rep_->mu);
    if (rep_->closed) throw ErrClosedConn();
    r.ID = ID::Number(rep_->next_id++);
    rep_->pending[r.ID.Num] = p;
    if (rep_->log) rep_->sent_methods[r.ID.Num] = r.Method;
  }
  // Harmless when a reply or Disconnect has already taken the entry out.
  auto forget = [&] {
    std::lock_guard lock(rep_->mu);
    rep_->pending.erase(r.ID.Num);
    rep_->sent_methods.erase(r.ID.Num);
  };
  if (rep_->log) {
    rep_->log(fmt::format("<-- request #{}: {}: {}", r.ID.String(), r.Method, LogJSON(r.Params, r.Method)));
  }
  try {
    rep_->stream->WriteObject(r.ToValue());
  } catch (...) {
    forget();
    throw;
  }
  // Index 1 is the context. Both may be ready together, and then `done` is looked at again so that
  // a reply already received wins over the cancellation.
  if (core::Select(core::Recv(p->done), core::Recv(ctx.Done())) == 1 && !p->done.IsClosed()) {
    forget();
    throw *ctx.Err();
  }
  std::lock_guard lock(rep_->mu);
  // `done` closes with either an error or a response in place, so without an error the response
  // may be read.
  if (p->error) throw *p->error;
  const Response& resp = *p->response;
  if (resp.Error) {
    // The code and data travel as the error's payload, where a caller can get at them without
    // parsing the message.
    ReplyError e{resp.Error->Code, resp.Error->Message, resp.Error->Data};
    throw core::Errorf("client error {}: {}", e.Code, e.Message).WithPayload(std::move(e));
  }
  return resp.Result ? *resp.Result : Value();
}

// Has no id and registers nothing, so it returns once the message is written and cannot tell
// whether the client acted on it. On a closed connection it throws.
void Connection::Notify(const core::Context&, std::string_view method, const Value& params) {
  Request r;
  r.Method = std::string(method);
  r.Params = params;
  r.Notif = true;
  if (rep_->log) rep_->log(fmt::format("<-- notif: {}: {}", r.Method, LogJSON(r.Params, r.Method)));
  rep_->Write(r.ToValue());
}

}  // namespace bolvind::jsonrpc2
