#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bolvind/types_install.h"
#include "cmd/operate/access.h"
#include "cmd/operate/engine_impl.h"
#include "cmd/wipe/wipe.h"
#include "core/io/path.h"
#include "installer/bfs/bfs.h"
#include "installer/bfs/crashpoint.h"
#include "keplin/seek_source.h"
#include "quarn/eos/eos.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/bowl/bowl.h"
#include "quarn/pwr/heal.h"
#include "quarn/pwr/patcher/patcher.h"
#include "quarn/pwr/sign.h"
#include "quarn/pwr/validate.h"
#include "shardstreamer/shardstreamer.h"
#include "vestapi/builds.h"
#include "vestapi/client.h"
#include "webrig/progress/format.h"

namespace cmd::operate {

namespace {

core::Duration Since(std::chrono::steady_clock::time_point t0) {
  return core::Duration(std::chrono::steady_clock::now() - t0);
}

std::shared_ptr<installer::InstallResult> ResultForContainer(const quarn::tlc::Container& container) {
  auto r = std::make_shared<installer::InstallResult>();
  r->Files = installer::bfs::ContainerPaths(container);
  return r;
}

// The build's patch: "optimized" first, else "default".
struct PatchSource {
  std::unique_ptr<core::io::File> file;
  std::unique_ptr<keplin::SeekSource> source;
  ~PatchSource() {
    source.reset();
    try {
      if (file) file->Close();
    } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): the patch was read already
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing may leave a destructor
    }
  }
};

std::unique_ptr<PatchSource> OpenPatchAPI(bolvind::RequestContext& rc, const vestapi::Build& build,
                                          const InstallParams& params) {
  auto bf = FindBuildFile(build.Files, vestapi::kBuildFileTypePatch, vestapi::kBuildFileSubTypeOptimized);
  if (!bf) bf = FindBuildFile(build.Files, vestapi::kBuildFileTypePatch, vestapi::kBuildFileSubTypeDefault);
  if (!bf) throw core::Errorf("build {} has no patch file", build.ID);
  if (!rc.RuruvudWrapper) throw core::New("no build-file opener in the request context");
  auto ps = std::make_unique<PatchSource>();
  ps->file = rc.RuruvudWrapper->Open(rc.Ctx, params.Game ? params.Game->ID : 0, build.ID, bf->ID);
  ps->source = keplin::seeksource::FromFile(*ps->file);
  return ps;
}

// Removes the stages of finished patch steps on threads of their own while
// the next steps run; joined when it goes, so that nothing is left removing
// once the upgrade returns (the staging folder may be retired next).
class StageCleaner {
 public:
  // Moves `stage` aside (one rename) and removes it in the background; where
  // the rename fails, removes it here.
  void Remove(const std::string& stage, size_t step) {
    std::string aside = fmt::format("{}.done-{}", stage, step);
    cmd::wipe::Do(nullptr, aside);
    if (::rename(stage.c_str(), aside.c_str()) != 0) {
      cmd::wipe::Do(nullptr, stage);
      return;
    }
    try {
      threads_.emplace_back([aside] {
        try {
          cmd::wipe::Do(nullptr, aside);
        } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): the staging folder takes it with it
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a removal in the background must not end the process
        }
      });
    } catch (const std::system_error&) {
      cmd::wipe::Do(nullptr, aside);
    }
  }

 private:
  std::vector<std::jthread> threads_;  // joined by their destructors
};

// Applies the whole patch through an overlay bowl and commits the bowl;
// marks the step started before the bowl commits and committed after.
void RunPatch(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install,
              quarn::pwr::patcher::Patcher& patcher, const std::string& stage) {
  auto& params = meta.Data;
  auto& state = install.Data;
  const auto& target = patcher.GetTargetContainer();
  const auto& source = patcher.GetSourceContainer();
  auto pool = quarn::pools::fspool::New(target, params.InstallFolder);

  cmd::wipe::Do(nullptr, stage);  // leftovers of an interrupted step
  std::unique_ptr<quarn::pwr::bowl::Bowl> bowl;
  try {
    bowl = quarn::pwr::bowl::NewOverlayBowl({.TargetContainer = &target,
                                             .SourceContainer = &source,
                                             .OutputFolder = params.InstallFolder,
                                             .StageFolder = stage,
                                             // wiped above on every start
                                             .SyncStage = false,
                                             .OnCommitStep = [](int64_t, bool recorded) {
                                               if (!recorded) installer::bfs::CrashPoint("commit-step");
                                             }});
  } catch (const core::Error& e) {
    throw core::Wrap(e, "while creating bowl for patch");
  }
  try {
    patcher.Resume(nullptr, *pool, *bowl);
  } catch (const core::Error& e) {
    throw core::Wrap(e, "while applying patch");
  }
  // From here the folder may stop holding the old build: a run that finds
  // the mark heals instead of patching again.
  state.PatchStepStarted = true;
  oc.Save(install);
  installer::bfs::CrashPoint("patch");
  try {
    bowl->Commit();
  } catch (const core::Error& e) {
    throw core::Wrap(e, "while committing patch");
  }
  installer::bfs::CrashPoint("patched");
  state.PatchStepCommitted = true;
  oc.Save(install);
}

void ApplyPatch(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install, size_t i,
                StageCleaner& cleaner) {
  auto& rc = oc.RC();
  const auto& c = oc.Consumer();
  auto& params = meta.Data;
  auto& state = install.Data;
  auto build = state.UpgradePath->Builds[i];
  if (!build) throw core::Errorf("upgrade path entry {} is empty", i);
  LogBuild(&c, params.Upload.get(), build.get());

  auto patch = OpenPatchAPI(rc, *build, params);
  c.Infof("Patch is {}", webrig::progress::FormatBytes(patch->source->Size()));

  std::unique_ptr<quarn::pwr::patcher::Patcher> patcher;
  try {
    patch->source->Resume(nullptr);
    // No checkpoint inside a step (it is run again from its start), so the
    // patch can be decoded ahead while the files are written.
    patcher = quarn::pwr::patcher::New(*patch->source, &c, {.ReadAhead = !state.PatchStepCommitted});
  } catch (const core::Error& e) {
    throw core::Wrap(e, "creating patcher");
  }
  const auto& source = patcher->GetSourceContainer();
  std::string stage = core::io::JoinPath(oc.StageFolder(), "patch-overlay");
  if (state.PatchStepCommitted) {
    // The last run committed this step's files and stopped in its install
    // commit: the folder holds this step's build, only the commit is left.
    c.Info("Patch was committed already, committing install");
  } else {
    RunPatch(oc, meta, install, *patcher, stage);
  }
  c.Info("Patching done, getting signature info...");
  auto result = ResultForContainer(source);
  try {
    CommitInstall(oc, {.InstallerName = std::string(installer::InstallerTypeArchive),
                       .InstallFolder = params.InstallFolder,
                       .Game = params.Game,
                       .Upload = params.Upload,
                       .Build = build,
                       .InstallResult = result});
  } catch (const core::Error& e) {
    throw core::Wrap(e, "while committing install");
  }
  state.UpgradePathIndex = static_cast<int64_t>(i) + 1;
  state.PatchStepStarted = false;
  state.PatchStepCommitted = false;
  try {
    oc.Save(install);
  } catch (const core::Error& e) {
    throw core::Wrap(e, "while saving install subcontext");
  }
  cleaner.Remove(stage, i);
}

}  // namespace

void Heal(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install,
          std::shared_ptr<const installer::bfs::Receipt> receipt) {
  auto& rc = oc.RC();
  const auto& c = oc.Consumer();
  auto& params = meta.Data;
  if (!params.Build) throw core::New("heal: missing build");
  try {
    NotifyTaskStarted(rc, bolvind::kTaskReasonInstall, "heal", &params, 0);
  } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): heal goes on without the notice
  }
  auto client = rc.Client(params.Access ? params.Access->APIKey : std::string());
  std::string session = install.Data.DownloadSessionID;
  std::string signature_url = MakeSourceURL(*client, session, params, vestapi::kBuildFileTypeSignature);
  std::string archive_url = MakeSourceURL(*client, session, params, vestapi::kBuildFileTypeArchive);

  quarn::pwr::ValidatorContext vc;
  vc.Consumer = &c;
  vc.NumWorkers = 1;
  vc.HealPath = "archive," + archive_url;

  auto sig_file = quarn::eos::Open(signature_url, {quarn::eos::WithConsumer(c), quarn::eos::WithHTTPClient(rc.HTTPClient)});
  struct CloseFile {
    core::io::File& f;
    ~CloseFile() {
      try {
        f.Close();
      } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): read already
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing may leave a destructor
      }
    }
  } close_sig{*sig_file};
  c.Infof("Fetching + parsing {} signature...", webrig::progress::FormatBytes(sig_file->Stat().Size()));
  auto src = keplin::seeksource::FromFile(*sig_file);
  src->Resume(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  auto sig = quarn::pwr::ReadSignature(oc.Ctx(), *src);
  c.Infof("✓ Fetched signature in {}, dealing with {} container", Since(t0).String(),
          webrig::progress::FormatBytes(sig.Container.Size));

  c.Info("Healing container...");
  t0 = std::chrono::steady_clock::now();
  rc.StartProgress();
  try {
    vc.Validate(oc.Ctx(), params.InstallFolder, sig);
  } catch (...) {
    rc.EndProgress();
    throw;
  }
  rc.EndProgress();
  auto elapsed = Since(t0);
  auto* healer = dynamic_cast<quarn::pwr::Healer*>(vc.WoundsConsumer.get());
  if (healer && healer->HasWounds()) {
    c.Infof("✓ {} corrupted data found (of {} total), {} healed @ {}/s, {} total",
            webrig::progress::FormatBytes(healer->TotalCorrupted()), webrig::progress::FormatBytes(sig.Container.Size),
            webrig::progress::FormatBytes(healer->TotalHealed()),
            webrig::progress::FormatBPS(healer->TotalHealed(), elapsed), webrig::progress::FormatDuration(elapsed));
  } else {
    c.Infof("✓ All {} were healthy (checked @ {}/s, {} total)", webrig::progress::FormatBytes(sig.Container.Size),
            webrig::progress::FormatBPS(sig.Container.Size, elapsed), elapsed.String());
  }

  auto result = ResultForContainer(sig.Container);
  c.Info("Busting ghosts...");
  // The receipt lists files and links only, but the build's folders (empty
  // ones too) are the build's: never ghosts.
  std::vector<std::string> listed = result->Files;
  for (const auto& d : sig.Container.Dirs) listed.push_back(d.Path);
  installer::bfs::BustGhosts(
      {.Consumer = &c, .Folder = params.InstallFolder, .NewFiles = std::move(listed), .Receipt = receipt});
  CommitInstall(oc, {.InstallerName = std::string(installer::InstallerTypeArchive),
                     .InstallFolder = params.InstallFolder,
                     .Game = params.Game,
                     .Upload = params.Upload,
                     .Build = params.Build,
                     .InstallResult = result});
}

void Upgrade(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install) {
  const auto& c = oc.Consumer();
  auto& state = install.Data;
  if (!state.UpgradePath) throw core::New("upgrade: no upgrade path was saved");
  const auto& builds = state.UpgradePath->Builds;
  if (state.PatchStepStarted && !state.PatchStepCommitted) {
    // The last run stopped while a patch was being committed: the folder
    // holds neither build for sure. Healing brings it to the target.
    c.Warn("A patch step was interrupted while committing, healing instead");
    Heal(oc, meta, install, installer::bfs::ReadReceipt(meta.Data.InstallFolder));
    state.UpgradePathIndex = static_cast<int64_t>(builds.size());
    state.PatchStepStarted = false;
    oc.Save(install);
    return;
  }
  int64_t done = state.UpgradePathIndex;
  c.Infof("Applying {} patches ({} already done)", static_cast<int64_t>(builds.size()) - done, done);
  StageCleaner cleaner;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(done, 0)); i < builds.size(); i++) {
    try {
      ApplyPatch(oc, meta, install, i, cleaner);
    } catch (const core::Error& e) {
      throw core::Wrapf(e, "while applying patch {}/{} (build {})", i, builds.size(), builds[i] ? builds[i]->ID : 0);
    }
  }
}

}  // namespace cmd::operate
