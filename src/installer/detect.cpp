// Which kind a source needs: extension table, then sniffing, then probing.
#include <memory>
#include <string>

#include "core/io/file.h"
#include "core/time.h"
#include "cormil/cormil.h"
#include "fennic/fennic.h"
#include "installer/installer.h"
#include "keplin/save_consumer.h"
#include "quarn/state/consumer.h"
#include "trund/probe.h"

namespace installer {

namespace {

// From the last dot of the last path element, dot included.
std::string_view Extension(std::string_view name) {
  // Only the last element counts, so "a.d/setup" gives an empty view and "game.tar.gz" gives
  // ".gz". The result points into the caller's string and must not outlive it.
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string_view BaseName(std::string_view name) {
  size_t slash = name.find_last_of('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

// Maps the sniffed flavor to an installer type. Script and native Linux or macOS flavors are
// decided without touching the file; only "windows" may go on to read it, which moves its
// position. The consumer may be null, hence the checks before it is dereferenced.
InstallerType GetInstallerTypeForCandidate(const Consumer* consumer, const fennic::Candidate& candidate,
                                           core::io::File& file) {
  const std::string& flavor = candidate.Flavor;
  if (flavor == "linux") {
    quarn::state::Info(consumer, "  → Native linux executable");
    return std::string(InstallerTypeNaked);
  }
  if (flavor == "macos") {
    quarn::state::Info(consumer, "  → Native macOS executable");
    return std::string(InstallerTypeNaked);
  }
  if (flavor == "script") {
    quarn::state::Info(consumer, "  → Script");
    if (candidate.ScriptInfo && !candidate.ScriptInfo->Interpreter.empty() && consumer != nullptr) {
      consumer->Infof("    with interpreter {}", candidate.ScriptInfo->Interpreter);
    }
    return std::string(InstallerTypeNaked);
  }
  if (flavor == "windows-script") {
    quarn::state::Info(consumer, "  → Windows script");
    return std::string(InstallerTypeNaked);
  }
  // Unknown is not final: GetInstallerInfo answers it with the archive probe.
  if (flavor != "windows") return std::string(InstallerTypeUnknown);

  // A type the sniff already found is returned as it stands, ahead of the PE probe and the checks
  // on level and name.
  if (candidate.WindowsInfo && !candidate.WindowsInfo->InstallerType.empty()) {
    if (consumer != nullptr) consumer->Infof("  → Windows installer of type {}", candidate.WindowsInfo->InstallerType);
    return candidate.WindowsInfo->InstallerType;
  }

  // The caller has already passed this file to the sniffer, so its position cannot be counted on.
  file.Seek(0, core::io::Whence::kStart);
  cormil::ProbeParams params;
  if (consumer != nullptr) params.Consumer = *consumer;
  cormil::PeInfo info = cormil::Probe(file, &params);

  // The name matters only when there is no assembly info. A "setup.exe" whose manifest asks for
  // "asInvoker" is therefore naked, while the same name without a manifest may be unsupported.
  if (info.AssemblyInfo) {
    const std::string& level = info.AssemblyInfo->RequestedExecutionLevel;
    if (level == "highestAvailable" || level == "requireAdministrator") {
      if (consumer != nullptr) consumer->Infof("  → Unsupported Windows installer (requested execution level {})", level);
      return std::string(InstallerTypeUnsupported);
    }
  } else {
    core::io::FileInfo stat = file.Stat();
    if (HasSuspiciouslySetupLikeName(stat.Name())) {
      if (consumer != nullptr) consumer->Infof("  → Unsupported Windows installer (no manifest, has name '{}')", stat.Name());
      return std::string(InstallerTypeUnsupported);
    }
  }
  quarn::state::Info(consumer, "  → Native windows executable, but not an installer");
  return std::string(InstallerTypeNaked);
}

InstallerInfo GetInstallerInfo(const Consumer* c, core::io::File& file) {
  core::io::FileInfo stat = file.Stat();
  std::string name = stat.Name();
  std::string_view ext = Extension(name);
  if (c != nullptr) c->Infof("↝ For source ({})", BaseName(name));

  std::string_view by_ext = InstallerForExt(ext);
  // An extension mapped to archive does not settle the matter, because only the probe further down
  // fills ArchiveInfo and Entries. Other mapped extensions return here, before any sniffing.
  if (!by_ext.empty() && by_ext != InstallerTypeArchive) {
    if (c != nullptr) c->Infof("✓ Using file extension registry ({})", by_ext);
    InstallerInfo info;
    info.Type = std::string(by_ext);
    return info;
  }

  quarn::state::Info(c, "  Probing with fennic...");
  core::Time start = core::Time::Now();
  std::shared_ptr<fennic::Candidate> candidate = fennic::Sniff(file, name, stat.Size(), c);
  if (c != nullptr) c->Debugf("  (took {})", core::Time::Now().Sub(start).String());

  InstallerType type;
  if (candidate) {
    if (c != nullptr) c->Infof("  Candidate: {}", fennic::String(*candidate));
    type = GetInstallerTypeForCandidate(c, *candidate, file);
  } else {
    quarn::state::Info(c, "  No results from configurator");
    type = std::string(InstallerTypeUnknown);
  }

  // Naked goes on to the probe as well as unknown, so an executable that also opens as an archive
  // ends up as an archive. Unsupported and specific installer types stop here.
  if (type != InstallerTypeUnknown && type != InstallerTypeNaked && type != InstallerTypeArchive) {
    quarn::state::Info(c, "✓ Using configurator results");
    InstallerInfo info;
    info.Type = type;
    return info;
  }

  start = core::Time::Now();
  quarn::state::Info(c, "  Probing as archive...");
  file.Seek(0, core::io::Whence::kStart);
  // Declared ahead of the probe because the OnEntries callback writes into it by reference while
  // the probe runs.
  InstallerInfo info;
  trund::ProbeParams params;
  params.File = &file;
  // Borrowed: the probe does not keep it beyond the call.
  params.Consumer = std::shared_ptr<const Consumer>(std::shared_ptr<const Consumer>(), c);
  // Null when the sniff found nothing; otherwise `candidate` keeps ownership until this function
  // returns.
  params.Candidate = candidate.get();
  params.OnEntries = [&info](const std::vector<std::shared_ptr<keplin::Entry>>& entries) { info.Entries = entries; };
  std::unique_ptr<trund::Info> archive = trund::Probe(params);
  if (c != nullptr) c->Debugf("  (took {})", core::Time::Now().Sub(start).String());

  if (archive) {
    if (c != nullptr) c->Infof("✓ Source is a supported archive format ({})", archive->Format);
    info.Type = std::string(InstallerTypeArchive);
    // Ownership moves here, so `archive` is null afterwards; the log line that reads its format
    // has to come first.
    info.ArchiveInfo = std::shared_ptr<trund::Info>(std::move(archive));
    return info;
  }

  quarn::state::Info(c, "✗ Source is not a supported archive format");
  file.Seek(0, core::io::Whence::kStart);
  quarn::state::Info(c, "✓ Using configurator results");
  // A fresh result, so entries reported by a probe that then came to nothing are not handed out
  // with a non-archive answer. `type` still holds what the sniff led to, such as naked or unknown.
  InstallerInfo plain;
  plain.Type = type;
  return plain;
}

}  // namespace installer
