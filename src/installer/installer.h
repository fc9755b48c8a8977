// Installer kinds: what every way of turning an install source into the
// content of an install folder offers (Manager), the records handed to and
// from a kind, the registry of kinds by name, and the detection that picks
// the kind a source needs (GetInstallerInfo).
//
// Thread safety: the registry is filled by RegisterManager on the main thread
// at start-up, before any command runs, and only read afterwards (GetManager
// from any thread, without a lock). Kinds hold no state; Install and
// Uninstall may run on several threads at once for different folders.
// Detection runs on its caller's thread and keeps no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/record/record.h"
#include "installer/errors.h"

namespace core::io {
class File;
class OsFile;
}  // namespace core::io
namespace quarn::state {
struct Consumer;
}  // namespace quarn::state
namespace keplin {
struct Entry;
}  // namespace keplin
namespace trund {
struct Info;
}  // namespace trund
namespace fennic {
struct Candidate;
}  // namespace fennic

namespace installer {

namespace bfs {
struct Receipt;  // installer/bfs/receipt.h
}  // namespace bfs

using Consumer = quarn::state::Consumer;

// The name of a kind.
using InstallerType = std::string;
inline constexpr std::string_view InstallerTypeNaked = "naked";
inline constexpr std::string_view InstallerTypeArchive = "archive";
inline constexpr std::string_view InstallerTypeNsis = "nsis";
inline constexpr std::string_view InstallerTypeInno = "inno";
inline constexpr std::string_view InstallerTypeMsi = "msi";
inline constexpr std::string_view InstallerTypeDmg = "dmg";
// No kind is registered under these two.
inline constexpr std::string_view InstallerTypeUnknown = "unknown";
inline constexpr std::string_view InstallerTypeUnsupported = "unsupported";

// The detection result. Its JSON members are the field names ("Type",
// "ArchiveInfo", "Entries", and the nested records' field names too): write
// it with core::record::WriteOptions::field_names set.
struct InstallerInfo {
  InstallerType Type;
  // Present only when Type is "archive" and the probe recognised the source.
  std::shared_ptr<trund::Info> ArchiveInfo;
  // The archive's entries as the probe listed them; may be empty.
  std::vector<std::shared_ptr<keplin::Entry>> Entries;
};
VESTORIA_RECORD_DECL(InstallerInfo);

// What a kind put into the install folder. JSON members "Files",
// "MSIProductCode" (written with field_names, as InstallerInfo).
struct InstallResult {
  // Install-folder-relative, '/'-separated paths.
  std::vector<std::string> Files;
  // Empty except for the msi kind.
  std::string MSIProductCode;
};
VESTORIA_RECORD_DECL(InstallResult);

// What Install is given.
struct InstallParams {
  // The install source: a remote file (range requests) or a local one
  // (core::io::OsFile). Shared so the engine may keep and reopen it; a kind
  // may read, seek and close it. REQUIRES: not null.
  std::shared_ptr<core::io::File> File;
  // The receipt found in the install folder before this install, or null.
  std::shared_ptr<const bfs::Receipt> ReceiptIn;
  // The operation's staging folder; kinds keep their work files there.
  std::string StageFolderPath;
  std::string InstallFolderPath;
  // Borrowed for the call; may be null.
  const installer::Consumer* Consumer = nullptr;
  // The detection result for File; the engine always sets it. Only the
  // archive kind reads it, and answers CodeUnsupportedPackaging without it.
  std::shared_ptr<installer::InstallerInfo> InstallerInfo;
  core::Context Context = core::Background();
};

struct UninstallParams {
  std::string InstallFolderPath;
  const installer::Consumer* Consumer = nullptr;   // borrowed for the call; may be null
  std::shared_ptr<const bfs::Receipt> Receipt;  // the folder's receipt, or null
};

// One kind. Stateless; one object per kind lives for the whole process.
class Manager {
 public:
  virtual ~Manager() = default;
  // Installs params.File into params.InstallFolderPath. Throws core::Error;
  // a kind that needs a local file and was given a remote one throws an
  // error whose root cause is ErrNeedLocal() (the engine then downloads the
  // source and calls Install once more with the local file).
  virtual InstallResult Install(const InstallParams& params) = 0;
  // The kind's InstallerType ("naked", ...).
  virtual InstallerType Name() const = 0;
  // Throws core::Error.
  virtual void Uninstall(const UninstallParams& params) = 0;
};

// Stores `manager` under its Name(); a second registration under a name
// replaces the first. Start-up only (see the top). REQUIRES: manager.
void RegisterManager(std::shared_ptr<Manager> manager);
// The kind registered under `name`, or null ("unknown", "unsupported" and
// any other unregistered name). The kind lives for the whole process.
Manager* GetManager(std::string_view name);

// The source itself when it is a file of the local file system; otherwise
// throws ErrNeedLocal() with the call stack.
core::io::OsFile& AsLocalFile(core::io::File& file);

// True for "msi", "inno" and "nsis".
bool IsWindowsInstaller(std::string_view type);

// True when the lower-cased name contains "setup" or "install".
bool HasSuspiciouslySetupLikeName(std::string_view name);

// The kind `extension` (dot included, compared case-sensitively) maps to,
// or empty when it is not in the table.
std::string_view InstallerForExt(std::string_view extension);

// Decides which kind `file` needs: by extension, then by sniffing it as a
// launch target, then by probing it as an archive. Never fails for an
// unrecognised source ("unknown" or "unsupported"); errors of stat, sniff,
// seek, the PE probe and the archive probe are thrown with the call stack.
// The read position is left wherever detection left it: callers seek back.
// `consumer` is borrowed for the call and may be null.
InstallerInfo GetInstallerInfo(const Consumer* consumer, core::io::File& file);

// The kind one launch candidate suggests ("naked", "unknown", a Windows
// installer type or "unsupported"); reads the PE file behind a "windows"
// candidate without installer type. A failure of that seek, read or stat
// is thrown with the call stack.
InstallerType GetInstallerTypeForCandidate(const Consumer* consumer, const fennic::Candidate& candidate,
                                           core::io::File& file);

}  // namespace installer
