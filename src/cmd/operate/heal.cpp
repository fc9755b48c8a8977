#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bolvind/types_install.h"
#include "cmd/operate/access.h"
#include "cmd/operate/engine_impl.h"
#include "cmd/operate/operate.h"
#include "cmd/wipe/wipe.h"
#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/record/variant.h"
#include "core/scope_exit.h"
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

// The commit journal of the step in progress: in the staging folder beside
// the stage, whose names are all the build's own.
std::string JournalPath(const OperationContext& oc) {
  return core::io::JoinPath(oc.StageFolder(), "patch-commit.journal");
}

std::unique_ptr<quarn::pwr::bowl::Bowl> NewPatchBowl(const OperationContext& oc, const InstallParams& params,
                                                     const quarn::pwr::patcher::Patcher& patcher,
                                                     const std::string& stage) {
  return core::Wrapped("while creating bowl for patch", [&] {
    return quarn::pwr::bowl::NewOverlayBowl(
        {.TargetContainer = &patcher.GetTargetContainer(),
         .SourceContainer = &patcher.GetSourceContainer(),
         .OutputFolder = params.InstallFolder,
         .StageFolder = stage,
         .CommitJournal = JournalPath(oc),
         // The stage is synced whole before the step is marked started.
         .SyncStage = false,
         .OnCommitStep = [](int64_t, bool recorded) {
           if (!recorded) installer::bfs::CrashPoint("commit-step");
         }});
  });
}

void CommitBowl(quarn::pwr::bowl::Bowl& bowl) {
  core::Wrapped("while committing patch", [&] { bowl.Commit(); });
  installer::bfs::CrashPoint("patched");
}

// Every file staged (overlays and plain files) reaches the disk: a later run
// may commit from this stage once the step is marked started.
void SyncStage(const std::string& stage) {
  core::io::UniqueFd fd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) throw core::ErrnoError("open", stage);
  if (::syncfs(fd.Get()) != 0) throw core::ErrnoError("sync", stage);
}

// Applies the whole patch through an overlay bowl and commits the bowl;
// saves the bowl's plan with the started mark before the bowl commits, and
// marks the step committed after.
void RunPatch(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install,
              quarn::pwr::patcher::Patcher& patcher, const std::string& stage) {
  auto& params = meta.Data;
  auto& state = install.Data;
  auto pool = quarn::pools::fspool::New(patcher.GetTargetContainer(), params.InstallFolder);

  // Leftovers of an interrupted step (never started: see ApplyPatch).
  cmd::wipe::Do(nullptr, stage);
  cmd::wipe::Do(nullptr, JournalPath(oc));
  auto bowl = NewPatchBowl(oc, params, patcher, stage);
  core::Wrapped("while applying patch", [&] {
    patcher.Resume(nullptr, *pool, *bowl);
    SyncStage(stage);
  });
  // From here the folder may stop holding the old build: a run that finds
  // the mark goes on with this commit (or heals) instead of patching again.
  PassCommitGate(oc.Ctx());
  auto saved = bowl->Save();
  auto* plan = saved->Data.As<quarn::pwr::bowl::OverlayBowlCheckpoint>();
  if (plan == nullptr) throw core::New("while applying patch: the overlay bowl gave no plan");
  state.PatchCommitPlan = std::make_shared<quarn::pwr::bowl::OverlayBowlCheckpoint>(*plan);
  state.PatchStepStarted = true;
  oc.Save(install);
  installer::bfs::CrashPoint("patch");
  CommitBowl(*bowl);
  state.PatchStepCommitted = true;
  oc.Save(install);
}

// Goes on with the commit of a step that an earlier run marked started: the
// bowl is made again from the patch's containers and the saved plan, over
// the stage as that run left it, and the journal skips the steps carried
// out. False (the reason warned) when the commit cannot go on: a damaged
// stage, an old file missing, a journal of another commit.
bool ResumePatchCommit(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install,
                       const quarn::pwr::patcher::Patcher& patcher, const std::string& stage) {
  const auto& c = oc.Consumer();
  auto& state = install.Data;
  c.Info("A patch step was interrupted while committing, going on with its commit");
  PassCommitGate(oc.Ctx());
  try {
    // The plan counts these plain stage files as whole: the stage was
    // synced before the step was marked started. One cut since would be
    // moved in as it stands. One gone was moved by the commit (the
    // commit's own checks tell a lost one).
    const auto& files = patcher.GetSourceContainer().Files;
    core::io::Root staged = core::io::Root::Open(stage);
    for (int64_t i : state.PatchCommitPlan->MoveFiles) {
      if (i < 0 || static_cast<size_t>(i) >= files.size()) throw core::Errorf("the plan names new file {}", i);
      const auto& f = files[static_cast<size_t>(i)];
      std::optional<core::io::OsFile> staged_file;
      try {
        staged_file.emplace(staged.OpenBeneath(f.Path));
      } catch (const core::Error& e) {
        if (core::IsNotExist(e)) continue;
        throw;
      }
      core::io::FileInfo fi = staged_file->Stat();
      if (!fi.Mode().IsRegular() || fi.Size() != f.Size) {
        throw core::Errorf("stage file {} holds {} bytes, not {}", f.Path, fi.Size(), f.Size);
      }
    }
    auto bowl = NewPatchBowl(oc, meta.Data, patcher, stage);
    auto checkpoint = std::make_shared<quarn::pwr::bowl::BowlCheckpoint>();
    checkpoint->Data = core::record::Variant::Of(*state.PatchCommitPlan);
    bowl->Resume(checkpoint);
    CommitBowl(*bowl);
  } catch (const core::Error& e) {
    c.Warnf("Could not go on with the patch commit: {}", e.Message());
    return false;
  }
  state.PatchStepCommitted = true;
  oc.Save(install);
  return true;
}

// Patches the folder from build i-1 to build i and commits the install.
// False when the step was found started and its commit cannot go on.
bool ApplyPatch(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install, size_t i,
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
  core::Wrapped("creating patcher", [&] {
    patch->source->Resume(nullptr);
    // No checkpoint inside a step (it is run again from its start), so the
    // patch can be decoded ahead while the files are written. A step
    // started already only needs the containers.
    patcher = quarn::pwr::patcher::New(*patch->source, &c, {.ReadAhead = !state.PatchStepStarted});
  });
  const auto& source = patcher->GetSourceContainer();
  std::string stage = core::io::JoinPath(oc.StageFolder(), "patch-overlay");
  if (state.PatchStepCommitted) {
    // The last run committed this step's files and stopped in its install
    // commit: the folder holds this step's build, only the commit is left.
    c.Info("Patch was committed already, committing install");
  } else if (state.PatchStepStarted) {
    if (!ResumePatchCommit(oc, meta, install, *patcher, stage)) return false;
  } else {
    RunPatch(oc, meta, install, *patcher, stage);
  }
  c.Info("Patching done, getting signature info...");
  auto result = ResultForContainer(source);
  core::Wrapped("while committing install", [&] {
    CommitInstall(oc, {.InstallerName = std::string(installer::InstallerTypeArchive),
                       .InstallFolder = params.InstallFolder,
                       .Game = params.Game,
                       .Upload = params.Upload,
                       .Build = build,
                       .InstallResult = result});
  });
  state.UpgradePathIndex = static_cast<int64_t>(i) + 1;
  state.PatchStepStarted = false;
  state.PatchStepCommitted = false;
  state.PatchCommitPlan = nullptr;
  core::Wrapped("while saving install subcontext", [&] { oc.Save(install); });
  cleaner.Remove(stage, i);
  ::unlink(JournalPath(oc).c_str());  // else the next step's start removes it
  return true;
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
  core::ScopeExit close_sig([&f = *sig_file] {
    try {
      f.Close();
    } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): read already
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing may leave a destructor
    }
  });
  c.Infof("Fetching + parsing {} signature...", webrig::progress::FormatBytes(sig_file->Stat().Size()));
  auto src = keplin::seeksource::FromFile(*sig_file);
  src->Resume(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  auto sig = quarn::pwr::ReadSignature(oc.Ctx(), *src);
  c.Infof("✓ Fetched signature in {}, dealing with {} container", Since(t0).String(),
          webrig::progress::FormatBytes(sig.Container.Size));

  if (install.Data.CopiedFromPeer) {
    // A peer's folder: nothing in it but the build may stay, its receipt
    // included (the commit writes ours).
    c.Info("Removing what the build does not list...");
    core::io::MkdirAll(params.InstallFolder, 0755);
    installer::bfs::RemoveUnlisted({.Consumer = &c, .Folder = params.InstallFolder, .Build = &sig.Container});
  }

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
    c.Infof("✓ {} corrupted data found (of {} total), {} healed @ {}, {} total",
            webrig::progress::FormatBytes(healer->TotalCorrupted()), webrig::progress::FormatBytes(sig.Container.Size),
            webrig::progress::FormatBytes(healer->TotalHealed()),
            webrig::progress::FormatBPS(healer->TotalHealed(), elapsed), webrig::progress::FormatDuration(elapsed));
  } else {
    c.Infof("✓ All {} were healthy (checked @ {}, {} total)", webrig::progress::FormatBytes(sig.Container.Size),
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

namespace {

// The folder holds neither build for sure after a patch commit that cannot
// go on: healing brings it to the target.
void HealInstead(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install) {
  auto& state = install.Data;
  oc.Consumer().Warn("A patch step was interrupted while committing, healing instead");
  if (state.PatchCommitPlan) {
    // Forgotten first: a run cut off in the heal heals again, and never
    // plays the old commit over healed files.
    state.PatchCommitPlan = nullptr;
    oc.Save(install);
  }
  Heal(oc, meta, install, installer::bfs::ReadReceipt(meta.Data.InstallFolder));
  state.UpgradePathIndex = static_cast<int64_t>(state.UpgradePath->Builds.size());
  state.PatchStepStarted = false;
  oc.Save(install);
}

}  // namespace

void Upgrade(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install) {
  const auto& c = oc.Consumer();
  auto& state = install.Data;
  if (!state.UpgradePath) throw core::New("upgrade: no upgrade path was saved");
  const auto& builds = state.UpgradePath->Builds;
  if (state.PatchStepStarted && !state.PatchStepCommitted && !state.PatchCommitPlan) {
    // Started by a version that saved no plan to go on from.
    HealInstead(oc, meta, install);
    return;
  }
  int64_t done = state.UpgradePathIndex;
  c.Infof("Applying {} patches ({} already done)", static_cast<int64_t>(builds.size()) - done, done);
  StageCleaner cleaner;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(done, 0)); i < builds.size(); i++) {
    bool applied = false;
    try {
      applied = ApplyPatch(oc, meta, install, i, cleaner);
    } catch (const core::Error& e) {
      throw core::Wrapf(e, "while applying patch {}/{} (build {})", i, builds.size(), builds[i] ? builds[i]->ID : 0);
    }
    if (!applied) {
      HealInstead(oc, meta, install);
      return;
    }
  }
}

}  // namespace cmd::operate
