/*
 * Binds the parameters and results of the fetch methods to their protocol names, with required ids
 * and accepted sort keys. Many requests carry a Fresh flag and their results a matching Stale
 * flag. Paged listings add a limit, a search text, a sort order and a cursor, and return Items
 * with the cursor for the next request.
 */
#include "bolvind/types_fetch.h"

#include "core/record/describe.h"

namespace bolvind {

VESTORIA_RECORD(FetchGameParams) {
  FIELD(GameID).Json("gameId").Required();
  FIELD(Fresh);
}

VESTORIA_RECORD(FetchGameResult) {
  FIELD(Game);
  // Left out when false, so a client must read a missing "stale" as false; the other results with
  // this member follow the same rule.
  FIELD(Stale).OmitEmpty();
}

VESTORIA_RECORD(FetchShardsParams) {
  FIELD(GameID).Json("gameId").Required();
  FIELD(FileID).Json("fileId").Required();
  FIELD(Fresh);
}

VESTORIA_RECORD(FetchShardsResult) {
  FIELD(Shards);
  FIELD(Stale).OmitEmpty();
}

VESTORIA_RECORD(FetchDownloadKeyParams) {
  // Both ids are needed: the key is looked up on behalf of a given profile.
  FIELD(DownloadKeyID).Json("downloadKeyId").Required();
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(Fresh);
}

VESTORIA_RECORD(FetchDownloadKeyResult) {
  FIELD(DownloadKey);
  FIELD(Stale).OmitEmpty();
}

VESTORIA_RECORD(FetchGameUploadsParams) {
  FIELD(GameID).Json("gameId").Required();
  // The protocol name drops the "Only" of the member, so renaming either side must keep this
  // explicit "compatible".
  FIELD(OnlyCompatible).Json("compatible");
  FIELD(Fresh);
}

VESTORIA_RECORD(FetchGameUploadsResult) {
  FIELD(Uploads);
  FIELD(Stale).OmitEmpty();
}

VESTORIA_RECORD(FetchUserParams) {
  FIELD(UserID).Json("userId").Required();
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(Fresh);
}

VESTORIA_RECORD(FetchUserResult) {
  FIELD(User);
  FIELD(Stale).OmitEmpty();
}

// Unlike its neighbours, the sale pair has neither Fresh nor Stale.
VESTORIA_RECORD(FetchSaleParams) { FIELD(GameID).Json("gameId").Required(); }
VESTORIA_RECORD(FetchSaleResult) { FIELD(Sale); }

VESTORIA_RECORD(FetchCollectionParams) {
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(CollectionID).Json("collectionId").Required();
  FIELD(Fresh);
}

VESTORIA_RECORD(FetchCollectionResult) {
  FIELD(Collection);
  FIELD(Stale).OmitEmpty();
}

VESTORIA_RECORD(FetchCollectionGamesParams) {
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(CollectionID).Json("collectionId").Required();
  FIELD(Limit);
  FIELD(Search);
  // Each listing accepts its own sort keys: "title" is common to them, but "updatedAt", for
  // example, is valid for profile collections and not here.
  FIELD(SortBy).OneOf({"default", "title"});
  FIELD(Filters);
  FIELD(Reverse);
  FIELD(Cursor);
  FIELD(Fresh);
}

VESTORIA_RECORD(FetchCollectionGamesResult) {
  FIELD(Items);
  // Sent back as "cursor" to get the following page. An empty cursor is dropped from the reply, so
  // a client must cope with the key being absent.
  FIELD(NextCursor).OmitEmpty();
  FIELD(Stale).OmitEmpty();
}

VESTORIA_RECORD(FetchProfileCollectionsParams) {
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(Limit);
  FIELD(Search);
  FIELD(SortBy).OneOf({"updatedAt", "title"});
  FIELD(Reverse);
  FIELD(Cursor);
  FIELD(Fresh);
}

VESTORIA_RECORD(FetchProfileCollectionsResult) {
  FIELD(Items);
  FIELD(NextCursor).OmitEmpty();
  FIELD(Stale).OmitEmpty();
}

VESTORIA_RECORD(FetchProfileGamesParams) {
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(Limit);
  FIELD(Search);
  FIELD(SortBy).OneOf({"default", "title", "views", "downloads", "purchases"});
  FIELD(Filters);
  FIELD(Reverse);
  FIELD(Cursor);
  FIELD(Fresh);
}

VESTORIA_RECORD(FetchProfileGamesResult) {
  FIELD(Items);
  FIELD(NextCursor).OmitEmpty();
  FIELD(Stale).OmitEmpty();
}

VESTORIA_RECORD(FetchProfileOwnedKeysParams) {
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(Limit);
  FIELD(Search);
  FIELD(SortBy).OneOf({"acquiredAt", "title"});
  FIELD(Filters);
  FIELD(Reverse);
  FIELD(Cursor);
  FIELD(Fresh);
}

VESTORIA_RECORD(FetchProfileOwnedKeysResult) {
  FIELD(Items);
  FIELD(NextCursor).OmitEmpty();
  FIELD(Stale).OmitEmpty();
}

VESTORIA_RECORD(FetchCommonsParams) {}

// Holds short forms such as CaveSummary and DownloadKeySummary, which name a game by id instead of
// embedding its record.
VESTORIA_RECORD(FetchCommonsResult) {
  FIELD(DownloadKeys);
  FIELD(Caves);
  FIELD(InstallLocations);
}

// Caves are listed without a ProfileID, and with no Fresh flag here or Stale flag in the result.
VESTORIA_RECORD(FetchCavesParams) {
  FIELD(Limit);
  FIELD(Search);
  FIELD(SortBy).OneOf({"lastTouched", "playTime", "title", "installedSize", "installedAt"});
  FIELD(Filters);
  FIELD(Reverse);
  FIELD(Cursor);
}

VESTORIA_RECORD(FetchCavesResult) {
  FIELD(Items);
  FIELD(NextCursor).OmitEmpty();
}

VESTORIA_RECORD(FetchCaveParams) { FIELD(CaveID).Json("caveId").Required(); }
VESTORIA_RECORD(FetchCaveResult) { FIELD(Cave); }
VESTORIA_RECORD(FetchExpireAllParams) {}
VESTORIA_RECORD(FetchExpireAllResult) {}

}  // namespace bolvind
