// Records of the install methods, and the install records and enumerations
// that the download area shares. Thread safety: value types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bolvind/types_caves.h"
#include "bolvind/types_common.h"
#include "core/record/record.h"
#include "vestapi/records_builds.h"
#include "vestapi/records_catalog.h"

namespace bolvind {

// Why an install was queued; any other value is kept and treated as install.
using DownloadReason = std::string;
inline constexpr std::string_view kDownloadReasonInstall = "install";
inline constexpr std::string_view kDownloadReasonUninstall = "uninstall";
inline constexpr std::string_view kDownloadReasonVersionSwitch = "version-switch";

// The purpose of the operation a task belongs to.
using TaskReason = std::string;
inline constexpr std::string_view kTaskReasonInstall = "install";
inline constexpr std::string_view kTaskReasonUninstall = "uninstall";

// What a task does.
using TaskType = std::string;
inline constexpr std::string_view kTaskTypeDownload = "download";
inline constexpr std::string_view kTaskTypeInstall = "install";
inline constexpr std::string_view kTaskTypeHeal = "heal";
inline constexpr std::string_view kTaskTypeCopy = "copy";
inline constexpr std::string_view kTaskTypeUninstall = "uninstall";

// A queued install (Install.Queue's answer, Downloads.Queue's item).
struct InstallQueueResult {
  std::string ID;                           // "id": the download id
  bolvind::DownloadReason Reason;           // "reason"
  std::string CaveID;                       // "caveId": empty with noCave
  std::shared_ptr<vestapi::Game> Game;      // "game"
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  std::shared_ptr<vestapi::Build> Build;    // "build": null without builds
  std::string InstallFolder;                // "installFolder"
  std::string StagingFolder;                // "stagingFolder"
  std::string InstallLocationID;            // "installLocationId": empty with noCave
};
VESTORIA_RECORD_DECL(InstallQueueResult);

// The disk use estimate of a plan.
struct DiskUsageInfo {
  int64_t FinalDiskUsage = 0;   // "finalDiskUsage"
  int64_t NeededFreeSpace = 0;  // "neededFreeSpace"
  std::string Accuracy;         // "accuracy": "computed" or "guess"
};
VESTORIA_RECORD_DECL(DiskUsageInfo);

// What planning found out about one upload.
struct InstallPlanInfo {
  std::shared_ptr<vestapi::Upload> Upload;            // "upload"
  std::shared_ptr<vestapi::Build> Build;              // "build"
  std::string Type;                                   // "type": the installer kind
  std::shared_ptr<bolvind::DiskUsageInfo> DiskUsage;  // "diskUsage"
  std::string Error;                                  // "error", may be absent: with detail
  std::string ErrorMessage;                           // "errorMessage", may be absent
  int64_t ErrorCode = 0;                              // "errorCode", may be absent
};
VESTORIA_RECORD_DECL(InstallPlanInfo);

// What an install put in place.
struct InstallResult {
  std::shared_ptr<vestapi::Game> Game;      // "game"
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  std::shared_ptr<vestapi::Build> Build;    // "build"
};
VESTORIA_RECORD_DECL(InstallResult);

struct GameFindUploadsParams {
  std::shared_ptr<vestapi::Game> Game;  // "game": required
};
VESTORIA_RECORD_DECL(GameFindUploadsParams);

struct GameFindUploadsResult {
  RecordList<vestapi::Upload> Uploads;  // "uploads"
};
VESTORIA_RECORD_DECL(GameFindUploadsResult);

struct InstallPlanParams {
  std::string GameID;             // "gameId": required
  std::string DownloadSessionID;  // "downloadSessionId"
  int64_t UploadID = 0;           // "uploadId"
};
VESTORIA_RECORD_DECL(InstallPlanParams);

struct InstallPlanResult {
  std::shared_ptr<vestapi::Game> Game;    // "game"
  RecordList<vestapi::Upload> Uploads;    // "uploads": null when none remains
  std::shared_ptr<InstallPlanInfo> Info;  // "info"
};
VESTORIA_RECORD_DECL(InstallPlanResult);

// The handler checks these members itself (the record has no rules).
struct InstallQueueParams {
  std::string CaveID;                       // "caveId"
  bolvind::DownloadReason Reason;           // "reason": empty means install
  std::string InstallLocationID;            // "installLocationId"
  bool NoCave = false;                      // "noCave"
  std::string InstallFolder;                // "installFolder"
  std::shared_ptr<vestapi::Game> Game;      // "game"
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  std::shared_ptr<vestapi::Build> Build;    // "build"
  bool IgnoreInstallers = false;            // "ignoreInstallers", may be absent
  std::string StagingFolder;                // "stagingFolder"
  bool QueueDownload = false;               // "queueDownload"
};
VESTORIA_RECORD_DECL(InstallQueueParams);

struct CavesSetPinnedParams {
  std::string CaveID;   // "caveId": required
  bool Pinned = false;  // "pinned"
};
VESTORIA_RECORD_DECL(CavesSetPinnedParams);
struct CavesSetPinnedResult {};
VESTORIA_RECORD_DECL(CavesSetPinnedResult);

struct InstallPerformParams {
  std::string ID;             // "id": required
  std::string StagingFolder;  // "stagingFolder": required
};
VESTORIA_RECORD_DECL(InstallPerformParams);
struct InstallPerformResult {};
VESTORIA_RECORD_DECL(InstallPerformResult);

struct InstallCancelParams {
  std::string ID;  // "id": required
};
VESTORIA_RECORD_DECL(InstallCancelParams);

struct InstallCancelResult {
  bool DidCancel = false;  // "didCancel"
};
VESTORIA_RECORD_DECL(InstallCancelResult);

struct UninstallPerformParams {
  std::string CaveID;  // "caveId": required
  bool Hard = false;   // "hard"
};
VESTORIA_RECORD_DECL(UninstallPerformParams);
struct UninstallPerformResult {};
VESTORIA_RECORD_DECL(UninstallPerformResult);

struct InstallVersionSwitchQueueParams {
  std::string CaveID;  // "caveId": required
};
VESTORIA_RECORD_DECL(InstallVersionSwitchQueueParams);
struct InstallVersionSwitchQueueResult {};
VESTORIA_RECORD_DECL(InstallVersionSwitchQueueResult);

// Daemon to client.
struct PickUploadParams {
  RecordList<vestapi::Upload> Uploads;  // "uploads": required
};
VESTORIA_RECORD_DECL(PickUploadParams);

struct PickUploadResult {
  int64_t Index = 0;  // "index": from 0; negative: declined
};
VESTORIA_RECORD_DECL(PickUploadResult);

struct InstallVersionSwitchPickParams {
  std::shared_ptr<bolvind::Cave> Cave;      // "cave": required
  std::shared_ptr<vestapi::Upload> Upload;  // "upload": required
  RecordList<vestapi::Build> Builds;        // "builds": may be empty
};
VESTORIA_RECORD_DECL(InstallVersionSwitchPickParams);

struct InstallVersionSwitchPickResult {
  int64_t Index = 0;  // "index": from 0; negative: declined
};
VESTORIA_RECORD_DECL(InstallVersionSwitchPickResult);

// Notifications of a running install.

struct ProgressNotification {
  double Progress = 0;  // "progress": 0 to 1
  double ETA = 0;       // "eta": seconds left
  double BPS = 0;       // "bps": bytes per second
};
VESTORIA_RECORD_DECL(ProgressNotification);

struct TaskStartedNotification {
  bolvind::TaskReason Reason;               // "reason"
  bolvind::TaskType Type;                   // "type"
  std::shared_ptr<vestapi::Game> Game;      // "game": null for uninstall
  std::shared_ptr<vestapi::Upload> Upload;  // "upload": null for uninstall
  std::shared_ptr<vestapi::Build> Build;    // "build", may be absent
  int64_t TotalSize = 0;                    // "totalSize", may be absent
};
VESTORIA_RECORD_DECL(TaskStartedNotification);

struct TaskSucceededNotification {
  bolvind::TaskType Type;                                 // "type"
  std::shared_ptr<bolvind::InstallResult> InstallResult;  // "installResult", may be absent
};
VESTORIA_RECORD_DECL(TaskSucceededNotification);

}  // namespace bolvind
