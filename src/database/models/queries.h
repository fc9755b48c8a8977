// Fetch freshness and the other named queries over stored records.
//
// "Panics" means the database or mapper error is thrown as core::Panic
// (models.h); "throws" means the core::Error itself. Every function runs on
// the caller's connection. Now is the current time in UTC.
//
// Thread safety: any thread, each with its own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "database/models/records.h"
#include "vestapi/records.h"

namespace orvane {
class Conn;
}

namespace models {

// Which object of the service a request wants, and how long a fetched copy
// stays good. A plain value.
struct FetchTarget {
  std::string Type;      // "game", "user", "collection", "shard", ...
  std::string StringID;  // the id when it is text; empty otherwise
  int64_t ID = 0;        // the id when it is a number (StringID empty)
  core::Duration TTL;

  // Throws core::Error "FetchTarget.Type must be non-empty", then
  // "FetchTarget.StringID or FetchTarget.ID must be set", then
  // "FetchTarget.TTL must be non-zero".
  void Validate() const;
  // The fetch_infos row of this target, or null. Does not validate.
  // Throws the database error.
  std::shared_ptr<FetchInfo> GetInfo(orvane::Conn& conn) const;
  // True when never fetched or fetched more than TTL ago (a fetch time in
  // the future is fresh). Throws the Validate and database errors.
  bool IsStale(orvane::Conn& conn) const;
  // The same judged at `now` (a request's clock), so that tests can pin an
  // age exactly.
  bool IsStale(orvane::Conn& conn, const core::Time& now) const;
  bool MustIsStale(orvane::Conn& conn) const;  // panics
  // "<type>-<StringID>" or "<type>-<ID>": merges concurrent fetches.
  std::string Key() const;
};

FetchTarget FetchTargetForCollection(int64_t collection_id);
FetchTarget FetchTargetForCollectionGames(int64_t collection_id);
FetchTarget FetchTargetForGame(std::string_view game_id);
FetchTarget FetchTargetForGameUploads(std::string_view game_id);
FetchTarget FetchTargetForProfileCollections(int64_t profile_id);
FetchTarget FetchTargetForProfileGames(int64_t profile_id);
FetchTarget FetchTargetForProfileOwnedKeys(int64_t profile_id);
FetchTarget FetchTargetForShards(int64_t game_id, int64_t build_file_id);
FetchTarget FetchTargetForUser(int64_t user_id);

// The fetch_infos row of (type, id), or null. Throws the database error.
std::shared_ptr<FetchInfo> GetFetchInfoString(orvane::Conn& conn, std::string_view type, std::string_view id);
std::shared_ptr<FetchInfo> GetFetchInfo(orvane::Conn& conn, std::string_view type, int64_t id);

// Records every target as fetched now (one time for all), in one save.
// Validates every target first and writes nothing when one is invalid.
// Throws the Validate or database error.
void MarkAllFresh(orvane::Conn& conn, const std::vector<FetchTarget>& targets);
// The same with `now` as the fetch time.
void MarkAllFresh(orvane::Conn& conn, const std::vector<FetchTarget>& targets, const core::Time& now);
void MustMarkAllFresh(orvane::Conn& conn, const std::vector<FetchTarget>& targets);  // panics

// --- lookups (all panic on a database error)
std::vector<std::shared_ptr<vestapi::DownloadKey>> DownloadKeysByGameID(orvane::Conn& conn, int64_t game_id);
// The organisation's signing keys; a key whose secret does not open with
// this database's key (read as empty) is skipped as if absent.
std::vector<std::shared_ptr<vestapi::ECDSAKey>> ECDSAKeysByOrg(orvane::Conn& conn, int64_t org_id);
std::vector<std::shared_ptr<Profile>> AllProfiles(orvane::Conn& conn);
std::vector<std::shared_ptr<ProfileGame>> ProfileGamesByGameID(orvane::Conn& conn, int64_t game_id);
std::vector<std::shared_ptr<Shard>> ShardsForFile(orvane::Conn& conn, int64_t file_id);
// Newest install first.
std::vector<std::shared_ptr<OculusCave>> OculusCavesByDevice(orvane::Conn& conn, std::string_view device_id);

// The game whose uuid, else whose content_ownership_uuid, is `uuid`; null
// when none. A failing lookup (a locked database) throws a core::Panic
// holding its error, as the Must... helpers do.
std::shared_ptr<vestapi::Game> GameByUUID(orvane::Conn& conn, std::string_view uuid);
// Sets Sale of each game to one of its running sales (start < now < end,
// compared as times), the best rate first; others keep theirs. Null
// entries are skipped; of two records with one id the later gets the sale.
void MustPreloadGamesSales(orvane::Conn& conn, const std::vector<std::shared_ptr<vestapi::Game>>& games);
// The same with the sales judged at `now`.
void MustPreloadGamesSales(orvane::Conn& conn, const std::vector<std::shared_ptr<vestapi::Game>>& games,
                           const core::Time& now);
void MustPreloadGameSales(orvane::Conn& conn, const std::shared_ptr<vestapi::Game>& game);

// By id; null when there is no row.
std::shared_ptr<vestapi::Collection> CollectionByID(orvane::Conn& conn, int64_t id);
std::shared_ptr<vestapi::Game> GameByID(orvane::Conn& conn, int64_t id);
std::shared_ptr<vestapi::User> UserByID(orvane::Conn& conn, int64_t id);
std::shared_ptr<Profile> ProfileByID(orvane::Conn& conn, int64_t id);
std::shared_ptr<OculusCave> OculusCaveByID(orvane::Conn& conn, std::string_view id);

// --- headsets (panic on a failure of the random source or the save)
// Stores `fields` as a new install under a new UUIDv4, installed and
// touched now; the given ID and times are ignored.
void NewOculusCave(orvane::Conn& conn, const OculusCave& fields);
// The device with this serial number, its LastSeenAt set to now and saved;
// null when none.
std::shared_ptr<OculusDevice> OculusDeviceBySerialNumber(orvane::Conn& conn, std::string_view serial);
// A new device under a new UUIDv4, first and last seen now, saved.
std::shared_ptr<OculusDevice> NewOculusDevice(orvane::Conn& conn, std::string_view serial);

}  // namespace models
