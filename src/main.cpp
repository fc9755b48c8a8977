// Process entry of vestoria-cli: declares the global flags once per
// process, then runs the start-up sequence (DoMain) for the command line;
// the hidden `script` command runs it again for every line of a file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cmd/daemon/daemon.h"
#include "cmd/elevate/elevate.h"
#include "comm/consumer.h"
#include "comm/output.h"
#include "commit.h"
#include "core/cli/app.h"
#include "core/cli/usage.h"
#include "core/exit.h"
#include "core/log.h"
#include "core/random.h"
#include "core/record/variant.h"
#include "core/scope_exit.h"
#include "core/time.h"
#include "entry.h"
#include "filtering/filtering.h"
#include "installer/dmg/dmgextract/wire.h"
#include "installers/installers.h"
#include "launchers/launchers.h"
#include "quarn/compressors/cbrotli/cbrotli.h"
#include "quarn/compressors/zstd/zstd.h"
#include "quarn/decompressors/cbrotli/cbrotli.h"
#include "quarn/decompressors/zstd/zstd.h"
#include "quarn/eos/eos.h"
#include "quarn/state/theme.h"
#include "ruruvud/context.h"
#include "ruruvud/executable.h"
#include "ruruvud/settings.h"
#include "tessel/zip/lzma_support.h"
#include "trund/szextractor/formulas/formulas.h"
#include "tovikio/tovikfs/tovikfs.h"
#include "webrig/progress/format.h"
#include "webrig/progress/tracker.h"
#include "webrig/timeout/throttle.h"
#include "webrig/uploader/uploader.h"

namespace entry {
namespace {

// Build values of this build: the date is the commit's (or
// SOURCE_DATE_EPOCH), in seconds since the epoch; empty when unknown.
constexpr const char* kBolvinVersion = "1.0.6";
constexpr const char* kBolvinBuiltAt = VESTORIA_BUILT_AT;
constexpr const char* kBolvinCommit = VESTORIA_COMMIT;

// The parsed values of the global flags (`appArgs`).
struct AppArgs {
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool timestamps = false;
  bool noProgress = false;
  bool panic = false;
  bool assumeYes = false;
  std::string identity;
  std::string address;
  std::string userAgentAddition;
  std::string dbPath;
  std::string compressionAlgorithm;
  int64_t compressionQuality = 1;
  std::string cpuprofile;
  bool elevate = false;
  int64_t throttle = -1;
  bool simulateOffline = false;
};

struct ScriptArgs {
  std::string file;
};

// Process-wide, made on first use and never destroyed: the parser keeps
// pointers into them, and the exit path runs no static destructor anyway.
core::cli::App& App() {
  static auto* app = new core::cli::App("vestoria-cli", "Vestoria CLI Tool");
  return *app;
}
AppArgs& Args() {
  static auto* args = new AppArgs;
  return *args;
}
ScriptArgs& TheScriptArgs() {
  static auto* args = new ScriptArgs;
  return *args;
}
// Every context made by a start-up. Each is kept until the process ends:
// its HTTP client reads the context's user agent on every request.
std::vector<std::unique_ptr<ruruvud::Context>>& Contexts() {
  static auto* contexts = new std::vector<std::unique_ptr<ruruvud::Context>>;
  return *contexts;
}
// `scriptCmd`: the clause of the `script` command.
core::cli::CommandClause* script_cmd = nullptr;

// The key file: XDG_CONFIG_PATH itself when set, else under the home
// folder (HOME, or USERPROFILE when HOME is empty).
std::string DefaultKeyPath() {
  const char* xdg = std::getenv("XDG_CONFIG_PATH");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') home = std::getenv("USERPROFILE");
  std::string path = home != nullptr ? home : "";
  if (!path.empty() && !path.ends_with('/')) path += '/';
  return path + "Library/Application Support/vestoria/vestoria_creds";
}

// A decimal 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                            : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = uint64_t(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? int64_t(0 - value) : int64_t(value);
}

// `bolvinVersionString`.
std::string BuildVersionString() {
  std::string text;
  std::string_view built_at = kBolvinBuiltAt;
  if (built_at.empty()) {
    text = fmt::format("{}, no build date", kBolvinVersion);
  } else if (std::optional<int64_t> secs = ParseInt64(built_at); !secs) {
    text = fmt::format("{}, invalid build date", kBolvinVersion);
  } else {
    std::string when = core::Time::FromUnix(*secs).Local().Strftime("%b %e %Y @ %H:%M:%S");
    text = fmt::format("{}, built on {}", kBolvinVersion, when);
  }
  if (*kBolvinCommit != '\0') text += fmt::format(", ref {}", kBolvinCommit);
  return text;
}

// The global flags and the `script` command, once per process.
void DeclareGlobals() {
  core::cli::App& app = App();
  AppArgs& a = Args();
  app.Flag("json", "Enable machine-readable JSON-lines output").Short('j').Hidden().Bool(&a.json);
  app.Flag("quiet", "Hide progress indicators & other extra info").Hidden().Bool(&a.quiet);
  app.Flag("verbose", "Be very chatty about what's happening").Short('v').Bool(&a.verbose);
  app.Flag("timestamps", "Prefix all output by timestamps (for logging purposes)").Hidden().Bool(&a.timestamps);
  app.Flag("noprogress", "Doesn't show progress bars").Hidden().Bool(&a.noProgress);
  app.Flag("panic", "Panic on error").Hidden().Bool(&a.panic);
  app.Flag("assume-yes", "Don't ask questions, just proceed (at your own risk!)").Bool(&a.assumeYes);
  app.Flag("identity", "Path to your vestoria API token").Short('i').Default(DefaultKeyPath()).String(&a.identity);
  app.Flag("address", "Vestoria server to talk to")
      .Short('a')
      .Default(std::string(ruruvud::kDefaultAddress))
      .Hidden()
      .String(&a.address);
  app.Flag("user-agent", "string to include in user-agent for all http requests")
      .Default("")
      .Hidden()
      .String(&a.userAgentAddition);
  app.Flag("dbpath", "Path of the sqlite database path to use (for vestoria-daemon)")
      .Default("")
      .Hidden()
      .String(&a.dbPath);
  app.Flag("compression", "Compression algorithm to use when writing patch or signature files")
      .Default("brotli")
      .Hidden()
      .Enum(&a.compressionAlgorithm, {"none", "brotli", "gzip", "zstd"});
  app.Flag("quality", "Quality level to use when writing patch or signature files")
      .Short('q')
      .Default("1")
      .Hidden()
      .Int64(&a.compressionQuality);
  app.Flag("cpuprofile", "Write CPU profile to given file").Hidden().String(&a.cpuprofile);
  app.Flag("elevate", "Run vestoria-cli as administrator").Hidden().Bool(&a.elevate);
  app.Flag("throttle", "Use less than 'throttle' Kbps (kilobits per second) of bandwidth")
      .Default("-1")
      .Hidden()
      .Int64(&a.throttle);
  app.Flag("simulateOffline", "Simulate offline").Default("false").Hidden().Bool(&a.simulateOffline);

  script_cmd = &app.Command("script", "Run a series of vestoria-cli commands").Hidden();
  script_cmd
      ->Arg("file", "File containing a list of vestoria-cli commands, one per line, with 'vestoria-cli' omitted")
      .Required()
      .String(&TheScriptArgs().file);
}

// a * b, held at the largest 64-bit value instead of overflowing.
int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

// Step 6: the command line handed to the elevation worker.
void Elevate(const std::vector<std::string>& args) {
  std::vector<std::string> command_line;
  try {
    command_line.push_back(ruruvud::ExecutablePath());
  } catch (...) {
    Must(core::FromCurrentException());
  }
  bool after_dashes = false;
  for (const std::string& arg : args) {
    if (arg == "--") after_dashes = true;
    if (!after_dashes && arg == "--elevate") continue;
    command_line.push_back(arg);
  }
  std::optional<core::Error> err;
  try {
    cmd::elevate::Do(command_line);
  } catch (...) {
    err = core::FromCurrentException();
  }
  Must(err);
}

// The process-wide registries and settings, in their documented order;
// once per process, and only by a start that runs a command (help and
// version texts need none of them).
void WireProcess() {
  // The progress theme (from the locale) never changes after this.
  quarn::state::CurrentTheme();
  tessel::zip::RegisterLzmaSupport();  // zip method 14
  installer::dmg::dmgextract::WireStartUp();  // disk images for extract and ls
  // Where the 7-Zip libraries are fetched from when they are missing; what
  // is fetched is still checked against the digests of this build.
  if (const char* base = std::getenv("VESTORIA_7Z_SOURCE_BASE"); base != nullptr && *base != '\0') {
    trund::szextractor::formulas::SetSourceBase(base);
  }
  // The chunked uploader's tries and time-outs (QUARN_*).
  webrig::uploader::ReadEnvironment();
  // The coders of the patch family's compressed part.
  quarn::compressors::cbrotli::Register();
  quarn::compressors::zstd::Register();
  quarn::decompressors::cbrotli::Register();
  quarn::decompressors::zstd::Register();
  // The installer kinds, in the order naked, archive, nsis, inno, msi, dmg.
  installers::Register();
  // The launch strategies, in the order native, shell, html, url.
  launchers::Register();
}

// Step 14.
void SetThrottle(int64_t throttle) {
  if (throttle <= 0) return;
  comm::Logf("Throttling to {}/s bandwidth", webrig::progress::FormatBytes(SaturatingMul(throttle / 8, 1024)));
  webrig::timeout::ThrottlerPool().SetLimit(SaturatingMul(throttle, 128));
}

}  // namespace

void Must(const std::optional<core::Error>& err) {
  if (!err) return;
  if (Args().verbose || Args().json) comm::Dief("{:+}", *err);
  comm::Dief("{}", *err);
}

void DoMain(const std::vector<std::string>& args) {
  core::cli::App& app = App();
  AppArgs& a = Args();

  // Seed the jitter generator (from the clock, at its first draw), make the
  // command context. The commands are declared when the parse first needs
  // them: `-V` needs none.
  core::SeedProcessRandomFromClock();
  Contexts().push_back(ruruvud::NewContext(app));
  ruruvud::Context& ctx = *Contexts().back();
  app.DeclareCommandsOnUse([&ctx] { RegisterCommands(ctx); });

  // Declare the flags of every start-up. The usage layout is always the
  // compact one; --ignore is declared again on every start-up, bound to
  // this start-up's list.
  std::vector<std::string> ignore;
  app.Flag("ignore", "Glob patterns of files to ignore when pushing or diffing").Strings(&ignore);
  app.HelpFlag().Short('h');
  app.Version(&BuildVersionString).Short('V');

  // Parse the command line. Before the output settings exist, errors are
  // plain text on standard error.
  core::cli::ParseResult parsed;
  try {
    parsed = app.Parse(args);
  } catch (const core::cli::ParseError& err) {
    std::string text = core::cli::FormatError(app, err);
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    core::Exit(1);
  }
  if (parsed.action != core::cli::Action::kRun) core::Exit(0);
  static const bool wired = (WireProcess(), true);
  (void)wired;
  filtering::AddIgnorePatterns(ignore);

  // Hand over to the elevated copy of ourselves.
  if (a.elevate) {
    Elevate(args);
    return;
  }

  // Configure the log and the output layer.
  core::log::SetOutput(STDOUT_FILENO);
  core::log::SetTimestamps(a.timestamps);
  if (a.quiet) {
    a.noProgress = true;
    a.verbose = false;
  }
  const bool terminal = ruruvud::IsTerminal();
  if (!terminal) a.noProgress = true;
  comm::Configure(comm::Settings{
      .noProgress = a.noProgress,
      .quiet = a.quiet,
      .verbose = a.verbose,
      .json = a.json,
      .panic = a.panic,
      .assumeYes = a.assumeYes,
  });
  if (!terminal) comm::Debug("Not a terminal, disabling progress indicator");

  // Debug switches of the HTTP client; the CPU profile, stopped on return.
  SetupHTTPDebug();
  bool profiling = false;
  if (!a.cpuprofile.empty()) profiling = StartCPUProfile(a.cpuprofile);
  core::ScopeExit profile_stop([profiling] {
    if (profiling) StopCPUProfile();
  });

  // Bandwidth throttle and simulated offline mode.
  SetThrottle(a.throttle);
  if (a.simulateOffline) webrig::timeout::SetSimulateOffline(true);

  // Fill the command context. The output switches go first, so that a bad
  // --address is reported like every other error.
  ctx.Quiet = a.quiet;
  ctx.Verbose = a.verbose;
  ctx.JSON = a.json;
  ctx.Identity = a.identity;
  ctx.SetAddress(a.address);
  ctx.UserAgentAddition = a.userAgentAddition;
  ctx.DBPath = a.dbPath;
  ctx.VersionString = BuildVersionString();
  ctx.Version = kBolvinVersion;
  ctx.Commit = kBolvinCommit;
  ctx.CompressionAlgorithm = a.compressionAlgorithm;
  ctx.CompressionQuality = a.compressionQuality;

  // Wire the file opener: remote-file scheme, progress, HTTP client.
  quarn::eos::WireStartUp(std::make_shared<tovikio::tovikfs::TovikFS>(a.address, ctx.UserAgent()),
                          comm::NewStateConsumer(), ctx.HTTPClient);

  // Run the script or the command.
  if (script_cmd != nullptr && parsed.command == script_cmd->FullCommand()) {
    std::string path = TheScriptArgs().file;  // a nested script line overwrites it
    Script(ctx, path);
    return;
  }
  auto handler = ctx.Commands.find(parsed.command);
  if (handler == ctx.Commands.end() || !handler->second) comm::Dief("Unknown command: {}", parsed.command);
  handler->second(ctx);
}

}  // namespace entry

int main(int argc, char** argv) {
  ruruvud::RememberStartup(argc > 0 ? argv[0] : "");
  // The throughput shown beside progress bars; the rest of the process-wide
  // wiring waits for a command to run (WireProcess).
  webrig::progress::SetDownloadBPSSource(&webrig::timeout::GetBPS);
  entry::DeclareGlobals();
  cmd::daemon::SetDiagnostics(&entry::StartDiagnostics);
  core::record::SetVariantRegistrar(&entry::RegisterTypes);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    entry::DoMain(args);
  } catch (const core::Panic& panic) {
    // A programming error: reported like an unrecovered panic.
    std::string text = fmt::format("panic: {:+}\n", panic.AsError());
    if (!panic.HoldsError()) text = fmt::format("{:+}\n", panic.AsError());
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    core::Exit(2);
  } catch (...) {
    // A handler that let an error escape instead of passing it to Must.
    entry::Must(core::FromCurrentException());
  }
  core::Exit(0);
}
