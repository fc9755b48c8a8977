// RequestContext: everything one request's handler may use, built by the
// router for that request alone and dropped after its reply.
//
//   core::record::Value Handle(bolvind::RequestContext& rc) {
//     rc.Consumer.Infof("working");
//     rc.StartProgress();
//     rc.WithConn([&](database::Conn& conn) { ... });
//     return core::record::Value::FromRecord(result);
//   }
//
// Thread safety: a RequestContext serves one request but may be used from
// several tasks of that request; its progress tracker and interceptors are
// guarded by its own lock, which is never held while a notification is
// sent. The shared members (pool, node, semaphore, group, HTTP client,
// CancelFuncs) are thread-safe.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bolvind/conn.h"
#include "core/context.h"
#include "core/error.h"
#include "core/record/value.h"
#include "core/semaphore.h"
#include "core/single_flight.h"
#include "database/pool.h"
#include "quarn/state/consumer.h"

namespace models {
struct Profile;
}  // namespace models
namespace p2p {
class Service;
}  // namespace p2p
namespace shardstreamer {
struct RuruvudWrapper;
}  // namespace shardstreamer
namespace vestapi {
class Client;
}  // namespace vestapi
namespace webrig::progress {
class Tracker;
}  // namespace webrig::progress
namespace webrig::timeout {
class Client;
class HTTPTransport;
}  // namespace webrig::timeout

namespace bolvind {

struct RequestContext;

// The result of a request (any JSON value; records through
// Value::FromRecord). Failures are thrown as core::Error or core::Panic.
using RequestHandler = std::function<core::record::Value(RequestContext&)>;
using NotificationHandler = std::function<void(RequestContext&)>;

// Makes an API client for an API key. Never fails.
using GetClientFunc = std::function<std::shared_ptr<vestapi::Client>(std::string_view key)>;

// Identical concurrent fetches share one outcome (the value is what the
// fetch chooses to share).
using FetchGroup = core::SingleFlight<std::string, std::any>;

// A notification handed to an interceptor instead of the client; its
// error (thrown) is what Notify throws.
using NotificationInterceptor = std::function<void(std::string_view method, const core::record::Value& params)>;

// The daemon-wide table of cancel functions of long operations, by
// operation id. Thread-safe.
class CancelFuncs {
 public:
  // Enters `cancel` for `id`, replacing one entered before.
  void Add(const std::string& id, std::function<void()> cancel);
  // Forgets `id`; nothing happens when it is not there.
  void Remove(const std::string& id);
  // When a function is entered for `id`: removes it, calls it (outside the
  // lock) and returns true. Otherwise false.
  bool Call(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, std::function<void()>> Funcs;
};

// The per-request consumer: every message becomes a "Log" notification
// {level, message} through conn->Notify with ctx; send failures are
// ignored. Throws "NewConsumer: missing Conn" when conn is null.
quarn::state::Consumer NewStateConsumer(const std::shared_ptr<bolvind::Conn>& conn, const core::Context& ctx);

// How GetConn waits for a connection: `Tries` waits of at most TryTimeout,
// a random pause of 0..n-1 PauseUnits after the n-th failure. Tests shorten it.
struct ConnRetryPolicy {
  int Tries = 5;
  core::Duration TryTimeout = core::kSecond * 3;
  core::Duration PauseUnit = core::kMillisecond * 100;
};

// A stored profile and an API client made with its key.
struct ProfileAndClient {
  std::shared_ptr<models::Profile> Profile;
  std::shared_ptr<vestapi::Client> Client;
};

struct RequestContext {
  RequestContext() = default;
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  ~RequestContext();

  core::Context Ctx;                                  // ends with the request's connection, call or /cancel
  quarn::state::Consumer Consumer;                    // Log notifications; Progress while tracking
  std::optional<core::record::Value> Params;          // the raw "params"; absent when the message had none
  std::shared_ptr<bolvind::Conn> Conn;                // back to the client
  std::shared_ptr<bolvind::CancelFuncs> CancelFuncs;  // daemon-wide
  database::Pool* dbPool = nullptr;                   // through GetConn/PutConn; owned by the daemon
  GetClientFunc Client;
  std::shared_ptr<p2p::Service> P2PNode;  // possibly the null node
  std::shared_ptr<shardstreamer::RuruvudWrapper> RuruvudWrapper;
  std::shared_ptr<core::Semaphore> FetchSema;  // 50 slots
  std::shared_ptr<webrig::timeout::Client> HTTPClient;
  std::shared_ptr<webrig::timeout::HTTPTransport> HTTPTransport;
  std::string_view BolvinVersion;  // the daemon's, which outlives every request
  std::string_view BolvinVersionString;
  std::shared_ptr<FetchGroup> Group;
  std::function<void()> Shutdown;  // starts the graceful shutdown; returns when its steps are done
  std::function<void(int64_t pid)> AddPID;
  std::function<void(int64_t pid)> RemovePID;
  ConnRetryPolicy ConnRetry;

  // --- talking to the client ---
  // Conn->Call with Ctx: the client's "result". Throws as Conn::Call.
  core::record::Value Call(std::string_view method, const core::record::Value& params);
  // To the interceptor registered for `method` (its error thrown), else
  // Conn->Notify with Ctx. Throws the transport's error.
  void Notify(std::string_view method, const core::record::Value& params);
  void InterceptNotification(std::string_view method, NotificationInterceptor interceptor);
  void StopInterceptingNotification(std::string_view method);

  // --- API clients ---
  // Client("<keyless>").
  std::shared_ptr<vestapi::Client> RootClient() const;
  // The stored profile `profile_id` and a client with its key. Throws
  // "profileId must be non-zero" (no connection taken), "Could not find
  // profile <id>", "Profile <id> lacks API key", or the database's error.
  ProfileAndClient ProfileClient(int64_t profile_id);

  // --- progress ---
  void StartProgress() { StartProgressWithInitialAndTotal(0, 0); }
  void StartProgressWithTotalBytes(int64_t total_bytes) { StartProgressWithInitialAndTotal(0, total_bytes); }
  // Warns "Asked to start progress but already tracking progress!" when a
  // tracker runs; otherwise starts one (silent bar, 125 ms refresh).
  void StartProgressWithInitialAndTotal(double initial, int64_t total_bytes);
  // Warns "Asked to stop progress but wasn't tracking progress!" when none runs.
  void EndProgress();
  // Points Consumer's progress callbacks at this request's tracker (the
  // router does this for every request it runs).
  void WireProgress();

  // --- database ---
  // A connection of the pool: up to 5 tries of at most 3 s (never past the
  // end of Ctx), a random pause of 0..n-1 times 100 ms after the n-th
  // failure; its statements are interrupted when Ctx ends. Throws
  // NewError(CodeDatabaseBusy) after the fifth failure, Ctx's error when
  // Ctx ends while waiting. Give it back with PutConn (or let it go out of
  // scope).
  database::Conn GetConn();
  void PutConn(database::Conn conn);
  // fn(conn) with a connection of GetConn, given back when fn returns or
  // throws. A template: a std::function of the caller's lambda would allocate.
  template <class Fn>
  void WithConn(Fn&& fn) {
    database::Conn conn = GetConn();
    fn(conn);
  }
  bool WithConnBool(const std::function<bool(database::Conn&)>& fn);
  std::string WithConnString(const std::function<std::string(database::Conn&)>& fn);

 private:
  std::mutex mu_;
  std::map<std::string, NotificationInterceptor, std::less<>> notificationInterceptors;
  std::shared_ptr<webrig::progress::Tracker> tracker;
};

}  // namespace bolvind
