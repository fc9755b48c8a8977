// The build-publishing endpoints of the web API ("/quarn/"): status,
// channels, new builds and their files, shard lists, and the builders of
// build-file and shard download URLs.
//
// Each request operation is a method of Client (client.h), inherited from
// QuarnCalls, and throws what Client::GetResponse throws. The shard lists
// and the URL builders carry the API key in the query ("api_key"): show
// those URLs only through RedactURL (redact.h). The URL builders send
// nothing and never fail.
//
// Thread safety: any number of operations may run at once on one client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/record.h"
#include "core/time.h"
#include "vestapi/records.h"

namespace vestapi {

class Client;

struct CreateBuildParams {
  std::string Target;  // the game, as in a channel target
  std::string Channel;
  std::string UserVersion;  // may be empty
};
struct CreateBuildFileParams {
  int64_t BuildID = 0;
  BuildFileType Type;
  BuildFileSubType SubType;
  vestapi::FileUploadType FileUploadType;
  std::string Filename;
};
struct FinalizeBuildFileParams {
  int64_t BuildID = 0;
  int64_t FileID = 0;
  int64_t Size = 0;  // bytes
};
struct MakeBuildFileDownloadURLParams {
  int64_t BuildID = 0;
  int64_t FileID = 0;
};
struct MakeShardDownloadURLParams {
  int64_t BuildID = 0;
  int64_t FileID = 0;
  int64_t Index = 0;
};
struct BuildFileShardsParams {
  int64_t BuildID = 0;
  int64_t FileID = 0;
};

struct QuarnStatusResponse {
  bool Success = false;  // "success"
};
VESTORIA_RECORD_DECL(QuarnStatusResponse);
struct ListChannelsResponse {
  std::map<std::string, std::shared_ptr<vestapi::Channel>> Channels;  // "channels", by name
};
VESTORIA_RECORD_DECL(ListChannelsResponse);
struct GetChannelResponse {
  std::shared_ptr<vestapi::Channel> Channel;  // "channel"
};
VESTORIA_RECORD_DECL(GetChannelResponse);

// The parts of a new build that CreateBuild answers.
struct CreateBuildResponseUpload {
  int64_t ID = 0;        // "id"
  std::string UUID;      // "uuid"
  core::Time CreatedAt;  // "createdAt"
};
VESTORIA_RECORD_DECL(CreateBuildResponseUpload);
struct CreateBuildResponseParentBuild {
  int64_t ID = 0;  // "id"
};
VESTORIA_RECORD_DECL(CreateBuildResponseParentBuild);
struct CreateBuildResponseBuild {
  int64_t ID = 0;        // "id"
  std::string UUID;      // "uuid"
  core::Time CreatedAt;  // "createdAt"
  CreateBuildResponseUpload Upload;            // "upload"
  CreateBuildResponseParentBuild ParentBuild;  // "parentBuild"
};
VESTORIA_RECORD_DECL(CreateBuildResponseBuild);
struct CreateBuildResponse {
  CreateBuildResponseBuild Build;  // "build"
};
VESTORIA_RECORD_DECL(CreateBuildResponse);

struct ListBuildFilesResponse {
  std::vector<std::shared_ptr<BuildFile>> Files;  // "files"
};
VESTORIA_RECORD_DECL(ListBuildFilesResponse);
struct CreateBuildFileResponse {
  std::shared_ptr<FileUploadSpec> File;  // "file"
};
VESTORIA_RECORD_DECL(CreateBuildFileResponse);
struct FinalizeBuildFileResponse {};
VESTORIA_RECORD_DECL(FinalizeBuildFileResponse);
struct BuildFileShardsResponse {
  std::vector<std::shared_ptr<BuildFileShard>> Shards;  // read from "shards" in any case
};
VESTORIA_RECORD_DECL(BuildFileShardsResponse);

// The publishing operations of Client; only Client derives from it.
class QuarnCalls {
 public:
  // GET "/quarn/status": Success false (no error) when the service says so.
  QuarnStatusResponse QuarnStatus() const;
  // GET "/quarn/channels": "target". Keyed by channel name (the name
  // inside each channel, as the reply's keys lose their separators).
  ListChannelsResponse ListChannels(std::string_view target) const;
  // GET "/quarn/channels/<channel>": "target".
  GetChannelResponse GetChannel(std::string_view target, std::string_view channel) const;
  // POST "/quarn/builds": "target", "channel", "user_version" unless empty.
  CreateBuildResponse CreateBuild(const CreateBuildParams& params) const;
  // GET "/quarn/builds/<id>/files".
  ListBuildFilesResponse ListBuildFiles(int64_t build_id) const;
  // POST "/quarn/builds/<id>/files": "type", then "sub_type", "upload_type",
  // "filename" unless empty.
  CreateBuildFileResponse CreateBuildFile(const CreateBuildFileParams& params) const;
  // POST "/quarn/builds/<build>/files/<file>": "size".
  FinalizeBuildFileResponse FinalizeBuildFile(const FinalizeBuildFileParams& params) const;
  // GET "/quarn/builds/<build>/files/<file>/shards": "api_key".
  BuildFileShardsResponse BuildFileShards(const BuildFileShardsParams& params) const;
  // GET "/quarn/builds/<build>/files/<file>/cached-shards": "api_key".
  BuildFileShardsResponse BuildFileCachedShards(const BuildFileShardsParams& params) const;

  // "<base>/quarn/builds/<build>/files/<file>/download?api_key=...".
  std::string MakeBuildFileDownloadURL(const MakeBuildFileDownloadURLParams& params) const;
  // "<base>/quarn/builds/<b>/files/<f>/cached-shards/<index>/download?api_key=...".
  std::string MakeShardDownloadURL(const MakeShardDownloadURLParams& params) const;

 private:
  friend class Client;
  QuarnCalls() = default;
  const Client& Self() const;
};

}  // namespace vestapi
