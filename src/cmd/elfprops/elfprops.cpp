/*
 * Probes an ELF file and prints what it finds, then optionally goes two steps further. With the
 * trace flag, Do resolves the dependency tree from the probe's result, and with a distro codeword
 * as well it hands that tree's root to AnalyzeDistro. That step downloads a release manifest, asks
 * a search service which package holds each direct library, and subtracts the manifest's packages
 * from the answers. The distro flag has no effect without the trace flag, because Do returns
 * before looking at it. Parsed arguments live in one function-local static that the parser writes
 * and Do reads.
 */
#include "cmd/elfprops/elfprops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "comm/consumer.h"
#include "comm/output.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/io.h"
#include "core/log.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "core/time.h"
#include "core/url.h"
#include "ombrel/ombrel.h"
#include "quarn/eos/eos.h"
#include "ruruvud/context.h"
#include "webrig/timeout/client.h"

namespace cmd::elfprops {

VESTORIA_RECORD(PackageResponse) { FIELD(Packages).Json("packages"); }

namespace {

struct Args {
  std::string path;
  bool trace = false;
  std::string analyze_distro;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

// An unset variable and one set to the empty string both give the fallback. The value is copied
// out, so later changes to the environment don't affect the result.
std::string Setting(const char* env, std::string_view fallback) {
  const char* v = std::getenv(env);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Translates the probe's architecture name into the one used in manifest and search addresses, for
// example "386" to "i386". Any other name throws, which happens before the first request is made.
std::string DistroArch(const std::string& arch) {
  if (arch == "386") return "i386";
  if (arch == "amd64") return "amd64";
  throw core::Errorf("Don't know equivalent debian arch for ({})", arch);
}

// The whole body of a 200 reply; other statuses give nullopt.
std::optional<std::string> Fetch(const webrig::timeout::Client& client, const std::string& url, int* status) {
  // The status is stored whatever it is, so callers can name it when they get nullopt. A failure
  // of the request itself is thrown instead and passes through AnalyzeDistro.
  webrig::timeout::Response resp = client.Get(url);
  *status = resp.StatusCode;
  if (resp.StatusCode != 200) {
    resp.Close();
    return std::nullopt;
  }
  std::string body = core::io::ReadAllString(*resp.Body);
  resp.Close();
  return body;
}

void AnalyzeDistro(const std::string& codeword, const ombrel::ElfInfo& info, const ombrel::TraceNode& root) {
  comm::Logf("Analyzing for distro {} ({})", codeword, info.Arch);
  const std::string arch = DistroArch(info.Arch);

  // The set drops repeated paths and fixes a sorted order for the log and the queries. Children
  // with an empty FullPath are skipped, since the search below goes by file path. Only the root's
  // own children are taken, not their dependencies.
  std::set<std::string> direct;
  for (const auto& c : root.Children) {
    if (!c->FullPath.empty()) direct.insert(c->FullPath);
  }
  std::string joined;
  for (const std::string& p : direct) joined += (joined.empty() ? "" : ", ") + p;
  core::log::Printf("Looking for: {}", joined);

  const std::string manifest_url =
      getManifestURL(Setting("VESTORIA_RELEASE_MANIFEST_ADDRESS", kReleaseManifestAddress), codeword, arch);
  comm::Logf("Downloading manifest ({})...", manifest_url);
  std::shared_ptr<webrig::timeout::Client> client = webrig::timeout::NewClient(core::kSecond * 30, core::kSecond * 60);

  int status = 0;
  std::optional<std::string> manifest = Fetch(*client, manifest_url, &status);
  if (!manifest) throw core::Errorf("Got HTTP {} for {}", status, manifest_url);
  std::set<std::string> base;
  std::string_view rest = *manifest;
  // Each line is cut at its first space and then at its first colon, leaving a bare package name:
  // "libc6:amd64 2.23" becomes "libc6:amd64", then "libc6". When no newline is left, find gives
  // npos and substr takes the whole remainder, so a last line without a newline is recorded too.
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    line = line.substr(0, line.find(' '));
    line = line.substr(0, line.find(':'));
    base.emplace(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  core::log::Printf("Recorded {} base packages", base.size());

  const std::string search = Setting("VESTORIA_PACKAGE_SEARCH_ADDRESS", kPackageSearchAddress);
  std::set<std::string> found;
  for (const std::string& lib : direct) {
    const std::string url =
        fmt::format("{}/debsearch/by-file-path/ubuntu/{}/{}?file={}", search, codeword, arch, core::QueryEscape(lib));
    core::log::Printf("Querying builds ({})...", url);
    std::optional<std::string> body = Fetch(*client, url, &status);
    if (body) {
      PackageResponse pr = core::record::FromJSON<PackageResponse>(*body);
      for (const std::string& name : pr.Packages) {
        // At most one package is kept per library: the first whose name has neither suffix. For
        // "libfoo-dbg", "libfoo", "libbar" that is "libfoo", and the break leaves "libbar" out.
        // The set merges libraries that come from the same package.
        if (name.ends_with("-dbg") || name.ends_with("-cross")) continue;
        found.insert(name);
        break;
      }
    } else {
      // Here a status other than 200 costs only this library its package, while the same answer
      // for the manifest above ends the analysis.
      core::log::Printf("Ignoring, got HTTP {} for {}", status, url);
    }
    comm::Logf("{} packages found so far ...", found.size());
  }

  comm::Statf("{} packages found in total:", found.size());
  for (const std::string& p : found) comm::Logf(" - {}", p);
  // Done only after the first listing, so the output shows both the full set and what is left.
  // With "libc6" and "libfoo" found and "libc6" in the manifest, the totals are 2 and 1.
  std::erase_if(found, [&](const std::string& p) { return base.count(p) != 0; });
  comm::Statf("{} non-base packages remaining:", found.size());
  for (const std::string& p : found) comm::Logf(" - {}", p);
}

void Do(ruruvud::Context& ctx) {
  ctx.Must([] {
    const Args& args = ParsedArgs();
    quarn::state::Consumer consumer = comm::NewStateConsumer();
    std::unique_ptr<core::io::File> file = quarn::eos::Open(args.path, {quarn::eos::WithConsumer(consumer)});
    core::io::CloseOnExit closer(file.get());
    ombrel::ProbeParams params{.Consumer = consumer};
    ombrel::ElfInfo info = ombrel::Probe(*file, &params);
    comm::ResultOrPrint(info, [&] {
      comm::Log(core::record::ToJSON(info, core::record::WriteOptions::Indented("  ")));
    });
    if (!args.trace) return;

    ombrel::TraceSeam seam;
    // The fallback is the seam's own default, so an unset variable leaves the path as it was.
    seam.LoaderConfig = Setting("OMBREL_LD_SO_CONF", seam.LoaderConfig);
    seam.FirstSearchPath = Setting("OMBREL_USR_LIB", seam.FirstSearchPath);
    std::shared_ptr<ombrel::TraceNode> root = ombrel::Trace(info, args.path, seam);
    comm::Log(root->String());
    if (args.analyze_distro.empty()) return;
    AnalyzeDistro(args.analyze_distro, info, *root);
  });
}

}  // namespace

std::string getManifestURL(std::string_view base, std::string_view codeword, std::string_view arch) {
  // Only one codeword has a known version, and any other throws before an address is built. With
  // base B and "amd64" the result is "B/16.04.4/ubuntu-16.04.4-desktop-amd64.manifest"; the
  // version appears twice. Supporting another release means mapping its codeword to its version
  // here.
  if (codeword != "xenial") throw core::Errorf("Unknown codeword: {}", codeword);
  constexpr std::string_view version = "16.04.4";
  return fmt::format("{}/{}/ubuntu-{}-desktop-{}.manifest", base, version, version, arch);
}

void Register(ruruvud::Context& ctx) {
  Args& args = ParsedArgs();
  core::cli::CommandClause& cmd =
      ctx.App->Command("elfprops", "(Advanced) Gives information about an ELF binary").Hidden();
  cmd.Arg("path", "The ELF binary to analyze").Required().String(&args.path);
  cmd.Flag("trace", "Also perform a dependency trace (will probably only work on Linux)").Default("false").Bool(&args.trace);
  cmd.Flag("analyze-distro", "Also print a list of non-default ubuntu packages for a distro")
      .Default("")
      .Hidden()
      .String(&args.analyze_distro);
  ctx.Register(cmd, &Do);
}

}  // namespace cmd::elfprops
