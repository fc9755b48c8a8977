// Protocol records that several request areas share: the installed game
// (Cave) and its parts, the short forms of Fetch.Commons, the profile's
// developed games, and the listing filters with the game classifications.
// Thread safety: value types.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/record/record.h"
#include "core/time.h"
#include "vestapi/records_builds.h"
#include "vestapi/records_catalog.h"

namespace bolvind {

// The accepted values of a game classification, in this order.
inline constexpr std::array<std::string_view, 9> GameClassificationList{
    "game", "tool", "assets", "game_mod", "physical_game", "soundtrack", "other", "comic", "book"};

// Play statistics of a cave.
struct CaveStats {
  std::optional<core::Time> InstalledAt;    // "installedAt": null when unknown
  std::optional<core::Time> LastTouchedAt;  // "lastTouchedAt": null when never
  int64_t SecondsRun = 0;                   // "secondsRun"
};
VESTORIA_RECORD_DECL(CaveStats);

// Where a cave is installed and how big it is.
struct CaveInstallInfo {
  int64_t InstalledSize = 0;    // "installedSize"
  std::string InstallLocation;  // "installLocation": the location's id
  std::string InstallFolder;    // "installFolder": absolute
  bool Pinned = false;          // "pinned", may be absent
};
VESTORIA_RECORD_DECL(CaveInstallInfo);

// An installed game as the protocol shows it.
struct Cave {
  std::string ID;                           // "id"
  std::shared_ptr<vestapi::Game> Game;      // "game"
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  std::shared_ptr<vestapi::Build> Build;    // "build"
  CaveStats Stats;                          // "stats": always present
  CaveInstallInfo InstallInfo;              // "installInfo": always present
};
VESTORIA_RECORD_DECL(Cave);

// The short form of a cave in Fetch.Commons.
struct CaveSummary {
  std::string ID;                           // "id"
  int64_t GameID = 0;                       // "gameId"
  std::optional<core::Time> LastTouchedAt;  // "lastTouchedAt"
  int64_t SecondsRun = 0;                   // "secondsRun"
  int64_t InstalledSize = 0;                // "installedSize"
};
VESTORIA_RECORD_DECL(CaveSummary);

// A game the profile's user develops, with its counters.
struct ProfileGame {
  std::shared_ptr<vestapi::Game> Game;  // "game"
  int64_t ViewsCount = 0;               // "viewsCount"
  int64_t DownloadsCount = 0;           // "downloadsCount"
  int64_t PurchasesCount = 0;           // "purchasesCount"
  bool Published = false;               // "published"
};
VESTORIA_RECORD_DECL(ProfileGame);

// The short form of an owned key in Fetch.Commons.
struct DownloadKeySummary {
  int64_t ID = 0;                       // "id"
  int64_t GameID = 0;                   // "gameId"
  std::optional<core::Time> CreatedAt;  // "createdAt"
};
VESTORIA_RECORD_DECL(DownloadKeySummary);

// Listing filters; an empty member filters nothing.

struct CollectionGamesFilters {
  bool Installed = false;      // "installed"
  std::string Classification;  // "classification": one of GameClassificationList
};
VESTORIA_RECORD_DECL(CollectionGamesFilters);

struct ProfileGameFilters {
  std::string Visibility;  // "visibility": "draft", "published"
  std::string PaidStatus;  // "paidStatus": "paid", "free"
};
VESTORIA_RECORD_DECL(ProfileGameFilters);

struct ProfileOwnedKeysFilters {
  bool Installed = false;      // "installed"
  std::string Classification;  // "classification": one of GameClassificationList
};
VESTORIA_RECORD_DECL(ProfileOwnedKeysFilters);

struct CavesFilters {
  std::string Classification;     // "classification": one of GameClassificationList
  int64_t GameID = 0;             // "gameId"
  std::string InstallLocationID;  // "installLocationId"
};
VESTORIA_RECORD_DECL(CavesFilters);

}  // namespace bolvind
