// The staging context: the durable memory of one install operation in its
// staging folder. "operate-context.json" holds named subcontexts ("meta":
// what is installed where with which access; "install": how far the engine
// got), "operate-pid.json" names the working process, "operate-log.json"
// receives every message of the operation as one JSON object per line.
//
// The API key and download-key secrets of the staged access are sealed in
// the file with the database's secret box ("vsec1:..."); a key that does not
// open loads as a missing access.
//
// Calling order: LoadContext, Load("meta"), Load("install"), Save as the
// engine progresses, Retire on success, Release on every way out.
//
// Thread safety: an OperationContext belongs to the thread that runs the
// operation; its Consumer may be called from any thread (each log line is
// one write to an append-mode file).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "cmd/operate/params.h"
#include "core/context.h"
#include "core/record/record.h"
#include "core/record/value.h"
#include "installer/installer.h"
#include "quarn/state/consumer.h"
#include "vestapi/records_builds.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind
namespace database {
class SecretBox;
}  // namespace database
namespace models {
struct Cave;
}  // namespace models
namespace quarn::pwr::bowl {
struct OverlayBowlCheckpoint;
}  // namespace quarn::pwr::bowl

namespace cmd::operate {

// How far the engine got (the "install" member; every member omitted when
// empty).
struct InstallSubcontextState {
  std::string DownloadSessionID;                                  // "downloadSessionId"
  std::shared_ptr<installer::InstallerInfo> InstallerInfo;        // "installerInfo"
  bool IsAvailableLocally = false;                                // "isAvailableLocally"
  std::shared_ptr<installer::InstallResult> FirstInstallResult;   // "firstInstallResult"
  std::shared_ptr<installer::InstallerInfo> SecondInstallerInfo;  // "secondInstallerInfo"
  std::shared_ptr<vestapi::UpgradePath> UpgradePath;              // "upgradePath"
  int64_t UpgradePathIndex = 0;                                   // "upgradePathIndex": patches applied
  // "patchStepStarted": a patch step passed the point where its folder may
  // no longer hold the old build (set before the bowl commits, cleared once
  // the index is saved); a run that finds it goes on with the step's
  // commit, or heals where that cannot go on.
  bool PatchStepStarted = false;
  // "patchStepCommitted": the step's bowl committed, so the folder holds
  // that step's build; a run that finds it commits the step's install
  // again rather than healing or patching once more.
  bool PatchStepCommitted = false;
  // "patchCommitPlan": the step's bowl lists, saved with patchStepStarted,
  // from which a later run makes the bowl again and goes on with its
  // commit (the journal beside the stage says how far it got). Absent in
  // contexts of older versions: those heal.
  std::shared_ptr<quarn::pwr::bowl::OverlayBowlCheckpoint> PatchCommitPlan;
  // "copiedFromPeer": the folder holds what a peer sent and no heal has
  // finished over it yet; every run heals it to the exact build (what the
  // build does not list goes) rather than trusting the peer's receipt.
  bool CopiedFromPeer = false;
};
VESTORIA_RECORD_DECL(InstallSubcontextState);

// A named part of the saved state.
class Subcontext {
 public:
  virtual ~Subcontext() = default;
  // The member name in operate-context.json.
  virtual std::string Key() const = 0;
  virtual const core::record::RecordDesc& Desc() const = 0;
  // The record, filled in place by Load and written by Save.
  virtual void* GetData() = 0;
};

class MetaSubcontext final : public Subcontext {
 public:
  InstallParams Data;
  std::string Key() const override { return "meta"; }
  const core::record::RecordDesc& Desc() const override;
  void* GetData() override { return &Data; }
};

class InstallSubcontext final : public Subcontext {
 public:
  InstallSubcontextState Data;
  std::string Key() const override { return "install"; }
  const core::record::RecordDesc& Desc() const override;
  void* GetData() override { return &Data; }
};

// The consumer that passes everything to `inner` and also writes each
// message as a log line {"level", "msg", "name": "bolvin", "time"} to
// `log_fd` with one write (errors ignored). `log` keeps the descriptor
// open while copies of the consumer live; null writes nothing.
class LogFile;
quarn::state::Consumer TeeConsumer(const quarn::state::Consumer& inner, std::shared_ptr<LogFile> log);

class OperationContext {
 public:
  // Opens the staging folder `stage_folder` (made with its parents, 0755),
  // writes the pid file, opens the log and reads the context file. Throws
  // "creating staging folder: ...", "marshalling pid file: ..." and the
  // log's open error (after the warning "Could not open operate log: %s").
  // `rc` is borrowed for the context's life; its pool seals the game
  // access (`secrets`, when given, instead: tests).
  static std::unique_ptr<OperationContext> LoadContext(const core::Context& ctx, bolvind::RequestContext& rc,
                                                       const std::string& stage_folder,
                                                       std::shared_ptr<const database::SecretBox> secrets = nullptr);
  ~OperationContext();
  OperationContext(const OperationContext&) = delete;
  OperationContext& operator=(const OperationContext&) = delete;

  // Fills the subcontext's record from the file's member (weakly typed);
  // warns about problems and leaves the record as it was.
  void Load(Subcontext& sub);
  // Stores the record under its key and replaces the context file (0600,
  // temporary file and rename). Throws the write's error; the old file
  // then stays whole.
  void Save(Subcontext& sub);
  // Removes the pid file and closes the log. Idempotent; never fails.
  void Release();
  // "Retiring staging context!", Release, removes the context file, then
  // wipes the staging folder (a failure is only warned about). The context
  // goes first: a folder left without it by a cut retire holds nothing a
  // later run would act on (see HasContextFile).
  void Retire();
  // False when LoadContext found no context file at all (a retire cut off,
  // or no folder); true for one present, even one that could not be read.
  bool HasContextFile() const { return has_context_file_; }

  const std::string& StageFolder() const { return stage_folder_; }
  const quarn::state::Consumer& Consumer() const { return consumer_; }
  bolvind::RequestContext& RC() const { return rc_; }
  const core::Context& Ctx() const { return ctx_; }

  // The cave the commit saves; null until the install task sets it, and
  // for operations without a cave.
  std::shared_ptr<models::Cave> cave;

 private:
  OperationContext(const core::Context& ctx, bolvind::RequestContext& rc, std::string stage_folder);
  const database::SecretBox* Secrets();
  std::string Encode();

  // One member of the file: as read (generic), or as saved (JSON text of
  // the typed record).
  struct Member {
    std::optional<core::record::Value> read;
    std::string saved;
  };

  bolvind::RequestContext& rc_;
  core::Context ctx_;
  quarn::state::Consumer consumer_;
  std::string stage_folder_;
  std::shared_ptr<LogFile> log_;
  std::map<std::string, Member> root_;
  std::set<std::string> loaded_;
  std::string pid_file_path_;
  std::shared_ptr<const database::SecretBox> secrets_;
  const database::SecretBox* pool_secrets_ = nullptr;
  bool has_context_file_ = false;
};

// The staging files' names.
inline constexpr const char* kContextFile = "operate-context.json";
inline constexpr const char* kPidFile = "operate-pid.json";
inline constexpr const char* kLogFile = "operate-log.json";

}  // namespace cmd::operate
