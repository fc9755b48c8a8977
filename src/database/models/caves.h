// Installed games (caves), the install and uninstall queue (downloads) and
// the folders that hold installs, with the named queries over them.
//
// "Panics" means the database or mapper error is thrown as core::Panic
// (models.h); functions said to throw throw the core::Error itself. Every
// function runs on the caller's connection; the records are value types.
//
// Thread safety: any thread, each with its own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/record.h"
#include "core/time.h"
#include "database/models/records.h"
#include "fennic/verdict.h"
#include "vestapi/records.h"

namespace models {

struct InstallLocation;

// A queued install or uninstall.
struct Download {
  std::string ID;                         // "id"
  std::string Reason;                     // "reason"
  int64_t Position = 0;                   // "position": smaller runs first
  std::optional<core::Time> StartedAt;    // "startedAt"
  std::optional<core::Time> FinishedAt;   // "finishedAt": set means complete
  std::optional<std::string> Error;       // "error"
  std::optional<int64_t> ErrorCode;       // "errorCode"
  std::optional<std::string> ErrorMessage;  // "errorMessage"
  std::string CaveID;                     // "caveId"
  int64_t GameID = 0;                     // "gameId"
  std::shared_ptr<vestapi::Game> Game;    // "game"
  int64_t UploadID = 0;                   // "uploadId"
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  int64_t BuildID = 0;                    // "buildId"
  std::shared_ptr<vestapi::Build> Build;  // "build"
  std::string StagingFolder;              // "stagingFolder"
  std::string InstallFolder;              // "installFolder"
  std::string InstallLocationID;          // "installLocationId"
  bool FromServer = false;                // "from_server"
  bool WithDelay = false;                 // "with_delay"
  std::optional<core::Time> IdleSince;    // "idle_since", omitted when empty
  bool Discarded = false;                 // "discarded": never listed
  bool Fresh = false;                     // "fresh": installs into a new folder

  // Preloads Game, Upload and Build (append mode). Panics.
  void Preload(orvane::Conn& conn);
  // Saves the row alone. Panics.
  void Save(orvane::Conn& conn);
};
VESTORIA_RECORD_DECL(Download);

// An installed game.
struct Cave {
  std::string ID;                          // "id"
  int64_t GameID = 0;                      // "gameId"
  std::shared_ptr<vestapi::Game> Game;     // "game"
  int64_t ExternalGameID = 0;              // "externalGameId"
  int64_t UploadID = 0;                    // "uploadId"
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  int64_t BuildID = 0;                     // "buildId"
  std::shared_ptr<vestapi::Build> Build;   // "build"
  bool Morphing = false;                   // "morphing"
  bool Pinned = false;                     // "pinned"
  std::optional<core::Time> InstalledAt;   // "installedAt"
  std::optional<core::Time> LastTouchedAt;  // "lastTouchedAt"
  int64_t SecondsRun = 0;                  // "secondsRun"
  std::optional<core::Time> SnoozedAt;     // "snoozedAt"
  models::JSON Verdict;                    // "verdict": JSON of fennic::Verdict
  int64_t InstalledSize = 0;               // "installedSize"
  std::string InstallLocationID;           // "installLocationId"
  std::shared_ptr<models::InstallLocation> InstallLocation;  // "installLocation"
  std::string InstallFolderName;           // "installFolderName"
  std::string CustomInstallFolder;         // "customInstallFolder": replaces location and name

  // Preloads Game, Upload, Build and InstallLocation (append mode). Panics.
  void Preload(orvane::Conn& conn);
  // Saves the row alone. Panics.
  void Save(orvane::Conn& conn);
  // Saves the row with Game, Upload and Build (append mode), so game_id,
  // upload_id and build_id take those records' ids. Panics.
  void SaveWithAssocs(orvane::Conn& conn);
  // Deletes the rows with this cave's id. Panics.
  void Delete(orvane::Conn& conn);
  // LastTouchedAt = now (UTC). Memory only.
  void Touch();
  // InstalledAt = now (UTC). Memory only.
  void UpdateInstallTime();
  // Adds the whole seconds of `played` to SecondsRun, then Touch.
  void RecordPlayTime(core::Duration played);
  // RecordPlayTime, written to the cave's existing row alone: the stored
  // seconds_run grows by the whole seconds of `played` (so two launches of
  // one cave both count) and last_touched_at is set; SecondsRun becomes the
  // stored total. A cave whose row is gone (uninstalled meanwhile) stays
  // gone: returns false and writes nothing. Panics.
  bool SavePlayTime(orvane::Conn& conn, core::Duration played);
  // Touch, written to the existing row's last_touched_at alone; false when
  // there is no row (nothing is inserted). Panics.
  bool SaveTouch(orvane::Conn& conn);
  // The install location, preloaded when not loaded yet; null when its row
  // does not exist. Panics on a database error.
  std::shared_ptr<models::InstallLocation> GetInstallLocation(orvane::Conn& conn);
  // CustomInstallFolder when set, else the location's folder of
  // InstallFolderName. Panics on a database error and when the location
  // row does not exist.
  std::string GetInstallFolder(orvane::Conn& conn);
  // Stores the verdict's JSON in Verdict. Panics when it cannot be encoded.
  void SetVerdict(const fennic::Verdict& verdict);
  // The decoded Verdict; null when the text does not decode (empty, corrupt).
  std::shared_ptr<fennic::Verdict> GetVerdict() const;
};
VESTORIA_RECORD_DECL(Cave);

// An uninstall past the point of no return: its cave row is gone, and its
// folder may still be on disk (a kill or a failure cut the wipe short). The
// row is written with the cave's deletion, in one transaction, and removed
// once the folder is gone; the daemon finishes what is left at its start.
struct PendingUninstall {
  std::string ID;                        // "id": the cave's id
  std::string InstallFolder;             // "installFolder": the folder to wipe
  std::string DownloadID;                // "downloadId": the uninstall's own download (empty: none)
  std::optional<core::Time> StartedAt;   // "startedAt"
};
VESTORIA_RECORD_DECL(PendingUninstall);

// A folder that holds installs.
struct InstallLocation {
  std::string ID;    // "id"
  std::string Path;  // "path"
  std::vector<std::shared_ptr<models::Cave>> Caves;  // "caves"

  // Path joined with `folder_name`, cleaned lexically.
  std::string GetInstallFolder(std::string_view folder_name) const;
  // Path, "downloads" and the download id, joined and cleaned.
  std::string GetStagingFolder(std::string_view download_id) const;
};
VESTORIA_RECORD_DECL(InstallLocation);

// --- caves
// The cave with this id, or null. Panics.
std::shared_ptr<Cave> CaveByID(orvane::Conn& conn, std::string_view id);
// Every cave of the build; nothing preloaded. Throws core::Error.
std::vector<std::shared_ptr<Cave>> CavesByBuildID(orvane::Conn& conn, int64_t build_id);
// Preloads Game, Upload, Build and InstallLocation; a null cave is skipped.
// Panics.
void PreloadCaves(orvane::Conn& conn, const std::shared_ptr<Cave>& cave);
void PreloadCaves(orvane::Conn& conn, std::vector<std::shared_ptr<Cave>>& caves);

// --- downloads
std::shared_ptr<Download> DownloadByID(orvane::Conn& conn, std::string_view id);  // or null; panics
// Every download not discarded, by ascending position. Panics.
std::vector<std::shared_ptr<Download>> AllDownloads(orvane::Conn& conn);
// The cave's downloads not discarded, in no set order. Throws core::Error.
std::vector<std::shared_ptr<Download>> DownloadsByCaveID(orvane::Conn& conn, std::string_view cave_id);
void PreloadDownloads(orvane::Conn& conn, const std::shared_ptr<Download>& download);  // panics
void PreloadDownloads(orvane::Conn& conn, std::vector<std::shared_ptr<Download>>& downloads);
// Largest / smallest position over every row, discarded ones included; 0
// for an empty table. Panics.
int64_t DownloadMaxPosition(orvane::Conn& conn);
int64_t DownloadMinPosition(orvane::Conn& conn);
// Moves the download behind every other one and sets with_delay. Panics.
void BackOfQueue(orvane::Conn& conn, std::string_view download_id);
// Marks the download as taken from the service. Panics.
void SetDownloadFromServer(orvane::Conn& conn, std::string_view download_id);
// Discards, one row at a time, the cave's downloads other than `keep_id`.
// Panics; rows discarded before a failure stay discarded.
void DiscardDownloadsByCaveID(orvane::Conn& conn, std::string_view cave_id, std::string_view keep_id);
// Discards, one row at a time, every finished download. Panics.
void DiscardCompleteDownloads(orvane::Conn& conn);

// --- pending uninstalls
// Every pending uninstall, oldest first. Panics.
std::vector<std::shared_ptr<PendingUninstall>> AllPendingUninstalls(orvane::Conn& conn);
// Removes the row of the cave's pending uninstall (none: nothing). Panics.
void DeletePendingUninstall(orvane::Conn& conn, std::string_view cave_id);

// --- install locations
std::shared_ptr<InstallLocation> InstallLocationByID(orvane::Conn& conn, std::string_view id);  // or null; panics

// --- verdicts
// The verdict's JSON into *out. Throws core::Error "marshalling verdict: ...".
void MarshalVerdict(const fennic::Verdict& verdict, JSON* out);
// A verdict decoded from `text`. Throws core::Error "unmarshalling verdict: ...".
std::shared_ptr<fennic::Verdict> UnmarshalVerdict(std::string_view text);

}  // namespace models
