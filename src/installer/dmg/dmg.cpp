#include "installer/dmg/dmg.h"

#include <cassert>

#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "installer/bfs/bfs.h"
#include "installer/bfs/receipt.h"
#include "installer/dmg/dmgextract/dmgextract.h"
#include "quarn/state/consumer.h"

namespace installer::dmg {

namespace {

class Dmg final : public Manager {
 public:
  InstallResult Install(const InstallParams& params) override {
    assert(params.File != nullptr);
    const Consumer* c = params.Consumer;
    InstallResult result;
    core::io::OsFile& local = AsLocalFile(*params.File);

    quarn::state::Info(c, "DMG installer tuning in");
    std::string mount = params.StageFolderPath + "/dmg-mountpoint";
    if (c != nullptr) c->Infof("Will use ({}) as a mount point", mount);
    core::io::MkdirAll(mount, 0755);

    quarn::state::Info(c, "Invoking dmgextract");
    // Borrowed for the call: the extractor does not outlive it.
    std::shared_ptr<const Consumer> shared_consumer(std::shared_ptr<const Consumer>(), c);
    namespace dx = dmgextract;
    std::unique_ptr<dx::Extractor> extractor =
        dx::New(local.Name(), {dx::ExtractSLA, dx::WithConsumer(shared_consumer), dx::WithMountFolder(mount)});
    dx::ExtractorResult res = extractor->ExtractTo(params.InstallFolderPath);

    const quarn::tlc::Container& tree = res.Container;
    result.Files.reserve(tree.Files.size() + tree.Symlinks.size() + tree.Dirs.size());
    for (const auto& f : tree.Files) result.Files.push_back(f.Path);
    for (const auto& l : tree.Symlinks) result.Files.push_back(l.Path);
    for (const auto& d : tree.Dirs) result.Files.push_back(d.Path);

    if (c != nullptr) c->Opf("Busting ghosts...");
    bfs::BustGhosts({c, params.InstallFolderPath, result.Files, params.ReceiptIn});

    // The image's content now fills the folder: resolve beneath it with
    // every link refused, so a ".vestoria" link from the image leads nowhere.
    core::io::Root root = core::io::Root::Open(params.InstallFolderPath, {.force_walk = true});
    std::string rel = std::string(bfs::kDotVestoria) + "/sla.txt";
    std::string sla_path = params.InstallFolderPath + "/" + rel;
    if (!res.SLA) {
      bool exists = false;
      try {
        root.LstatBeneath(rel);
        exists = true;
      } catch (const core::Error&) {
        // Nothing there to wipe.
      }
      if (exists) {
        if (c != nullptr) c->Opf("Wiping pre-existing SLA at ({})", sla_path);
        try {
          root.RemoveBeneath(rel);
        } catch (const core::Error&) {
          // A stale SLA file only misleads a reader; the install goes on.
        }
      }
    } else {
      if (c != nullptr) c->Opf("Writing SLA to ({})", sla_path);
      core::io::CreateOptions opts;
      opts.perm = 0644;
      opts.parents = 0755;
      core::io::OsFile f = root.CreateBeneath(rel, opts);
      f.Chmod(0644);
      f.Write(core::io::AsBytes(res.SLA->Text));
      f.Close();
    }
    return result;
  }

  InstallerType Name() const override { return std::string(InstallerTypeDmg); }

  // The uninstall operation removes the folder itself.
  void Uninstall(const UninstallParams&) override {}
};

}  // namespace

std::shared_ptr<Manager> New() { return std::make_shared<Dmg>(); }

void Register() { RegisterManager(New()); }

}  // namespace installer::dmg
