// Every record of the web API (umbrella header).
//
//   records_types.h    string enumerations and their named values
//   records_storage.h  StorageCredentials, StorageBucket
//   records_catalog.h  User, Sale, GameEmbedData, Platforms, Game,
//                      CollectionGame, Collection, DownloadKey, GameCredentials
//   records_builds.h   BuildFile, Build, Upload, Channel, UpgradePath,
//                      BuildFileShard, AWSSession, FileUploadSpec
//   records_peers.h    PeerInfo, ECDSAKey
//
// Thread safety: the records are plain values.
#pragma once

#include "vestapi/records_builds.h"   // IWYU pragma: export
#include "vestapi/records_catalog.h"  // IWYU pragma: export
#include "vestapi/records_peers.h"    // IWYU pragma: export
#include "vestapi/records_storage.h"  // IWYU pragma: export
#include "vestapi/records_types.h"    // IWYU pragma: export
