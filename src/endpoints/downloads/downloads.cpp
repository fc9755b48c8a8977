#include "endpoints/downloads/downloads.h"

#include "bolvind/messages/downloads.h"
#include "bolvind/messages/stub.h"

namespace endpoints::downloads {

void Register(bolvind::messages::router& r) {
  using namespace bolvind::messages;
  RegisterNotFound(r, DownloadsQueue);
  RegisterNotFound(r, DownloadsPrioritize);
  RegisterNotFound(r, DownloadsList);
  RegisterNotFound(r, DownloadsDrive);
  RegisterNotFound(r, DownloadsDriveCancel);
  RegisterNotFound(r, DownloadsClearFinished);
  RegisterNotFound(r, DownloadsDiscard);
  RegisterNotFound(r, DownloadsRetry);
}

}  // namespace endpoints::downloads
