// The catalogue records of the web API: games, users, sales, collections,
// download keys, platforms and game credentials.
//
// Plain values with public fields, filled from replies by ParseAPIResponse
// (response.h) and written back as JSON with the names in the comments
// (descriptions in records_catalog.cpp: JSON names, omit-when-empty, the
// mapper's `orvane` tags, secret flags). References may be absent; lists hold
// references. Thread safety: value types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "core/time.h"
#include "vestapi/records_storage.h"
#include "vestapi/records_types.h"

namespace vestapi {

// Stored in `users`. Developer and PressUser are not stored.
struct User {
  int64_t ID = 0;            // "id"
  std::string UUID;          // "uuid"
  std::string Username;      // "username"
  std::string DisplayName;   // "displayName"
  bool Developer = false;    // "developer"
  bool PressUser = false;    // "pressUser"
  std::string URL;           // "url"
  std::string CoverURL;      // "coverUrl"
  std::string StillCoverURL; // "stillCoverUrl"
};
VESTORIA_RECORD_DECL(User);

// Stored in `sales`.
struct Sale {
  int64_t ID = 0;        // "id"
  int64_t GameID = 0;    // "gameId"
  double Rate = 0;       // "rate": the fraction taken off
  core::Time StartDate;  // "startDate"
  core::Time EndDate;    // "endDate"
};
VESTORIA_RECORD_DECL(Sale);

// The frame of a game played in a web view; stored in `game_embed_data`
// with GameID as key.
struct GameEmbedData {
  int64_t GameID = 0;       // "gameId"
  int64_t Width = 0;        // "width"
  int64_t Height = 0;       // "height"
  bool Fullscreen = false;  // "fullscreen"
};
VESTORIA_RECORD_DECL(GameEmbedData);

// Platform support, flattened ("squash") into the rows of games and
// uploads; each field omitted from JSON when empty. Oculus is not stored.
struct Platforms {
  vestapi::Architectures Windows;  // "windows"
  vestapi::Architectures Linux;    // "linux"
  vestapi::Architectures OSX;      // "osx"
  std::vector<vestapi::OculusDevice> Oculus;  // "oculus"
};
VESTORIA_RECORD_DECL(Platforms);

// Stored in `games`. Every field but ID, UUID and Platforms is omitted from
// JSON when empty; the four counters are not stored.
struct Game {
  int64_t ID = 0;                    // "id"
  std::string UUID;                  // "uuid"
  std::string ContentOwnershipUUID;  // "contentOwnershipUuid"
  std::string URL;                   // "url"
  std::shared_ptr<vestapi::StorageBucket> Bucket;  // "bucket"
  std::string Title;                 // "title"
  std::string ShortText;             // "shortText"
  vestapi::GameType Type;            // "type"
  vestapi::GameClassification Classification;  // "classification"
  std::shared_ptr<vestapi::GameEmbedData> Embed;  // "embed"
  std::string CoverURL;              // "coverUrl"
  std::string StillCoverURL;         // "stillCoverUrl"
  std::optional<core::Time> CreatedAt;    // "createdAt"
  std::optional<core::Time> PublishedAt;  // "publishedAt"
  int64_t MinPrice = 0;              // "minPrice"
  bool CanBeBought = false;          // "canBeBought"
  bool HasDemo = false;              // "hasDemo"
  bool InPressSystem = false;        // "inPressSystem"
  vestapi::Platforms Platforms;      // "platforms"
  std::shared_ptr<vestapi::User> User;  // "user"
  int64_t UserID = 0;                // "userId"
  std::shared_ptr<vestapi::Sale> Sale;  // "sale"
  int64_t ViewsCount = 0;            // "viewsCount"
  int64_t DownloadsCount = 0;        // "downloadsCount"
  int64_t PurchasesCount = 0;        // "purchasesCount"
  bool Published = false;            // "published"
};
VESTORIA_RECORD_DECL(Game);

struct Collection;

// A game's place in a collection; stored in `collection_games`, keyed by
// CollectionID and GameID.
struct CollectionGame {
  int64_t CollectionID = 0;  // "collectionId"
  std::shared_ptr<vestapi::Collection> Collection;  // "collection", omitted when empty
  int64_t GameID = 0;        // "gameId"
  std::shared_ptr<vestapi::Game> Game;  // "game", omitted when empty
  int64_t Position = 0;      // "position"
  std::optional<core::Time> CreatedAt;  // "createdAt"
  std::optional<core::Time> UpdatedAt;  // "updatedAt"
  std::string Blurb;         // "blurb"
  int64_t UserID = 0;        // "userId"
};
VESTORIA_RECORD_DECL(CollectionGame);

// Stored in `collections`.
struct Collection {
  int64_t ID = 0;            // "id"
  std::string Title;         // "title"
  std::optional<core::Time> CreatedAt;  // "createdAt"
  std::optional<core::Time> UpdatedAt;  // "updatedAt"
  int64_t GamesCount = 0;    // "gamesCount"
  std::vector<std::shared_ptr<vestapi::CollectionGame>> CollectionGames;  // "collectionGames", omitted when empty
  int64_t UserID = 0;        // "userId"
  std::shared_ptr<vestapi::User> User;  // "user", omitted when empty
};
VESTORIA_RECORD_DECL(Collection);

// A download key of a game owned by a user; stored in `download_keys`.
struct DownloadKey {
  int64_t ID = 0;        // "id"
  int64_t GameID = 0;    // "gameId"
  std::shared_ptr<vestapi::Game> Game;  // "game", omitted when empty
  std::optional<core::Time> CreatedAt;  // "createdAt"
  std::optional<core::Time> UpdatedAt;  // "updatedAt"
  int64_t OwnerID = 0;   // "ownerId": the owning user
};
VESTORIA_RECORD_DECL(DownloadKey);

// What gives access to a game that the key alone does not open. Requests
// send the set fields as "download_key_id", "password" and "secret"
// (Query::AddGameCredentials). Password and Secret are secrets.
struct GameCredentials {
  int64_t DownloadKeyID = 0;  // "downloadKeyId", omitted when 0
  std::string Password;       // "password", omitted when empty
  std::string Secret;         // "secret", omitted when empty
};
VESTORIA_RECORD_DECL(GameCredentials);

}  // namespace vestapi
