// Records of the fifteen fetch methods. Params with "fresh" answer IsFresh,
// results with "stale" take SetStale, paged params answer GetLimit and
// GetCursor: the shapes the fetch family drives generically.
// Thread safety: value types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bolvind/types_caves.h"
#include "bolvind/types_common.h"
#include "bolvind/types_locations.h"
#include "core/record/record.h"
#include "database/models/records.h"
#include "vestapi/records_builds.h"
#include "vestapi/records_catalog.h"

namespace bolvind {

struct FetchGameParams {
  std::string GameID;  // "gameId": required; numeric id text, else a UUID
  bool Fresh = false;  // "fresh"
  bool IsFresh() const { return Fresh; }
};
VESTORIA_RECORD_DECL(FetchGameParams);

struct FetchGameResult {
  std::shared_ptr<vestapi::Game> Game;  // "game"
  bool Stale = false;                   // "stale", may be absent
  void SetStale(bool stale) { Stale = stale; }
};
VESTORIA_RECORD_DECL(FetchGameResult);

struct FetchShardsParams {
  int64_t GameID = 0;  // "gameId": required
  int64_t FileID = 0;  // "fileId": required
  bool Fresh = false;  // "fresh"
  bool IsFresh() const { return Fresh; }
};
VESTORIA_RECORD_DECL(FetchShardsParams);

struct FetchShardsResult {
  RecordList<models::Shard> Shards;  // "shards"
  bool Stale = false;                // "stale", may be absent
  void SetStale(bool stale) { Stale = stale; }
};
VESTORIA_RECORD_DECL(FetchShardsResult);

struct FetchDownloadKeyParams {
  int64_t DownloadKeyID = 0;  // "downloadKeyId": required
  int64_t ProfileID = 0;      // "profileId": required
  bool Fresh = false;         // "fresh": accepted, ignored
  bool IsFresh() const { return Fresh; }
};
VESTORIA_RECORD_DECL(FetchDownloadKeyParams);

// Has "stale" but no SetStale: nothing ever sets it.
struct FetchDownloadKeyResult {
  std::shared_ptr<vestapi::DownloadKey> DownloadKey;  // "downloadKey"
  bool Stale = false;                                 // "stale", may be absent
};
VESTORIA_RECORD_DECL(FetchDownloadKeyResult);

struct FetchGameUploadsParams {
  std::string GameID;           // "gameId": required
  bool OnlyCompatible = false;  // "compatible"
  bool Fresh = false;           // "fresh"
  bool IsFresh() const { return Fresh; }
};
VESTORIA_RECORD_DECL(FetchGameUploadsParams);

struct FetchGameUploadsResult {
  RecordList<vestapi::Upload> Uploads;  // "uploads"
  bool Stale = false;                   // "stale", may be absent
  void SetStale(bool stale) { Stale = stale; }
};
VESTORIA_RECORD_DECL(FetchGameUploadsResult);

struct FetchUserParams {
  int64_t UserID = 0;     // "userId": required
  int64_t ProfileID = 0;  // "profileId": required
  bool Fresh = false;     // "fresh"
  bool IsFresh() const { return Fresh; }
};
VESTORIA_RECORD_DECL(FetchUserParams);

struct FetchUserResult {
  std::shared_ptr<vestapi::User> User;  // "user"
  bool Stale = false;                   // "stale", may be absent
  void SetStale(bool stale) { Stale = stale; }
};
VESTORIA_RECORD_DECL(FetchUserResult);

struct FetchSaleParams {
  int64_t GameID = 0;  // "gameId": required
};
VESTORIA_RECORD_DECL(FetchSaleParams);

struct FetchSaleResult {
  std::shared_ptr<vestapi::Sale> Sale;  // "sale"
};
VESTORIA_RECORD_DECL(FetchSaleResult);

struct FetchCollectionParams {
  int64_t ProfileID = 0;     // "profileId": required
  int64_t CollectionID = 0;  // "collectionId": required
  bool Fresh = false;        // "fresh"
  bool IsFresh() const { return Fresh; }
};
VESTORIA_RECORD_DECL(FetchCollectionParams);

struct FetchCollectionResult {
  std::shared_ptr<vestapi::Collection> Collection;  // "collection"
  bool Stale = false;                               // "stale", may be absent
  void SetStale(bool stale) { Stale = stale; }
};
VESTORIA_RECORD_DECL(FetchCollectionResult);

struct FetchCollectionGamesParams {
  int64_t ProfileID = 0;           // "profileId": required
  int64_t CollectionID = 0;        // "collectionId": required
  int64_t Limit = 0;               // "limit": below 1: no limit
  std::string Search;              // "search"
  std::string SortBy;              // "sortBy": "default", "title"
  CollectionGamesFilters Filters;  // "filters"
  bool Reverse = false;            // "reverse"
  bolvind::Cursor Cursor;          // "cursor"
  bool Fresh = false;              // "fresh"
  bool IsFresh() const { return Fresh; }
  int64_t GetLimit() const { return Limit; }
  const bolvind::Cursor& GetCursor() const { return Cursor; }
};
VESTORIA_RECORD_DECL(FetchCollectionGamesParams);

struct FetchCollectionGamesResult {
  RecordList<vestapi::CollectionGame> Items;  // "items"
  bolvind::Cursor NextCursor;                 // "nextCursor", may be absent
  bool Stale = false;                         // "stale", may be absent
  void SetStale(bool stale) { Stale = stale; }
};
VESTORIA_RECORD_DECL(FetchCollectionGamesResult);

struct FetchProfileCollectionsParams {
  int64_t ProfileID = 0;   // "profileId": required
  int64_t Limit = 0;       // "limit"
  std::string Search;      // "search"
  std::string SortBy;      // "sortBy": "updatedAt", "title"
  bool Reverse = false;    // "reverse"
  bolvind::Cursor Cursor;  // "cursor"
  bool Fresh = false;      // "fresh"
  bool IsFresh() const { return Fresh; }
  int64_t GetLimit() const { return Limit; }
  const bolvind::Cursor& GetCursor() const { return Cursor; }
};
VESTORIA_RECORD_DECL(FetchProfileCollectionsParams);

struct FetchProfileCollectionsResult {
  RecordList<vestapi::Collection> Items;  // "items"
  bolvind::Cursor NextCursor;             // "nextCursor", may be absent
  bool Stale = false;                     // "stale", may be absent
  void SetStale(bool stale) { Stale = stale; }
};
VESTORIA_RECORD_DECL(FetchProfileCollectionsResult);

struct FetchProfileGamesParams {
  int64_t ProfileID = 0;       // "profileId": required
  int64_t Limit = 0;           // "limit"
  std::string Search;          // "search"
  std::string SortBy;          // "sortBy": "default", "title", "views", "downloads", "purchases"
  ProfileGameFilters Filters;  // "filters"
  bool Reverse = false;        // "reverse"
  bolvind::Cursor Cursor;      // "cursor"
  bool Fresh = false;          // "fresh"
  bool IsFresh() const { return Fresh; }
  int64_t GetLimit() const { return Limit; }
  const bolvind::Cursor& GetCursor() const { return Cursor; }
};
VESTORIA_RECORD_DECL(FetchProfileGamesParams);

struct FetchProfileGamesResult {
  RecordList<bolvind::ProfileGame> Items;  // "items"
  bolvind::Cursor NextCursor;              // "nextCursor", may be absent
  bool Stale = false;                      // "stale", may be absent
  void SetStale(bool stale) { Stale = stale; }
};
VESTORIA_RECORD_DECL(FetchProfileGamesResult);

struct FetchProfileOwnedKeysParams {
  int64_t ProfileID = 0;            // "profileId": required
  int64_t Limit = 0;                // "limit"
  std::string Search;               // "search"
  std::string SortBy;               // "sortBy": "acquiredAt", "title"
  ProfileOwnedKeysFilters Filters;  // "filters"
  bool Reverse = false;             // "reverse"
  bolvind::Cursor Cursor;           // "cursor"
  bool Fresh = false;               // "fresh"
  bool IsFresh() const { return Fresh; }
  int64_t GetLimit() const { return Limit; }
  const bolvind::Cursor& GetCursor() const { return Cursor; }
};
VESTORIA_RECORD_DECL(FetchProfileOwnedKeysParams);

struct FetchProfileOwnedKeysResult {
  RecordList<vestapi::DownloadKey> Items;  // "items"
  bolvind::Cursor NextCursor;              // "nextCursor", may be absent
  bool Stale = false;                      // "stale", may be absent
  void SetStale(bool stale) { Stale = stale; }
};
VESTORIA_RECORD_DECL(FetchProfileOwnedKeysResult);

struct FetchCommonsParams {};
VESTORIA_RECORD_DECL(FetchCommonsParams);

struct FetchCommonsResult {
  RecordList<DownloadKeySummary> DownloadKeys;          // "downloadKeys"
  RecordList<CaveSummary> Caves;                        // "caves"
  RecordList<InstallLocationSummary> InstallLocations;  // "installLocations"
};
VESTORIA_RECORD_DECL(FetchCommonsResult);

struct FetchCavesParams {
  int64_t Limit = 0;       // "limit"
  std::string Search;      // "search"
  std::string SortBy;      // "sortBy": "lastTouched", "playTime", "title", "installedSize", "installedAt"
  CavesFilters Filters;    // "filters"
  bool Reverse = false;    // "reverse"
  bolvind::Cursor Cursor;  // "cursor"
  int64_t GetLimit() const { return Limit; }
  const bolvind::Cursor& GetCursor() const { return Cursor; }
};
VESTORIA_RECORD_DECL(FetchCavesParams);

struct FetchCavesResult {
  RecordList<bolvind::Cave> Items;  // "items"
  bolvind::Cursor NextCursor;       // "nextCursor", may be absent
};
VESTORIA_RECORD_DECL(FetchCavesResult);

struct FetchCaveParams {
  std::string CaveID;  // "caveId": required
};
VESTORIA_RECORD_DECL(FetchCaveParams);

struct FetchCaveResult {
  std::shared_ptr<bolvind::Cave> Cave;  // "cave": null when unknown
};
VESTORIA_RECORD_DECL(FetchCaveResult);

struct FetchExpireAllParams {};
VESTORIA_RECORD_DECL(FetchExpireAllParams);
struct FetchExpireAllResult {};
VESTORIA_RECORD_DECL(FetchExpireAllResult);

}  // namespace bolvind
