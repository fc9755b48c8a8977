// Record descriptions of records.h.
#include "database/models/records.h"
#include "database/models/caves.h"

#include "core/record/describe.h"

namespace models {

// UserID is stored beside User because UpdateFromUser changes only the object in memory; the id
// follows on Save, so between the two calls they can disagree.
VESTORIA_RECORD(Profile) {
  FIELD(ID).Json("id");
  // Secret routes the value through the connection's SecretCodec. Pool's BoxCodec binds the sealed
  // text to its table, column and row key, and opening it passes the same three again, so a sealed
  // value can't simply be copied to another row or column.
  FIELD(APIKey).Json("apiKey").Secret();
  FIELD(LastConnected).Json("lastConnected");
  FIELD(User).Json("user");
  FIELD(UserID).Json("userId");
  FIELD(Developer).Json("developer");
  FIELD(PressUser).Json("pressUser");
  FIELD(ProfileCollections).Json("profileCollections").OmitEmpty();
  FIELD(ProfileGames).Json("profileGames").OmitEmpty();
  // The tag names the column on the download key's side that points back at this profile, its
  // owner, so the list is matched by that column and is not stored in the profile's own row.
  FIELD(OwnedKeys).Json("ownedKeys").OmitEmpty().Tag(R"(orvane:"foreign_key:owner_id")");
}

// Both ids together form the primary key: collection 7 may be listed by profiles 1 and 2, but only
// once by each. Position stays outside the key, so reordering a list leaves each row's identity
// alone.
VESTORIA_RECORD(ProfileCollection) {
  FIELD(CollectionID).Tag(R"(orvane:"primary_key")");
  FIELD(Collection);
  FIELD(ProfileID).Tag(R"(orvane:"primary_key")");
  FIELD(Profile);
  FIELD(Position);
}

VESTORIA_RECORD(ProfileGame) {
  // Half of a two-column key with ProfileID, so the counters and the published flag below are kept
  // per profile and game, not per game.
  FIELD(GameID).Json("gameId").Tag(R"(orvane:"primary_key")");
  FIELD(Game).Json("game").OmitEmpty();
  FIELD(ProfileID).Json("profileId").Tag(R"(orvane:"primary_key")");
  FIELD(Profile).Json("profile").OmitEmpty();
  FIELD(Position).Json("position");
  FIELD(ViewsCount).Json("viewsCount");
  FIELD(DownloadsCount).Json("downloadsCount");
  FIELD(PurchasesCount).Json("purchasesCount");
  FIELD(Published).Json("published");
}

VESTORIA_RECORD(Download) {
  FIELD(ID).Json("id").Tag(R"(orvane:"primary_key")");
  FIELD(Reason).Json("reason");
  FIELD(Position).Json("position");
  FIELD(StartedAt).Json("startedAt");
  FIELD(FinishedAt).Json("finishedAt");
  FIELD(Error).Json("error");
  FIELD(ErrorCode).Json("errorCode");
  FIELD(ErrorMessage).Json("errorMessage");
  FIELD(CaveID).Json("caveId");
  FIELD(GameID).Json("gameId");
  FIELD(Game).Json("game");
  FIELD(UploadID).Json("uploadId");
  FIELD(Upload).Json("upload");
  FIELD(BuildID).Json("buildId");
  FIELD(Build).Json("build");
  FIELD(StagingFolder).Json("stagingFolder");
  FIELD(InstallFolder).Json("installFolder");
  FIELD(InstallLocationID).Json("installLocationId");
  // This name and the next two are in snake case, unlike the rest of the record. They are part of
  // the JSON form, so making them uniform would break whoever reads it.
  FIELD(FromServer).Json("from_server");
  FIELD(WithDelay).Json("with_delay");
  FIELD(IdleSince).Json("idle_since").OmitEmpty();
  FIELD(Discarded).Json("discarded");
  FIELD(Fresh).Json("fresh");
}

VESTORIA_RECORD(Cave) {
  FIELD(ID).Json("id");
  FIELD(GameID).Json("gameId");
  FIELD(Game).Json("game");
  FIELD(ExternalGameID).Json("externalGameId");
  FIELD(UploadID).Json("uploadId");
  FIELD(Upload).Json("upload");
  FIELD(BuildID).Json("buildId");
  FIELD(Build).Json("build");
  FIELD(Morphing).Json("morphing");
  FIELD(Pinned).Json("pinned");
  FIELD(InstalledAt).Json("installedAt");
  FIELD(LastTouchedAt).Json("lastTouchedAt");
  FIELD(SecondsRun).Json("secondsRun");
  FIELD(SnoozedAt).Json("snoozedAt");
  FIELD(Verdict).Json("verdict");
  FIELD(InstalledSize).Json("installedSize");
  FIELD(InstallLocationID).Json("installLocationId");
  FIELD(InstallLocation).Json("installLocation");
  FIELD(InstallFolderName).Json("installFolderName");
  FIELD(CustomInstallFolder).Json("customInstallFolder");
}

VESTORIA_RECORD(PendingUninstall) {
  // The row has its own id as key; DownloadID is plain data and does not make rows unique.
  FIELD(ID).Json("id").Tag(R"(orvane:"primary_key")");
  FIELD(InstallFolder).Json("installFolder");
  FIELD(DownloadID).Json("downloadId");
  FIELD(StartedAt).Json("startedAt");
}

VESTORIA_RECORD(InstallLocation) {
  FIELD(ID).Json("id").Tag(R"(orvane:"primary_key")");
  FIELD(Path).Json("path");
  FIELD(Caves).Json("caves");
}

VESTORIA_RECORD(ProfileData) {
  FIELD(ProfileID).Json("profileId").Tag(R"(orvane:"primary_key")");
  // Second half of the key: two profiles can hold the same Key with different values, while one
  // profile has a single Value for it.
  FIELD(Key).Json("string").Tag(R"(orvane:"primary_key")");
  FIELD(Value).Json("value");
}

VESTORIA_RECORD(FetchInfo) {
  // The type is part of the key because ids may repeat between kinds of object: ("game", "12") and
  // ("user", "12") are separate rows, each with its own FetchedAt.
  FIELD(ObjectType).Tag(R"(orvane:"primary_key")");
  FIELD(ObjectID).Tag(R"(orvane:"primary_key")");
  FIELD(FetchedAt);
}

VESTORIA_RECORD(GameUpload) {
  // GameID is a std::string here but an int64_t in ProfileGame, so convert it before comparing or
  // joining the two.
  FIELD(GameID).Json("gameId").Tag(R"(orvane:"primary_key")");
  FIELD(Game).Json("game");
  FIELD(UploadID).Json("uploadId").Tag(R"(orvane:"primary_key")");
  FIELD(Upload).Json("upload");
  FIELD(Position).Json("position");
}

VESTORIA_RECORD(Shard) {
  FIELD(ID).Json("string");
  FIELD(FileID).Json("file_id");
  FIELD(Position).Json("position");
  FIELD(ShardID).Json("shard_id");
  FIELD(Size).Json("size");
}

VESTORIA_RECORD(OculusDevice) {
  FIELD(ID).Json("id");
  FIELD(SerialNumber).Json("serialNumber");
  FIELD(FirstSeenAt).Json("firstSeenAt");
  FIELD(LastSeenAt).Json("lastSeenAt");
}

// Game, upload, build and device appear by id only; unlike Cave, no related objects are described,
// so a reader must look them up. InstallLocation is plain text here, not a record with a separate
// id.
VESTORIA_RECORD(OculusCave) {
  FIELD(ID).Json("id");
  FIELD(GameID).Json("gameId");
  FIELD(UploadID).Json("uploadId");
  FIELD(BuildID).Json("buildId");
  FIELD(DeviceID).Json("deviceId");
  FIELD(Morphing).Json("morphing");
  FIELD(Pinned).Json("pinned");
  FIELD(InstalledAt).Json("installedAt");
  FIELD(LastTouchedAt).Json("lastTouchedAt");
  FIELD(InstalledSize).Json("installedSize");
  FIELD(InstallLocation).Json("installLocation");
  FIELD(State).Json("state");
}

VESTORIA_RECORD(OculusOperation) {
  FIELD(ID).Json("id");
  FIELD(Position).Json("position");
  FIELD(DeviceID).Json("deviceId");
  FIELD(CaveID).Json("caveId");
  FIELD(Operation).Json("operation");
  FIELD(StartedAt).Json("startedAt");
  FIELD(UpdatedAt).Json("updatedAt");
}

}  // namespace models
