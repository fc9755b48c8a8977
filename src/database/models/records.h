// The records this program stores for itself (the API records it stores are
// in vestapi/records.h; caves, downloads and install locations in caves.h). Descriptions, with JSON names, the mapper's tags and
// the secret flag, are in records.cpp.
//
// Integers are signed 64-bit; an optional time or text is a value that may
// be absent (NULL in its column). Thread safety: value types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "core/time.h"
#include "vestapi/records.h"

namespace orvane {
class Conn;
}

namespace models {

// JSON held in a TEXT column.
using JSON = std::string;

struct ProfileCollection;
struct ProfileGame;

// A logged-in account.
struct Profile {
  int64_t ID = 0;                 // "id"
  std::string APIKey;             // "apiKey": secret, sealed at rest
  core::Time LastConnected;       // "lastConnected"
  std::shared_ptr<vestapi::User> User;  // "user"
  int64_t UserID = 0;             // "userId"
  bool Developer = false;         // "developer"
  bool PressUser = false;         // "pressUser"
  std::vector<std::shared_ptr<models::ProfileCollection>> ProfileCollections;  // omitted when empty
  std::vector<std::shared_ptr<models::ProfileGame>> ProfileGames;              // omitted when empty
  std::vector<std::shared_ptr<vestapi::DownloadKey>> OwnedKeys;  // by the key's OwnerID; omitted when empty

  // Sets User, copies its Developer and PressUser flags and sets
  // LastConnected to now. Memory only; UserID follows on Save.
  void UpdateFromUser(std::shared_ptr<vestapi::User> user);
  // Saves the row with its user row. Throws core::Panic on an error.
  void Save(orvane::Conn& conn);
};
VESTORIA_RECORD_DECL(Profile);

// A collection's place in a profile's list (no JSON names).
struct ProfileCollection {
  int64_t CollectionID = 0;
  std::shared_ptr<vestapi::Collection> Collection;
  int64_t ProfileID = 0;
  std::shared_ptr<models::Profile> Profile;
  int64_t Position = 0;
};
VESTORIA_RECORD_DECL(ProfileCollection);

// A game developed by the profile's user.
struct ProfileGame {
  int64_t GameID = 0;                         // "gameId"
  std::shared_ptr<vestapi::Game> Game;        // "game", omitted when empty
  int64_t ProfileID = 0;                      // "profileId"
  std::shared_ptr<models::Profile> Profile;   // "profile", omitted when empty
  int64_t Position = 0;                       // "position"
  int64_t ViewsCount = 0;                     // "viewsCount"
  int64_t DownloadsCount = 0;                 // "downloadsCount"
  int64_t PurchasesCount = 0;                 // "purchasesCount"
  bool Published = false;                     // "published"
};
VESTORIA_RECORD_DECL(ProfileGame);

// A per-profile key/value store.
struct ProfileData {
  int64_t ProfileID = 0;  // "profileId"
  std::string Key;        // "string"
  std::string Value;      // "value"
};
VESTORIA_RECORD_DECL(ProfileData);

// When an object of the service was last fetched (no JSON names).
struct FetchInfo {
  std::string ObjectType;
  std::string ObjectID;
  std::optional<core::Time> FetchedAt;  // absent: never fetched
};
VESTORIA_RECORD_DECL(FetchInfo);

// The uploads of a game, in the service's order. GameID is text in its table.
struct GameUpload {
  std::string GameID;                       // "gameId"
  std::shared_ptr<vestapi::Game> Game;      // "game"
  int64_t UploadID = 0;                     // "uploadId"
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  int64_t Position = 0;                     // "position"
};
VESTORIA_RECORD_DECL(GameUpload);

// One stored shard of a build file.
struct Shard {
  std::string ID;       // "string"
  int64_t FileID = 0;   // "file_id"
  int64_t Position = 0; // "position"
  std::string ShardID;  // "shard_id"
  int64_t Size = 0;     // "size"
};
VESTORIA_RECORD_DECL(Shard);

// A headset seen by this machine.
struct OculusDevice {
  std::string ID;            // "id": a random UUID
  std::string SerialNumber;  // "serialNumber"
  core::Time FirstSeenAt;    // "firstSeenAt"
  core::Time LastSeenAt;     // "lastSeenAt"
};
VESTORIA_RECORD_DECL(OculusDevice);

// An install on a headset.
struct OculusCave {
  std::string ID;                           // "id"
  int64_t GameID = 0;                       // "gameId"
  int64_t UploadID = 0;                     // "uploadId"
  int64_t BuildID = 0;                      // "buildId"
  std::string DeviceID;                     // "deviceId"
  bool Morphing = false;                    // "morphing"
  bool Pinned = false;                      // "pinned"
  std::optional<core::Time> InstalledAt;    // "installedAt"
  std::optional<core::Time> LastTouchedAt;  // "lastTouchedAt"
  int64_t InstalledSize = 0;                // "installedSize"
  std::string InstallLocation;              // "installLocation"
  std::string State;                        // "state"

  // Sets LastTouchedAt to now and saves the row alone. Throws core::Panic
  // on an error.
  void Save(orvane::Conn& conn);
};
VESTORIA_RECORD_DECL(OculusCave);

// Created and migrated with the others; nothing reads or writes it.
struct OculusOperation {
  std::string ID;          // "id"
  int64_t Position = 0;    // "position"
  std::string DeviceID;    // "deviceId"
  std::string CaveID;      // "caveId"
  std::string Operation;   // "operation"
  core::Time StartedAt;    // "startedAt"
  core::Time UpdatedAt;    // "updatedAt"
};
VESTORIA_RECORD_DECL(OculusOperation);

}  // namespace models
