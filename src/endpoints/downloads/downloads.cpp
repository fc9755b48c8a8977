/*
 * Binds the download-queue messages to their handlers, so a new request needs a line here besides
 * its function. Drive returns only when its context ends, which keeps that request open
 * throughout.
 */
#include "endpoints/downloads/downloads.h"

#include "bolvind/messages/downloads.h"
#include "endpoints/downloads/downloads_impl.h"
#include "endpoints/downloads/queue.h"

namespace endpoints::downloads {

void Register(bolvind::messages::router& r) {
  namespace m = bolvind::messages;
  m::DownloadsQueue.Register(r, &Queue);
  m::DownloadsPrioritize.Register(r, &Prioritize);
  m::DownloadsList.Register(r, &List);
  m::DownloadsDrive.Register(r, &Drive);
  m::DownloadsDriveCancel.Register(r, &DriveCancel);
  m::DownloadsClearFinished.Register(r, &ClearFinished);
  m::DownloadsDiscard.Register(r, &Discard);
  m::DownloadsRetry.Register(r, &Retry);
}

}  // namespace endpoints::downloads
