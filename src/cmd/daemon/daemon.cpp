/*
 * Runs the JSON-RPC daemon from its command-line flags to the end of serving. Register ties the
 * flags to one process-wide Args; DoCommand then makes the secret, readies the database and calls
 * Do, which builds the peer node, server and router and serves over one transport. The listeners
 * are bound before their addresses are announced, so a client can connect as soon as it reads the
 * notification. The router is process-wide as well and keeps using the pool, so the request
 * workers are joined before the pool is destroyed.
 */
#include "cmd/daemon/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bolvind/errors.h"
#include "bolvind/http_server.h"
#include "bolvind/http_tls.h"
#include "bolvind/messages/directory.h"
#include "bolvind/messages/meta.h"
#include "bolvind/router.h"
#include "bolvind/server.h"
#include "bolvind/workers.h"
#include "cmd/daemon/bytesize.h"
#include "cmd/operate/operate.h"
#include "comm/consumer.h"
#include "comm/interact.h"
#include "comm/output.h"
#include "core/cli/app.h"
#include "core/cli/command.h"
#include "core/error.h"
#include "core/exit.h"
#include "core/io/os_file.h"
#include "core/log.h"
#include "core/random.h"
#include "core/record/json.h"
#include "core/record/type_of.h"
#include "core/time.h"
#include "database/pool.h"
#include "database/prepare.h"
#include "endpoints/cleandownloads/cleandownloads.h"
#include "endpoints/downloads/downloads.h"
#include "endpoints/fetch/fetch.h"
#include "endpoints/install/install.h"
#include "endpoints/launch/launch.h"
#include "endpoints/meta/meta.h"
#include "endpoints/oculus/oculus.h"
#include "endpoints/p2p/p2p.h"
#include "endpoints/profile/profile.h"
#include "endpoints/search/search.h"
#include "endpoints/system/system.h"
#include "endpoints/tests/tests.h"
#include "endpoints/update/update.h"
#include "endpoints/utilities/utilities.h"
#include "p2p/impl/impl.h"
#include "p2p/p2p.h"
#include "ruruvud/context.h"
#include "shardstreamer/shardstreamer.h"

namespace cmd::daemon {

namespace {

// Shown after "Learn more: " when the daemon is started by hand.
constexpr const char* kDocumentationAddress = "https://docs.vestoria.dev/daemon/";

// Filled by the flags that Register declares; the defaults for transport, peer settings and dev
// port come from there, not from this struct. The cache sizes stay text until Do parses them,
// which happens only when peer-to-peer is switched on.
struct Args {
  std::string writeSecret;
  std::string writeCert;
  std::vector<int64_t> destinyPids;
  std::string transport;
  bool keepAlive = false;
  bool log = false;
  std::string p2pPort;
  std::string p2pDir;
  int64_t p2pGrace = 0;
  int64_t p2pNWorkers = 0;
  int64_t p2pRedundancy = 0;
  std::string p2pCacheLo;
  std::string p2pCacheHi;
  std::string p2pCacheHard;
  bool devMode = false;
  std::string devPort;
};

// Built on first use and never deleted, so the addresses handed to the flags stay valid until the
// process ends.
Args& TheArgs() {
  static auto* args = new Args;
  return *args;
}

// Holds an empty function until SetDiagnostics fills it; DoCommand tests for that before calling
// it.
DiagnosticsStarter& Diagnostics() {
  static auto* start = new DiagnosticsStarter;
  return *start;
}

// The process's one router, built by the first getRouter.
bolvind::Router* mainRouter = nullptr;

// Only the first call builds and registers; later calls return that same router and ignore their
// arguments. The pool and ctx of the first call must therefore outlive every request. mainRouter
// has no lock, so calls must not overlap.
bolvind::Router& getRouter(database::Pool& pool, std::shared_ptr<p2p::Service> node, ruruvud::Context& ctx) {
  if (mainRouter != nullptr) return *mainRouter;
  bolvind::RouterParams params;
  params.DBPool = &pool;
  // Holds ctx by reference, not by copy, in a router that is never deleted.
  params.GetClient = [&ctx](std::string_view key) { return ctx.NewClient(key); };
  params.HTTPClient = ctx.HTTPClient;
  params.HTTPTransport = ctx.HTTPTransport;
  params.P2PNode = std::move(node);
  params.RuruvudWrapper = std::make_shared<shardstreamer::RuruvudWrapper>(shardstreamer::RuruvudWrapper{&ctx, &pool});
  params.FetchSlots = 50;
  params.BolvinVersion = ctx.Version;
  params.BolvinVersionString = ctx.VersionString;
  mainRouter = new bolvind::Router(std::move(params));  // lives for the process
  bolvind::Router& router = *mainRouter;

  endpoints::meta::Register(router);
  endpoints::utilities::Register(router);
  endpoints::tests::Register(router);
  endpoints::update::Register(router);
  endpoints::install::Register(router);
  endpoints::launch::Register(router);
  endpoints::cleandownloads::Register(router);
  endpoints::profile::Register(router);
  endpoints::fetch::Register(router);
  endpoints::downloads::Register(router);
  endpoints::search::Register(router);
  bolvind::messages::SystemStatFS.Register(router, &endpoints::system::StatFSHandler);
  endpoints::p2p::Register(router);
  endpoints::oculus::Register(router);

  // Stays after the last registration, so that it sees the router with every handler in place.
  bolvind::messages::EnsureAllRequests(router);
  return router;
}

// Ends the process (status 0) once `pid` is gone; checks every second.
[[noreturn]] void tieDestiny(int64_t pid) {
  for (;;) {
    // On this system finding a process by id always succeeds; the null
    // signal tells whether it is still there.
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0) {
      // kill would take 0 or a negative number as a process group, or as every process for -1, and
      // could go on succeeding. Such a pid is therefore never signalled and ends the daemon in the
      // first round.
      core::Error err = pid <= 0 ? core::Errorf("invalid pid {}", pid) : core::ErrnoError("kill", std::to_string(pid));
      core::log::Println(fmt::format("While signalling destiny PID {}: {:+}, exiting", pid, err));
      core::Exit(0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// A version 4 UUID carries 122 random bits, so the four joined together carry 488.
std::string MakeSecret() {
  std::string secret;
  for (int i = 0; i < 4; ++i) secret += core::NewUUIDv4();
  return secret;
}

// Prefers the given port, but falls back to an address without a port number when that one cannot
// be bound. Callers must therefore take the real address from the listener's Addr(). A failure of
// the second attempt reaches the caller.
std::unique_ptr<bolvind::TCPListener> tryListen(const std::string& port) {
  try {
    return bolvind::TCPListener::Listen("127.0.0.1:" + port);
  } catch (const core::Error&) {
    return bolvind::TCPListener::Listen("127.0.0.1:");
  }
}

void WriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  core::io::WriteFileAtomic(path, std::as_bytes(std::span(data.data(), data.size())), perm);
}

// Lets the record layer do the encoding: a byte vector converted to a record value comes out as
// text. The result is empty if the conversion yields something other than a string.
std::string Base64(std::string_view text) {
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(text.data()),
                               reinterpret_cast<const std::byte*>(text.data()) + text.size());
  core::record::Value v = core::record::ToValue(core::record::TypeOf<std::vector<std::byte>>(), &bytes);
  return v.IsString() ? v.AsString() : std::string();
}

// Gives the {"address": ...} object that the notification holds under "tcp", "http" and "https";
// Do adds the certificate to the last of these.
core::record::Value Address(const std::string& addr) {
  core::record::Value v = core::record::Value::MakeObject();
  v["address"] = addr;
  return v;
}

// The daemon's JSON-RPC handler: requests to the router, notifications
// dropped.
bolvind::jsonrpc2::Handler MakeHandler(bolvind::Router& router) {
  return [&router](const core::Context& ctx, const std::shared_ptr<bolvind::jsonrpc2::Connection>& conn,
                   const bolvind::jsonrpc2::Request& req) {
    // A JSON-RPC notification has no id, so no reply could be matched to it.
    if (req.Notif) return;
    router.Dispatch(ctx, conn, req);
  };
}

// The order matters: the schema must be ready before unfinished uninstalls are completed, and both
// come before the first request is served. The destiny threads start early, so a parent that dies
// during start-up still ends the daemon.
void DoCommand(ruruvud::Context& ctx) {
  Args& a = TheArgs();
  // Refuse to run without JSON output or a database path.
  if (!ctx.JSON) {
    comm::Notice("Hello from vestoria-daemon", {"We can't do anything interesting without --json, bailing out", "",
                                                 std::string("Learn more: ") + kDocumentationAddress});
    core::Exit(1);
  }
  if (ctx.DBPath.empty()) comm::Dief("vestoria-daemon: dbPath must be set");

  // Start the diagnostics agent; optional: the daemon runs without it.
  if (Diagnostics()) {
    try {
      // The starter comes from outside and may throw any type, hence the catch of everything. The
      // address it returns is not used.
      Diagnostics()();
    } catch (...) {
      comm::Loglf("warning", "vestoria-daemon: could not start the diagnostics agent: {:+}",
                  core::FromCurrentException());
    }
  }

  // End with the processes whose lives we share.
  for (int64_t pid : a.destinyPids) std::thread(tieDestiny, pid).detach();

  // The secret every client must present.
  std::string secret = MakeSecret();

  // Make the database's folder, open the database and prepare its schema.
  size_t slash = ctx.DBPath.rfind('/');
  // "/a/b/x.db" creates "/a/b". A bare "x.db" has no folder to make, and for "/x.db" the slash is
  // at 0 and the root already exists.
  if (slash != std::string::npos && slash > 0) {
    ctx.Must([&] {
      core::Wrapped("creating DB directory if necessary", [&] {
        core::io::MkdirAll(ctx.DBPath.substr(0, slash), 0755);
      });
    });
  }
  // Declared outside the lambdas so that it lives until DoCommand returns, after the workers are
  // joined.
  std::unique_ptr<database::Pool> pool;
  ctx.Must([&] {
    core::Wrapped("opening DB for the first time", [&] { pool = database::Pool::Open(ctx.DBPath); });
  });
  ctx.Must([&] {
    core::Wrapped("preparing DB", [&] {
      // The connection ends with this lambda, so it is not held while the next step takes its own.
      database::Conn conn = pool->Take();
      database::Prepare(conn);
    });
  });
  // Uninstalls that a kill cut short are finished before anything is served.
  ctx.Must([&] {
    core::Wrapped("finishing uninstalls", [&] {
      database::Conn conn = pool->Take();
      quarn::state::Consumer consumer = comm::NewStateConsumer();
      cmd::operate::FinishUninstalls(conn, &consumer);
    });
  });

  // Serve until told to stop.
  ctx.Must([&] { Do(ctx, core::Background(), *pool, secret); });
  // Serving has stopped: let every request's task end before the pool goes.
  bolvind::JoinWorkers();
}

}  // namespace

// Only stores the function; DoCommand calls it, so it has to be set before the command runs.
void SetDiagnostics(DiagnosticsStarter start) { Diagnostics() = std::move(start); }

// Blocks the calling thread until the chosen transport stops serving. It reads the parsed flags
// from the shared Args, so those must be filled beforehand.
void Do(ruruvud::Context& ctx, const core::Context& cancel, database::Pool& pool, const std::string& secret) {
  Args& a = TheArgs();
  quarn::state::Consumer consumer = comm::NewStateConsumer();

  std::shared_ptr<p2p::Service> node;
  if (!a.p2pPort.empty() || !a.p2pDir.empty()) {
    // Port and directory are needed together; one alone stops the start-up. With neither, the null
    // node below takes the place of a real one, so the router is always given a node.
    if (a.p2pPort.empty() || a.p2pDir.empty()) throw core::New("p2p requires poth port and cache to be specified");
    p2p::impl::Config config;
    // A malformed size throws here, before any listener is opened. The defaults become 734003200,
    // 996147200 and 1073741824 bytes.
    config.CacheLoWater = ParseByteSize(a.p2pCacheLo);
    config.CacheHiWater = ParseByteSize(a.p2pCacheHi);
    config.CacheHardLimit = ParseByteSize(a.p2pCacheHard);
    config.Port = a.p2pPort;
    config.Directory = a.p2pDir;
    config.GracePeriod = a.p2pGrace;
    config.NWorkers = a.p2pNWorkers;
    config.Redundancy = a.p2pRedundancy;
    node = p2p::impl::NewNode(p2p::impl::RuruvudWrapper{&ctx, &pool}, comm::NewStateConsumer(),
                              p2p::impl::defaultConfig(config));
  } else {
    node = p2p::NewNullNode();
  }

  std::unique_ptr<bolvind::Server> server = bolvind::NewServer(secret);
  bolvind::Router& router = getRouter(pool, node, ctx);
  bolvind::jsonrpc2::Handler handler = MakeHandler(router);

  if (a.transport == "tcp") {
    // Outside dev mode the port is left empty, and the address announced is read back from the
    // listener. In dev mode the port is devPort, 8999 by default.
    std::shared_ptr<bolvind::TCPListener> listener =
        bolvind::TCPListener::Listen("127.0.0.1:" + (a.devMode ? a.devPort : std::string()));
    core::record::Value note = core::record::Value::MakeObject();
    note["secret"] = secret;
    note["tcp"] = Address(listener->Addr());
    comm::Object("vestoria-daemon/listen-notification", std::move(note));
    bolvind::ServeTCPParams params;
    params.Handler = handler;
    params.Consumer = consumer;
    params.Listener = listener;
    params.Secret = secret;
    params.Log = a.log;
    // Used by the TCP transport alone; the HTTP branch below does not read it.
    params.KeepAlive = a.keepAlive;
    params.ShutdownChan = router.ShutdownChan();
    // Returns only when serving ends, and the return after it keeps the HTTP branch from starting
    // as well.
    server->ServeTCP(cancel, std::move(params));
    return;
  }

  // One TLS state serves three uses: the HTTPS listener, the "ca" entry of the notification and
  // the optional certificate file. All three must come from this same object, or clients would
  // check against the wrong certificate.
  bolvind::TLSState tls = bolvind::MakeTLSState();
  // Each port falls back on its own, so one listener may keep its preferred port while the other
  // moves.
  std::shared_ptr<bolvind::TCPListener> http = tryListen("13141");
  std::shared_ptr<bolvind::TCPListener> https = tryListen("13142");
  core::record::Value note = core::record::Value::MakeObject();
  note["http"] = Address(http->Addr());
  core::record::Value secure = Address(https->Addr());
  secure["ca"] = Base64(tls.CertPEMBlock);
  note["https"] = std::move(secure);
  note["secret"] = secret;
  comm::Object("vestoria-daemon/listen-notification", std::move(note));
  if (!a.writeCert.empty()) {
    // A file that cannot be written is only logged: the notification has already carried the same
    // certificate and secret, so a client that reads it can still connect.
    try {
      WriteFile(a.writeCert, tls.CertPEMBlock, 0644);
    } catch (const core::Error& err) {
      comm::Loglf("warning", "{}", err);
    }
  }
  if (!a.writeSecret.empty()) {
    try {
      // Owner-only, unlike the certificate, because whoever holds the secret can pass the server's
      // check.
      WriteFile(a.writeSecret, secret, 0600);
    } catch (const core::Error& err) {
      comm::Loglf("warning", "{}", err);
    }
  }
  bolvind::ServeHTTPParams params;
  params.HTTPListener = http;
  params.HTTPSListener = https;
  params.TLSState = tls;
  params.Handler = handler;
  params.Consumer = consumer;
  // Lets a shutdown requested through the router end the serving, as in the TCP branch.
  params.ShutdownChan = router.ShutdownChan();
  params.Log = a.log;
  bolvind::ServeHTTP(cancel, *server, std::move(params));
}

// Declares the flags and hands out addresses inside the shared Args; nothing is started here.
void Register(ruruvud::Context& ctx) {
  Args& a = TheArgs();
  core::cli::CommandClause& cmd = ctx.App->Command("daemon", "Start a vestoria-daemon instance").Hidden();
  cmd.Flag("write-secret", "Path to write the secret to").String(&a.writeSecret);
  cmd.Flag("write-cert", "Path to write the certificate to").String(&a.writeCert);
  // May be given several times; DoCommand starts one watching thread for each value, and the first
  // process to vanish ends the daemon.
  cmd.Flag("destiny-pid", "The daemon will shutdown whenever any of its destiny PIDs shuts down")
      .Int64s(&a.destinyPids);
  // The enum admits just these two values, which is why Do can treat everything but "tcp" as HTTP.
  cmd.Flag("transport", "Which transport to use").Default("http").Enum(&a.transport, {"http", "tcp"});
  cmd.Flag("keep-alive", "Accept multiple TCP connections, stay up until killed or a destiny PID shuts down")
      .Bool(&a.keepAlive);
  cmd.Flag("log", "Log all requests to stderr").Bool(&a.log);
  cmd.Flag("p2p-port", "The port to listen for p2p peers").String(&a.p2pPort);
  cmd.Flag("p2p-cache", "The directory to store the cached p2p files").String(&a.p2pDir);
  cmd.Flag("p2p-grace-period", "The time allowed to finish p2p transfers when p2p is disabled, in seconds")
      .Default("5")
      .Int64(&a.p2pGrace);
  cmd.Flag("p2p-n-transfers", "The number of simultanuous transfers on the p2p cluster").Default("2").Int64(&a.p2pNWorkers);
  cmd.Flag("p2p-redundancy", "The number of copies of each shard to keep in the cluster")
      .Default("3")
      .Int64(&a.p2pRedundancy);
  cmd.Flag("p2p-cache-lo-water", "Flush the cache until below this point").Default("700mib").String(&a.p2pCacheLo);
  cmd.Flag("p2p-cache-hi-water", "Flush the cache if it exceeds this value").Default("950mib").String(&a.p2pCacheHi);
  cmd.Flag("p2p-cache-hard-limit", "Never allow the cache to exceed this value").Default("1gib").String(&a.p2pCacheHard);
  cmd.Flag("dev-mode", "").Hidden().Bool(&a.devMode);
  // Takes effect only together with dev-mode and the tcp transport.
  cmd.Flag("dev-port", "").Hidden().Default("8999").String(&a.devPort);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::daemon
