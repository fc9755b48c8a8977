// Record descriptions of records_catalog.h.
#include "vestapi/records_catalog.h"

#include "core/record/describe.h"

namespace vestapi {

// Describes the catalogue records once for two uses, JSON and the local database. The Json names
// serve the first and the orvane tags the second, so a change to one leaves the other as it was. A
// "-" tag keeps a field out of its table, "primary_key" makes it part of the row's key, and
// "squash" folds a nested record into the row of its owner.
VESTORIA_RECORD(User) {
  FIELD(ID).Json("id");
  FIELD(UUID).Json("uuid");
  FIELD(Username).Json("username");
  FIELD(DisplayName).Json("displayName");
  FIELD(Developer).Tag(R"(orvane:"-")").Json("developer");
  FIELD(PressUser).Tag(R"(orvane:"-")").Json("pressUser");
  FIELD(URL).Json("url");
  FIELD(CoverURL).Json("coverUrl");
  FIELD(StillCoverURL).Json("stillCoverUrl");
}

VESTORIA_RECORD(Sale) {
  FIELD(ID).Json("id");
  FIELD(GameID).Json("gameId");
  FIELD(Rate).Json("rate");
  FIELD(StartDate).Json("startDate");
  FIELD(EndDate).Json("endDate");
}

VESTORIA_RECORD(GameEmbedData) {
  // The record has no ID of its own, so the game's id is the key and a game has at most one embed
  // row.
  FIELD(GameID).Tag(R"(orvane:"primary_key")").Json("gameId");
  FIELD(Width).Json("width");
  FIELD(Height).Json("height");
  FIELD(Fullscreen).Json("fullscreen");
}

VESTORIA_RECORD(Platforms) {
  FIELD(Windows).Json("windows").OmitEmpty();
  FIELD(Linux).Json("linux").OmitEmpty();
  FIELD(OSX).Json("osx").OmitEmpty();
  FIELD(Oculus).Tag(R"(orvane:"-")").Json("oculus").OmitEmpty();
}

VESTORIA_RECORD(Game) {
  FIELD(ID).Json("id");
  FIELD(UUID).Json("uuid");
  FIELD(ContentOwnershipUUID).Json("contentOwnershipUuid").OmitEmpty();
  FIELD(URL).Json("url").OmitEmpty();
  FIELD(Bucket).Json("bucket").OmitEmpty();
  FIELD(Title).Json("title").OmitEmpty();
  FIELD(ShortText).Json("shortText").OmitEmpty();
  FIELD(Type).Json("type").OmitEmpty();
  FIELD(Classification).Json("classification").OmitEmpty();
  FIELD(Embed).Json("embed").OmitEmpty();
  FIELD(CoverURL).Json("coverUrl").OmitEmpty();
  FIELD(StillCoverURL).Json("stillCoverUrl").OmitEmpty();
  FIELD(CreatedAt).Json("createdAt").OmitEmpty();
  FIELD(PublishedAt).Json("publishedAt").OmitEmpty();
  // A price of 0 is left out when written, so a missing member and 0 mean the same to a reader;
  // the flags below treat false alike.
  FIELD(MinPrice).Json("minPrice").OmitEmpty();
  FIELD(CanBeBought).Json("canBeBought").OmitEmpty();
  FIELD(HasDemo).Json("hasDemo").OmitEmpty();
  FIELD(InPressSystem).Json("inPressSystem").OmitEmpty();
  FIELD(Platforms).Tag(R"(orvane:"squash")").Json("platforms");
  FIELD(User).Json("user").OmitEmpty();
  FIELD(UserID).Json("userId").OmitEmpty();
  FIELD(Sale).Json("sale").OmitEmpty();
  FIELD(ViewsCount).Tag(R"(orvane:"-")").Json("viewsCount").OmitEmpty();
  FIELD(DownloadsCount).Tag(R"(orvane:"-")").Json("downloadsCount").OmitEmpty();
  FIELD(PurchasesCount).Tag(R"(orvane:"-")").Json("purchasesCount").OmitEmpty();
  FIELD(Published).Tag(R"(orvane:"-")").Json("published").OmitEmpty();
}

VESTORIA_RECORD(CollectionGame) {
  // This and GameID together form the key: game 7 in collections 1 and 2 makes two rows, while a
  // second entry for 7 in collection 1 has the same key as the first.
  FIELD(CollectionID).Tag(R"(orvane:"primary_key")").Json("collectionId");
  FIELD(Collection).Json("collection").OmitEmpty();
  FIELD(GameID).Tag(R"(orvane:"primary_key")").Json("gameId");
  FIELD(Game).Json("game").OmitEmpty();
  // Without OmitEmpty, position 0 is still written.
  FIELD(Position).Json("position");
  FIELD(CreatedAt).Json("createdAt");
  FIELD(UpdatedAt).Json("updatedAt");
  FIELD(Blurb).Json("blurb");
  FIELD(UserID).Json("userId");
}

VESTORIA_RECORD(Collection) {
  FIELD(ID).Json("id");
  FIELD(Title).Json("title");
  FIELD(CreatedAt).Json("createdAt");
  FIELD(UpdatedAt).Json("updatedAt");
  FIELD(GamesCount).Json("gamesCount");
  // An entry can point back to its Collection; if both links are set on the same objects, the
  // shared pointers form a ring that does not free itself.
  FIELD(CollectionGames).Json("collectionGames").OmitEmpty();
  FIELD(UserID).Json("userId");
  FIELD(User).Json("user").OmitEmpty();
}

VESTORIA_RECORD(DownloadKey) {
  FIELD(ID).Json("id");
  FIELD(GameID).Json("gameId");
  FIELD(Game).Json("game").OmitEmpty();
  FIELD(CreatedAt).Json("createdAt");
  FIELD(UpdatedAt).Json("updatedAt");
  FIELD(OwnerID).Json("ownerId");
}

// These JSON names are not the request keys: Query::AddGameCredentials spells those itself, such
// as "download_key_id", so renaming a field here does not change what requests send.
VESTORIA_RECORD(GameCredentials) {
  FIELD(DownloadKeyID).Json("downloadKeyId").OmitEmpty();
  FIELD(Password).Json("password").OmitEmpty().Secret();
  FIELD(Secret).Json("secret").OmitEmpty().Secret();
}

}  // namespace vestapi
