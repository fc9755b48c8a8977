// The records of uploads, builds and build files, channels, upgrade paths,
// shard lists and upload specifications.
//
// Plain values with public fields, filled from replies by ParseAPIResponse
// (response.h) and written back as JSON with the names in the comments
// (descriptions in records_builds.cpp). Upload and Build are stored by the
// local database; the others are not. Thread safety: value types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "core/time.h"
#include "vestapi/records_catalog.h"
#include "vestapi/records_types.h"

namespace vestapi {

// One file of a build: its archive, patch, signature and so on.
struct BuildFile {
  int64_t ID = 0;                     // "id"
  std::string UUID;                   // "uuid"
  int64_t Size = 0;                   // "size" (bytes)
  vestapi::BuildFileState State;      // "state"
  vestapi::BuildFileType Type;        // "type"
  vestapi::BuildFileSubType SubType;  // "subType"
  std::optional<core::Time> CreatedAt;  // "createdAt"
  std::optional<core::Time> UpdatedAt;  // "updatedAt"
};
VESTORIA_RECORD_DECL(BuildFile);

// One pushed version of an upload; stored in `builds`.
struct Build {
  int64_t ID = 0;               // "id"
  std::string UUID;             // "uuid"
  int64_t ParentBuildID = 0;    // "parentBuildId" (the service sends -1 for none)
  vestapi::BuildState State;    // "state"
  int64_t Version = 0;          // "version"
  std::string UserVersion;      // "userVersion"
  std::vector<std::shared_ptr<vestapi::BuildFile>> Files;  // "files"
  std::shared_ptr<vestapi::User> User;  // "user"
  std::optional<core::Time> CreatedAt;  // "createdAt"
  std::optional<core::Time> UpdatedAt;  // "updatedAt"
};
VESTORIA_RECORD_DECL(Build);

// A downloadable file of a game, or the upload a channel's builds feed;
// stored in `uploads` (Platforms flattened into it).
struct Upload {
  int64_t ID = 0;                   // "id"
  std::string UUID;                 // "uuid"
  vestapi::UploadStorage Storage;   // "storage"
  std::string Host;                 // "host", omitted when empty
  std::string Filename;             // "filename"
  std::string DisplayName;          // "displayName"
  int64_t Size = 0;                 // "size" (bytes)
  std::string ChannelName;          // "channelName"
  std::shared_ptr<vestapi::Build> Build;  // "build"
  int64_t BuildID = 0;              // "buildId", omitted when 0
  vestapi::UploadType Type;         // "type"
  bool Preorder = false;            // "preorder"
  bool Demo = false;                // "demo"
  vestapi::Platforms Platforms;     // "platforms"
  std::optional<core::Time> CreatedAt;  // "createdAt"
  std::optional<core::Time> UpdatedAt;  // "updatedAt"
};
VESTORIA_RECORD_DECL(Upload);

// A release channel of a game.
struct Channel {
  std::string Name;  // "name"
  std::string Tags;  // "tags"
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  std::shared_ptr<vestapi::Build> Head;     // "head": absent while the channel has no build
  std::shared_ptr<vestapi::Build> Pending;  // "pending"
};
VESTORIA_RECORD_DECL(Channel);

// The builds from the installed one to the target, in patch order.
struct UpgradePath {
  std::vector<std::shared_ptr<vestapi::Build>> Builds;  // "builds"
};
VESTORIA_RECORD_DECL(UpgradePath);

// One shard of a build file: written as "ID" and "Size", read from members
// named id and size in any case.
struct BuildFileShard {
  std::string ID;    // 64 hexadecimal digits: the shard's hash
  int64_t Size = 0;  // bytes
};
VESTORIA_RECORD_DECL(BuildFileShard);

// Temporary S3 credentials for one upload. AccessKey and SessionToken are
// secrets: kept in memory only, masked in every dump.
struct AWSSession {
  std::string AccessKeyID;   // "accessKeyId"
  std::string AccessKey;     // "accessKey"
  std::string SessionToken;  // "sessionToken"
  std::string Region;        // "region"
  std::string Bucket;        // "bucket"
  std::string Key;           // "key": the object key
};
VESTORIA_RECORD_DECL(AWSSession);

// Where and how to upload a new build file.
struct FileUploadSpec {
  int64_t ID = 0;         // "id": the build file's id
  std::string UploadURL;  // "uploadUrl"
  std::map<std::string, std::string> UploadParams;   // "uploadParams"
  // "uploadHeaders": names exactly as the service sent them.
  std::map<std::string, std::string> UploadHeaders;
  vestapi::StorageProvider Provider;  // "provider"; empty: the service's own storage
  std::shared_ptr<vestapi::AWSSession> AWSSession;   // "awsSession", omitted when empty
};
VESTORIA_RECORD_DECL(FileUploadSpec);

}  // namespace vestapi
