/*
 * Binds the members of the install records to their JSON keys and sets the rules for each key.
 * Without Json the key is the member name with its first letter lowered, so InstallFolder becomes
 * "installFolder"; names with an acronym, such as CaveID, spell theirs out. Required marks what a
 * message must carry, and OmitEmpty lets an empty member be absent. Renaming a member without Json
 * therefore changes what clients see.
 */
#include "bolvind/types_install.h"

#include "core/record/describe.h"

namespace bolvind {

VESTORIA_RECORD(InstallQueueResult) {
  FIELD(ID).Json("id");
  FIELD(Reason);
  FIELD(CaveID).Json("caveId");
  FIELD(Game);
  FIELD(Upload);
  FIELD(Build);
  FIELD(InstallFolder);
  FIELD(StagingFolder);
  FIELD(InstallLocationID).Json("installLocationId");
}

VESTORIA_RECORD(DiskUsageInfo) {
  FIELD(FinalDiskUsage);
  FIELD(NeededFreeSpace);
  FIELD(Accuracy);
}

VESTORIA_RECORD(InstallPlanInfo) {
  FIELD(Upload);
  FIELD(Build);
  FIELD(Type);
  FIELD(DiskUsage);
  // A plan without an error leaves out these three keys. An ErrorCode of 0 is dropped as well, so
  // readers must take a missing code as 0.
  FIELD(Error).OmitEmpty();
  FIELD(ErrorMessage).OmitEmpty();
  FIELD(ErrorCode).OmitEmpty();
}

VESTORIA_RECORD(InstallResult) {
  FIELD(Game);
  FIELD(Upload);
  FIELD(Build);
}

VESTORIA_RECORD(GameFindUploadsParams) { FIELD(Game).Required(); }
VESTORIA_RECORD(GameFindUploadsResult) { FIELD(Uploads); }

VESTORIA_RECORD(InstallPlanParams) {
  FIELD(GameID).Json("gameId").Required();
  FIELD(DownloadSessionID).Json("downloadSessionId");
  FIELD(UploadID).Json("uploadId");
}

VESTORIA_RECORD(InstallPlanResult) {
  FIELD(Game);
  FIELD(Uploads);
  FIELD(Info);
}

VESTORIA_RECORD(InstallQueueParams) {
  FIELD(CaveID).Json("caveId");
  FIELD(Reason);
  FIELD(InstallLocationID).Json("installLocationId");
  FIELD(NoCave);
  FIELD(InstallFolder);
  FIELD(Game);
  FIELD(Upload);
  FIELD(Build);
  FIELD(IgnoreInstallers).OmitEmpty();
  FIELD(StagingFolder);
  FIELD(QueueDownload);
}

VESTORIA_RECORD(CavesSetPinnedParams) {
  FIELD(CaveID).Json("caveId").Required();
  FIELD(Pinned);
}

VESTORIA_RECORD(CavesSetPinnedResult) {}

VESTORIA_RECORD(InstallPerformParams) {
  FIELD(ID).Json("id").Required();
  FIELD(StagingFolder).Required();
}

VESTORIA_RECORD(InstallPerformResult) {}
VESTORIA_RECORD(InstallCancelParams) { FIELD(ID).Json("id").Required(); }
VESTORIA_RECORD(InstallCancelResult) { FIELD(DidCancel); }

VESTORIA_RECORD(UninstallPerformParams) {
  FIELD(CaveID).Json("caveId").Required();
  FIELD(Hard);
}

VESTORIA_RECORD(UninstallPerformResult) {}
VESTORIA_RECORD(InstallVersionSwitchQueueParams) { FIELD(CaveID).Json("caveId").Required(); }
VESTORIA_RECORD(InstallVersionSwitchQueueResult) {}
VESTORIA_RECORD(PickUploadParams) { FIELD(Uploads).Required(); }
// Index 0 picks the first upload, so it has no OmitEmpty: a valid choice would otherwise vanish
// from the answer.
VESTORIA_RECORD(PickUploadResult) { FIELD(Index); }

VESTORIA_RECORD(InstallVersionSwitchPickParams) {
  FIELD(Cave).Required();
  FIELD(Upload).Required();
  // Not Required, unlike the two above, because the list may be empty.
  FIELD(Builds);
}

VESTORIA_RECORD(InstallVersionSwitchPickResult) { FIELD(Index); }

VESTORIA_RECORD(ProgressNotification) {
  FIELD(Progress);
  FIELD(ETA).Json("eta");
  FIELD(BPS).Json("bps");
}

VESTORIA_RECORD(TaskStartedNotification) {
  FIELD(Reason);
  FIELD(Type);
  FIELD(Game);
  FIELD(Upload);
  // Build and TotalSize disappear when empty, while Game and Upload stay as null keys for an
  // uninstall.
  FIELD(Build).OmitEmpty();
  FIELD(TotalSize).OmitEmpty();
}

VESTORIA_RECORD(TaskSucceededNotification) {
  FIELD(Type);
  FIELD(InstallResult).OmitEmpty();
}

}  // namespace bolvind
