/*
 * Picks an uninstaller from the launch candidates that fennic::Configure reports for a folder.
 * They are tried in the verdict's order and the first match ends the search, so later ones are
 * neither examined nor logged.
 */
#include "installer/uninstaller.h"

#include "fennic/fennic.h"
#include "filtering/filtering.h"
#include "quarn/state/consumer.h"

namespace installer {

std::optional<std::string> FindUninstaller(const Consumer* consumer, const std::string& folder,
                                           std::string_view type) {
  if (consumer != nullptr) consumer->Infof("{}: probing with configurator", folder);
  fennic::Verdict verdict = fennic::Configure(folder, fennic::ConfigureParams{.Consumer = consumer, .Filter = filtering::FilterPaths});
  // A verdict without a candidate list gives the same answer as a list in which nothing fits.
  if (!verdict.Candidates) return std::nullopt;
  for (const auto& candidate : *verdict.Candidates) {
    if (!candidate) continue;
    const Consumer* c = consumer;
    // The order of the branches matters: WindowsInfo must be known to be set before the later ones
    // read InstallerType.
    if (candidate->Flavor != "windows") {
      if (c != nullptr) c->Infof("{}: ignoring (not native windows)", candidate->Path);
    } else if (!candidate->WindowsInfo) {
      if (c != nullptr) c->Infof("{}: ignoring (nil windows info)", candidate->Path);
    } else if (candidate->WindowsInfo->InstallerType == type) {
      if (c != nullptr) c->Infof("{}: is our chosen uninstaller", candidate->Path);
      return candidate->Path;
    } else if (c != nullptr) {
      c->Infof("{}: ignoring (wrong installer type '{}')", candidate->Path, candidate->WindowsInfo->InstallerType);
    }
  }
  return std::nullopt;
}

}  // namespace installer
