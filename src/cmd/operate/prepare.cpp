#include <fmt/format.h>

#include "bolvind/errors.h"
#include "cmd/operate/access.h"
#include "cmd/operate/engine_impl.h"
#include "cmd/operate/prepare.h"
#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/path.h"
#include "core/random.h"
#include "database/models/caves.h"
#include "keplin/save_consumer.h"
#include "p2p/p2p.h"
#include "shardstreamer/shardstreamer.h"
#include "vestapi/builds.h"
#include "vestapi/client.h"
#include "vestapi/quarn.h"
#include "webrig/progress/format.h"

namespace cmd::operate {

std::string ToString(Accuracy a) {
  switch (a) {
    case Accuracy::kNone:
      return "no information";
    case Accuracy::kGuess:
      return "guess";
    case Accuracy::kComputed:
      return "computed";
  }
  return "<?>";
}

const std::set<std::string, std::less<>>& BadExternalHosts() {
  // File sharing and cloud drives, a link shortener, web-only game and
  // embed sites, stores and a video site: none serves an installable file.
  static const auto* hosts = new std::set<std::string, std::less<>>{
      "dropbox.com",         "drive.google.com", "docs.google.com",  "mega.nz",
      "mediafire.com",       "onedrive.live.com", "1drv.ms",         "box.com",
      "wetransfer.com",      "sendspace.com",    "bit.ly",           "gamejolt.com",
      "kongregate.com",      "newgrounds.com",   "armorgames.com",   "crazygames.com",
      "scratch.mit.edu",     "simmer.io",        "play.google.com",  "apps.apple.com",
      "store.steampowered.com", "gog.com",       "youtube.com",
  };
  return *hosts;
}

bool IsBadExternalHost(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  return BadExternalHosts().contains(host);
}

DiskUsageInfo AssessDiskUsage(core::io::File& source, const installer::bfs::Receipt* receipt,
                              const std::string& install_folder, const installer::InstallerInfo& info) {
  DiskUsageInfo d;
  if (info.Type == installer::InstallerTypeNaked) {
    d.Accuracy = Accuracy::kComputed;
    d.FinalDiskUsage = d.NeededFreeSpace = source.Stat().Size();
    return d;
  }
  if (!info.Entries.empty()) {
    d.Accuracy = Accuracy::kComputed;
    std::set<std::string, std::less<>> listed;
    if (receipt && receipt->Files) {
      for (const auto& f : *receipt->Files) listed.insert(core::io::CleanPath(f));
    }
    std::optional<core::io::Root> root;
    for (const auto& e : info.Entries) {
      if (!e) continue;
      d.FinalDiskUsage += e->UncompressedSize;
      int64_t present = 0;
      std::string path = core::io::CleanPath(e->CanonicalPath);
      if (listed.contains(path)) {
        // Entry paths come from the archive: looked up beneath the folder only.
        try {
          if (!root) root.emplace(core::io::Root::Open(install_folder, {.force_walk = true}));
          if (auto rel = core::io::CleanBeneath(path)) present = root->LstatBeneath(*rel).Size();
        } catch (const core::Error&) {
          present = 0;
        }
      }
      d.NeededFreeSpace += e->UncompressedSize - present;
    }
    return d;
  }
  d.Accuracy = Accuracy::kGuess;
  int64_t s = source.Stat().Size();
  d.FinalDiskUsage = s * 130 / 100;
  d.NeededFreeSpace = s + d.FinalDiskUsage;
  return d;
}

namespace {

[[noreturn]] void Corrupted(std::string_view what) {
  throw core::Errorf("Corrupted download info (missing {}), refusing to continue.", what);
}

std::string ErrText(const std::optional<core::Error>& e) { return e ? e->Message() : std::string("<nil>"); }

// What the steps below share: the staged records, the log and the client.
struct Prep {
  OperationContext& oc;
  InstallSubcontext& install;
  const quarn::state::Consumer& c;
  InstallParams& params;
  InstallSubcontextState& state;
  std::shared_ptr<vestapi::Client> client;
};

// Refuses a staged record that lacks what every step relies on.
void CheckStaged(const InstallParams& params) {
  if (!params.Upload) Corrupted("upload");
  if (!params.Build) Corrupted("build");
  if (!params.Access || params.Access->APIKey.empty()) Corrupted("credentials");
  if (!params.Game) Corrupted("game");
}

// The folder's receipt; one that cannot be read counts as none.
std::shared_ptr<installer::bfs::Receipt> ReadReceiptIn(const Prep& p) {
  std::shared_ptr<installer::bfs::Receipt> receipt;
  try {
    receipt = installer::bfs::ReadReceipt(p.params.InstallFolder);
  } catch (const core::Error& e) {
    p.c.Errorf("Could not read existing receipt: {}", e.Message());
  }
  if (!receipt) p.c.Info("No receipt found.");
  return receipt;
}

void EnsureDownloadSession(Prep& p) {
  if (!p.state.DownloadSessionID.empty()) {
    p.c.Infof("↻ Resuming download session ({})", p.state.DownloadSessionID);
    return;
  }
  auto session =
      p.client->NewDownloadSession({.GameID = p.params.Game->ID, .Credentials = p.params.Access->Credentials});
  p.state.DownloadSessionID = session.UUID;
  p.oc.Save(p.install);
  p.c.Infof("→ Starting fresh download session ({})", p.state.DownloadSessionID);
}

void LogWhatIsAndWhatComes(const Prep& p, const installer::bfs::Receipt* receipt) {
  if (receipt) {
    p.c.Info("← Previously installed:");
    LogUpload(&p.c, receipt->Upload.get(), receipt->Build.get());
  } else {
    p.c.Info("← No previous install info (no recorded upload or build)");
  }
  p.c.Info("→ To be installed:");
  LogUpload(&p.c, p.params.Upload.get(), p.params.Build.get());
}

// From an older build of the same upload: patches when the upgrade path
// has them all and they weigh no more than the upload, else heal. Saves
// the path for the upgrade unless a run before saved one.
Strategy UpgradeOrHeal(Prep& p, int64_t from, int64_t to) {
  const auto& c = p.c;
  c.Infof("↑ Upgrading from build {} to {}", from, to);
  std::shared_ptr<vestapi::UpgradePath> path;
  try {
    path = p.client
               ->GetBuildUpgradePath(
                   {.CurrentBuildID = from, .TargetBuildID = to, .Credentials = p.params.Access->Credentials})
               .UpgradePath;
    if (!path) throw core::New("no upgrade path in the reply");
  } catch (const core::Error& e) {
    c.Warnf("Could not find upgrade path: {}", e.Message());
    c.Info("Falling back to heal...");
    return Strategy::kHeal;
  }
  auto builds = path->Builds;
  if (!builds.empty()) builds.erase(builds.begin());
  c.Infof("Found upgrade path with {} items: ", builds.size());
  int64_t total = 0;
  for (const auto& b : builds) {
    auto patch =
        b ? FindBuildFile(b->Files, vestapi::kBuildFileTypePatch, vestapi::kBuildFileSubTypeDefault) : nullptr;
    if (!patch) {
      c.Warnf("Whoops, build {} is missing a patch, falling back to heal...", b ? b->ID : 0);
      return Strategy::kHeal;
    }
    auto optimized = FindBuildFile(b->Files, vestapi::kBuildFileTypePatch, vestapi::kBuildFileSubTypeOptimized);
    int64_t size = optimized ? optimized->Size : patch->Size;
    c.Infof(" - Build {} ({})", b->ID, webrig::progress::FormatBytes(size));
    total += size;
  }
  int64_t upload_size = p.params.Upload->Size;
  c.Infof("Total upgrade size {} is {} full upload {}", webrig::progress::FormatBytes(total),
          upload_size < total ? "larger than" : "smaller than", webrig::progress::FormatBytes(upload_size));
  if (upload_size < total) {
    c.Info("Heal is less expensive, let's do that");
    return Strategy::kHeal;
  }
  c.Infof("Will apply {} patches", builds.size());
  if (p.state.UpgradePath) {
    c.Infof("{} patches already done, letting it resume", p.state.UpgradePathIndex);
  } else {
    auto kept = std::make_shared<vestapi::UpgradePath>();
    kept->Builds = builds;
    p.state.UpgradePath = kept;
    p.state.UpgradePathIndex = 0;
    p.oc.Save(p.install);
  }
  return Strategy::kUpgrade;
}

// The strategy for a folder that holds a build of the same upload; none
// when the receipt names another upload or either side has no build.
std::optional<Strategy> OverSameUpload(Prep& p, const installer::bfs::Receipt* receipt) {
  if (!receipt || !receipt->Upload || receipt->Upload->ID != p.params.Upload->ID) return std::nullopt;
  p.c.Info("Installing over same upload");
  if (!receipt->Build || !p.params.Build) return std::nullopt;
  int64_t from = receipt->Build->ID, to = p.params.Build->ID;
  if (from < to) return UpgradeOrHeal(p, from, to);
  if (from == to && p.state.UpgradePath) {
    // The upgrade committed this build and was cut off after: its own
    // marks say what is left.
    p.c.Infof("{} patches already done, letting it resume", p.state.UpgradePathIndex);
    return Strategy::kUpgrade;
  }
  if (from > to) {
    p.c.Infof("↓ Downgrading from build {} to {}", from, to);
  } else {
    p.c.Infof("↺ Re-installing build {}", to);
  }
  return Strategy::kHeal;
}

// Whether to copy the build from a peer. Only the two questions are
// retried: the copy runs once, after them, so that its own failure is
// never taken for their answer.
bool CopyFromPeer(Prep& p) {
  auto& rc = p.oc.RC();
  const auto& c = p.c;
  const auto& params = p.params;
  std::optional<core::Error> last;
  for (int attempt = 1; attempt <= 5; attempt++) {
    try {
      rc.P2PNode->CanCopyBuild(rc.Ctx, params.Build->ID);
      c.Infof("build {} ({}) present amongst peers, copy from peer", params.Build->ID, params.Game->Title);
      return true;
    } catch (const core::Error& e) {
      if (core::RootCause(e).SameAs(p2p::ErrPresentBusy())) {
        c.Infof("build {} ({}) present amongst peers, copy from peer", params.Build->ID, params.Game->Title);
        return true;
      }
      last = e;
    }
    bool from_server = false;
    try {
      from_server = p.client->DownloadFromServer({.BuildID = params.Build->ID}).FromServer;
    } catch (const core::Error&) {
      c.Info("cannot reach server, sleep and retry");
      int64_t r = core::RandomIntn(attempt);
      SleepOrCancel(p.oc.Ctx(), core::kMillisecond * (100 * (int64_t{1} << r)));
      continue;
    }
    if (from_server) break;
    c.Infof("server says build {} ({}) will be present amongst peers, we will wait", params.Build->ID,
            params.Game->Title);
    return true;
  }
  c.Infof("build not present amongst peers, fetch from server: {}", ErrText(last));
  return false;
}

// The build's archive through the request context's build-file opener.
std::shared_ptr<core::io::File> OpenSource(Prep& p) {
  auto& rc = p.oc.RC();
  auto files = p.client->ListBuildFiles(p.params.Build->ID);
  int64_t file_id = 0;
  for (const auto& f : files.Files) {
    if (f && f->Type == vestapi::kBuildFileTypeArchive) {
      file_id = f->ID;
      break;
    }
  }
  if (!rc.RuruvudWrapper) throw core::New("no build-file opener in the request context");
  return rc.RuruvudWrapper->Open(p.oc.Ctx(), p.params.Game->ID, p.params.Build->ID, file_id);
}

// An external upload is fetched whole before anything else looks at it.
// False when it may not be downloaded now: nothing more is to be done.
bool ForceLocalIfExternal(Prep& p, MetaSubcontext& meta, bool may_download, std::shared_ptr<core::io::File>& file) {
  const auto& c = p.c;
  const auto& upload = *p.params.Upload;
  if (upload.Storage != vestapi::kUploadStorageExternal) return true;
  c.Warnf("Dealing with an external upload (from {}), all bets are off.", upload.Host);
  if (IsBadExternalHost(upload.Host)) {
    c.Warnf("Host ({}) is known not to work, failing early.", upload.Host);
    throw bolvind::NewError(bolvind::CodeIncompatibleHost);
  }
  if (!may_download) {
    c.Warn("Can't determine source information at that time");
    return false;
  }
  c.Warn("Forcing download before we check anything else.");
  auto local = DoForceLocal(*file, p.oc, meta, p.install);
  file->Close();
  file = local;
  return true;
}

// Probes the source once per staged operation (kept in the subcontext)
// and logs the disk space it will take.
void EnsureSourceInfo(Prep& p, core::io::File& file, const installer::bfs::Receipt* receipt) {
  const auto& c = p.c;
  if (p.state.InstallerInfo && p.state.InstallerInfo->Type != installer::InstallerTypeUnknown) {
    c.Info("Using cached source information");
    return;
  }
  c.Info("Determining source information...");
  auto info = std::make_shared<installer::InstallerInfo>(installer::GetInstallerInfo(&c, file));
  file.Seek(0, core::io::Whence::kStart);
  if (p.params.IgnoreInstallers && info->Type != installer::InstallerTypeNaked &&
      info->Type != installer::InstallerTypeArchive) {
    c.Infof("Asked to ignore installers, forcing (naked) instead of ({})", info->Type);
    info->Type = installer::InstallerTypeNaked;
  }
  DiskUsageInfo usage = core::Wrapped("assessing disk usage", [&] {
    return AssessDiskUsage(file, receipt, p.params.InstallFolder, *info);
  });
  c.Infof("Estimated disk usage (accuracy: {})", ToString(usage.Accuracy));
  c.Infof("  ✓ {} needed free space", webrig::progress::FormatBytes(usage.NeededFreeSpace));
  c.Infof("  ✓ {} final disk usage", webrig::progress::FormatBytes(usage.FinalDiskUsage));
  p.state.InstallerInfo = info;
  p.oc.Save(p.install);
}

// Closes the source when the preparation ends, after the task.
struct CloseAtEnd {
  std::shared_ptr<core::io::File>& f;
  ~CloseAtEnd() {
    try {
      if (f) f->Close();
    } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): closing a source that was read already
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing may leave a destructor
    }
  }
};

}  // namespace

void InstallPrepare(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install, bool may_download,
                    bool ask_peers, const InstallTask& task) {
  auto& rc = oc.RC();
  CheckStaged(meta.Data);
  Prep p{.oc = oc,
         .install = install,
         .c = oc.Consumer(),
         .params = meta.Data,
         .state = install.Data,
         .client = rc.Client(meta.Data.Access->APIKey)};

  InstallPrepareResult res;
  res.ReceiptIn = ReadReceiptIn(p);
  EnsureDownloadSession(p);
  LogWhatIsAndWhatComes(p, res.ReceiptIn.get());
  auto run = [&](Strategy s) {
    res.Strategy = s;
    task(res);
  };

  // A run that finds the first install done (it was cut off in the commit,
  // whose receipt may name this very build already) commits it again: no
  // heal, which may not have a signature to heal from, and no peer copy.
  if (p.state.CopiedFromPeer) {
    // A heal over a peer's copy did not finish: the folder is the peer's,
    // whatever its receipt says, and only a heal from the archive makes it
    // the build.
    p.c.Info("A copy from a peer was not healed yet, healing it from the build's archive");
    return run(Strategy::kHeal);
  }
  const bool installed = p.state.FirstInstallResult != nullptr;
  if (!installed) {
    if (auto s = OverSameUpload(p, res.ReceiptIn.get())) return run(*s);
    if (ask_peers && rc.P2PNode && rc.P2PNode->Enabled() && CopyFromPeer(p)) return run(Strategy::kCopy);
  }

  std::shared_ptr<core::io::File> file = OpenSource(p);
  CloseAtEnd close_at_end{file};
  if (!ForceLocalIfExternal(p, meta, may_download, file)) return;
  EnsureSourceInfo(p, *file, res.ReceiptIn.get());
  if (p.state.InstallerInfo->Type == installer::InstallerTypeUnsupported) {
    p.c.Error("Item is packaged in a way that isn't supported, refusing to install");
    throw bolvind::NewError(bolvind::CodeUnsupportedPackaging);
  }
  res.File = file;
  run(Strategy::kInstall);
}

}  // namespace cmd::operate
