// The upload, build and download endpoints of the web API, and the builders
// of download URLs.
//
// Each request operation is a method of Client (client.h), inherited from
// BuildCalls: GET keys travel in the query string, POST keys as a form, in
// the order listed; the game credentials are sent only when set. They throw
// what Client::GetResponse throws. The URL builders send nothing and never
// fail; their URLs carry the API key as "api_key", so show them only through
// RedactURL (redact.h).
//
// Thread safety: any number of operations may run at once on one client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "vestapi/records.h"

namespace vestapi {

class Client;

struct ListGameUploadsParams {
  std::string GameID;  // a numeric id or a UUID
  GameCredentials Credentials;
};
struct GetUploadParams {
  int64_t UploadID = 0;
  GameCredentials Credentials;
};
struct ListUploadBuildsParams {
  int64_t UploadID = 0;
  GameCredentials Credentials;
};
struct GetBuildParams {
  int64_t BuildID = 0;
  GameCredentials Credentials;
};
struct GetBuildUpgradePathParams {
  int64_t CurrentBuildID = 0;
  int64_t TargetBuildID = 0;
  GameCredentials Credentials;
};
struct NewDownloadSessionParams {
  int64_t GameID = 0;
  GameCredentials Credentials;
};
struct MakeUploadDownloadURLParams {
  int64_t UploadID = 0;
  std::string UUID;  // the download session; may be empty
  GameCredentials Credentials;
};
struct MakeBuildDownloadURLParams {
  int64_t BuildID = 0;
  BuildFileType Type;
  BuildFileSubType SubType;  // empty: "default"
  std::string UUID;          // the download session; may be empty
  GameCredentials Credentials;
};
struct DownloadFromServerParams {
  int64_t BuildID = 0;
};

struct ListGameUploadsResponse {
  std::vector<std::shared_ptr<vestapi::Upload>> Uploads;  // "uploads"
};
VESTORIA_RECORD_DECL(ListGameUploadsResponse);
struct GetUploadResponse {
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
};
VESTORIA_RECORD_DECL(GetUploadResponse);
struct ListUploadBuildsResponse {
  std::vector<std::shared_ptr<vestapi::Build>> Builds;  // "builds"
};
VESTORIA_RECORD_DECL(ListUploadBuildsResponse);
struct GetBuildResponse {
  std::shared_ptr<vestapi::Build> Build;  // "build"
};
VESTORIA_RECORD_DECL(GetBuildResponse);
struct GetBuildUpgradePathResponse {
  std::shared_ptr<vestapi::UpgradePath> UpgradePath;  // "upgradePath"
};
VESTORIA_RECORD_DECL(GetBuildUpgradePathResponse);
struct NewDownloadSessionResponse {
  std::string UUID;  // "uuid": the session id
};
VESTORIA_RECORD_DECL(NewDownloadSessionResponse);
struct DownloadFromServerResponse {
  bool FromServer = false;  // "fromServer"
};
VESTORIA_RECORD_DECL(DownloadFromServerResponse);

// The upload, build and download operations of Client; only Client
// derives from it.
class BuildCalls {
 public:
  // GET "/games/<id or UUID>/uploads": the game credentials.
  ListGameUploadsResponse ListGameUploads(const ListGameUploadsParams& params) const;
  // GET "/uploads/<id>": the game credentials.
  GetUploadResponse GetUpload(const GetUploadParams& params) const;
  // GET "/uploads/<id>/builds": the game credentials.
  ListUploadBuildsResponse ListUploadBuilds(const ListUploadBuildsParams& params) const;
  // GET "/builds/<id>": the game credentials.
  GetBuildResponse GetBuild(const GetBuildParams& params) const;
  // GET "/builds/<current>/upgrade-paths/<target>": the game credentials.
  GetBuildUpgradePathResponse GetBuildUpgradePath(const GetBuildUpgradePathParams& params) const;
  // POST "/games/<id>/download-sessions": the game credentials.
  NewDownloadSessionResponse NewDownloadSession(const NewDownloadSessionParams& params) const;
  // POST "/builds/<id>/download-from-server": no keys.
  DownloadFromServerResponse DownloadFromServer(const DownloadFromServerParams& params) const;

  // "<base>/uploads/<id>/download?api_key=...": then the game credentials,
  // and "uuid" unless empty (keys in ascending order).
  std::string MakeUploadDownloadURL(const MakeUploadDownloadURLParams& params) const;
  // "<base>/builds/<id>/download/<type>/<sub-type or default>?api_key=...",
  // keys as MakeUploadDownloadURL.
  std::string MakeBuildDownloadURL(const MakeBuildDownloadURLParams& params) const;

 private:
  friend class Client;
  BuildCalls() = default;
  const Client& Self() const;
};

}  // namespace vestapi
