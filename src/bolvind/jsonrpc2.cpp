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

const core::Error& ErrClosedConn() {
  static const core::Error e = core::Sentinel("jsonrpc2: connection is closed");
  return e;
}

bool IsSecretMember(std::string_view key) { return key == "secret" || key == "apiKey"; }
// HTMLLaunch carries the game's environment, which may hold keys.
bool IsSecretMemberWithEnv(std::string_view key) { return IsSecretMember(key) || key == "env"; }

// The message log's JSON: secrets masked.
std::string LogJSON(const std::optional<Value>& v, std::string_view method) {
  if (!v) return "null";
  auto options = core::record::WriteOptions::Redacted(method == "HTMLLaunch" ? &IsSecretMemberWithEnv
                                                                              : &IsSecretMember);
  try {
    return core::record::ToJSON(*v, options);
  } catch (const core::Error& e) {
    return fmt::format("<{}>", e.Message());
  }
}

ID ParseID(const Value& v) {
  if (v.IsString()) return ID::Text(v.AsString());
  if (v.IsInt()) return ID::Number(v.AsInt());
  if (v.IsUint() && v.AsUint() <= uint64_t(INT64_MAX)) return ID::Number(int64_t(v.AsUint()));
  throw core::Errorf("jsonrpc2: invalid id {}", core::record::ToJSON(v));
}

}  // namespace

std::string ID::String() const {
  if (!IsString) return std::to_string(Num);
  std::string out;
  core::record::AppendQuoted(&out, Str);
  return out;
}

Value ID::ToValue() const { return IsString ? Value(Str) : Value(Num); }

Value Request::ToValue() const {
  Value v = Value::MakeObject();
  v["jsonrpc"] = "2.0";
  v["method"] = Method;
  if (Params) v["params"] = *Params;
  if (!Notif) v["id"] = ID.ToValue();
  return v;
}

Value ErrorObject::ToValue() const {
  Value v = Value::MakeObject();
  v["code"] = Code;
  v["message"] = Message;
  if (Data) v["data"] = *Data;
  return v;
}

Value Response::ToValue() const {
  Value v = Value::MakeObject();
  v["jsonrpc"] = "2.0";
  v["id"] = ID.ToValue();
  if (Error) {
    v["error"] = Error->ToValue();
  } else {
    v["result"] = Result ? *Result : Value();
  }
  return v;
}

Message ParseMessage(const Value& value) {
  if (!value.IsObject()) throw core::Errorf("jsonrpc2: message is a JSON {}, not an object", value.TypeName());
  const core::record::Object& o = value.AsObject();
  Message m;
  const Value* id = o.Find("id");
  if (const Value* method = o.Find("method")) {
    if (!method->IsString()) throw core::New("jsonrpc2: \"method\" is not a string");
    Request r;
    r.Method = method->AsString();
    // A "params": null is kept: it decodes as an empty record, while a
    // missing member is refused by the wrappers.
    if (const Value* params = o.Find("params")) r.Params = *params;
    if (id == nullptr || id->IsNull()) {
      r.Notif = true;
    } else {
      r.ID = ParseID(*id);
    }
    m.Request = std::move(r);
    return m;
  }
  const Value* result = o.Find("result");
  const Value* error = o.Find("error");
  if (id == nullptr || (result == nullptr && error == nullptr)) {
    throw core::New("jsonrpc2: message is neither a request nor a response");
  }
  Response r;
  r.ID = ParseID(*id);
  if (error != nullptr && !error->IsNull()) {
    if (!error->IsObject()) throw core::New("jsonrpc2: \"error\" is not an object");
    ErrorObject e;
    if (const Value* c = error->Find("code"); c != nullptr && c->IsInt()) e.Code = c->AsInt();
    if (const Value* msg = error->Find("message"); msg != nullptr && msg->IsString()) e.Message = msg->AsString();
    if (const Value* d = error->Find("data"); d != nullptr && !d->IsNull()) e.Data = *d;
    r.Error = std::move(e);
  } else {
    r.Result = result != nullptr ? *result : Value();
  }
  m.Response = std::move(r);
  return m;
}

bool ObjectStream::ReadObject(Value*) { return false; }

// --- Connection ---

namespace {

// A daemon-to-client call waiting for its reply.
struct Pending {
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
  core::Signal disconnected;

  std::mutex mu;
  bool closed = false;
  int64_t next_id = 0;
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  // For the message log: methods of requests in both directions by id.
  std::map<ID, std::string> received_methods;
  std::map<int64_t, std::string> sent_methods;

  void Write(const Value& message) {
    {
      std::lock_guard lock(mu);
      if (closed) throw ErrClosedConn();
    }
    stream->WriteObject(message);
  }
};

Connection::Connection(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::New(core::Context ctx, std::shared_ptr<ObjectStream> stream, Handler handler,
                                            Options options) {
  auto rep = std::make_unique<Rep>();
  rep->ctx = std::move(ctx);
  rep->stream = std::move(stream);
  rep->handler = std::move(handler);
  rep->log = std::move(options.Log);
  return std::shared_ptr<Connection>(new Connection(std::move(rep)));
}

void Connection::Serve() {
  std::optional<core::Error> err;
  try {
    for (;;) {
      Value v;
      if (!rep_->stream->ReadObject(&v)) break;
      Receive(v);
      if (rep_->disconnected.IsClosed()) return;
    }
  } catch (const core::Error& e) {
    err = e;
  } catch (...) {
    err = core::FromCurrentException();
  }
  Disconnect(err);
}

void Connection::Receive(const Value& value) {
  Message m;
  try {
    m = ParseMessage(value);
  } catch (const core::Error& e) {
    Disconnect(e);
    return;
  }
  if (m.Request) {
    const Request& r = *m.Request;
    if (rep_->log) {
      if (r.Notif) {
        rep_->log(fmt::format("--> notif: {}: {}", r.Method, LogJSON(r.Params, r.Method)));
      } else {
        {
          std::lock_guard lock(rep_->mu);
          rep_->received_methods[r.ID] = r.Method;
        }
        rep_->log(fmt::format("--> request #{}: {}: {}", r.ID.String(), r.Method, LogJSON(r.Params, r.Method)));
      }
    }
    if (rep_->handler) rep_->handler(rep_->ctx, shared_from_this(), r);
    return;
  }
  const Response& r = *m.Response;
  std::shared_ptr<Pending> waiting;
  std::string method = "(no matching request)";
  {
    std::lock_guard lock(rep_->mu);
    if (!r.ID.IsString) {
      if (auto it = rep_->pending.find(r.ID.Num); it != rep_->pending.end()) {
        waiting = it->second;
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
  if (waiting) waiting->done.Close();
}

void Connection::Disconnect(const std::optional<core::Error>& err) {
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(rep_->mu);
    if (rep_->closed) return;
    rep_->closed = true;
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
  rep_->disconnected.Close();
}

core::Signal Connection::DisconnectNotify() const { return rep_->disconnected.WaitOnly(); }

namespace {

std::string TakeMethod(std::mutex& mu, std::map<ID, std::string>& methods, const ID& id) {
  std::lock_guard lock(mu);
  auto it = methods.find(id);
  if (it == methods.end()) return "(no previous request)";
  std::string method = std::move(it->second);
  methods.erase(it);
  return method;
}

}  // namespace

void Connection::Reply(const core::Context&, const ID& id, const Value& result) {
  Response r;
  r.ID = id;
  r.Result = result;
  if (rep_->log) {
    std::string method = TakeMethod(rep_->mu, rep_->received_methods, id);
    rep_->log(fmt::format("<-- result #{}: {}: {}", id.String(), method, LogJSON(result, method)));
  }
  rep_->Write(r.ToValue());
}

void Connection::ReplyWithError(const core::Context&, const ID& id, const ErrorObject& error) {
  Response r;
  r.ID = id;
  r.Error = error;
  if (rep_->log) {
    std::string method = TakeMethod(rep_->mu, rep_->received_methods, id);
    rep_->log(fmt::format("<-- error #{}: {}: {}", id.String(), method, LogJSON(error.ToValue(), method)));
  }
  rep_->Write(r.ToValue());
}

Value Connection::Call(const core::Context& ctx, std::string_view method, const Value& params) {
  BeforeWaiting();  // the reply comes in on the thread that reads
  auto p = std::make_shared<Pending>();
  Request r;
  r.Method = std::string(method);
  r.Params = params;
  {
    std::lock_guard lock(rep_->mu);
    if (rep_->closed) throw ErrClosedConn();
    r.ID = ID::Number(rep_->next_id++);
    rep_->pending[r.ID.Num] = p;
    if (rep_->log) rep_->sent_methods[r.ID.Num] = r.Method;
  }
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
  if (core::Select(core::Recv(p->done), core::Recv(ctx.Done())) == 1 && !p->done.IsClosed()) {
    forget();
    throw *ctx.Err();
  }
  std::lock_guard lock(rep_->mu);
  if (p->error) throw *p->error;
  const Response& resp = *p->response;
  if (resp.Error) {
    ReplyError e{resp.Error->Code, resp.Error->Message, resp.Error->Data};
    throw core::Errorf("client error {}: {}", e.Code, e.Message).WithPayload(std::move(e));
  }
  return resp.Result ? *resp.Result : Value();
}

void Connection::Notify(const core::Context&, std::string_view method, const Value& params) {
  Request r;
  r.Method = std::string(method);
  r.Params = params;
  r.Notif = true;
  if (rep_->log) rep_->log(fmt::format("<-- notif: {}: {}", r.Method, LogJSON(r.Params, r.Method)));
  rep_->Write(r.ToValue());
}

}  // namespace bolvind::jsonrpc2
