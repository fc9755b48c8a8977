/*
 * Checks the naming rules, the tag parser and the shapes built by GetModelStruct, using GoogleTest
 * and the record types from the shared test models. The naming and tag tests mostly compare plain
 * strings, while the shape tests look up fields by name and inspect their flags and relationships.
 * Shapes are cached for the whole process, so tests that ask for the same type share one object
 * and must not rely on a fresh analysis.
 */
#include "orvane/model.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvane/test_models_test.h"

namespace orvane {
namespace {

using namespace orvane::testing;

// "OSX" and "ID" show that a run of capitals stays one word. In "Foo_Bar" the existing underscore
// is kept and another is added before B, giving two.
TEST(ToDBName, Words) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"InstalledAt", "installed_at"}, {"GameID", "game_id"}, {"APIKey", "api_key"},
      {"ContentOwnershipUUID", "content_ownership_uuid"}, {"OSX", "osx"}, {"ID", "id"},
      {"ECDSAKeys", "ecdsa_keys"}, {"StillCoverURL", "still_cover_url"}, {"D", "d"}, {"Foo_Bar", "foo__bar"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToDBName(c.in), c.out) << c.in;
  EXPECT_EQ(FromDBName("profile_id"), "ProfileID");
  EXPECT_EQ(FromDBName("owner_id"), "OwnerID");
}

// The names reach different branches: "Sheep" is uncountable, "Salesman" has an irregular ending,
// "Knife" and "Analysis" follow suffix rules, and "Item2" ends in a digit, so no rule applies.
TEST(Pluralize, Rules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Cave", "Caves"}, {"GameEmbedData", "GameEmbedData"}, {"ProfileData", "ProfileData"},
      {"FetchInfo", "FetchInfos"}, {"ECDSAKey", "ECDSAKeys"}, {"InstallLocation", "InstallLocations"},
      {"Category", "Categories"}, {"Box", "Boxes"}, {"Person", "People"}, {"Sheep", "Sheep"},
      {"Item2", "Item2"}, {"Status", "Statuses"}, {"Match", "Matches"}, {"Key", "Keys"},
      {"Salesman", "Salesmen"}, {"Knife", "Knives"}, {"Analysis", "Analyses"},
  };
  for (const Case& c : cases) EXPECT_EQ(Pluralize(c.in), c.out) << c.in;
  EXPECT_EQ(TableName(core::record::Describe<ProfileData>()), "profile_data");
  EXPECT_EQ(TableName(core::record::Describe<InstallLocation>()), "install_locations");
}

// The match is exact and covers the whole name, so neither "Key" nor "orders" is quoted although
// "key" and "order" are keywords.
TEST(EscapeIdentifier, KeywordsOnly) {
  EXPECT_EQ(EscapeIdentifier("key"), "\"key\"");
  EXPECT_EQ(EscapeIdentifier("Key"), "Key");
  EXPECT_EQ(EscapeIdentifier("profile_id"), "profile_id");
  EXPECT_EQ(EscapeIdentifier("order"), "\"order\"");
  EXPECT_EQ(EscapeIdentifier("orders"), "orders");
}

TEST(ParseTagSetting, Settings) {
  // The json entry comes first, so the lookup has to step over another key. The value "a:b"
  // contains the separator between setting and value and must survive whole.
  auto m = ParseTagSetting("T", "F", R"(json:"x" orvane:"foreign_key:a:b; primary_key")");
  EXPECT_EQ(m.at("foreign_key"), "a:b");
  EXPECT_EQ(m.at("primary_key"), "primary_key");  // leading blank trimmed
  EXPECT_TRUE(ParseTagSetting("T", "F", R"(json:"x")").empty());
  try {
    // The text after the semicolon is an empty setting, which is refused; the message therefore
    // shows an empty name in quotes.
    ParseTagSetting("T", "F", R"(orvane:"primary_key;")");
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "invalid tag setting \"\" for field F of type T - valid tag settings are -, squash, primary_key"))
        << e.what();
  }
  EXPECT_THROW(ParseTagSetting("T", "F", R"(orvane:"primary")"), core::Error);
  // The exception leaves GetModelStruct before anything is published for this type, so a later
  // call would analyse it again and throw again.
  EXPECT_THROW(GetModelStruct<TrailingTag>(), core::Error);
}

TEST(GetModelStruct, ColumnsKeysAndSquash) {
  const ModelStruct& g = GetModelStruct<Game>();
  // Compares addresses, not contents: the second call must return the very same object.
  EXPECT_EQ(&g, &GetModelStruct<Game>());  // cached
  EXPECT_EQ(g.TableName, "games");
  ASSERT_EQ(g.PrimaryFields.size(), 1u);
  EXPECT_EQ(g.PrimaryFields[0]->Name, "ID");  // the "id" rule
  const StructField& plat = *g.StructFieldsByName.at("Platforms");
  EXPECT_TRUE(plat.IsSquashed);
  ASSERT_EQ(plat.SquashedFields.size(), 3u);
  EXPECT_EQ(plat.SquashedFields[2].DBName, "osx");
  const StructField& views = *g.StructFieldsByName.at("ViewsCount");
  EXPECT_TRUE(views.IsIgnored);
  EXPECT_FALSE(views.IsNormal);
  EXPECT_FALSE(views.Relationship);
  EXPECT_TRUE(g.StructFieldsByName.at("CreatedAt")->IsNormal);
  // A list whose elements are not records is a column, not an association.
  EXPECT_TRUE(GetModelStruct<WithList>().StructFieldsByName.at("Aliases")->IsNormal);

  const ModelStruct& pd = GetModelStruct<ProfileData>();
  ASSERT_EQ(pd.PrimaryFields.size(), 2u);
  EXPECT_EQ(pd.PrimaryFields[0]->Name, "ProfileID");
  EXPECT_EQ(pd.PrimaryFields[1]->Name, "Key");
}

// For the first seven rows the foreign column belongs to one of the two record tables and refers
// to "id". In the many_to_many row both names are join-table columns, hence "tag_id" instead of
// "id".
TEST(GetModelStruct, Associations) {
  struct Case {
    const ModelStruct& ms;
    const char* field;
    const char* kind;
    const char* foreign;  // ForeignDBNames[0]
    const char* assoc;    // AssociationForeignDBNames[0]
  } cases[] = {
      {GetModelStruct<Game>(), "Sale", "has_one", "game_id", "id"},
      {GetModelStruct<Game>(), "User", "belongs_to", "user_id", "id"},
      {GetModelStruct<Cave>(), "Game", "belongs_to", "game_id", "id"},
      {GetModelStruct<Profile>(), "ProfileGames", "has_many", "profile_id", "id"},
      {GetModelStruct<Profile>(), "OwnedKeys", "has_many", "owner_id", "id"},
      {GetModelStruct<InstallLocation>(), "Caves", "has_many", "install_location_id", "id"},
      {GetModelStruct<Node>(), "Children", "has_many", "node_id", "id"},
      {GetModelStruct<Game>(), "Tags", "many_to_many", "game_id", "tag_id"},
  };
  for (const Case& c : cases) {
    const StructField& f = *c.ms.StructFieldsByName.at(c.field);
    ASSERT_TRUE(f.Relationship) << c.field;
    EXPECT_EQ(f.Relationship->Kind, c.kind) << c.field;
    EXPECT_EQ(f.Relationship->ForeignDBNames.at(0), c.foreign) << c.field;
    EXPECT_EQ(f.Relationship->AssociationForeignDBNames.at(0), c.assoc) << c.field;
  }
  const Relationship& owned = *GetModelStruct<Profile>().StructFieldsByName.at("OwnedKeys")->Relationship;
  // The default key for Profile would be "ProfileID", so "OwnerID" shows that the field's own
  // setting was used.
  EXPECT_EQ(owned.ForeignFieldNames, std::vector<std::string>{"OwnerID"});
  EXPECT_EQ(owned.AssociationForeignFieldNames, std::vector<std::string>{"ID"});
  // The relationship stores the interface, so the cast also checks which implementation was
  // installed.
  auto* handler = dynamic_cast<const JoinTableHandler*>(
      GetModelStruct<Game>().StructFieldsByName.at("Tags")->Relationship->JoinTableHandler.get());
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->Table(), "game_tags");
  // The source side is the owner, Game: its join column refers to the "id" column of games.
  EXPECT_EQ(handler->SourceForeignKeys().at(0).AssociationDBName, "id");
}

// The race is only exercised if Upload has not been analysed earlier in the process; otherwise
// every thread just reads the cache.
TEST(GetModelStruct, ConcurrentFirstAnalysis) {
  // Different threads see one complete shape.
  std::vector<const ModelStruct*> seen(8);
  {
    // The threads join when this vector goes out of scope, so all writes to seen are finished
    // before the checks below. Each thread writes only its own element and needs no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = &GetModelStruct<Upload>(); });
    }
  }
  for (const ModelStruct* s : seen) {
    // Threads may each build a shape, but only one is published and all must receive that one.
    EXPECT_EQ(s, seen[0]);
    ASSERT_TRUE(s->StructFieldsByName.at("Build")->Relationship);
  }
}

}  // namespace
}  // namespace orvane
