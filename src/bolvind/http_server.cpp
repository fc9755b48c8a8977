// The routes of the HTTP transport: feeds, calls, replies and cancels, tied
// together by the client id.
#include "bolvind/http_server.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bolvind/errors.h"
#include "bolvind/http_routes.h"
#include "bolvind/http_wire.h"
#include "bolvind/workers.h"
#include "core/channel.h"
#include "core/log.h"
#include "core/record/json.h"
#include "core/scope_exit.h"
#include "core/select.h"
#include "core/time.h"

namespace bolvind {

namespace {

using core::record::Value;
using httpwire::Request;
using httpwire::ResponseWriter;

// A failure answered with an HTTP status: its text is the answer's body.
struct HttpError {
  int code = 0;
};

core::Error NewHttpError(int code, std::string text) {
  return core::Error(std::move(text)).WithPayload(HttpError{code});
}

// A call without a feed looks for one this many times, 10 ms apart; the
// budget is shared by all of the call's messages.
constexpr int64_t kFeedLooks = 20;
constexpr auto kFeedLookPause = std::chrono::milliseconds(10);

class HttpHandler;

class FeedStream {
 public:
  FeedStream(std::string cid, ResponseWriter& w, std::shared_ptr<HttpHandler> hh,
             const core::Context& parent)
      : cid_(std::move(cid)), w_(w), hh_(std::move(hh)) {
    auto [ctx, cancel] = core::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void Wait();
  // Hands `msg` to the feed; waits until it is taken, or drops it when the
  // feed or `give_up` ends first.
  void Hand(std::string msg, const core::Context& give_up);

 private:
  void Emit(std::string_view text);

  std::string cid_;
  ResponseWriter& w_;
  std::shared_ptr<HttpHandler> hh_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  int64_t id_ = 0;
  core::Channel<std::string> requestCh_{0};
  friend class HttpHandler;
};

class CallStream final : public jsonrpc2::ObjectStream,
                         public std::enable_shared_from_this<CallStream> {
 public:
  CallStream(std::string cid, std::string method, ResponseWriter& w,
             std::shared_ptr<HttpHandler> hh)
      : cid_(std::move(cid)), method_(std::move(method)), w_(w), hh_(std::move(hh)) {}

  void Wait(const Request& r);
  // Hands a reply body to the call's connection; dropped when the call
  // ends. Throws an HttpError of 400 for a body that is not one JSON-RPC
  // message: the call goes on.
  void HandReply(const std::string& body);
  void CancelWith(int status, std::string_view text);
  void CancelGracefully();

  void WriteObject(const Value& message) override;
  void WriteEncoded(std::string json) override;
  void WriteAnswer(std::string json) override;
  void Close() override { End(); }

 private:
  // Writes the call's HTTP response unless one was written; true if this did.
  bool Answer(int status, std::string_view content_type, std::string_view body);
  void Deliver(const Value& message, const std::string& encoded);
  void SendToFeed(const Value& message, std::string_view method);
  // Ends the call: its context and its strays' (requests that came in a
  // reply body); later replies are dropped.
  void End();

  std::string cid_;
  std::string method_;
  ResponseWriter& w_;  // touched only under mu_ while !answered_
  std::shared_ptr<HttpHandler> hh_;
  int64_t id_ = 0;
  core::Context ctx_;
  // Empty for a call run on the socket thread, which nothing can end while
  // it runs: its context is the request's, and each stray gets one of its
  // own, ended by End.
  core::CancelFunc cancel_;
  std::mutex mu_;  // guards tries_, answered_, ended_, strays_ and conn_
  int64_t tries_ = 0;
  bool ended_ = false;
  std::vector<core::CancelFunc> strays_;
  std::shared_ptr<jsonrpc2::Connection> conn_;  // while the call runs
  std::mutex receive_mu_;  // one reply at a time reaches the connection
  // Set by the first answer, and when the HTTP request ends: the writer
  // belongs to the request, and the handler's task may outlive it.
  bool answered_ = false;
};

class HttpHandler : public std::enable_shared_from_this<HttpHandler> {
 public:
  HttpHandler(jsonrpc2::Handler jrh, std::string secret)
      : jrh_(std::move(jrh)), secret_(std::move(secret)) {}

  // Entry of every HTTP request: the routes, wrapped by H.
  void ServeHTTP(ResponseWriter& w, const Request& r);

  std::shared_ptr<FeedStream> getFeedStream(const std::string& cid) {
    std::lock_guard lock(feedStreamsMutex_);
    auto it = feedStreams_.find(cid);
    return it == feedStreams_.end() ? nullptr : it->second;
  }
  void putFeedStream(const std::string& cid, std::shared_ptr<FeedStream> f) {
    std::lock_guard lock(feedStreamsMutex_);
    feedStreams_[cid] = std::move(f);
  }
  // Removes the entry only while it is `f`: a feed that was replaced leaves
  // its successor in place. True when it removed it.
  bool removeFeedStream(const std::string& cid, const FeedStream* f) {
    std::lock_guard lock(feedStreamsMutex_);
    auto it = feedStreams_.find(cid);
    if (it == feedStreams_.end() || it->second.get() != f) return false;
    feedStreams_.erase(it);
    return true;
  }
  std::shared_ptr<CallStream> getCallStream(const std::string& cid) {
    std::lock_guard lock(callStreamsMutex_);
    auto it = callStreams_.find(cid);
    return it == callStreams_.end() ? nullptr : it->second;
  }
  void putCallStream(const std::string& cid, std::shared_ptr<CallStream> c) {
    std::lock_guard lock(callStreamsMutex_);
    callStreams_[cid] = std::move(c);
  }
  void removeCallStream(const std::string& cid, const CallStream* c) {
    std::lock_guard lock(callStreamsMutex_);
    auto it = callStreams_.find(cid);
    if (it != callStreams_.end() && it->second.get() == c) callStreams_.erase(it);
  }

 private:
  void handle(ResponseWriter& w, const Request& r);
  std::shared_ptr<CallStream> assertCallStream(const Request& r);
  friend class CallStream;

  jsonrpc2::Handler jrh_;
  std::map<std::string, std::shared_ptr<FeedStream>> feedStreams_;
  std::mutex feedStreamsMutex_;
  std::map<std::string, std::shared_ptr<CallStream>> callStreams_;
  std::mutex callStreamsMutex_;
  std::string secret_;
};

// A plain-text answer: the text and a line feed.
void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

// --- feeds ---

void FeedStream::Emit(std::string_view text) {
  std::string event = fmt::format("id: {}\ndata: {}\n\n", id_, text);
  ++id_;
  w_.Write(event);
  w_.Flush();
}

void FeedStream::Wait() {
  w_.SetHeader("content-type", "text/event-stream");
  w_.SetHeader("cache-control", "no-cache");
  w_.WriteHeader(200);
  w_.Write("event: open\n\n");
  w_.Flush();
  for (;;) {
    std::optional<std::string> msg;
    if (core::Select(core::Recv(requestCh_, msg), core::Recv(ctx_.Done())) == 1) break;
    if (msg) Emit(*msg);
  }
  cancel_();
  if (hh_->removeFeedStream(cid_, this)) {
    if (auto call = hh_->getCallStream(cid_)) {
      call->CancelWith(424, "Feed closed while server was awaiting response");
    }
  }
}

void FeedStream::Hand(std::string msg, const core::Context& give_up) {
  core::Select(core::Send(requestCh_, std::move(msg)), core::Recv(ctx_.Done()),
               core::Recv(give_up.Done()));
}

// --- calls ---

bool CallStream::Answer(int status, std::string_view content_type, std::string_view body) {
  std::lock_guard lock(mu_);
  if (answered_) return false;
  answered_ = true;
  w_.SetHeader("content-type", std::string(content_type));
  if (content_type == "application/json") w_.SetHeader("cache-control", "no-cache");
  w_.WriteHeader(status);
  w_.Write(body);
  // Out at once: the handler may go on for a while after its answer (its
  // bookkeeping, or stopping after a cancel).
  w_.End();
  return true;
}

void CallStream::End() {
  std::vector<core::CancelFunc> strays;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    strays.swap(strays_);
  }
  if (cancel_) cancel_();
  for (const core::CancelFunc& cancel : strays) cancel();
}

void CallStream::CancelWith(int status, std::string_view text) {
  Answer(status, "text/plain; charset=utf-8", text);
  End();
}

void CallStream::CancelGracefully() {
  jsonrpc2::Response resp;
  resp.ID = jsonrpc2::ID::Number(id_);
  resp.Error = jsonrpc2::ErrorObject{CodeOperationCancelled.Value, CodeOperationCancelled.Error(), {}};
  try {
    Answer(200, "application/json", core::record::ToJSON(resp.ToValue()));
  } catch (const core::Error& e) {
    core::log::Printf("While writing abort() reply: {}", e.Verbose());
  }
  End();
}

void CallStream::HandReply(const std::string& body) {
  // Refused before it reaches the connection, which would answer it (as
  // the call's answer) and go on.
  jsonrpc2::Incoming in = jsonrpc2::DecodeIncoming(body);
  if (in.Batch) throw NewHttpError(400, "jsonrpc2: a reply is one message, not a batch");
  if (in.Messages[0].Invalid) throw NewHttpError(400, in.Messages[0].Invalid->Message);
  std::lock_guard receiving(receive_mu_);
  std::shared_ptr<jsonrpc2::Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;  // the call has ended: the reply is dropped
    conn = conn_;
  }
  if (!conn || ctx_.Err()) return;
  conn->ReceiveText(body);
}

void CallStream::WriteObject(const Value& message) { Deliver(message, core::record::ToJSON(message)); }

void CallStream::WriteEncoded(std::string json) { Deliver(core::record::ParseJSON(json), json); }

void CallStream::WriteAnswer(std::string json) { Answer(200, "application/json", json); }

void CallStream::Deliver(const Value& message, const std::string& encoded) {
  if (!message.IsObject()) return;
  const auto& obj = message.AsObject();
  if (obj.Find("result") != nullptr || obj.Find("error") != nullptr) {
    Answer(200, "application/json", encoded);
    return;
  }
  const Value* method = obj.Find("method");
  if (method == nullptr) return;
  SendToFeed(message, method->IsString() ? method->AsString() : std::string_view());
}

void CallStream::SendToFeed(const Value& message, std::string_view method) {
  BeforeWaiting();  // the feed may be slow to take it
  if (cid_.empty()) {
    throw NewHttpError(428, fmt::format("Server tried to call '{}', but no CID was specified "
                                        "('X-CID' header is not set)",
                                        method));
  }
  std::shared_ptr<FeedStream> feed;
  for (;;) {
    feed = hh_->getFeedStream(cid_);
    if (feed) break;
    {
      std::lock_guard lock(mu_);
      if (tries_ >= kFeedLooks) break;
      ++tries_;
    }
    std::this_thread::sleep_for(kFeedLookPause);
  }
  if (!feed) {
    throw NewHttpError(428, fmt::format("Server tried to call '{}', but nobody is listening to "
                                        "the feed for CID '{}'",
                                        method, cid_));
  }
  feed->Hand(core::record::ToJSON(message), ctx_);
}

void CallStream::Wait(const Request& r) {
  std::string refusal;
  if (!ParseCallID(r.Header("x-id"), &id_, &refusal)) throw NewHttpError(400, std::move(refusal));
  Value params;
  try {
    params = core::record::ParseJSON(r.body);
  } catch (const core::Error& e) {
    throw NewHttpError(500, fmt::format("encoding the request: {}", e.what()));
  }
  if (RunningInline()) {
    ctx_ = r.ctx;
  } else {
    auto [ctx, cancel] = core::WithCancel(r.ctx);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  auto self = shared_from_this();
  // A request arriving in a reply body is served like the call's own, and
  // ends with it. It comes through HandReply, whose caller holds this call.
  jsonrpc2::Handler stray = [this](const core::Context& hctx,
                                   const std::shared_ptr<jsonrpc2::Connection>& conn,
                                   const jsonrpc2::Request& req) {
    core::Context sctx = hctx;
    if (!cancel_) {
      auto [ctx, cancel] = core::WithCancel(hctx);
      sctx = std::move(ctx);
      std::unique_lock lock(mu_);
      if (ended_) {
        lock.unlock();
        cancel();
      } else {
        strays_.push_back(std::move(cancel));
      }
    }
    bolvind::Go([self = shared_from_this(), sctx, conn, req] {
      try {
        self->hh_->jrh_(sctx, conn, req);
      } catch (const core::Error&) {
        // The daemon's handler answers its own failures; what is left is a
        // reply that could not be sent to a client already gone.
      } catch (const std::exception&) {
        // Nor may anything else end the worker that ran it.
      }
    });
  };
  auto conn = jsonrpc2::Connection::New(ctx_, self, stray, {});
  {
    std::lock_guard lock(mu_);
    conn_ = conn;
  }
  if (!cid_.empty()) hh_->putCallStream(cid_, self);
  core::ScopeExit cleanup([this] {
    End();
    if (!cid_.empty()) hh_->removeCallStream(cid_, this);
    std::shared_ptr<jsonrpc2::Connection> held;
    {
      std::lock_guard lock(mu_);
      answered_ = true;
      held.swap(conn_);
    }
    held->Disconnect(std::nullopt);
  });

  // The request is handled on this task; the connection carries its answer
  // and its requests to the client, whose replies come in through /reply.
  jsonrpc2::Request req;
  req.Method = method_;
  req.Params = std::move(params);
  req.ID = jsonrpc2::ID::Number(id_);
  try {
    hh_->jrh_(ctx_, conn, req);
  } catch (const InlineWouldWait&) {
    throw;  // run again on a worker
  } catch (const core::Error&) {
    // The daemon's handler answers its own failures; what is left is a
    // reply that could not be sent to a client already gone.
  } catch (const std::exception&) {
    // Nor may anything else end the task serving this call.
  }
}

// --- routes ---

std::shared_ptr<CallStream> HttpHandler::assertCallStream(const Request& r) {
  const std::string* cid = r.Header("x-cid");
  if (cid == nullptr || cid->empty()) throw NewHttpError(400, "Missing cid");
  auto call = getCallStream(*cid);
  if (!call) throw NewHttpError(404, fmt::format("No in-flight request with cid '{}'", *cid));
  return call;
}

void HttpHandler::handle(ResponseWriter& w, const Request& r) {
  bolvind::Route route = RouteOf(r, secret_);
  switch (route.kind) {
    case Route::Kind::kRefused:
      if (r.method != "GET" && r.method != "POST") core::log::Printf("Called with invalid method: {}", r.method);
      throw NewHttpError(route.status, std::move(route.text));
    case Route::Kind::kFeed: {
      auto feed = std::make_shared<FeedStream>(route.cid, w, shared_from_this(), r.ctx);
      putFeedStream(route.cid, feed);
      feed->Wait();
      return;
    }
    case Route::Kind::kCall: {
      const std::string* cid = r.Header("x-cid");
      auto call = std::make_shared<CallStream>(cid ? *cid : std::string(), std::move(route.method), w,
                                               shared_from_this());
      call->Wait(r);
      return;
    }
    case Route::Kind::kReply:
      assertCallStream(r)->HandReply(r.body);
      w.WriteHeader(204);
      return;
    case Route::Kind::kCancel:
      assertCallStream(r)->CancelGracefully();
      w.WriteHeader(204);
      return;
  }
}

// H: errors become plain-text answers, faults 500 "Internal Error".
void HttpHandler::ServeHTTP(ResponseWriter& w, const Request& r) {
  try {
    handle(w, r);
  } catch (const core::Error& e) {
    BeforeWaiting();  // an inline request logs its failure from a worker
    core::log::Println(e.Verbose());
    const core::Error& root = e.RootCause();
    if (const HttpError* he = root.Payload<HttpError>()) {
      PlainError(w, he->code, root.Message());
    } else {
      PlainError(w, 500, e.what());
    }
  } catch (const std::exception& e) {
    BeforeWaiting();
    core::log::Printf("Panic! {}", e.what());
    PlainError(w, 500, "Internal Error");
  }
}

}  // namespace

void ServeHTTP(const core::Context& ctx, const Server& server, ServeHTTPParams params) {
  auto hh = std::make_shared<HttpHandler>(params.Handler, server.Secret());
  httpwire::ServeOptions o;
  o.http_fd = params.HTTPListener->Release();
  o.https_fd = params.HTTPSListener->Release();
  o.tls = params.TLSState.Config;
  o.handler = [hh](ResponseWriter& w, const Request& r) { hh->ServeHTTP(w, r); };
  o.shutdown = params.ShutdownChan;
  o.ctx = ctx;
  o.access_log = params.Log;
  o.quick = [](const Request& r) { return QuickCall(r); };
  // Only a POST reads its body, and only one that shows the secret.
  o.body_wanted = [secret = server.Secret()](const Request& r) { return BodyWanted(r, secret); };
  httpwire::Serve(o);
}

}  // namespace bolvind
