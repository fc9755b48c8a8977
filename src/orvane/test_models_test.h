// Records shaped like the daemon's stored models, for the mapper's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "core/time.h"

namespace orvane::testing {

struct User {
  int64_t ID = 0;
  std::string Username;
  bool Developer = false;
};
VESTORIA_RECORD_DECL(User);

struct Platforms {
  std::string Windows;
  std::string Linux;
  std::string OSX;
};
VESTORIA_RECORD_DECL(Platforms);

// Declared ahead because Game refers to both types before they are defined; a shared_ptr member
// accepts an incomplete type.
struct Sale;
struct Tag;

struct Game {
  int64_t ID = 0;
  std::string Title;
  // An optional separates a time that was not set from a real one; an empty optional binds as
  // NULL.
  std::optional<core::Time> CreatedAt;
  double MinPrice = 0;
  bool CanBeBought = false;
  ::orvane::testing::Platforms Platforms;
  int64_t ViewsCount = 0;  // "-"
  // The qualified name is needed because the member has the same name as its type and hides it
  // inside the struct.
  std::shared_ptr<::orvane::testing::User> User;
  // The plain id sits beside the pointer above, so a game can name its user while User is null.
  int64_t UserID = 0;
  std::shared_ptr<::orvane::testing::Sale> Sale;  // has one through Sale.GameID
  std::vector<std::shared_ptr<Tag>> Tags;          // many to many through game_tags
};
VESTORIA_RECORD_DECL(Game);

struct Sale {
  int64_t ID = 0;
  int64_t GameID = 0;
  double Rate = 0;
};
VESTORIA_RECORD_DECL(Sale);

struct Tag {
  int64_t ID = 0;
  std::string Name;
};
VESTORIA_RECORD_DECL(Tag);

// A join row without an ID of its own; the two ids together identify it.
struct GameTag {
  int64_t GameID = 0;
  int64_t TagID = 0;
};
VESTORIA_RECORD_DECL(GameTag);

struct Build {
  int64_t ID = 0;
  int64_t Version = 0;
};
VESTORIA_RECORD_DECL(Build);

struct Upload {
  int64_t ID = 0;
  std::string Filename;
  int64_t BuildID = 0;
  std::shared_ptr<::orvane::testing::Build> Build;
};
VESTORIA_RECORD_DECL(Upload);

// Cave and InstallLocation refer to each other, so one of them has to be declared first.
struct InstallLocation;

struct Cave {
  // Text, unlike the integer ID of Game or Upload, so these records also cover string keys.
  std::string ID;
  int64_t GameID = 0;
  std::shared_ptr<::orvane::testing::Game> Game;
  int64_t UploadID = 0;
  std::shared_ptr<::orvane::testing::Upload> Upload;
  std::optional<core::Time> InstalledAt;
  // An empty optional differs from a stored 0.
  std::optional<int64_t> SecondsRun;
  std::string InstallLocationID;
  std::shared_ptr<::orvane::testing::InstallLocation> InstallLocation;
};
VESTORIA_RECORD_DECL(Cave);

struct InstallLocation {
  std::string ID;
  std::string Path;
  // The optional around the list separates a list that was not set from one that is set and empty.
  std::optional<std::vector<std::shared_ptr<Cave>>> Caves;
};
VESTORIA_RECORD_DECL(InstallLocation);

struct DownloadKey {
  int64_t ID = 0;
  int64_t GameID = 0;
  // Refers to the owning Profile under a name that does not follow from the type.
  int64_t OwnerID = 0;
};
VESTORIA_RECORD_DECL(DownloadKey);

struct ProfileGame;

struct Profile {
  int64_t ID = 0;
  std::string APIKey;  // secret
  std::vector<std::shared_ptr<ProfileGame>> ProfileGames;
  std::vector<std::shared_ptr<DownloadKey>> OwnedKeys;  // foreign_key:owner_id
};
VESTORIA_RECORD_DECL(Profile);

// Identified by GameID and ProfileID together; Position is ordinary data and no part of the key.
struct ProfileGame {
  int64_t GameID = 0;
  std::shared_ptr<::orvane::testing::Game> Game;
  int64_t ProfileID = 0;
  int64_t Position = 0;
};
VESTORIA_RECORD_DECL(ProfileGame);

struct ProfileData {
  int64_t ProfileID = 0;
  std::string Key;
  std::string Value;
};
VESTORIA_RECORD_DECL(ProfileData);

// A list of texts is a column, which tables cannot hold.
struct WithList {
  int64_t ID = 0;
  std::vector<std::string> Aliases;
};
VESTORIA_RECORD_DECL(WithList);

// Bad tags.
struct TrailingTag {
  int64_t ID = 0;
};
VESTORIA_RECORD_DECL(TrailingTag);

// Refers to itself through a list: analysis must not recurse without end.
struct Node {
  int64_t ID = 0;
  int64_t NodeID = 0;
  // Pointers make the self-reference possible, since Node is still incomplete at this line.
  std::vector<std::shared_ptr<Node>> Children;
};
VESTORIA_RECORD_DECL(Node);

}  // namespace orvane::testing
