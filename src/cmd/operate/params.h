// What a staged operation is about: the game access and the install
// parameters kept in the staging context's "meta" member.
//
// Thread safety: value types.
#pragma once

#include <memory>
#include <string>

#include "core/record/record.h"
#include "vestapi/records_builds.h"
#include "vestapi/records_catalog.h"

namespace cmd::operate {

// What reaches one game's files on the service: a profile's API key and,
// when a download key opens the game, its credentials.
struct GameAccess {
  std::string APIKey;                    // "api_key"
  vestapi::GameCredentials Credentials;  // "credentials"

  // The same key with empty credentials.
  GameAccess OnlyAPIKey() const { return GameAccess{.APIKey = APIKey, .Credentials = {}}; }
};
VESTORIA_RECORD_DECL(GameAccess);

// The staged request: what is installed where, with which access.
struct InstallParams {
  std::string StagingFolder;      // "stagingFolder"
  std::string Reason;             // "reason": the download reason
  std::string CaveID;             // "caveId"
  std::string InstallFolderName;  // "installFolderName"
  std::string InstallLocationID;  // "installLocationID"
  std::string InstallFolder;      // "installFolder"
  bool NoCave = false;            // "noCave": no cave row is read or saved
  std::shared_ptr<vestapi::Game> Game;      // "game"
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  std::shared_ptr<vestapi::Build> Build;    // "build"
  bool IgnoreInstallers = false;  // "ignoreInstallers", omitted when false
  std::shared_ptr<GameAccess> Access;  // "credentials"
};
VESTORIA_RECORD_DECL(InstallParams);

}  // namespace cmd::operate
