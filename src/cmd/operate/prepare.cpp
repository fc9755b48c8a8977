#include <fmt/format.h>

#include "bolvind/errors.h"
#include "cmd/operate/access.h"
#include "cmd/operate/engine_impl.h"
#include "cmd/operate/prepare.h"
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

}  // namespace

void InstallPrepare(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install, bool may_download,
                    bool ask_peers, const InstallTask& task) {
  auto& rc = oc.RC();
  const auto& c = oc.Consumer();
  auto& params = meta.Data;
  auto& state = install.Data;
  if (!params.Upload) Corrupted("upload");
  if (!params.Build) Corrupted("build");
  if (!params.Access || params.Access->APIKey.empty()) Corrupted("credentials");
  if (!params.Game) Corrupted("game");
  auto client = rc.Client(params.Access->APIKey);
  const auto& creds = params.Access->Credentials;

  InstallPrepareResult res;
  try {
    res.ReceiptIn = installer::bfs::ReadReceipt(params.InstallFolder);
  } catch (const core::Error& e) {
    c.Errorf("Could not read existing receipt: {}", e.Message());
  }
  if (!res.ReceiptIn) c.Info("No receipt found.");

  if (!state.DownloadSessionID.empty()) {
    c.Infof("↻ Resuming download session ({})", state.DownloadSessionID);
  } else {
    auto session = client->NewDownloadSession({.GameID = params.Game->ID, .Credentials = creds});
    state.DownloadSessionID = session.UUID;
    oc.Save(install);
    c.Infof("→ Starting fresh download session ({})", state.DownloadSessionID);
  }

  if (res.ReceiptIn) {
    c.Info("← Previously installed:");
    LogUpload(&c, res.ReceiptIn->Upload.get(), res.ReceiptIn->Build.get());
  } else {
    c.Info("← No previous install info (no recorded upload or build)");
  }
  c.Info("→ To be installed:");
  LogUpload(&c, params.Upload.get(), params.Build.get());

  auto run = [&](Strategy s) {
    res.Strategy = s;
    task(res);
  };

  // A run that finds the first install done (it was cut off in the commit,
  // whose receipt may name this very build already) commits it again: no
  // heal, which may not have a signature to heal from, and no peer copy.
  const bool installed = state.FirstInstallResult != nullptr;
  const auto& receipt = res.ReceiptIn;
  if (!installed && receipt && receipt->Upload && receipt->Upload->ID == params.Upload->ID) {
    c.Info("Installing over same upload");
    if (receipt->Build && params.Build) {
      int64_t from = receipt->Build->ID, to = params.Build->ID;
      if (from < to) {
        c.Infof("↑ Upgrading from build {} to {}", from, to);
        std::shared_ptr<vestapi::UpgradePath> path;
        try {
          path = client->GetBuildUpgradePath({.CurrentBuildID = from, .TargetBuildID = to, .Credentials = creds})
                     .UpgradePath;
          if (!path) throw core::New("no upgrade path in the reply");
        } catch (const core::Error& e) {
          c.Warnf("Could not find upgrade path: {}", e.Message());
          c.Info("Falling back to heal...");
          return run(Strategy::kHeal);
        }
        auto builds = path->Builds;
        if (!builds.empty()) builds.erase(builds.begin());
        c.Infof("Found upgrade path with {} items: ", builds.size());
        int64_t total = 0;
        for (const auto& b : builds) {
          auto patch = b ? FindBuildFile(b->Files, vestapi::kBuildFileTypePatch, vestapi::kBuildFileSubTypeDefault)
                         : nullptr;
          if (!patch) {
            c.Warnf("Whoops, build {} is missing a patch, falling back to heal...", b ? b->ID : 0);
            return run(Strategy::kHeal);
          }
          auto optimized = FindBuildFile(b->Files, vestapi::kBuildFileTypePatch, vestapi::kBuildFileSubTypeOptimized);
          int64_t size = optimized ? optimized->Size : patch->Size;
          c.Infof(" - Build {} ({})", b->ID, webrig::progress::FormatBytes(size));
          total += size;
        }
        int64_t upload_size = params.Upload->Size;
        c.Infof("Total upgrade size {} is {} full upload {}", webrig::progress::FormatBytes(total),
                upload_size < total ? "larger than" : "smaller than", webrig::progress::FormatBytes(upload_size));
        if (upload_size >= total) {
          c.Infof("Will apply {} patches", builds.size());
          if (state.UpgradePath) {
            c.Infof("{} patches already done, letting it resume", state.UpgradePathIndex);
          } else {
            auto kept = std::make_shared<vestapi::UpgradePath>();
            kept->Builds = builds;
            state.UpgradePath = kept;
            state.UpgradePathIndex = 0;
            oc.Save(install);
          }
          return run(Strategy::kUpgrade);
        }
        c.Info("Heal is less expensive, let's do that");
        return run(Strategy::kHeal);
      }
      if (from == to && state.UpgradePath) {
        // The upgrade committed this build and was cut off after: its own
        // marks say what is left.
        c.Infof("{} patches already done, letting it resume", state.UpgradePathIndex);
        return run(Strategy::kUpgrade);
      }
      if (from > to) {
        c.Infof("↓ Downgrading from build {} to {}", from, to);
      } else {
        c.Infof("↺ Re-installing build {}", to);
      }
      return run(Strategy::kHeal);
    }
  }

  // Peers first, when the node runs. Only the two questions are retried:
  // the copy runs once, outside them, so that its own failure is never
  // taken for their answer.
  if (!installed && ask_peers && rc.P2PNode && rc.P2PNode->Enabled()) {
    std::optional<core::Error> last;
    bool copy = false;
    for (int attempt = 1; attempt <= 5 && !copy; attempt++) {
      try {
        rc.P2PNode->CanCopyBuild(rc.Ctx, params.Build->ID);
        c.Infof("build {} ({}) present amongst peers, copy from peer", params.Build->ID, params.Game->Title);
        copy = true;
        break;
      } catch (const core::Error& e) {
        if (core::RootCause(e).SameAs(p2p::ErrPresentBusy())) {
          c.Infof("build {} ({}) present amongst peers, copy from peer", params.Build->ID, params.Game->Title);
          copy = true;
          break;
        }
        last = e;
      }
      bool from_server = false;
      try {
        from_server = client->DownloadFromServer({.BuildID = params.Build->ID}).FromServer;
      } catch (const core::Error&) {
        c.Info("cannot reach server, sleep and retry");
        int64_t r = core::RandomIntn(attempt);
        SleepOrCancel(oc.Ctx(), core::kMillisecond * (100 * (int64_t{1} << r)));
        continue;
      }
      if (from_server) break;
      c.Infof("server says build {} ({}) will be present amongst peers, we will wait", params.Build->ID,
              params.Game->Title);
      copy = true;
    }
    if (copy) return run(Strategy::kCopy);
    c.Infof("build not present amongst peers, fetch from server: {}", ErrText(last));
  }

  auto files = client->ListBuildFiles(params.Build->ID);
  int64_t file_id = 0;
  for (const auto& f : files.Files) {
    if (f && f->Type == vestapi::kBuildFileTypeArchive) {
      file_id = f->ID;
      break;
    }
  }
  if (!rc.RuruvudWrapper) throw core::New("no build-file opener in the request context");
  std::shared_ptr<core::io::File> file = rc.RuruvudWrapper->Open(oc.Ctx(), params.Game->ID, params.Build->ID, file_id);
  struct CloseAtEnd {
    std::shared_ptr<core::io::File>& f;
    ~CloseAtEnd() {
      try {
        if (f) f->Close();
      } catch (...) {  // NOLINT(bugprone-empty-catch): closing a source that was read already
      }
    }
  } close_at_end{file};

  if (params.Upload->Storage == vestapi::kUploadStorageExternal) {
    c.Warnf("Dealing with an external upload (from {}), all bets are off.", params.Upload->Host);
    if (IsBadExternalHost(params.Upload->Host)) {
      c.Warnf("Host ({}) is known not to work, failing early.", params.Upload->Host);
      throw bolvind::NewError(bolvind::CodeIncompatibleHost);
    }
    if (!may_download) {
      c.Warn("Can't determine source information at that time");
      return;
    }
    c.Warn("Forcing download before we check anything else.");
    auto local = DoForceLocal(*file, oc, meta, install);
    file->Close();
    file = local;
  }

  if (!state.InstallerInfo || state.InstallerInfo->Type == installer::InstallerTypeUnknown) {
    c.Info("Determining source information...");
    auto info = std::make_shared<installer::InstallerInfo>(installer::GetInstallerInfo(&c, *file));
    file->Seek(0, core::io::Whence::kStart);
    if (params.IgnoreInstallers && info->Type != installer::InstallerTypeNaked &&
        info->Type != installer::InstallerTypeArchive) {
      c.Infof("Asked to ignore installers, forcing (naked) instead of ({})", info->Type);
      info->Type = installer::InstallerTypeNaked;
    }
    DiskUsageInfo usage;
    try {
      usage = AssessDiskUsage(*file, res.ReceiptIn.get(), params.InstallFolder, *info);
    } catch (const core::Error& e) {
      throw core::Wrap(e, "assessing disk usage");
    }
    c.Infof("Estimated disk usage (accuracy: {})", ToString(usage.Accuracy));
    c.Infof("  ✓ {} needed free space", webrig::progress::FormatBytes(usage.NeededFreeSpace));
    c.Infof("  ✓ {} final disk usage", webrig::progress::FormatBytes(usage.FinalDiskUsage));
    state.InstallerInfo = info;
    oc.Save(install);
  } else {
    c.Info("Using cached source information");
  }

  if (state.InstallerInfo->Type == installer::InstallerTypeUnsupported) {
    c.Error("Item is packaged in a way that isn't supported, refusing to install");
    throw bolvind::NewError(bolvind::CodeUnsupportedPackaging);
  }
  res.File = file;
  run(Strategy::kInstall);
}

}  // namespace cmd::operate
