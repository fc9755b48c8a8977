/*
 * Registers the fields of the test records with the record macros and attaches the tags that the
 * mapper reads. Fields without a tag are left to the mapper's defaults. The tags are raw strings
 * because their values contain quotes.
 */
#include "orvane/test_models_test.h"

#include "core/record/describe.h"

namespace orvane::testing {

VESTORIA_RECORD(User) {
  FIELD(ID);
  FIELD(Username);
  FIELD(Developer).Tag(R"(orvane:"-")");
}
VESTORIA_RECORD(Platforms) {
  FIELD(Windows);
  FIELD(Linux);
  FIELD(OSX);
}
VESTORIA_RECORD(Game) {
  FIELD(ID);
  FIELD(Title);
  FIELD(CreatedAt);
  FIELD(MinPrice);
  FIELD(CanBeBought);
  FIELD(Platforms).Tag(R"(orvane:"squash")");
  FIELD(ViewsCount).Tag(R"(orvane:"-")");
  FIELD(User);
  FIELD(UserID);
  FIELD(Sale);
  // Names the join table, whose rows have the shape of GameTag below.
  FIELD(Tags).Tag(R"(orvane:"many_to_many:game_tags")");
}
VESTORIA_RECORD(WithList) {
  FIELD(ID);
  FIELD(Aliases);
}
// The semicolon with nothing after it is the point of this record.
VESTORIA_RECORD(TrailingTag) { FIELD(ID).Tag(R"(orvane:"primary_key;")"); }
VESTORIA_RECORD(Sale) {
  FIELD(ID);
  FIELD(GameID);
  FIELD(Rate);
}
VESTORIA_RECORD(Tag) {
  FIELD(ID);
  FIELD(Name);
}
VESTORIA_RECORD(GameTag) {
  // Both fields carry the tag, so the key is the pair and not either id alone.
  FIELD(GameID).Tag(R"(orvane:"primary_key")");
  FIELD(TagID).Tag(R"(orvane:"primary_key")");
}
VESTORIA_RECORD(Build) {
  FIELD(ID);
  FIELD(Version);
}
VESTORIA_RECORD(Upload) {
  FIELD(ID);
  FIELD(Filename);
  FIELD(BuildID);
  FIELD(Build);
}
VESTORIA_RECORD(Cave) {
  FIELD(ID);
  FIELD(GameID);
  FIELD(Game);
  FIELD(UploadID);
  FIELD(Upload);
  FIELD(InstalledAt);
  FIELD(SecondsRun);
  FIELD(InstallLocationID);
  FIELD(InstallLocation);
}
VESTORIA_RECORD(InstallLocation) {
  FIELD(ID).Tag(R"(orvane:"primary_key")");
  FIELD(Path);
  FIELD(Caves);
}
VESTORIA_RECORD(DownloadKey) {
  FIELD(ID);
  FIELD(GameID);
  FIELD(OwnerID);
}
VESTORIA_RECORD(Profile) {
  FIELD(ID);
  FIELD(APIKey).Secret();
  FIELD(ProfileGames);
  // DownloadKey has no ProfileID, so the column that points back to the profile is named here.
  FIELD(OwnedKeys).Tag(R"(orvane:"foreign_key:owner_id")");
}
VESTORIA_RECORD(ProfileGame) {
  FIELD(GameID).Tag(R"(orvane:"primary_key")");
  FIELD(Game);
  FIELD(ProfileID).Tag(R"(orvane:"primary_key")");
  FIELD(Position);
}
VESTORIA_RECORD(ProfileData) {
  FIELD(ProfileID).Tag(R"(orvane:"primary_key")");
  FIELD(Key).Tag(R"(orvane:"primary_key")");
  FIELD(Value);
}
VESTORIA_RECORD(Node) {
  FIELD(ID);
  FIELD(NodeID);
  FIELD(Children);
}

}  // namespace orvane::testing
