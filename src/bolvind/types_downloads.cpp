/*
 * Binds the download, clean-up and update structs to their protocol names and marks the request
 * members that a caller must supply. A queued item becomes a Download, which the list result and
 * most driver notifications carry whole, while later requests refer to it by its id alone. Methods
 * without input or output still get an empty record.
 */
#include "bolvind/types_downloads.h"

#include "core/record/describe.h"

namespace bolvind {

VESTORIA_RECORD(Download) {
  // Names are given explicitly where lowering the first letter is not enough: ID would otherwise
  // not come out as "id", nor CaveID as "caveId".
  FIELD(ID).Json("id");
  // The error members have no OmitEmpty, so a download that has not failed shows them as null
  // instead of dropping the keys.
  FIELD(Error);
  FIELD(ErrorMessage);
  FIELD(ErrorCode);
  FIELD(Reason);
  FIELD(Position);
  FIELD(CaveID).Json("caveId");
  FIELD(Game);
  FIELD(Upload);
  FIELD(Build);
  FIELD(StartedAt);
  FIELD(FinishedAt);
  FIELD(StagingFolder);
}

VESTORIA_RECORD(DownloadProgress) {
  FIELD(Stage);
  FIELD(Progress);
  FIELD(ETA).Json("eta");
  FIELD(BPS).Json("bps");
}

VESTORIA_RECORD(GameUpdateChoice) {
  FIELD(Upload);
  FIELD(Build);
  FIELD(Confidence);
}

VESTORIA_RECORD(GameUpdate) {
  FIELD(CaveID).Json("caveId");
  FIELD(Game);
  FIELD(Direct);
  FIELD(Choices);
}

VESTORIA_RECORD(CleanDownloadsEntry) {
  FIELD(Path);
  FIELD(Size);
}

// Item is the InstallQueueResult of the install methods, so queueing takes that record whole and
// not an id.
VESTORIA_RECORD(DownloadsQueueParams) { FIELD(Item).Required(); }
VESTORIA_RECORD(DownloadsQueueResult) {}
VESTORIA_RECORD(DownloadsPrioritizeParams) { FIELD(DownloadID).Json("downloadId").Required(); }
VESTORIA_RECORD(DownloadsPrioritizeResult) {}
VESTORIA_RECORD(DownloadsListParams) {}
VESTORIA_RECORD(DownloadsListResult) { FIELD(Downloads); }
VESTORIA_RECORD(DownloadsClearFinishedParams) {}
VESTORIA_RECORD(DownloadsClearFinishedResult) {}
VESTORIA_RECORD(DownloadsDriveParams) {}
VESTORIA_RECORD(DownloadsDriveResult) {}
VESTORIA_RECORD(DownloadsDriveCancelParams) {}
VESTORIA_RECORD(DownloadsDriveCancelResult) { FIELD(DidCancel); }
VESTORIA_RECORD(DownloadsRetryParams) { FIELD(DownloadID).Json("downloadId").Required(); }
VESTORIA_RECORD(DownloadsRetryResult) {}
VESTORIA_RECORD(DownloadsDiscardParams) { FIELD(DownloadID).Json("downloadId").Required(); }
VESTORIA_RECORD(DownloadsDiscardResult) {}
// The member has the same name as its type, which is why the header spells the type
// bolvind::Download.
VESTORIA_RECORD(DownloadsDriveStartedNotification) { FIELD(Download); }

VESTORIA_RECORD(DownloadsDriveProgressNotification) {
  FIELD(Download);
  FIELD(Progress);
  FIELD(SpeedHistory);
}

VESTORIA_RECORD(DownloadsDriveFinishedNotification) { FIELD(Download); }
VESTORIA_RECORD(DownloadsDriveErroredNotification) { FIELD(Download); }
VESTORIA_RECORD(DownloadsDriveDiscardedNotification) { FIELD(Download); }
VESTORIA_RECORD(DownloadsDriveNetworkStatusNotification) { FIELD(Status); }

VESTORIA_RECORD(CleanDownloadsSearchParams) {
  FIELD(Roots).Required();
  FIELD(Whitelist);
}

VESTORIA_RECORD(CleanDownloadsSearchResult) { FIELD(Entries); }
// Takes the same entry type that the search returns, so a client can pass back all or part of a
// search result.
VESTORIA_RECORD(CleanDownloadsApplyParams) { FIELD(Entries).Required(); }
VESTORIA_RECORD(CleanDownloadsApplyResult) {}

VESTORIA_RECORD(CheckUpdateParams) {
  FIELD(CaveIDs).Json("caveIds");
  FIELD(Verbose);
}

// Warnings travel beside the updates, so one reply can carry both.
VESTORIA_RECORD(CheckUpdateResult) {
  FIELD(Updates);
  FIELD(Warnings);
}

VESTORIA_RECORD(GameUpdateAvailableNotification) { FIELD(Update); }
VESTORIA_RECORD(SnoozeCaveParams) { FIELD(CaveID).Json("caveId").Required(); }
VESTORIA_RECORD(SnoozeCaveResult) {}

}  // namespace bolvind
