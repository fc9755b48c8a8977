// Records of the install-location methods, and the install-location
// summary that fetch answers reuse. Thread safety: value types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bolvind/types_common.h"
#include "core/record/record.h"
#include "vestapi/records_catalog.h"

namespace bolvind {

// Sizes of an install location; -1 where the file system could not be
// queried.
struct InstallLocationSizeInfo {
  int64_t InstalledSize = 0;  // "installedSize": sum over its caves
  int64_t FreeSize = 0;       // "freeSize"
  int64_t TotalSize = 0;      // "totalSize"
};
VESTORIA_RECORD_DECL(InstallLocationSizeInfo);

// An install location with its sizes.
struct InstallLocationSummary {
  std::string ID;                                              // "id"
  std::string Path;                                            // "path"
  std::shared_ptr<bolvind::InstallLocationSizeInfo> SizeInfo;  // "sizeInfo", omitted when null
};
VESTORIA_RECORD_DECL(InstallLocationSummary);

struct InstallLocationsListParams {};
VESTORIA_RECORD_DECL(InstallLocationsListParams);

struct InstallLocationsListResult {
  RecordList<InstallLocationSummary> InstallLocations;  // "installLocations": null when none
};
VESTORIA_RECORD_DECL(InstallLocationsListResult);

struct InstallLocationsAddParams {
  std::string ID;    // "id": empty makes a UUIDv4
  std::string Path;  // "path": required
};
VESTORIA_RECORD_DECL(InstallLocationsAddParams);

struct InstallLocationsAddResult {
  std::shared_ptr<InstallLocationSummary> InstallLocation;  // "installLocation": null when it existed
};
VESTORIA_RECORD_DECL(InstallLocationsAddResult);

struct InstallLocationsRemoveParams {
  std::string ID;  // "id": required
};
VESTORIA_RECORD_DECL(InstallLocationsRemoveParams);
struct InstallLocationsRemoveResult {};
VESTORIA_RECORD_DECL(InstallLocationsRemoveResult);

struct InstallLocationsGetByIDParams {
  std::string ID;  // "id": required
};
VESTORIA_RECORD_DECL(InstallLocationsGetByIDParams);

struct InstallLocationsGetByIDResult {
  std::shared_ptr<InstallLocationSummary> InstallLocation;  // "installLocation"
};
VESTORIA_RECORD_DECL(InstallLocationsGetByIDResult);

struct InstallLocationsScanParams {
  std::string LegacyMarketPath;  // "legacyMarketPath": empty: not looked at
};
VESTORIA_RECORD_DECL(InstallLocationsScanParams);

struct InstallLocationsScanResult {
  int64_t NumFoundItems = 0;     // "numFoundItems"
  int64_t NumImportedItems = 0;  // "numImportedItems"
};
VESTORIA_RECORD_DECL(InstallLocationsScanResult);

// Daemon to client.
struct InstallLocationsScanConfirmImportParams {
  int64_t NumItems = 0;  // "numItems": required
};
VESTORIA_RECORD_DECL(InstallLocationsScanConfirmImportParams);

struct InstallLocationsScanConfirmImportResult {
  bool Confirm = false;  // "confirm"
};
VESTORIA_RECORD_DECL(InstallLocationsScanConfirmImportResult);

struct InstallLocationsScanYieldNotification {
  std::shared_ptr<vestapi::Game> Game;  // "game": null when unknown
};
VESTORIA_RECORD_DECL(InstallLocationsScanYieldNotification);

}  // namespace bolvind
