// What the queue requests and the driver share inside this package.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bolvind/types_downloads.h"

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
