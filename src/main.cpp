// Process entry of vestoria-cli: declares the global flags, parses the
// command line and dispatches the chosen command.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "commit.h"
#include "core/cli/app.h"
#include "core/cli/usage.h"
#include "core/exit.h"
#include "core/random.h"
#include "core/time.h"

namespace {

constexpr const char* kBolvinVersion = "1.0.6";
constexpr const char* kBolvinBuiltAt = "1573841892";
constexpr const char* kBolvinCommit = VESTORIA_COMMIT;
#ifndef VESTORIA_DEFAULT_ADDRESS
#define VESTORIA_DEFAULT_ADDRESS "https://api.vestoria.example"
#endif

// The parsed values of the global flags.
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

// The key file: XDG_CONFIG_PATH itself when set, else under the home folder.
std::string DefaultKeyPath() {
  const char* xdg = std::getenv("XDG_CONFIG_PATH");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') home = std::getenv("USERPROFILE");
  std::string base = home != nullptr ? home : "";
  std::string path = base.empty() ? "" : base + "/";
  return path + "Library/Application Support/vestoria/vestoria_creds";
}

std::string BuildVersionString() {
  std::string built_at = kBolvinBuiltAt;
  std::string text;
  if (built_at.empty()) {
    text = fmt::format("{}, no build date", kBolvinVersion);
  } else {
    char* end = nullptr;
    errno = 0;
    long long secs = std::strtoll(built_at.c_str(), &end, 10);
    if (errno != 0 || end == built_at.c_str() || *end != '\0') {
      text = fmt::format("{}, invalid build date", kBolvinVersion);
    } else {
      std::string when = core::Time::FromUnix(secs).Local().Strftime("%b %e %Y @ %H:%M:%S");
      text = fmt::format("{}, built on {}", kBolvinVersion, when);
    }
  }
  if (*kBolvinCommit != '\0') text += fmt::format(", ref {}", kBolvinCommit);
  return text;
}

void DeclareGlobalFlags(core::cli::App& app, AppArgs& a) {
  app.Flag("json", "Enable machine-readable JSON-lines output").Short('j').Hidden().Bool(&a.json);
  app.Flag("quiet", "Hide progress indicators & other extra info").Hidden().Bool(&a.quiet);
  app.Flag("verbose", "Be very chatty about what's happening").Short('v').Bool(&a.verbose);
  app.Flag("timestamps", "Prefix all output by timestamps (for logging purposes)").Hidden().Bool(&a.timestamps);
  app.Flag("noprogress", "Doesn't show progress bars").Hidden().Bool(&a.noProgress);
  app.Flag("panic", "Panic on error").Hidden().Bool(&a.panic);
  app.Flag("assume-yes", "Don't ask questions, just proceed (at your own risk!)").Bool(&a.assumeYes);
  app.Flag("identity", "Path to your vestoria API token").Short('i').Default(DefaultKeyPath()).String(&a.identity);
  app.Flag("address", "Vestoria server to talk to").Short('a').Default(VESTORIA_DEFAULT_ADDRESS).Hidden().String(&a.address);
  app.Flag("user-agent", "string to include in user-agent for all http requests").Default("").Hidden().String(&a.userAgentAddition);
  app.Flag("dbpath", "Path of the sqlite database path to use (for vestoria-daemon)").Default("").Hidden().String(&a.dbPath);
  app.Flag("compression", "Compression algorithm to use when writing patch or signature files")
      .Default("brotli").Hidden().Enum(&a.compressionAlgorithm, {"none", "brotli", "gzip", "zstd"});
  app.Flag("quality", "Quality level to use when writing patch or signature files").Short('q').Default("1").Hidden().Int64(&a.compressionQuality);
  app.Flag("cpuprofile", "Write CPU profile to given file").Hidden().String(&a.cpuprofile);
  app.Flag("elevate", "Run vestoria-cli as administrator").Hidden().Bool(&a.elevate);
  app.Flag("throttle", "Use less than 'throttle' Kbps (kilobits per second) of bandwidth").Default("-1").Hidden().Int64(&a.throttle);
  app.Flag("simulateOffline", "Simulate offline").Default("false").Hidden().Bool(&a.simulateOffline);
}

int DoMain(core::cli::App& app, const std::vector<std::string>& args) {
  core::SeedProcessRandom(core::Time::Now().UnixNano());
  std::vector<std::string> ignore;
  app.Flag("ignore", "Glob patterns of files to ignore when pushing or diffing").Strings(&ignore);
  app.HelpFlag().Short('h');
  app.Version(BuildVersionString()).Short('V');

  core::cli::ParseResult result;
  try {
    result = app.Parse(args);
  } catch (const core::cli::ParseError& err) {
    std::string text = core::cli::FormatError(app, err);
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  if (result.action != core::cli::Action::kRun) return 0;
  // Every command registers itself here as its area lands.
  std::string msg = fmt::format("Unknown command: {}\n", result.command);
  (void)!::write(STDOUT_FILENO, msg.data(), msg.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  static core::cli::App app("vestoria-cli", "Vestoria CLI Tool");
  static AppArgs app_args;
  DeclareGlobalFlags(app, app_args);
  std::vector<std::string> args(argv + 1, argv + argc);
  core::Exit(DoMain(app, args));
}
