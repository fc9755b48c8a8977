// Downloads.Queue: puts a prepared install (or an uninstall) at the end of
// the download queue. Install.Queue calls it in-process after preparing.
//
// Thread safety: no state of its own; any request thread.
#pragma once

#include "bolvind/types_downloads.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind

namespace endpoints::downloads {

// Saves a pending row for params.Item behind every other row (position =
// largest + 1), after deleting the older rows of the same cave or upload.
// The row is fresh when the item's install folder does not exist yet; a
// "version-switch" item pins its cave. Throws "item cannot be nil",
// "item.upload cannot be nil", "Already have downloads in progress for
// <game>, refusing to queue another one" (nothing written for any of
// these), the install folder's stat error other than not-found, and
// database errors.
bolvind::DownloadsQueueResult Queue(bolvind::RequestContext& rc, const bolvind::DownloadsQueueParams& params);

}  // namespace endpoints::downloads
