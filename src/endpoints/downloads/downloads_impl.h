// What the queue requests and the driver share inside this package.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bolvind/types_downloads.h"
#include "core/time.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind
namespace models {
struct Download;
}  // namespace models
namespace orvane {
class Conn;
}  // namespace orvane

namespace endpoints::downloads {

// The CancelFuncs key of the running drive.
inline constexpr std::string_view downloadsDriveCancelID = "Downloads.Drive";

// The protocol view of a row.
std::shared_ptr<bolvind::Download> formatDownload(const models::Download& row);

// "<title> - <url>" of the row's game, or "<nil game>".
std::string GameText(const models::Download& row);

// The row `id` with its game, upload and build. Throws "downloadId must be
// set", "Download not found (<id>)" and database errors.
std::shared_ptr<models::Download> ValidateDownload(orvane::Conn& conn, std::string_view id);

// How a download ended, as its row would hold it.
struct UnsavedOutcome {
  core::Time FinishedAt;
  std::optional<std::string> Error;
  std::optional<int64_t> ErrorCode;
  std::optional<std::string> ErrorMessage;
};

// The ends of downloads that the driver could not write into their rows
// (the database full, or locked by another program past the wait): kept
// in memory, shown in place of the row's fields, written by a later pass.
// The store's lock is held for the holder's life; take it after any
// database connection, never before.
class UnsavedLock {
 public:
  UnsavedLock();
  UnsavedLock(const UnsavedLock&) = delete;
  UnsavedLock& operator=(const UnsavedLock&) = delete;

  // The outcome kept for `id`; null when none.
  const UnsavedOutcome* Find(const std::string& id) const;
  // Keeps (or replaces) the outcome of `id`.
  void Keep(const std::string& id, UnsavedOutcome outcome);
  void Drop(const std::string& id);
  std::map<std::string, UnsavedOutcome>& All() { return *rows_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::map<std::string, UnsavedOutcome>* rows_;
};

// Sets the row's end fields from `outcome`.
void ApplyOutcome(const UnsavedOutcome& outcome, models::Download& row);
// `row` as shown: with the outcome kept for it, when there is one.
void ApplyUnsaved(models::Download& row);

// Discards the download of `row`: `save` marks it in the database. When
// the driver is performing it, it is stopped at once. When it has begun to
// commit (or is an uninstall, which never stops halfway), nothing is saved
// and this throws "download for <game> can no longer be discarded: it is
// being applied". Throws what `save` throws.
void DiscardDownload(const models::Download& row, const std::function<void()>& save);

// The handlers, for Register.
bolvind::DownloadsPrioritizeResult Prioritize(bolvind::RequestContext& rc, const bolvind::DownloadsPrioritizeParams& params);
bolvind::DownloadsListResult List(bolvind::RequestContext& rc, const bolvind::DownloadsListParams& params);
bolvind::DownloadsClearFinishedResult ClearFinished(bolvind::RequestContext& rc,
                                                    const bolvind::DownloadsClearFinishedParams& params);
bolvind::DownloadsDiscardResult Discard(bolvind::RequestContext& rc, const bolvind::DownloadsDiscardParams& params);
bolvind::DownloadsRetryResult Retry(bolvind::RequestContext& rc, const bolvind::DownloadsRetryParams& params);
// Runs the drive loop until its context ends (Drive.Cancel, the request's end,
// or a newer Drive taking over).
bolvind::DownloadsDriveResult Drive(bolvind::RequestContext& rc, const bolvind::DownloadsDriveParams& params);
bolvind::DownloadsDriveCancelResult DriveCancel(bolvind::RequestContext& rc,
                                                const bolvind::DownloadsDriveCancelParams& params);

}  // namespace endpoints::downloads
