/*
 * Checks a build folder or a lone manifest file and prints what a launch would make of it.
 * Register binds the command line to a static Args, DoValidate copies that into ValidateParams,
 * and Validate runs the steps: pick the manifest path and runtime, decode the manifest, then go
 * through its actions and its prereqs. One Report travels through these steps and counts the
 * errors shown, so several problems can appear before the command fails at the end. A failure that
 * makes a step impossible is thrown at once.
 */
#include "cmd/validate/validate.h"

#include <sys/stat.h>

#include <fmt/ranges.h>

#include <cerrno>
#include <optional>

#include "comm/comm.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/io.h"
#include "core/io/path.h"
#include "core/record/json.h"
#include "endpoints/launch/manifest/decode.h"
#include "endpoints/launch/manifest/manifest.h"
#include "endpoints/launch/strategy.h"
#include "fennic/fennic.h"
#include "manager/manager.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "quarn/state/consumer.h"
#include "redist/redist.h"
#include "ruruvud/context.h"
#include "vaska/runtime.h"
#include "webrig/progress/format.h"

namespace cmd::validate {

namespace {

namespace manifest = endpoints::launch::manifest;
namespace launch = endpoints::launch;

// The two flags stay empty when not given, which RuntimeToValidate takes as this machine's own
// value.
struct Args {
  std::string dir;
  std::string platform;
  std::string arch;
};

// Register hands out the addresses of these fields and DoValidate reads them after parsing, so the
// object must outlive both calls; a function-local static does.
Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoValidate(ruruvud::Context& ctx) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  ValidateParams p;
  p.Dir = ParsedArgs().dir;
  p.Platform = ParsedArgs().platform;
  p.Arch = ParsedArgs().arch;
  p.RegistryURL = ctx.RedistRegistryURL();
  p.ManifestDocsURL = ctx.ManifestDocsURL();
  ctx.Must([&] { Validate(consumer, p); });
}

// Prints through a consumer it does not own, which must outlive it. Only Error raises the count
// that makes Validate fail; warnings leave the result alone.
class Report {
 public:
  explicit Report(const quarn::state::Consumer& c) : c_(c) {}

  void Banner(std::string_view kind, std::string_view body) const {
    c_.Infof("");
    c_.Infof("================== {} ==================", kind);
    c_.Infof("{}", body);
    c_.Infof("=============================================");
    c_.Infof("");
  }
  void Warning(std::string_view body) const { Banner("Warning", body); }
  void Error(std::string_view body) {
    ++errors_;
    Banner("Error", body);
  }
  // Prints the result line by line so that each line gets the indent. An empty text still prints
  // one line.
  void Strategy(const launch::StrategyResult& r) const {
    const std::string text = r.String();
    size_t start = 0;
    for (;;) {
      const size_t nl = text.find('\n', start);
      // On the last line nl is npos, and substr cuts the oversized length to what is left. For
      // "a\nb" the first turn prints "a" and sets start to 2, and the second prints "b" and stops.
      c_.Infof("    {}", std::string_view(text).substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  void Heuristics(bool has_dir, const std::string& dir, const vaska::Runtime& runtime) {
    c_.Infof("");
    c_.Infof("Heuristics will be used to launch your project.");
    // Heuristics need files to look at. Their absence is a warning, so a manifest-only run can
    // still succeed.
    if (!has_dir) {
      Warning("Pass a complete build folder to see launch heuristic results");
      return;
    }
    fennic::Verdict verdict;
    try {
      verdict = manager::Configure(&c_, dir, runtime);
    } catch (const core::Error& e) {
      throw core::Wrapf(e, "automatically determing launch targets for {}", dir);
    }
    c_.Infof("");
    c_.Statf("Heuristic results (best first):");
    int n = 0;
    // An absent candidate list is treated as an empty one. Nothing is sorted here: the "best
    // first" heading relies on the order Configure returned.
    for (const auto& candidate : verdict.Candidates.value_or(std::vector<std::shared_ptr<fennic::Candidate>>{})) {
      c_.Infof("");
      c_.Infof("  → Implicit launch target {}", ++n);
      Strategy(launch::DetermineCandidateStrategy(dir, candidate));
    }
  }
  int Errors() const { return errors_; }

 private:
  const quarn::state::Consumer& c_;
  int errors_ = 0;
};

// The JSON that `marshal` writes; its failure (a float that JSON cannot
// hold, such as TOML's inf) wrapped as the command reports it.
template <class F>
std::string MarshalIndented(F&& marshal) {
  return core::Wrapped("marshalling manifest as json", [&] { return marshal(); });
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("validate", "Validate a build folder, including its maniest if any");
  cmd.Arg("dir", "Path of build folder to validate").Required().String(&ParsedArgs().dir);
  // RuntimeToValidate copies the value without checking it, so this list is what bounds the
  // accepted platforms.
  cmd.Flag("platform", "Platform to validate for").Enum(&ParsedArgs().platform, {"linux", "osx", "windows"});
  cmd.Flag("arch", "Architecture to validate for").Enum(&ParsedArgs().arch, {"386", "amd64"});
  ctx.Register(cmd, &DoValidate);
}

namespace {

// Whether `dir` is a build folder rather than a manifest file; refused when
// it cannot be stat'ed.
bool IsBuildFolder(const std::string& dir) {
  // The struct keyword is needed because stat names both a type and a function.
  struct ::stat st {};
  // stat follows symbolic links, so a link to a folder counts as a build folder.
  if (::stat(dir.c_str(), &st) != 0) {
    throw core::Wrapf(core::ErrnoError("stat", dir), "stat'ing {}", dir);
  }
  return S_ISDIR(st.st_mode);
}

// For a folder the returned path is only where a manifest would be; ManifestSize finds out whether
// it exists. For a lone file it is the path IsBuildFolder has already stat'ed.
std::string ManifestPathOf(const quarn::state::Consumer& c, const std::string& dir, bool has_dir) {
  std::string manifest_path;
  if (has_dir) {
    c.Opf("Validating build directory {}", dir);
    manifest_path = manifest::Path(dir);
  } else {
    c.Opf("Validating manifest only");
    manifest_path = dir;
  }
  return manifest_path;
}

// This machine's runtime, or the one --platform and --arch ask for.
vaska::Runtime RuntimeToValidate(const quarn::state::Consumer& c, const ValidateParams& params) {
  vaska::Runtime runtime = vaska::CurrentRuntime();
  // The two overrides are independent: on 64-bit Linux, --platform windows alone gives 64-bit
  // Windows, and --arch 386 alone gives 32-bit Linux.
  if (!params.Platform.empty()) runtime.Platform = params.Platform;
  if (!params.Arch.empty()) runtime.Is64 = params.Arch == "amd64";
  c.Infof("For runtime {} (use --platform and --arch to simulate others)", runtime.String());
  c.Infof("");
  return runtime;
}

void ShowHeuristics(Report& report, bool has_dir, const std::string& dir, const vaska::Runtime& runtime) {
  core::Wrapped("showing heuristics", [&] { report.Heuristics(has_dir, dir, runtime); });
}

// The manifest's size; none when there is no manifest.
std::optional<int64_t> ManifestSize(const std::string& manifest_path) {
  struct ::stat mst {};
  if (::stat(manifest_path.c_str(), &mst) != 0) {
    // Only ENOENT means there is no manifest. Another failure, such as a denied folder, throws, so
    // that an unreachable manifest is not reported as a missing one. errno has to be read before
    // another call can change it.
    if (errno == ENOENT) return std::nullopt;
    throw core::Wrap(core::ErrnoError("stat", manifest_path), "stat'ing manifest file");
  }
  return mst.st_size;
}

// The manifest as the launch reads it; keys it does not know are warned
// about, not refused.
bolvind::Manifest DecodeManifest(const quarn::state::Consumer& c, Report& report, const std::string& manifest_path) {
  // Both parses and the final decode work from this one string, so they see the same bytes even if
  // the file changes meanwhile.
  std::string text;
  core::record::Value tree;
  try {
    text = manifest::ReadFile(manifest_path);
    tree = manifest::ParseTOML(text, manifest_path);
  } catch (const core::Error& e) {
    c.Errorf("Parse error:");
    throw core::Wrap(e, "parsing manifest");
  }
  // The JSON is built as an argument, before Debugf runs, so a value that cannot be marshalled
  // stops the validation even when debug lines are not shown.
  c.Debugf("Intermediate:\n{}", MarshalIndented([&] {
             return core::record::ToJSON(manifest::ParseTOML(text, manifest_path, true),
                                         core::record::WriteOptions::Indented("  "));
           }));

  // A trial decode whose result is thrown away; it runs only to learn which keys are unknown.
  try {
    bolvind::Manifest strict;
    manifest::DecodeTree(tree, &strict, manifest::DecodeOptions{.ReportUnknownKeys = true});
  } catch (const core::Error& e) {
    // An error made up solely of unknown keys becomes a warning. One that holds anything else ends
    // the command.
    if (!manifest::OnlyUnknownKeys(e)) {
      c.Errorf("Decoding error:");
      throw core::Wrap(e, "decoding manifest");
    }
    report.Warning(e.Message());
  }

  // Decodes afresh without the strict option, because the trial may have stopped with an exception
  // before its manifest was complete.
  bolvind::Manifest m = core::Wrapped("parsing toml manifest", [&] { return manifest::Decode(text, manifest_path); });
  c.Debugf("Manifest:\n{}",
           MarshalIndented([&] { return core::record::ToJSON(m, core::record::WriteOptions::Indented("  ")); }));
  c.Infof("");
  return m;
}

// Problems with one action are counted in the report rather than thrown, so the remaining actions
// are still checked.
void ValidateAction(const quarn::state::Consumer& c, Report& report, const std::shared_ptr<bolvind::Action>& a,
                    bool has_dir, const std::string& dir, const vaska::Runtime& runtime) {
  c.Infof("");
  c.Infof("  → Action '{}' ({})", a->Name, a->Path);
  if (a->Platform == "osx") {
    c.Infof("    Only for macOS");
  } else if (a->Platform == "linux") {
    c.Infof("    Only for Linux");
  } else if (a->Platform == "windows") {
    // An empty platform means no restriction and prints nothing. An unknown one counts as an
    // error, yet the rest of the action is still examined.
    c.Infof("    Only for Windows");
  } else if (!a->Platform.empty()) {
    report.Error(fmt::format("Unknown platform specified: ({})", a->Platform));
  }
  if (!a->Scope.empty()) c.Infof("    Requests API scope ({})", a->Scope);
  if (a->Sandbox) c.Infof("    Sandbox opt-in");
  if (a->Console) c.Infof("    Console");
  if (a->Args && !a->Args->empty()) c.Infof("    Passes arguments: {}", fmt::join(*a->Args, " ::: "));
  // The strategy is worked out against the folder, so a manifest-only run skips it. Its
  // core::Error becomes a counted error here; left to escape, it would end the whole validation.
  if (has_dir) {
    try {
      report.Strategy(launch::DetermineStrategy(&c, runtime, dir, *a));
    } catch (const core::Error& e) {
      report.Error(e.Message());
    }
  }
}

// The manifest's actions; heuristics stand in for none.
void ValidateActions(const quarn::state::Consumer& c, Report& report, const bolvind::Manifest& m, bool has_dir,
                     const std::string& dir, const vaska::Runtime& runtime) {
  // An absent list and an empty one both lead to the heuristics.
  const auto actions = m.Actions.value_or(std::vector<std::shared_ptr<bolvind::Action>>{});
  if (actions.empty()) {
    c.Statf("No actions found.");
    ShowHeuristics(report, has_dir, dir, runtime);
  } else {
    c.Statf("Validating {} actions...", actions.size());
    for (const auto& a : actions) ValidateAction(c, report, a, has_dir, dir, runtime);
  }
  c.Infof("");
}

redist::RedistRegistry ReadRegistry(const quarn::state::Consumer& c, const std::string& registry_url) {
  std::string json;
  // Reading is inside this wrapper too, so a transfer that breaks off midway is reported as
  // "opening prereqs registry". Content that does not decode gets the second prefix.
  core::Wrapped("opening prereqs registry", [&] {
    std::unique_ptr<core::io::File> f = quarn::eos::Open(registry_url, {quarn::eos::WithConsumer(c)});
    json = core::io::ReadAllString(*f);
    f->Close();
  });
  return core::Wrapped("decoding prereqs registry", [&] { return redist::DecodeRegistry(json); });
}

// The prereqs the manifest lists, each looked up in the registry.
void ValidatePrereqs(const quarn::state::Consumer& c, Report& report, const bolvind::Manifest& m,
                     const ValidateParams& params) {
  const auto prereqs = m.Prereqs.value_or(std::vector<std::shared_ptr<bolvind::Prereq>>{});
  if (prereqs.empty()) {
    c.Statf("No prereqs listed.");
    c.Infof("");
    c.Infof("If your application needs some libraries to pre-installed (.NET, Visual C++ Runtime, etc.),");
    c.Infof("you can list them in the manifest.");
    c.Infof("");
    c.Infof("Learn more about app manifests at {}", params.ManifestDocsURL);
    return;
  }
  c.Statf("Validating {} prereqs...", prereqs.size());
  c.Infof("");
  // Read once for the whole list, and only after the early return above, so a manifest without
  // prereqs validates even when the registry cannot be reached.
  redist::RedistRegistry registry = ReadRegistry(c, params.RegistryURL);
  for (const auto& p : prereqs) {
    auto it = registry.Entries.find(p->Name);
    // A name that maps to a null entry counts as unknown; the test must precede the dereference
    // below.
    if (it == registry.Entries.end() || !it->second) {
      report.Error(fmt::format("Unknown prerequisite listed: {}", p->Name));
      continue;
    }
    const redist::RedistEntry& e = *it->second;
    // The platforms are gathered for display only and are not compared with the runtime being
    // validated.
    std::vector<std::string_view> platforms;
    if (e.Windows) platforms.push_back("Windows");
    if (e.Linux) platforms.push_back("Linux");
    if (e.OSX) platforms.push_back("macOS");
    c.Infof("  → {} ({})", e.FullName, p->Name);
    c.Infof("    Available on {} for architecture {}", fmt::join(platforms, ", "), e.Arch);
    c.Infof("");
  }
}

}  // namespace

void Validate(const quarn::state::Consumer& c, const ValidateParams& params) {
  Report report(c);
  // Comes first because the manifest path and the later checks depend on it; a path that cannot be
  // stat'ed throws before anything is printed.
  const bool has_dir = IsBuildFolder(params.Dir);
  c.Infof("");
  const std::string manifest_path = ManifestPathOf(c, params.Dir, has_dir);
  const vaska::Runtime runtime = RuntimeToValidate(c, params);
  if (!has_dir) report.Warning("In manifest-only validation mode. Pass a valid build directory to perform further checks.");

  const std::optional<int64_t> manifest_size = ManifestSize(manifest_path);
  if (!manifest_size) {
    c.Infof("No manifest found (expected it to be at {})", manifest_path);
    ShowHeuristics(report, has_dir, params.Dir, runtime);
    // Ends with success: the heuristics can throw or warn, but they add nothing to the error
    // count.
    return;
  }
  c.Opf("Validating {} manifest at ({})", webrig::progress::FormatBytes(*manifest_size), manifest_path);

  const bolvind::Manifest m = DecodeManifest(c, report, manifest_path);
  ValidateActions(c, report, m, has_dir, params.Dir, runtime);
  ValidatePrereqs(c, report, m, params);
  // The count is looked at only after both steps, so one run shows the problems of both. In
  // manifest-only mode, one action with an unknown platform and one unknown prereq give "Found 2
  // errors."
  if (report.Errors() > 0) throw core::Error(fmt::format("Found {} errors.", report.Errors()), core::Error::NoStackTag{});
}

}  // namespace cmd::validate
