/*
 * Runs NSIS installers and uninstallers silently through RunElevatedCommand. Install launches the
 * package inside bfs::SaveAngels and returns the file list that yields; Uninstall first has to
 * find an uninstaller in the install folder. Both end their command line with the folder, cut up
 * by the path helper below. A failed start or a non-zero exit becomes an exception, with a prefix
 * for each step it passes through.
 */
#include "installer/nsis/nsis.h"

#include <cassert>

#include "core/io/os_file.h"
#include "installer/bfs/bfs.h"
#include "installer/runner.h"
#include "installer/uninstaller.h"
#include "quarn/state/consumer.h"

namespace installer::nsis {

namespace {

class Nsis final : public Manager {
 public:
  InstallResult Install(const InstallParams& params) override {
    assert(params.File != nullptr);
    const Consumer* c = params.Consumer;
    core::io::OsFile& local = AsLocalFile(*params.File);
    bfs::AsymptoticProgress progress = bfs::StartAsymptoticProgress(c);
    InstallResult result;
    core::Wrapped("running nsis installer", [&] {
      bfs::SaveAngelsResult angels = bfs::SaveAngels({c, params.InstallFolderPath, params.ReceiptIn}, [&] {
        // The folder pieces must stay last, since NSIS reads what follows "/D=" to the end of the
        // line as the path.
        std::vector<std::string> args{local.Name(), "/S", "/NCRC"};
        for (std::string& a : GetSeriouslyMisdesignedNsisPathArguments("/D=", params.InstallFolderPath)) {
          args.push_back(std::move(a));
        }
        quarn::state::Info(c, "→ Launching nsis installer");
        // CheckExitCode has to throw inside this callback: that is how SaveAngels learns that the
        // installer failed.
        core::Wrapped("making sure nsis installer ran correctly", [&] { CheckExitCode(RunElevatedCommand(c, args)); });
      });
      result.Files = std::move(angels.Files);
    });
    return result;
  }

  InstallerType Name() const override { return std::string(InstallerTypeNsis); }

  void Uninstall(const UninstallParams& params) override {
    const Consumer* c = params.Consumer;
    std::optional<std::string> found = core::Wrapped("looking for nsis uninstaller", [&] {
      return FindUninstaller(c, params.InstallFolderPath, InstallerTypeNsis);
    });
    if (!found) throw core::New("could not find nsis uninstaller in folder");
    // The uninstaller's name is relative to the install folder. As above, the folder argument
    // closes the list.
    std::vector<std::string> args{params.InstallFolderPath + "/" + *found, "/S"};
    for (std::string& a : GetSeriouslyMisdesignedNsisPathArguments("_?=", params.InstallFolderPath)) {
      args.push_back(std::move(a));
    }
    quarn::state::Info(c, "→ Launching nsis uninstaller");
    core::Wrapped("making sure nsis uninstaller ran correctly", [&] { CheckExitCode(RunElevatedCommand(c, args)); });
  }
};

}  // namespace

std::vector<std::string> GetSeriouslyMisdesignedNsisPathArguments(const std::string& prefix,
                                                                  const std::string& path) {
  // For "a  b " the pieces are "a", "", "b" and "": two spaces in a row and a space at the end
  // each give an empty piece, so joining with single spaces restores the path. After the last
  // space start equals the length, which substr accepts. At least one piece is pushed, so front()
  // is valid even for an empty path.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t space = path.find(' ', start);
    out.push_back(path.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  out.front().insert(0, prefix);
  return out;
}

std::shared_ptr<Manager> New() { return std::make_shared<Nsis>(); }

void Register() { RegisterManager(New()); }

}  // namespace installer::nsis
