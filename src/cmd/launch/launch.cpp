/*
 * Launches a downloaded build from the terminal and waits for it to end. Do settles the folder,
 * the account, the channel and the game, then fills a Pick from up to three sources in a fixed
 * order: the app manifest, the upload's type, and the verdict from scanning the folder. Each step
 * relies on what the earlier ones left in the Pick, above all on whether its target is still
 * empty. The finished Pick becomes a prepared runner, which is started, sent the signals this
 * process receives, and judged by its exit code and running time.
 */
#include "cmd/launch/launch.h"

#include <sys/stat.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "bolvind/errors.h"
#include "cmd/operate/access.h"
#include "cmd/operate/operate.h"
#include "cmd/status/target.h"
#include "comm/comm.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/scope_exit.h"
#include "endpoints/launch/launchers/native/native.h"
#include "endpoints/launch/manifest/manifest.h"
#include "endpoints/launch/strategy.h"
#include "fennic/fennic.h"
#include "manager/manager.h"
#include "quarn/state/consumer.h"
#include "quisp/runner/runner.h"
#include "ruruvud/context.h"
#include "vaska/runtime.h"
#include "vestapi/catalogue.h"
#include "vestapi/client.h"
#include "vestapi/quarn.h"
#include "vestapi/spec.h"

// The process's environment as an array ended by a null pointer; POSIX leaves its declaration to
// the program.
extern char** environ;

namespace cmd::launch {

namespace {

namespace elaunch = endpoints::launch;
namespace manifest = endpoints::launch::manifest;
namespace native = endpoints::launch::launchers::native;

struct Args {
  std::string src;
  std::string target;
};

// Static because the parser holds pointers to both strings from Register until the command runs.
Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.StartVersionCheck();
  ctx.Must([&] { Do(ctx, ParsedArgs().src, ParsedArgs().target); });
}

// Upload types that ForceShellForContent matches by exact name. The shell strategy it then sets is
// one that PrepareRunner refuses, so these uploads end with that error.
constexpr std::string_view kShellUploadTypes[] = {"soundtrack", "book",         "video",            "documentation",
                                                  "mod",        "audio_assets", "graphical_assets", "sourcecode"};

// Treats an absent list as empty and drops null entries before the comparison dereferences them.
// The stable sort keeps the reply's order among equal titles, so DevelopedGame takes the first of
// two games with the same name.
std::vector<std::shared_ptr<vestapi::Game>> SortedGames(const vestapi::ListProfileGamesResponse& reply) {
  std::vector<std::shared_ptr<vestapi::Game>> games;
  for (const auto& g : reply.Games.value_or(std::vector<std::shared_ptr<vestapi::Game>>{})) {
    if (g) games.push_back(g);
  }
  std::stable_sort(games.begin(), games.end(), [](const auto& x, const auto& y) { return x->Title < y->Title; });
  return games;
}

// The command's verdict pick: narrowed by platform and elevation, never asked.
void PickFromVerdict(const quarn::state::Consumer& c, const std::string& folder, const vaska::Runtime& runtime,
                     const fennic::Verdict& verdict, std::shared_ptr<fennic::Candidate>& candidate,
                     std::string& target) {
  c.Infof("→ Using verdict: {}", fennic::String(verdict));
  cmd::operate::CandidateList list = verdict.Candidates.value_or(cmd::operate::CandidateList{});
  for (const auto& cand : list) {
    const std::string full = core::io::JoinPath(folder, cand->Path);
    struct ::stat st {};
    // Only a missing file counts as a disappeared candidate. It is thrown as a distinct error so
    // that PickFromVerdictOrReconfigure can recognise it and scan the folder again.
    if (::stat(full.c_str(), &st) != 0 && errno == ENOENT) {
      c.Warnf("{} disappeared, forcing reconfigure", full);
      throw core::Wrap(elaunch::ErrCandidateDisappeared(), "while picking from verdict");
    }
  }
  c.Statf("All launch targets still exist on disk");
  // The filters run one after the other and each logs its own loss: 5 candidates cut to 3 and then
  // to 1 are reported as 2 and 2 eliminated.
  cmd::operate::CandidateList narrowed = cmd::operate::FilterCandidates(&c, runtime, folder, list);
  if (narrowed.size() < list.size()) c.Infof("Eliminated {} candidates via filtering", list.size() - narrowed.size());
  cmd::operate::CandidateList setup = cmd::operate::FilterSetupExes(&c, folder, narrowed);
  if (setup.size() < narrowed.size()) {
    c.Infof("Eliminated {} candidates via setup filtering", narrowed.size() - setup.size());
  }
  // Exactly one candidate has to remain, as the command does not ask which to run. Both refusals
  // come before candidate and target are written.
  if (setup.empty()) throw bolvind::NewError(bolvind::CodeNothingToLaunch);
  if (setup.size() > 1) throw core::New("more than one action available");
  candidate = setup.front();
  const std::string full = core::io::JoinPath(folder, candidate->Path);
  struct ::stat st {};
  if (::stat(full.c_str(), &st) != 0) throw core::ErrnoError("stat", full);
  target = full;
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("launch", "Test launching the latest build pushed to vestoria");
  cmd.Arg("src", "Directory that contains the newest build pulled from vestoria").Required().String(&ParsedArgs().src);
  cmd.Arg("target",
          "The place the build was pulled from. Targets are of the form project:channel, where project is "
          "username/game or game_id.")
      .String(&ParsedArgs().target);
  ctx.Register(cmd, &DoCommand);
}

namespace {

// What the launch runs, as the manifest, the upload's type or the verdict
// picked it.
struct Pick {
  // Null when there is no manifest or it has no action for this runtime; the program then gets no
  // arguments.
  std::shared_ptr<bolvind::Action> action;
  // Stays empty after a pick from the verdict, until Do derives it from the candidate's flavor.
  elaunch::LaunchStrategy strategy;
  // Empty means that nothing is picked yet, which is what sends Do on to the verdict.
  std::string target;
  std::shared_ptr<fennic::Candidate> candidate;
};

// The absolute install folder, without trailing slashes; refused when it
// does not exist.
std::string InstallFolder(const std::string& src) {
  // Normalising works on the text alone and does not resolve symbolic links. "/tmp/a/../b/"
  // becomes "/tmp/b/" and then "/tmp/b"; the size check below keeps the root "/" from being
  // emptied.
  std::string folder = std::filesystem::absolute(src).lexically_normal().string();
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  {
    struct ::stat st {};
    if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
      throw bolvind::NewRpcError(404, fmt::format("Could not find install folder ({})", folder));
    }
  }
  return folder;
}

std::shared_ptr<vestapi::Client> Authenticate(ruruvud::Context& ctx) {
  return core::Wrapped("authenticating", [&] { return ctx.AuthenticateViaOauth(); });
}

// The channel of `spec`; refused when it has no build.
std::shared_ptr<vestapi::Channel> ChannelWithBuild(vestapi::Client& client, const vestapi::Spec& spec) {
  vestapi::GetChannelResponse channel_reply =
      core::Wrapped("fetching channel info", [&] { return client.GetChannel(spec.Target, spec.Channel); });
  std::shared_ptr<vestapi::Channel> channel = channel_reply.Channel;
  // Later steps dereference the channel and pass on its head build, so a missing one of either
  // stops here.
  if (!channel || !channel->Head) throw core::New("The channel has no builds");
  return channel;
}

// The game of the account's own whose title the target names.
std::shared_ptr<vestapi::Game> DevelopedGame(vestapi::Client& client, const vestapi::Spec& spec) {
  std::shared_ptr<vestapi::Game> game;
  vestapi::ListProfileGamesResponse reply =
      core::Wrapped("fetching game info", [&] { return client.ListProfileGames(); });
  // Reached when the target lookup gave a spec but no game. The title must match the target
  // exactly, including case.
  for (const auto& g : SortedGames(reply)) {
    if (g->Title == spec.Target) {
      game = g;
      break;
    }
  }
  if (!game) throw core::Errorf("you do not develop the game {}", spec.Target);
  return game;
}

void LogLaunch(const quarn::state::Consumer& c, const vestapi::Game* game, const vaska::Runtime& runtime,
               const std::string& folder, const vestapi::Channel& channel) {
  c.Infof("→ Launching {}", cmd::operate::GameToString(game));
  c.Infof("   on runtime {}", runtime.String());
  c.Infof("   ({}) is our install folder", folder);
  c.Infof("Passed:");
  cmd::operate::LogUpload(&c, channel.Upload.get(), channel.Head.get());
}

std::shared_ptr<bolvind::Manifest> ReadManifest(const std::string& folder) {
  return core::Wrapped("Reading app manifest", [&] { return manifest::Read(folder); });
}

// The manifest's one action for this runtime and its strategy; nothing
// picked without a manifest or an action, refused for more than one.
Pick PickFromManifest(const quarn::state::Consumer& c, const vaska::Runtime& runtime, const std::string& folder,
                      const bolvind::Manifest* app_manifest) {
  Pick pick;
  // Everything thrown inside gets this prefix, so a failing strategy reads "Picking action:
  // determining launch strategy: ...".
  core::Wrapped("Picking action", [&] {
    if (!app_manifest) {
      c.Infof("No manifest found at ({})", manifest::Path(folder));
    } else {
      const auto actions = manifest::ListActions(*app_manifest, runtime);
      if (actions.empty()) {
        c.Warnf("Had manifest, but no actions available (for this platform at least)");
      } else if (actions.size() > 1) {
        throw core::New("more than one action");
      } else {
        pick.action = actions.front();
        c.Infof("Manifest with single action: {}", manifest::GoString(*pick.action));
        // One call settles strategy, target and candidate together, so a manifest pick normally
        // needs nothing from the verdict.
        elaunch::StrategyResult res = core::Wrapped("determining launch strategy", [&] {
          return elaunch::DetermineStrategy(&c, runtime, folder, *pick.action);
        });
        pick.strategy = res.Strategy;
        pick.target = res.FullTargetPath;
        pick.candidate = res.Candidate;
      }
    }
  });
  return pick;
}

// Uploads that are no program open in the shell, whatever was picked.
void ForceShellForContent(const quarn::state::Consumer& c, const vestapi::Channel& channel, const std::string& folder,
                          Pick& pick) {
  // The upload may be null, so it is tested before its type is read.
  if (channel.Upload && std::find(std::begin(kShellUploadTypes), std::end(kShellUploadTypes),
                                  channel.Upload->Type) != std::end(kShellUploadTypes)) {
    c.Infof("Forcing shell strategy because upload is of type ({})", channel.Upload->Type);
    // A non-empty target also keeps Do from consulting the verdict, which could replace this
    // choice.
    pick.target = folder;
    pick.strategy = elaunch::LaunchStrategy(elaunch::kStrategyShell);
  }
}

// The verdict's pick; configured once more when its candidate went or it
// had none.
void PickFromVerdictOrReconfigure(const quarn::state::Consumer& c, const std::string& folder,
                                  const vaska::Runtime& runtime, fennic::Verdict& verdict, Pick& pick) {
  c.Infof("Switching to verdict!");
  try {
    PickFromVerdict(c, folder, runtime, verdict, pick.candidate, pick.target);
  } catch (const core::Error& e) {
    // Only errors with a known reason earn a second try. The second pick runs outside the try
    // block, so its failure ends the launch instead of looping.
    std::optional<std::string> reason = elaunch::ReconfigureReason(e);
    if (!reason) throw;
    c.Warnf("{} Re-configuring...", *reason);
    // Assigned through the reference, so the caller's verdict is replaced as well.
    verdict = manager::Configure(&c, folder, runtime);
    c.Infof("→ New verdict: {}", fennic::String(verdict));
    PickFromVerdict(c, folder, runtime, verdict, pick.candidate, pick.target);
  }
}

// A prepared runner of the native strategy, in the command's own
// environment without the account's key; other strategies are refused.
std::unique_ptr<quisp::runner::Runner> PrepareRunner(const quarn::state::Consumer& c, const vaska::Runtime& runtime,
                                                     const std::string& folder, const Pick& pick) {
  std::vector<std::string> args;
  if (pick.action && pick.action->Args) args = *pick.action->Args;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // 17 is the length of the name with its "=". Including the sign keeps variables whose names
    // merely begin the same way, such as VESTORIA_API_KEY_FILE.
    if (std::strncmp(*e, "VESTORIA_API_KEY=", 17) == 0) continue;
    env.emplace_back(*e);
  }
  // An empty strategy is refused here too, before any runner is made.
  if (pick.strategy != elaunch::kStrategyNative) throw core::New("only native launch is support for cli launch cmd");
  // A target in the same path style as the folder runs from its own directory: "/g/bin/run" in
  // "/g" starts in "/g/bin". Any other target starts in the install folder.
  const bool same_kind = pick.target.starts_with('/') == folder.starts_with('/');
  const std::string dir = same_kind ? core::io::DirName(pick.target) : folder;

  quisp::runner::RunnerParams rp;
  // The runner gets the address only. Do declares the consumer before the runner, so it is still
  // alive when the runner is destroyed.
  rp.Consumer = &c;
  rp.Ctx = core::Background();
  rp.FullTargetPath = pick.target;
  rp.Name = pick.target;
  rp.Dir = dir;
  rp.Args = std::move(args);
  rp.Env = std::move(env);
  rp.InstallFolder = folder;
  rp.Runtime = runtime;
  rp.AttachParams = native::AttachParams();
  std::unique_ptr<quisp::runner::Runner> runner = quisp::runner::GetRunner(std::move(rp));
  runner->Prepare();
  return runner;
}

// Runs the game to its end with signals passed on to it. A non-zero exit
// fails the launch unless the game ran for more than ten seconds.
void RunToEnd(const quarn::state::Consumer& c, quisp::runner::Runner& runner, const vaska::Runtime& runtime,
              const std::string& target) {
  try {
    const auto start = std::chrono::steady_clock::now();
    // The clock is read before Start, so starting up counts towards the ten seconds. Forwarding
    // begins once Start has returned the group to send to.
    quisp::runner::ForwardSignalsToGroup(runner.Start());
    // Zero ends the forwarding on every way out, so that later signals are not sent to a group
    // that has finished.
    core::ScopeExit stop([] { quisp::runner::ForwardSignalsToGroup(0); });
    // Kept rather than thrown because a non-zero exit can also arrive as an error;
    // InterpretRunError separates the exit code from a real failure.
    std::optional<core::Error> wait_err;
    try {
      runner.Wait();
    } catch (const core::Error& e) {
      wait_err = e;
    }
    auto [code, err] = native::InterpretRunError(wait_err);
    if (err) throw core::Wrap(*err, "content error");
    if (code != 0) {
      // Windows codes are shown as signed numbers beside the hex form: 0xc0000005 appears with
      // -1073741819.
      const int shown = runtime.Platform == vaska::kPlatformWindows ? int32_t(code) : code;
      const std::string message =
          fmt::format("Exit code 0x{:x} ({}) for ({})", uint32_t(code), shown, core::io::BaseName(target));
      c.Warnf("{}", message);
      const core::Duration ran(std::chrono::steady_clock::now() - start);
      // Strictly more than ten seconds: code 1 after 12 seconds is only a warning, while after 3
      // seconds, or exactly 10, it fails the launch.
      if (ran.Seconds() > 10.0) {
        c.Warnf("That's after running for {}, ignoring non-zero exit code", ran.String());
      } else {
        throw core::New(message);
      }
    }
  } catch (const core::Error& e) {
    c.Errorf("Had error: {}", e.Message());
    c.Errorf("Relaying launch failure.");
    throw;
  }
}

}  // namespace

void Do(ruruvud::Context& ctx, const std::string& src, const std::string& target_text) {
  const quarn::state::Consumer c = comm::NewStateConsumer();
  const std::string folder = InstallFolder(src);
  std::shared_ptr<vestapi::Client> client = Authenticate(ctx);

  // Launch's refusals are lines that leave nothing to do.
  std::optional<cmd::status::Target> picked =
      cmd::status::AskTarget(*client, target_text,
                             {.ThirdColumn = "UUID",
                              .ThirdCell = [](const vestapi::Game& g) { return g.UUID; },
                              .RefusalsThrow = false});
  // The return is a normal one, so a refused target does not make the command fail.
  if (!picked) return;
  vestapi::Spec spec = std::move(picked->Spec);
  std::shared_ptr<vestapi::Game> game = std::move(picked->Game);

  std::shared_ptr<vestapi::Channel> channel = ChannelWithBuild(*client, spec);
  if (!game) game = DevelopedGame(*client, spec);

  const vaska::Runtime& runtime = vaska::CurrentRuntime();
  LogLaunch(c, game.get(), runtime, folder, *channel);
  // Runs even if the manifest later supplies the target; the result is used only when pick.target
  // is still empty.
  fennic::Verdict verdict = manager::Configure(&c, folder, runtime);
  std::shared_ptr<bolvind::Manifest> app_manifest = ReadManifest(folder);

  Pick pick = PickFromManifest(c, runtime, folder, app_manifest.get());
  // Has to follow the manifest, whose choice it overrides, and precede the test for an empty
  // target.
  ForceShellForContent(c, *channel, folder, pick);
  if (pick.target.empty()) PickFromVerdictOrReconfigure(c, folder, runtime, verdict, pick);
  // A strategy from the manifest or the upload's type is kept; this fills the gap after a verdict
  // pick, which sets candidate and target only.
  if (pick.strategy.empty() && pick.candidate) pick.strategy = elaunch::FlavorToStrategy(pick.candidate->Flavor);
  c.Infof("→ Using strategy ({})", pick.strategy);
  c.Infof("  ({}) is our target", pick.target);

  std::unique_ptr<quisp::runner::Runner> runner = PrepareRunner(c, runtime, folder, pick);
  RunToEnd(c, *runner, runtime, pick.target);
}

}  // namespace cmd::launch
