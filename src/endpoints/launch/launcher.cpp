/*
 * Keeps the launchers in one map from strategy name to shared launcher, and lets a launch look
 * into its install folder: GetInstallContainer walks it and caches the result, and SniffFile
 * identifies one of its files by joining the file's path to InstallFolder.
 */
#include "endpoints/launch/launcher.h"

#include <fmt/format.h>

#include "core/io/os_file.h"
#include "core/io/path.h"
#include "fennic/fennic.h"
#include "filtering/filtering.h"
#include "quarn/tlc/container.h"
#include "quarn/tlc/walk.h"

namespace endpoints::launch {

namespace {

// Allocated once and never freed, so the map stays usable during static destruction. std::less<>
// lets GetLauncher search with a string_view without building a string.
std::map<std::string, std::shared_ptr<Launcher>, std::less<>>& Launchers() {
  static auto* launchers = new std::map<std::string, std::shared_ptr<Launcher>, std::less<>>();
  return *launchers;
}

}  // namespace

std::string LauncherParams::String() const {
  if (!Upload) return "<no upload>";
  return fmt::format("{}{}", Upload->ID, Upload->UUID);
}

// Copies of the params made after the first call share the cached container; those made before it
// walk again.
const quarn::tlc::Container& LauncherParams::GetInstallContainer() {
  if (!installContainer) {
    quarn::tlc::WalkOpts opts;
    opts.Filter = [](const core::io::FileInfo& info) {
      return filtering::FilterPaths(info) && !filtering::Match("node_modules", info.Name());
    };
    installContainer = std::make_shared<quarn::tlc::Container>(quarn::tlc::WalkDir(InstallFolder, opts));
  }
  return *installContainer;
}

std::shared_ptr<fennic::Candidate> LauncherParams::SniffFile(const quarn::tlc::File& file) const {
  core::io::OsFile f = core::io::Open(core::io::JoinPath(InstallFolder, file.Path));
  const int64_t size = f.Stat().Size();
  return fennic::Sniff(f, file.Path, size);
}

void RegisterLauncher(std::string_view strategy, std::shared_ptr<Launcher> launcher) {
  Launchers()[std::string(strategy)] = std::move(launcher);
}

std::shared_ptr<Launcher> GetLauncher(std::string_view strategy) {
  auto& m = Launchers();
  auto it = m.find(strategy);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace endpoints::launch
