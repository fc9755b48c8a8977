// Records of the download-queue, clean-up and update methods.
// Thread safety: value types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bolvind/types_common.h"
#include "bolvind/types_install.h"
#include "core/record/record.h"
#include "core/time.h"
#include "vestapi/records_builds.h"
#include "vestapi/records_catalog.h"

namespace bolvind {

// Whether the download driver has an internet connection.
using NetworkStatus = std::string;
inline constexpr std::string_view kNetworkStatusOffline = "offline";
inline constexpr std::string_view kNetworkStatusOnline = "online";

// The protocol view of a downloads row. The three error members are null
// while the download has not failed.
struct Download {
  std::string ID;                           // "id"
  std::optional<std::string> Error;         // "error": with diagnostic detail
  std::optional<std::string> ErrorMessage;  // "errorMessage"
  std::optional<int64_t> ErrorCode;         // "errorCode"
  bolvind::DownloadReason Reason;           // "reason"
  int64_t Position = 0;                     // "position": smallest runs first
  std::string CaveID;                       // "caveId"
  std::shared_ptr<vestapi::Game> Game;      // "game"
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  std::shared_ptr<vestapi::Build> Build;    // "build"
  std::optional<core::Time> StartedAt;      // "startedAt": when queued
  std::optional<core::Time> FinishedAt;     // "finishedAt": null until it ends
  std::string StagingFolder;                // "stagingFolder"
};
VESTORIA_RECORD_DECL(Download);

struct DownloadProgress {
  std::string Stage;    // "stage": "prepare", then the last started TaskType
  double Progress = 0;  // "progress": 0 to 1
  double ETA = 0;       // "eta": seconds left
  double BPS = 0;       // "bps": bytes per second
};
VESTORIA_RECORD_DECL(DownloadProgress);

struct GameUpdateChoice {
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  std::shared_ptr<vestapi::Build> Build;    // "build"
  double Confidence = 0;                    // "confidence": 1 for a direct update
};
VESTORIA_RECORD_DECL(GameUpdateChoice);

// An update available for a cave.
struct GameUpdate {
  std::string CaveID;                    // "caveId"
  std::shared_ptr<vestapi::Game> Game;   // "game"
  bool Direct = false;                   // "direct"
  RecordList<GameUpdateChoice> Choices;  // "choices": most likely first
};
VESTORIA_RECORD_DECL(GameUpdate);

// A leftover entry of a downloads folder.
struct CleanDownloadsEntry {
  std::string Path;  // "path"
  int64_t Size = 0;  // "size": bytes, a folder's whole content
};
VESTORIA_RECORD_DECL(CleanDownloadsEntry);

struct DownloadsQueueParams {
  std::shared_ptr<InstallQueueResult> Item;  // "item": required
};
VESTORIA_RECORD_DECL(DownloadsQueueParams);
struct DownloadsQueueResult {};
VESTORIA_RECORD_DECL(DownloadsQueueResult);

struct DownloadsPrioritizeParams {
  std::string DownloadID;  // "downloadId": required
};
VESTORIA_RECORD_DECL(DownloadsPrioritizeParams);
struct DownloadsPrioritizeResult {};
VESTORIA_RECORD_DECL(DownloadsPrioritizeResult);

struct DownloadsListParams {};
VESTORIA_RECORD_DECL(DownloadsListParams);

struct DownloadsListResult {
  RecordList<bolvind::Download> Downloads;  // "downloads": null when empty
};
VESTORIA_RECORD_DECL(DownloadsListResult);

struct DownloadsClearFinishedParams {};
VESTORIA_RECORD_DECL(DownloadsClearFinishedParams);
struct DownloadsClearFinishedResult {};
VESTORIA_RECORD_DECL(DownloadsClearFinishedResult);
struct DownloadsDriveParams {};
VESTORIA_RECORD_DECL(DownloadsDriveParams);
struct DownloadsDriveResult {};
VESTORIA_RECORD_DECL(DownloadsDriveResult);
struct DownloadsDriveCancelParams {};
VESTORIA_RECORD_DECL(DownloadsDriveCancelParams);

struct DownloadsDriveCancelResult {
  bool DidCancel = false;  // "didCancel"
};
VESTORIA_RECORD_DECL(DownloadsDriveCancelResult);

struct DownloadsRetryParams {
  std::string DownloadID;  // "downloadId": required
};
VESTORIA_RECORD_DECL(DownloadsRetryParams);
struct DownloadsRetryResult {};
VESTORIA_RECORD_DECL(DownloadsRetryResult);

struct DownloadsDiscardParams {
  std::string DownloadID;  // "downloadId": required
};
VESTORIA_RECORD_DECL(DownloadsDiscardParams);
struct DownloadsDiscardResult {};
VESTORIA_RECORD_DECL(DownloadsDiscardResult);

// Notifications of the download driver.

struct DownloadsDriveStartedNotification {
  std::shared_ptr<bolvind::Download> Download;  // "download"
};
VESTORIA_RECORD_DECL(DownloadsDriveStartedNotification);

struct DownloadsDriveProgressNotification {
  std::shared_ptr<bolvind::Download> Download;  // "download"
  std::shared_ptr<DownloadProgress> Progress;   // "progress"
  std::vector<double> SpeedHistory;             // "speedHistory": 60 numbers, oldest first
};
VESTORIA_RECORD_DECL(DownloadsDriveProgressNotification);

struct DownloadsDriveFinishedNotification {
  std::shared_ptr<bolvind::Download> Download;  // "download"
};
VESTORIA_RECORD_DECL(DownloadsDriveFinishedNotification);

struct DownloadsDriveErroredNotification {
  std::shared_ptr<bolvind::Download> Download;  // "download"
};
VESTORIA_RECORD_DECL(DownloadsDriveErroredNotification);

struct DownloadsDriveDiscardedNotification {
  std::shared_ptr<bolvind::Download> Download;  // "download"
};
VESTORIA_RECORD_DECL(DownloadsDriveDiscardedNotification);

struct DownloadsDriveNetworkStatusNotification {
  bolvind::NetworkStatus Status;  // "status"
};
VESTORIA_RECORD_DECL(DownloadsDriveNetworkStatusNotification);

struct CleanDownloadsSearchParams {
  ValueList<std::string> Roots;      // "roots": required
  ValueList<std::string> Whitelist;  // "whitelist": base names to leave out
};
VESTORIA_RECORD_DECL(CleanDownloadsSearchParams);

struct CleanDownloadsSearchResult {
  RecordList<CleanDownloadsEntry> Entries;  // "entries": null when none
};
VESTORIA_RECORD_DECL(CleanDownloadsSearchResult);

struct CleanDownloadsApplyParams {
  RecordList<CleanDownloadsEntry> Entries;  // "entries": required
};
VESTORIA_RECORD_DECL(CleanDownloadsApplyParams);
struct CleanDownloadsApplyResult {};
VESTORIA_RECORD_DECL(CleanDownloadsApplyResult);

struct CheckUpdateParams {
  ValueList<std::string> CaveIDs;  // "caveIds": empty: every cave
  bool Verbose = false;            // "verbose"
};
VESTORIA_RECORD_DECL(CheckUpdateParams);

struct CheckUpdateResult {
  RecordList<GameUpdate> Updates;   // "updates": null when none
  ValueList<std::string> Warnings;  // "warnings": null when none
};
VESTORIA_RECORD_DECL(CheckUpdateResult);

struct GameUpdateAvailableNotification {
  std::shared_ptr<GameUpdate> Update;  // "update"
};
VESTORIA_RECORD_DECL(GameUpdateAvailableNotification);

struct SnoozeCaveParams {
  std::string CaveID;  // "caveId": required
};
VESTORIA_RECORD_DECL(SnoozeCaveParams);
struct SnoozeCaveResult {};
VESTORIA_RECORD_DECL(SnoozeCaveResult);

}  // namespace bolvind
