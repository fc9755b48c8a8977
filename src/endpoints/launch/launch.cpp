/*
 * Turns a cave ID into a running launcher. Launch holds the cave's lock for the whole request,
 * then loads the cave, checks its install folder and asks for licence acceptance. A Choice record
 * then gathers the result: the manifest fills it first, certain upload types override it with the
 * install folder, and the stored verdict is used when no target has been set by then. A verdict
 * that cannot be used is rebuilt once and saved on the cave. Last, the strategy selects a
 * launcher, which receives a LauncherParams built from the choice, the request and the cave.
 */
#include "endpoints/launch/launch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "bolvind/errors.h"
#include "bolvind/messages/launch.h"
#include "bolvind/request_context.h"
#include "cavelocks/cavelocks.h"
#include "cmd/operate/access.h"
#include "cmd/operate/operate.h"
#include "core/error.h"
#include "core/io/path.h"
#include "core/scope_exit.h"
#include "database/models/caves.h"
#include "endpoints/launch/launcher.h"
#include "endpoints/launch/license.h"
#include "endpoints/launch/manifest/manifest.h"
#include "fennic/fennic.h"
#include "installer/bfs/receipt.h"
#include "manager/manager.h"
#include "vestapi/client.h"
#include "webrig/neterr/neterr.h"
#include "webrig/progress/format.h"

namespace endpoints::launch {

namespace {

// Uploads of these types have the install folder itself as their target, whatever the manifest
// offered.
constexpr std::string_view kShellUploadTypes[] = {"soundtrack", "book",         "video",            "documentation",
                                                  "mod",        "audio_assets", "graphical_assets", "sourcecode"};

bool ForcesShell(std::string_view type) {
  return std::find(std::begin(kShellUploadTypes), std::end(kShellUploadTypes), type) != std::end(kShellUploadTypes);
}

// Returns false for every stat failure, not just a missing path. When err is given, it is filled
// straight after the failed call, while errno still belongs to that stat.
bool Exists(const std::string& path, core::Error* err = nullptr) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (err != nullptr) *err = core::ErrnoError("stat", path);
  return false;
}

// The front-end's pick among `actions`; throws Code 410 for a negative
// answer and an error for one past the list.
size_t Pick(bolvind::RequestContext& rc, const std::vector<std::shared_ptr<bolvind::Action>>& actions) {
  bolvind::PickManifestActionParams params;
  params.Actions = actions;
  const bolvind::PickManifestActionResult res = bolvind::messages::PickManifestAction.Call(rc, params);
  // Must come before the cast below: as a uint64_t, -1 becomes a huge number and would be reported
  // as out of range instead of as an abort. With 3 actions, 0 to 2 are accepted, 3 throws the
  // range error and -1 aborts.
  if (res.Index < 0) throw bolvind::NewError(bolvind::CodeOperationAborted);
  if (static_cast<uint64_t>(res.Index) >= actions.size()) {
    throw core::Errorf("picked action {} out of range ({} offered)", res.Index, actions.size());
  }
  return size_t(res.Index);
}

// What the picking steps have settled so far. An empty target means nothing has been chosen yet
// and sends Launch to the verdict. An empty strategy is later derived from the candidate's flavor.
// The action stays null unless the manifest supplied one, and the candidate may be null too, so
// both are checked before use.
struct Choice {
  std::shared_ptr<bolvind::Action> action;
  LaunchStrategy strategy;
  std::string target;
  std::shared_ptr<fennic::Candidate> candidate;
};

// Fills candidate and target from the verdict and leaves strategy alone, so that Launch can derive
// it from the flavor. Throws when a candidate is gone, when there are none, or when the picked
// file cannot be examined; PickFromVerdictOrReconfigure decides which errors lead to a new
// verdict.
void PickFromVerdict(bolvind::RequestContext& rc, const std::string& folder, const fennic::Verdict& verdict,
                     Choice& choice) {
  rc.Consumer.Infof("→ Using verdict: {}", fennic::String(verdict));
  cmd::operate::CandidateList candidates = verdict.Candidates.value_or(cmd::operate::CandidateList{});
  // Moves the "windows" candidates to the front and keeps the order within both groups: linux A,
  // windows B, linux C becomes B, A, C. This is the order in which the front-end is offered them.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const auto& c) { return c->Flavor == "windows"; });
  // One missing file is enough to reject the whole verdict, even when other candidates remain,
  // since it shows that the folder no longer matches what was recorded. Only ENOENT counts here;
  // other stat failures pass and are caught below if that candidate is picked.
  for (const auto& c : candidates) {
    const std::string full = core::io::JoinPath(folder, c->Path);
    struct ::stat st {};
    if (::stat(full.c_str(), &st) != 0 && errno == ENOENT) {
      rc.Consumer.Warnf("{} disappeared, forcing reconfigure", full);
      throw core::Wrap(ErrCandidateDisappeared(), "while picking from verdict");
    }
  }
  rc.Consumer.Statf("All launch targets still exist on disk");
  if (candidates.empty()) throw bolvind::NewError(bolvind::CodeNothingToLaunch);
  std::shared_ptr<fennic::Candidate> picked = candidates.front();
  if (candidates.size() > 1) {
    std::vector<std::shared_ptr<bolvind::Action>> offered;
    // Built in the same order as candidates, one entry for each, so the index that Pick returns is
    // valid for both lists. Reordering or skipping entries here would launch the wrong file.
    for (const auto& c : candidates) {
      auto a = std::make_shared<bolvind::Action>();
      a->Name = fmt::format("{} ({})", c->Path, webrig::progress::FormatBytes(c->Size));
      a->Path = c->Path;
      offered.push_back(std::move(a));
    }
    picked = candidates[Pick(rc, offered)];
  }
  choice.candidate = picked;
  const std::string full = core::io::JoinPath(folder, picked->Path);
  core::Error err("");
  // Stricter than the loop above: any stat failure on the picked file, such as a permission error,
  // stops here with its errno.
  if (!Exists(full, &err)) throw err;
  choice.target = full;
}

// A fresh verdict for the folder, narrowed and stored on the cave.
fennic::Verdict Reconfigure(bolvind::RequestContext& rc, models::Cave& cave, const std::string& folder,
                            const vaska::Runtime& runtime, bool log_verdict) {
  fennic::Verdict verdict = manager::Configure(nullptr, folder, runtime);
  cmd::operate::CandidateList c =
      cmd::operate::FilterCandidates(nullptr, runtime, folder, verdict.Candidates.value_or(cmd::operate::CandidateList{}));
  c = cmd::operate::FilterSetupExes(nullptr, folder, c);
  // The filtered list replaces the full one before the verdict is saved, so a later launch that
  // reads it from the cave starts from the narrowed candidates.
  verdict.Candidates = std::move(c);
  if (log_verdict) rc.Consumer.Infof("→ New verdict: {}", fennic::String(verdict));
  cave.SetVerdict(verdict);
  rc.WithConn([&](database::Conn& conn) { cave.Save(conn); });
  return verdict;
}

// Adds the key variables to env when the action declares a scope, and does nothing when it
// declares none. Scopes other than "profile:me" end the launch, as does a failed key request,
// unless the failure is a network error.
void RequestAPIKeyIfNecessary(bolvind::RequestContext& rc, const bolvind::Action& action, const vestapi::Game& game,
                              const cmd::operate::GameAccess& access, std::map<std::string, std::string>& env) {
  if (action.Scope.empty()) return;
  if (action.Scope != "profile:me") {
    throw core::Errorf("Game asked for scope ({}), asking for permission is unimplemented for now", action.Scope);
  }
  std::shared_ptr<vestapi::Client> client = rc.Client(access.APIKey);
  try {
    const vestapi::SubkeyResponse res = client->Subkey(vestapi::SubkeyParams{game.ID, action.Scope});
    // Logs the key's length and expiry, keeping the key itself out of the log.
    rc.Consumer.Infof("Got subkey ({} chars, expires {})", res.Key.size(), res.ExpiresAt);
    env["TOVIKIO_API_KEY"] = res.Key;
    env["TOVIKIO_API_KEY_EXPIRES_AT"] = res.ExpiresAt;
  } catch (const core::Error& e) {
    // Being offline must not stop the game: it starts without a key and with the offline variable
    // set. Other errors, such as a refusal by the server, go on to the caller.
    if (!webrig::neterr::IsNetworkError(e)) throw;
    rc.Consumer.Infof("No Internet connection, integration API won't be available");
    env["TOVIKIO_OFFLINE_MODE"] = "1";
  }
}

// Splits on runs of whitespace and yields no empty words: "  -w  800 " gives "-w" and "800".
// Quotes are ordinary characters and do not group words.
std::vector<std::string> SplitWhite(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // After trailing whitespace i and j both stand at the end, and this test keeps an empty word
    // from being added.
    if (j > i) words.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

// The cave's install folder; refused when it does not exist.
std::string ExistingInstallFolder(bolvind::RequestContext& rc, models::Cave& cave) {
  std::string folder;
  rc.WithConn([&](database::Conn& conn) { folder = cave.GetInstallFolder(conn); });

  {
    struct ::stat st {};
    // Only a missing folder gives the 404; other stat failures are left for the later steps that
    // use the folder.
    if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
      throw bolvind::NewRpcError(404, fmt::format("Could not find install folder ({})", folder));
    }
  }
  return folder;
}

void LogLaunch(const quarn::state::Consumer& consumer, const models::Cave& cave, const vaska::Runtime& runtime,
               const std::string& folder) {
  consumer.Infof("→ Launching {}", cmd::operate::GameToString(cave.Game.get()));
  consumer.Infof("   on runtime {}", runtime.String());
  consumer.Infof("   ({}) is our install folder", folder);
  consumer.Infof("Passed:");
  cmd::operate::LogUpload(&consumer, cave.Upload.get(), cave.Build.get());
}

// The upload the folder's receipt names, where it differs from the cave's.
std::shared_ptr<vestapi::Upload> InstalledUpload(const quarn::state::Consumer& consumer, const models::Cave& cave,
                                                 const std::string& folder) {
  // Works on local copies, so the cave keeps its own records. The returned upload decides whether
  // the shell strategy is forced; the build is compared just for the log. The result may be null
  // when neither the cave nor the receipt has an upload.
  std::shared_ptr<vestapi::Upload> upload = cave.Upload;
  std::shared_ptr<vestapi::Build> build = cave.Build;
  if (std::shared_ptr<installer::bfs::Receipt> receipt = installer::bfs::ReadReceipt(folder);
      receipt && receipt->Upload) {
    bool replaced = false;
    if (!upload || upload->ID != receipt->Upload->ID) {
      upload = receipt->Upload;
      replaced = true;
    }
    if (receipt->Build && (!build || build->ID != receipt->Build->ID)) {
      build = receipt->Build;
      replaced = true;
    }
    if (replaced) {
      consumer.Warnf("Receipt had different data, switching to:");
      cmd::operate::LogUpload(&consumer, upload.get(), build.get());
    }
  }
  return upload;
}

// The manifest's action for this runtime (the front-end picks among
// several) and its strategy.
void PickFromManifest(bolvind::RequestContext& rc, const std::string& folder, const vaska::Runtime& runtime,
                      const bolvind::Manifest* app_manifest, Choice& choice) {
  const quarn::state::Consumer& consumer = rc.Consumer;
  // With no manifest, or no action for this runtime, choice is left untouched; its empty target
  // then leads Launch to the verdict.
  if (!app_manifest) {
    consumer.Infof("No manifest found at ({})", manifest::Path(folder));
  } else {
    std::vector<std::shared_ptr<bolvind::Action>> actions = manifest::ListActions(*app_manifest, runtime);
    if (actions.empty()) {
      consumer.Warnf("Had manifest, but no actions available (for this platform at least)");
    } else if (actions.size() == 1) {
      choice.action = actions.front();
      consumer.Infof("Manifest with single action: {}", manifest::GoString(*choice.action));
    } else {
      consumer.Infof("Manifest with {} actions, picking...", actions.size());
      // An aborted or invalid pick throws out of the launch and does not fall back to the verdict.
      choice.action = actions[Pick(rc, actions)];
    }
    if (choice.action) {
      StrategyResult res = DetermineStrategy(&consumer, runtime, folder, *choice.action);
      choice.strategy = res.Strategy;
      // If this path is empty, Launch turns to the verdict for a target, but the action stays in
      // choice, so its arguments, scope and sandbox setting still apply.
      choice.target = res.FullTargetPath;
      choice.candidate = res.Candidate;
    }
  }
}

// The cave's verdict's pick, configured afresh when there is no verdict,
// its candidate went or it had none.
void PickFromVerdictOrReconfigure(bolvind::RequestContext& rc, models::Cave& cave, const std::string& folder,
                                  const vaska::Runtime& runtime, const fennic::Verdict* verdict, Choice& choice) {
  const quarn::state::Consumer& consumer = rc.Consumer;
  consumer.Infof("Switching to verdict!");
  if (verdict) {
    try {
      PickFromVerdict(rc, folder, *verdict, choice);
    } catch (const core::Error& e) {
      std::optional<std::string> reason = ReconfigureReason(e);
      // No reason means that a new verdict would not help, so the original error is passed on
      // unchanged.
      if (!reason) throw;
      consumer.Warnf("{} Re-configuring...", *reason);
      fennic::Verdict fresh = Reconfigure(rc, cave, folder, runtime, true);
      // Runs outside the try block, so a second failure reaches the caller and the folder is
      // reconfigured at most once per launch.
      PickFromVerdict(rc, folder, fresh, choice);
    }
  } else {
    consumer.Infof("No verdict, configuring now");
    fennic::Verdict fresh = Reconfigure(rc, cave, folder, runtime, false);
    PickFromVerdict(rc, folder, fresh, choice);
  }
}

// The launcher's parameters: the action's arguments (the request's own
// replace them all), its API key and sandbox opt-in, and the cave's records.
LauncherParams MakeLauncherParams(bolvind::RequestContext& rc, const bolvind::LaunchParams& params,
                                  const std::shared_ptr<models::Cave>& cave, const Choice& choice,
                                  const std::shared_ptr<bolvind::Manifest>& app_manifest,
                                  const cmd::operate::GameAccess& access, const std::string& folder,
                                  const vaska::Runtime& runtime) {
  const quarn::state::Consumer& consumer = rc.Consumer;
  std::vector<std::string> args{"-vrmode", "openvr"};
  std::map<std::string, std::string> env;
  if (choice.action) {
    if (choice.action->Args) args.insert(args.end(), choice.action->Args->begin(), choice.action->Args->end());
    core::Wrapped("While requesting API key", [&] {
      // Dereferences the cave's game without a check, relying on Launch having refused a cave that
      // has none.
      RequestAPIKeyIfNecessary(rc, *choice.action, *cave->Game, access, env);
    });
  }
  // The sandbox is on if either the request or the manifest asks for it; a manifest cannot turn
  // off what the request turned on.
  bool sandbox = params.Sandbox;
  if (choice.action && choice.action->Sandbox) {
    consumer.Infof("Enabling sandbox because of manifest opt-in");
    sandbox = true;
  }
  // Replaces the two default arguments as well as the action's. With action arguments {"-fast"}
  // the list is "-vrmode", "openvr", "-fast"; a request with "-w 800" leaves just "-w", "800". A
  // request holding only spaces is not empty and so yields no arguments at all.
  if (!params.LaunchArgs.empty()) args = SplitWhite(params.LaunchArgs);

  LauncherParams lp;
  // A plain pointer to the caller's context, which RecordPlayTime also captures by reference. Both
  // are valid only while the request runs, so a launcher must not keep them after Do returns. The
  // cave is captured as a shared_ptr and stays alive with the callback.
  lp.RequestContext = &rc;
  lp.Ctx = rc.Ctx;
  lp.FullTargetPath = choice.target;
  lp.Candidate = choice.candidate;
  lp.AppManifest = app_manifest;
  lp.Action = choice.action;
  lp.Sandbox = sandbox;
  lp.Args = std::move(args);
  lp.Env = std::move(env);
  lp.PrereqsDir = params.PrereqsDir;
  lp.ForcePrereqs = params.ForcePrereqs;
  lp.Access = access;
  lp.InstallFolder = folder;
  lp.Runtime = runtime;
  lp.Upload = cave->Upload;
  lp.Build = cave->Build;
  lp.Game = cave->Game;
  // Both write the cave's existing row only: a cave removed meanwhile
  // must not come back.
  lp.RecordPlayTime = [&rc, cave](core::Duration played) {
    // A failed write becomes a warning, so losing the play time does not turn a finished game into
    // a failed launch.
    try {
      rc.WithConn([&](database::Conn& conn) { cave->SavePlayTime(conn, played); });
    } catch (...) {
      rc.Consumer.Warnf("Could not record play time: {}", core::FromCurrentException().Message());
    }
  };
  return lp;
}

}  // namespace

bolvind::LaunchResult Launch(bolvind::RequestContext& rc, const bolvind::LaunchParams& params) {
  const quarn::state::Consumer& consumer = rc.Consumer;
  // Taken before the cave is read, so that no uninstall ends between the
  // two. A launch takes the cave from a peer transfer and shares it with
  // other launches, but never runs the game on a tree being changed.
  cavelocks::Holder holder;
  std::optional<cavelocks::Hold> hold = cavelocks::LockToLaunch(params.CaveID, &holder);
  if (!hold) {
    throw core::Errorf("launching cave ({}): the game is busy with {}; try again once that is done", params.CaveID,
                       holder.activity);
  }
  // Releases the lock on every way out, including the many throws below. It is declared before the
  // cave and the launcher, so those locals are destroyed before the lock goes.
  core::ScopeExit unlock([fn = hold->unlock] {
    if (fn) fn();
  });

  std::shared_ptr<models::Cave> cave = cmd::operate::ValidateCave(rc, params.CaveID);
  // Checked early because later steps dereference the game.
  if (!cave->Game) throw core::Errorf("cave {} has no game", cave->ID);
  const std::string folder = ExistingInstallFolder(rc, *cave);

  std::shared_ptr<fennic::Verdict> verdict = cave->GetVerdict();
  cmd::operate::GameAccess access;
  rc.WithConn([&](database::Conn& conn) { access = cmd::operate::AccessForGameID(conn, cave->GameID).OnlyAPIKey(); });
  const vaska::Runtime& runtime = vaska::CurrentRuntime();
  LogLaunch(consumer, *cave, runtime, folder);
  std::shared_ptr<vestapi::Upload> upload = InstalledUpload(consumer, *cave, folder);

  ensureLicenseAcceptance(rc, folder);

  Choice choice;
  std::shared_ptr<bolvind::Manifest> app_manifest = manifest::Read(folder);
  PickFromManifest(rc, folder, runtime, app_manifest.get(), choice);
  // Comes after the manifest step so that it wins over the manifest's target and strategy. Setting
  // the target also skips the verdict. The manifest's action stays, so its arguments still reach
  // the launcher.
  if (upload && ForcesShell(upload->Type)) {
    consumer.Infof("Forcing shell strategy because upload is of type ({})", upload->Type);
    choice.target = folder;
    choice.strategy = LaunchStrategy(kStrategyShell);
  }
  if (choice.target.empty()) PickFromVerdictOrReconfigure(rc, *cave, folder, runtime, verdict.get(), choice);

  // A strategy set by the manifest or the upload type takes precedence; the flavor is used only
  // when neither gave one.
  if (choice.strategy.empty() && choice.candidate) choice.strategy = FlavorToStrategy(choice.candidate->Flavor);
  consumer.Infof("→ Using strategy ({})", choice.strategy);
  consumer.Infof("  ({}) is our target", choice.target);

  std::shared_ptr<Launcher> launcher = GetLauncher(choice.strategy);
  if (!launcher) throw core::Errorf("no launcher for strategy ({})", choice.strategy);
  LauncherParams lp = MakeLauncherParams(rc, params, cave, choice, app_manifest, access, folder, runtime);

  // Stored before Do, which may not return until the game exits, so the record is written even if
  // the launcher then throws.
  rc.WithConn([&](database::Conn& conn) { cave->SaveTouch(conn); });
  launcher->Do(std::move(lp));
  return bolvind::LaunchResult{};
}

void Register(bolvind::messages::router& r) { bolvind::messages::Launch.Register(r, &Launch); }

}  // namespace endpoints::launch
