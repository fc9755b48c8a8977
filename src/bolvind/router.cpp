#include "bolvind/router.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "bolvind/errors.h"
#include "bolvind/workers.h"
#include "core/log.h"
#include "core/scope_exit.h"
#include "core/time.h"
#include "p2p/p2p.h"

namespace bolvind {

using core::record::Value;

namespace {

// What the shutdown's log shows of a request still running. It lives in
// the dispatch's frame, linked into the router's list of requests in flight
// in the order they came: no allocation per request.
struct InFlightRequest {
  core::Time DispatchedAt;
  const jsonrpc2::Request* Request = nullptr;
  InFlightRequest* Prev = this;
  InFlightRequest* Next = this;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The children of every process, from /proc.
std::map<int64_t, std::vector<int64_t>> ChildrenByParent() {
  std::map<int64_t, std::vector<int64_t>> children;
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (proc == nullptr) return children;
  while (dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::string path = fmt::format("/proc/{}/stat", pid);
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "re"));
    if (f == nullptr) continue;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f.get());
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    long ppid = 0;
    if (std::sscanf(close + 1, " %*c %ld", &ppid) != 1) continue;
    children[ppid].push_back(pid);
  }
  return children;
}

bool ProcessExists(int64_t pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

}  // namespace

void KillProcess(int64_t pid) {
  if (pid <= 0) throw core::Errorf("kill {}: invalid process id", pid);
  // The whole tree is listed first, so that children re-parented by their
  // parent's death are still found.
  std::map<int64_t, std::vector<int64_t>> children = ChildrenByParent();
  std::vector<int64_t> tree{pid};
  std::set<int64_t> seen{pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (int64_t child : children[tree[i]]) {
      if (seen.insert(child).second) tree.push_back(child);
    }
  }
  // A launched game leads a process group of its own: the group also holds
  // descendants whose parent has gone, which the tree no longer shows.
  const bool leads_group = ::getpgid(pid_t(pid)) == pid_t(pid);
  if (::kill(pid_t(pid), SIGKILL) != 0) throw core::ErrnoError("kill", std::to_string(pid));
  for (size_t i = 1; i < tree.size(); ++i) ::kill(pid_t(tree[i]), SIGKILL);
  if (leads_group) ::kill(-pid_t(pid), SIGKILL);
}

namespace {

// Finds a method by the view of its name, without making a string of it.
struct MethodHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct Router::Rep {
  RouterParams params;
  // Hashed: every request looks its method up.
  std::unordered_map<std::string, RequestHandler, MethodHash, std::equal_to<>> Handlers;
  std::unordered_map<std::string, NotificationHandler, MethodHash, std::equal_to<>> NotificationHandlers;
  std::shared_ptr<bolvind::CancelFuncs> cancelFuncs = std::make_shared<bolvind::CancelFuncs>();
  std::shared_ptr<core::Semaphore> fetchSema;
  std::shared_ptr<FetchGroup> group = std::make_shared<FetchGroup>();
  core::Signal shutdownChan;

  std::mutex initiateMu;  // held while the shutdown's steps run
  bool initiated = false;
  bool completed = false;  // under inflightLock

  std::mutex inflightLock;
  bool shuttingDown = false;
  InFlightRequest inflightRequests;  // the list's head; no request of its own

  std::mutex subPIDLock;
  std::map<int64_t, bool> subPIDs;

  // REQUIRES: inflightLock held.
  void completeShutdown() {
    if (completed) return;
    completed = true;
    core::log::Println("No in-flight requests left, we can shut down now.");
    shutdownChan.Close();
  }

  // REQUIRES: inflightLock held.
  bool noneInFlight() const { return inflightRequests.Next == &inflightRequests; }

  void beginRequest(InFlightRequest* r) {
    std::lock_guard lock(inflightLock);
    r->Prev = inflightRequests.Prev;
    r->Next = &inflightRequests;
    r->Prev->Next = r;
    inflightRequests.Prev = r;
  }

  void endRequest(InFlightRequest* r) {
    std::lock_guard lock(inflightLock);
    r->Prev->Next = r->Next;
    r->Next->Prev = r->Prev;
    if (!shuttingDown) return;
    if (noneInFlight()) {
      completeShutdown();
      return;
    }
    core::log::Println("In-flight requests preventing shutdown: ");
    core::Time now = core::Time::Now();
    for (const InFlightRequest* o = inflightRequests.Next; o != &inflightRequests; o = o->Next) {
      core::log::Println(fmt::format(" - [{}] {} ({})", o->Request->ID.String(), o->Request->Method,
                                     now.Sub(o->DispatchedAt).String()));
    }
  }
};

Router::Router(RouterParams params) : rep_(std::make_unique<Rep>()) {
  rep_->fetchSema = std::make_shared<core::Semaphore>(params.FetchSlots);
  rep_->params = std::move(params);
}

Router::~Router() = default;

void Router::Register(std::string_view method, RequestHandler handler) {
  if (rep_->Handlers.contains(method)) throw core::Panic(fmt::format("Can't register handler twice for {}", method));
  rep_->Handlers.emplace(std::string(method), std::move(handler));
}

void Router::RegisterNotification(std::string_view method, NotificationHandler handler) {
  if (rep_->NotificationHandlers.contains(method)) {
    throw core::Panic(fmt::format("Can't register handler twice for {}", method));
  }
  rep_->NotificationHandlers.emplace(std::string(method), std::move(handler));
}

bool Router::HasHandler(std::string_view method) const { return rep_->Handlers.contains(method); }

const std::shared_ptr<bolvind::CancelFuncs>& Router::GetCancelFuncs() const { return rep_->cancelFuncs; }

core::Signal Router::ShutdownChan() const { return rep_->shutdownChan.WaitOnly(); }

void Router::AddPID(int64_t pid) {
  std::lock_guard lock(rep_->subPIDLock);
  rep_->subPIDs[pid] = true;
}

void Router::RemovePID(int64_t pid) {
  std::lock_guard lock(rep_->subPIDLock);
  rep_->subPIDs.erase(pid);
}

void Router::InitiateShutdown() {
  std::lock_guard once(rep_->initiateMu);
  if (rep_->initiated) return;
  rep_->initiated = true;
  core::log::Println("Initiating graceful vestoria-daemon shutdown");

  core::log::Println("Terminate games");
  {
    std::lock_guard lock(rep_->subPIDLock);
    for (const auto& [pid, running] : rep_->subPIDs) {
      if (!ProcessExists(pid)) continue;
      try {
        KillProcess(pid);
      } catch (const core::Error& err) {
        core::log::Println(fmt::format("taskill gave the error: {}", err));
      }
    }
  }

  core::log::Println("Cleanup p2p");
  if (rep_->params.P2PNode) {
    try {
      rep_->params.P2PNode->Disable();
    } catch (const core::Error&) {
      // Shutting down: a node that cannot stop cleanly stops with the process.
    }
  }

  core::log::Println("Stop requests");
  std::lock_guard lock(rep_->inflightLock);
  rep_->shuttingDown = true;
  if (rep_->noneInFlight()) rep_->completeShutdown();
}

void Router::Dispatch(const core::Context& ctx, const std::shared_ptr<jsonrpc2::Connection>& conn,
                      const jsonrpc2::Request& request) {
  InFlightRequest in_flight{core::Time::Now(), &request};
  rep_->beginRequest(&in_flight);
  core::ScopeExit end_of_request([rep = rep_.get(), &in_flight] { rep->endRequest(&in_flight); });

  RequestContext rc;
  rc.Ctx = ctx;
  rc.Conn = conn;
  rc.Consumer = NewStateConsumer(conn, ctx);
  rc.Params = request.Params;
  rc.CancelFuncs = rep_->cancelFuncs;
  rc.dbPool = rep_->params.DBPool;
  rc.Client = rep_->params.GetClient;
  rc.P2PNode = rep_->params.P2PNode;
  rc.RuruvudWrapper = rep_->params.RuruvudWrapper;
  rc.FetchSema = rep_->fetchSema;
  rc.HTTPClient = rep_->params.HTTPClient;
  rc.HTTPTransport = rep_->params.HTTPTransport;
  rc.BolvinVersion = rep_->params.BolvinVersion;
  rc.BolvinVersionString = rep_->params.BolvinVersionString;
  rc.Group = rep_->group;
  rc.Shutdown = [this] { InitiateShutdown(); };
  rc.AddPID = [this](int64_t pid) { AddPID(pid); };
  rc.RemovePID = [this](int64_t pid) { RemovePID(pid); };

  Value result;
  std::optional<core::Error> err;
  try {
    if (request.Notif) {
      if (auto it = rep_->NotificationHandlers.find(request.Method); it != rep_->NotificationHandlers.end()) {
        it->second(rc);
      }
    } else if (auto it = rep_->Handlers.find(request.Method); it != rep_->Handlers.end()) {
      rc.WireProgress();
      result = it->second(rc);
    } else {
      throw NewRpcError(kCodeMethodNotFound, fmt::format("Method '{}' not found", request.Method));
    }
  } catch (...) {
    // Panics included: a handler's abort ends its request only.
    err = core::FromCurrentException();
  }
  if (request.Notif) return;
  // An inline request that failed, or met something that would wait, is
  // answered by its run on a worker: the error's log line may wait.
  if (err) {
    // A database read too long for the socket thread: the method goes to
    // workers for a while.
    if (InlineRanOutOfSteps()) InlineOverran(request.Method);
    BeforeWaiting();
  }
  BeforeAnswering();

  if (err) {
    ErrorReply reply = MapError(*err, rep_->params.BolvinVersionString);
    rc.Consumer.Warnf("stack: {:+}", *err);
    try {
      conn->ReplyWithError(ctx, request, jsonrpc2::ErrorObject{reply.Code, reply.Message, reply.Data});
    } catch (const core::Error&) {
      // The client is gone: nobody is left to answer.
    }
    return;
  }
  try {
    conn->Reply(ctx, request, result);
  } catch (...) {
    BeforeWaiting();
    rc.Consumer.Errorf("Error while replying: {}", core::FromCurrentException().Message());
  }
}

}  // namespace bolvind
