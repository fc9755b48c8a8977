// Install preparation: reads what the install folder holds (its receipt),
// opens or resumes the service's download session, picks the strategy
// (install through an installer kind, heal, patch upgrade, or copy from a
// peer), opens the install source, determines and caches its installer
// kind, estimates disk usage, then runs the caller's task.
//
// Thread safety: runs on the operation's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "installer/installer.h"

namespace core::io {
class File;
}  // namespace core::io
namespace installer::bfs {
struct Receipt;
}  // namespace installer::bfs

namespace cmd::operate {

class OperationContext;
class MetaSubcontext;
class InstallSubcontext;

// How a prepared install is carried out (1 is not used).
enum class Strategy : int { kInstall = 0, kHeal = 2, kUpgrade = 3, kCopy = 4 };

struct InstallPrepareResult {
  // The install source (remote or local); null for heal, upgrade and copy.
  std::shared_ptr<core::io::File> File;
  std::shared_ptr<installer::bfs::Receipt> ReceiptIn;  // the folder's receipt, or null
  cmd::operate::Strategy Strategy = Strategy::kInstall;
};

// The work to run once the strategy is known; throws its failure.
using InstallTask = std::function<void(InstallPrepareResult&)>;

enum class Accuracy : int { kNone = 0, kGuess = 10, kComputed = 20 };
// "no information", "guess", "computed"; else "<?>".
std::string ToString(Accuracy a);

struct DiskUsageInfo {
  int64_t FinalDiskUsage = 0;   // bytes the install folder will hold
  int64_t NeededFreeSpace = 0;  // bytes that must be free to install
  cmd::operate::Accuracy Accuracy = Accuracy::kNone;
};

// Prepares the staged install and runs `task`. Both subcontexts are loaded.
// `may_download`: an external upload's source may be copied into the
// staging folder first; `ask_peers`: peers are asked for the build. Throws
// "Corrupted download info (missing <what>), refusing to continue." before
// any request when the staged upload, build or access is missing; code
// 3001 for a denied external host, 3000 for an unsupported source; the
// service's, opener's and detection's errors; the task's failure; 499 when
// cancelled during a pause.
void InstallPrepare(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install, bool may_download,
                    bool ask_peers, const InstallTask& task);

// The space an install needs: computed from the source size (naked) or the
// probed entries (less what the receipt's same paths hold now), else a
// guess of 1.3 times the source. Throws the source's Stat error.
DiskUsageInfo AssessDiskUsage(core::io::File& source, const installer::bfs::Receipt* receipt,
                              const std::string& install_folder, const installer::InstallerInfo& info);

// The host names of sites known not to serve installable files (a
// setting; compared exactly, after one leading "www." is removed).
const std::set<std::string, std::less<>>& BadExternalHosts();
bool IsBadExternalHost(std::string_view host);

}  // namespace cmd::operate
