#include "installer/naked/naked.h"

#include <cassert>

#include "cmd/operate/downloadextractor/downloadextractor.h"
#include "core/io/file.h"
#include "installer/bfs/bfs.h"

namespace installer::naked {

namespace {

class Naked final : public Manager {
 public:
  InstallResult Install(const InstallParams& params) override {
    assert(params.File != nullptr);
    core::io::FileInfo stat = params.File->Stat();
    // The name may come from a server: it must stay a plain file name in
    // the install folder.
    const std::string& base = stat.Name();
    if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos) {
      throw core::Errorf("refusing install source name '{}': not a plain file name", base);
    }
    std::string dest = params.InstallFolderPath + "/" + base;
    cmd::operate::downloadextractor::DownloadInstallSource(params.Consumer, params.StageFolderPath, params.Context,
                                                           *params.File, dest);
    InstallResult result;
    result.Files = {base};
    bfs::BustGhosts({params.Consumer, params.InstallFolderPath, result.Files, params.ReceiptIn});
    return result;
  }

  InstallerType Name() const override { return std::string(InstallerTypeNaked); }

  // The uninstall operation removes the folder itself.
  void Uninstall(const UninstallParams&) override {}
};

}  // namespace

std::shared_ptr<Manager> New() { return std::make_shared<Naked>(); }

void Register() { RegisterManager(New()); }

}  // namespace installer::naked
