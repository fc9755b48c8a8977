// operate-harness: runs the install engine outside the daemon, for the
// end-to-end tests of installs, uninstalls and crashes. It stands in for
// the daemon's install queue: a temporary database, the fake web service,
// the null peer node; messages and notifications go to standard output as
// JSON lines ({"type": "log" | "notification" | "result" | "error"}).
//
//   operate-harness [--crash-at <point>:<n>] stage --db D --address A --stage S --download-id I
//       --game G --upload U --build B --install-folder F --location-id L --cave C --key K
//       [--ignore-installers] [--no-cave] [--from-server]
//   operate-harness [...] perform --db D --address A --stage S --download-id I
//   operate-harness [...] uninstall --db D --address A --cave C [--hard] [--keep I]
//
// --peer <mode>[:<dir>] replaces the null peer node with a fake one (see
// testing/fake_peer_test.h); --self <path> makes <path> the executable the engine runs for
// its own sub-commands (msi-uninstall). --frozen-clock runs the operation on a clock that never moves, so that
// no periodic checkpoint is saved. --warm-limiter lets the API request limiter fill up and the HTTP library load first (as
// in a daemon that has run a while); the result line carries the seconds the
// verb itself took ("elapsed").
//
// SIGTERM or SIGINT cancels the operation (it then ends with code 499).
// --crash-at arms installer::bfs::CrashPoint: the n-th pass of the point
// kills the process with SIGKILL ("wipe" counts the entries wipes remove).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bolvind/conn.h"
#include "bolvind/errors.h"
#include "bolvind/request_context.h"
#include "cmd/operate/access.h"
#include "cmd/operate/context.h"
#include "cmd/operate/operate.h"
#include "cmd/wipe/wipe.h"
#include "core/cli/app.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/exit.h"
#include "core/io/path.h"
#include "core/random.h"
#include "core/record/json.h"
#include "core/record/variant.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "database/models/records.h"
#include "database/pool.h"
#include "database/prepare.h"
#include "installer/bfs/crashpoint.h"
#include "installer/installer.h"
#include "installer/runner.h"
#include "installers/installers.h"
#include "keplin/keplin.h"
#include "keplin/tarextractor/tarextractor.h"
#include "keplin/zipextractor/zipextractor.h"
#include "p2p/p2p.h"
#include "quarn/decompressors/cbrotli/cbrotli.h"
#include "quarn/decompressors/zstd/zstd.h"
#include "quarn/pwr/patcher/patcher.h"
#include "quarn/wire/read_context.h"
#include "ruruvud/context.h"
#include "shardstreamer/shardstreamer.h"
#include "testing/fake_peer_test.h"
#include "tessel/tar/tar.h"
#include "tessel/zip/lzma_support.h"
#include "vestapi/builds.h"
#include "vestapi/catalogue.h"
#include "vestapi/client.h"
#include "webrig/timeout/client.h"

namespace {

std::mutex out_mu;

void Emit(const core::record::Value& line) {
  std::string text = core::record::ToJSON(line);
  text.push_back('\n');
  std::lock_guard lock(out_mu);
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

class PrintingConn final : public bolvind::Conn {
 public:
  core::record::Value Call(const core::Context&, std::string_view method, const core::record::Value&) override {
    throw core::Errorf("the harness answers no client request ({})", method);
  }
  void Notify(const core::Context&, std::string_view method, const core::record::Value& params) override {
    auto v = core::record::Value::MakeObject();
    v.AsObject().Set("type", "notification");
    v.AsObject().Set("method", std::string(method));
    v.AsObject().Set("params", params);
    Emit(v);
  }
};

// The system's runner with another executable as "this executable", so
// that sub-commands the engine runs of itself reach vestoria-cli.
class SelfAs final : public installer::ProcessRunner {
 public:
  explicit SelfAs(std::string self) : system_(installer::NewSystemRunner()), self_(std::move(self)) {}
  int Run(const std::vector<std::string>& args, core::io::Writer& out, core::io::Writer& err) override {
    return system_->Run(args, out, err);
  }
  int Elevate(const std::vector<std::string>& args, core::io::Writer& out, core::io::Writer& err) override {
    return system_->Elevate(args, out, err);
  }
  std::string SelfPath() override { return self_; }

 private:
  std::shared_ptr<installer::ProcessRunner> system_;
  std::string self_;
};

void RegisterTypes() {
  keplin::RegisterTypes();
  tessel::tar::RegisterTypes();
  quarn::wire::RegisterTypes();
  keplin::zipextractor::RegisterTypes();
  keplin::tarextractor::RegisterTypes();
  quarn::pwr::patcher::RegisterTypes();
}

struct Args {
  std::string verb;
  std::map<std::string, std::string> values;
  std::map<std::string, bool> switches;
  std::string Get(const std::string& k) const {
    auto it = values.find(k);
    if (it == values.end()) throw core::Errorf("missing --{}", k);
    return it->second;
  }
  std::string Or(const std::string& k, std::string d) const {
    auto it = values.find(k);
    return it == values.end() ? d : it->second;
  }
  bool On(const std::string& k) const { return switches.contains(k); }
};

Args Parse(int argc, char** argv) {
  static const char* kSwitches[] = {"ignore-installers", "no-cave", "from-server", "hard", "warm-limiter", "frozen-clock"};
  Args a;
  for (int i = 1; i < argc; i++) {
    std::string w = argv[i];
    if (w.rfind("--", 0) != 0) {
      a.verb = w;
      continue;
    }
    std::string k = w.substr(2);
    bool is_switch = false;
    for (const char* s : kSwitches) is_switch |= (k == s);
    if (is_switch) {
      a.switches[k] = true;
    } else if (i + 1 < argc) {
      a.values[k] = argv[++i];
    } else {
      throw core::Errorf("--{} needs a value", k);
    }
  }
  return a;
}

void Stage(bolvind::RequestContext& rc, ruruvud::Context& ctx, const Args& a) {
  std::string key = a.Get("key");
  std::string folder = a.Get("install-folder");
  rc.WithConn([&](database::Conn& conn) {
    models::Profile profile;
    profile.ID = 1;
    profile.APIKey = key;
    profile.LastConnected = core::Time::Now();
    models::MustSave(conn, &profile);
    models::InstallLocation loc;
    loc.ID = a.Get("location-id");
    loc.Path = core::io::DirName(folder);
    models::MustSave(conn, &loc);
    models::Download d;
    d.ID = a.Get("download-id");
    d.CaveID = a.Get("cave");
    d.GameID = std::stoll(a.Get("game"));
    d.UploadID = std::stoll(a.Get("upload"));
    d.BuildID = std::stoll(a.Or("build", "0"));
    d.StagingFolder = a.Get("stage");
    d.InstallFolder = folder;
    d.InstallLocationID = loc.ID;
    d.FromServer = a.On("from-server");
    d.Save(conn);
  });
  auto client = ctx.NewClient(key);
  cmd::operate::MetaSubcontext meta;
  auto& p = meta.Data;
  p.StagingFolder = a.Get("stage");
  p.Reason = "install";
  p.CaveID = a.Get("cave");
  p.InstallFolderName = std::string(core::io::BaseName(folder));
  p.InstallLocationID = a.Get("location-id");
  p.InstallFolder = folder;
  p.NoCave = a.On("no-cave");
  p.IgnoreInstallers = a.On("ignore-installers");
  p.Game = client->GetGame({.GameID = a.Get("game"), .Credentials = {}}).Game;
  p.Upload = client->GetUpload({.UploadID = std::stoll(a.Get("upload")), .Credentials = {}}).Upload;
  int64_t build = std::stoll(a.Or("build", "0"));
  if (build != 0) p.Build = client->GetBuild({.BuildID = build, .Credentials = {}}).Build;
  rc.WithConn([&](database::Conn& conn) {
    p.Access = std::make_shared<cmd::operate::GameAccess>(cmd::operate::AccessForGameID(conn, p.Game->ID));
  });
  auto oc = cmd::operate::OperationContext::LoadContext(rc.Ctx, rc, p.StagingFolder);
  oc->Save(meta);
  oc->Release();
}

int Run(int argc, char** argv) {
  Args a = Parse(argc, argv);
  if (auto crash = a.Or("crash-at", ""); !crash.empty()) {
    auto colon = crash.rfind(':');
    if (colon == std::string::npos) throw core::New("--crash-at takes <point>:<n>");
    installer::bfs::ArmCrashPoint(crash.substr(0, colon), std::stol(crash.substr(colon + 1)));
    cmd::wipe::SetRemovedHookForTest([] { installer::bfs::CrashPoint("wipe"); });
  }

  core::cli::App app("operate-harness", "the install engine for tests");
  auto ctx = ruruvud::NewContext(app);
  ctx->SetAddress(a.Get("address"));
  auto pool = database::Pool::Open(a.Get("db"));
  {
    auto conn = pool->Take();
    database::Prepare(conn);
  }

  // A frozen clock never lets an interval pass: no periodic checkpoint is
  // saved (benchmarks weigh what the checkpoints cost).
  core::Context base = a.On("frozen-clock") ? core::WithClock(core::Background(), std::make_shared<core::FakeClock>())
                                            : core::Background();
  auto [op_ctx, cancel] = core::WithCancel(base);
  // Signals end the operation gracefully: the waiting thread cancels.
  std::thread([cancel = cancel] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  }).detach();

  bolvind::RequestContext rc;
  rc.Ctx = op_ctx;
  rc.Conn = std::make_shared<PrintingConn>();
  rc.Consumer.OnMessage = [](std::string_view level, std::string_view msg) {
    auto v = core::record::Value::MakeObject();
    v.AsObject().Set("type", "log");
    v.AsObject().Set("level", std::string(level));
    v.AsObject().Set("message", std::string(msg));
    Emit(v);
  };
  rc.dbPool = pool.get();
  rc.Client = [&ctx](std::string_view key) { return ctx->NewClient(key); };
  if (auto peer = a.Or("peer", ""); !peer.empty()) {
    rc.P2PNode = std::make_shared<testing_support::FakePeer>(peer);
  } else {
    rc.P2PNode = p2p::NewNullNode();
  }
  if (auto self = a.Or("self", ""); !self.empty()) installer::SetProcessRunnerForTest(std::make_shared<SelfAs>(self));
  rc.RuruvudWrapper = std::make_shared<shardstreamer::RuruvudWrapper>(ctx.get(), pool.get());
  rc.HTTPClient = ctx->HTTPClient;
  rc.HTTPTransport = ctx->HTTPTransport;

  if (a.On("warm-limiter")) {
    // A long-running daemon has a full request bucket: let this one fill
    // (burst + 1 intervals of 1/8 s), so that benchmarks time the engine
    // rather than a fresh process's limiter.
    vestapi::DefaultRateLimiter();
    // ... and has its HTTP library loaded: one plain request (its answer
    // does not matter) takes that out of the timed part too.
    try {
      (void)ctx->HTTPClient->Do({.URL = a.Get("address")});
    } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): only the loading counts
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(125 * 22));
  }
  const auto started = std::chrono::steady_clock::now();
  if (a.verb == "stage") {
    Stage(rc, *ctx, a);
  } else if (a.verb == "perform") {
    cmd::operate::InstallPerform(op_ctx, rc, a.Get("download-id"), a.Get("stage"));
  } else if (a.verb == "uninstall") {
    cmd::operate::UninstallPerform(op_ctx, rc, a.Get("cave"), a.On("hard"), a.Or("keep", ""));
  } else {
    throw core::Errorf("unknown verb {:?}", a.verb);
  }
  auto v = core::record::Value::MakeObject();
  v.AsObject().Set("type", "result");
  v.AsObject().Set("ok", true);
  v.AsObject().Set("elapsed", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  Emit(v);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the waiting thread
  // takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  core::SeedProcessRandom(core::Time::Now().UnixNano());
  core::record::SetVariantRegistrar(&RegisterTypes);
  tessel::zip::RegisterLzmaSupport();
  quarn::decompressors::cbrotli::Register();
  quarn::decompressors::zstd::Register();
  installers::Register();  // naked, archive, nsis, inno, msi, dmg: main's order
  int status = 1;
  try {
    status = Run(argc, argv);
  } catch (...) {
    core::Error err = core::FromCurrentException();
    auto v = core::record::Value::MakeObject();
    v.AsObject().Set("type", "error");
    v.AsObject().Set("message", err.Message());
    if (auto be = bolvind::AsBolvindError(err)) v.AsObject().Set("code", be->Code);
    Emit(v);
  }
  core::Exit(status);
}
