// The outside-storage endpoints of the web API: credentials and buckets.
//
// Each operation is a method of Client (client.h), inherited from
// StorageCalls, and throws what Client::GetResponse throws. The secret
// parts of the credentials travel only in the request body; they are never
// logged (the request dump shows no body).
//
// Thread safety: any number of operations may run at once on one client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "vestapi/records.h"

namespace vestapi {

class Client;

struct ListStorageCredentialsParams {
  int64_t PageSize = 0;  // 0: the service's default
  std::string PageToken;
};
struct ListStorageBucketsParams {
  int64_t PageSize = 0;
  std::string PageToken;
};
struct CreateS3CredentialsParams {
  std::string Slug;
  std::string Region;
  std::string AccessKey;  // secret
  std::string AccessKeyID;
  std::string SessionToken;  // secret
};
struct CreateGCSCredentialsParams {
  std::string Slug;
  std::map<std::string, std::string> JSON;  // the service-account document (secret)
};
struct CreateStorageBucketParams {
  std::string Slug;
  StorageProvider Provider;
  std::string BucketName;
  std::string ObjectPrefix;
  std::string CredentialsSlug;
};
struct UpdateStorageBucketParams {
  std::string BucketSlug;
  std::string CredentialsSlug;
};
struct SetGameBucketParams {
  std::string GameSlug;
  std::string BucketSlug;
};

struct ListStorageCredentialsResponse {
  std::vector<std::shared_ptr<StorageCredentials>> Credentials;  // "credentials"
  std::optional<std::string> NextPageToken;  // "nextPageToken", omitted when empty
};
VESTORIA_RECORD_DECL(ListStorageCredentialsResponse);
struct ListStorageBucketsResponse {
  std::vector<std::shared_ptr<StorageBucket>> Buckets;  // "buckets"
  std::optional<std::string> NextPageToken;  // "nextPageToken", omitted when empty
};
VESTORIA_RECORD_DECL(ListStorageBucketsResponse);
struct CreateS3CredentialsResponse {
  std::string UUID;  // "uuid"
};
VESTORIA_RECORD_DECL(CreateS3CredentialsResponse);
struct CreateGCSCredentialsResponse {
  std::string UUID;  // "uuid"
};
VESTORIA_RECORD_DECL(CreateGCSCredentialsResponse);
struct CreateStorageBucketResponse {
  std::string UUID;  // "uuid"
};
VESTORIA_RECORD_DECL(CreateStorageBucketResponse);
struct UpdateStorageBucketResponse {};
VESTORIA_RECORD_DECL(UpdateStorageBucketResponse);
struct SetGameBucketResponse {};
VESTORIA_RECORD_DECL(SetGameBucketResponse);

// The storage operations of Client; only Client derives from it.
class StorageCalls {
 public:
  // GET "/storage/credentials": "page-size" unless 0, "page-token" unless empty.
  ListStorageCredentialsResponse ListStorageCredentials(const ListStorageCredentialsParams& params) const;
  // POST "/storage/credentials": "slug", "provider" = "s3", "payload" = the
  // JSON object {accessKey, accessKeyId, region, sessionToken}.
  CreateS3CredentialsResponse CreateS3Credentials(const CreateS3CredentialsParams& params) const;
  // POST "/storage/credentials": "slug", "provider" = "gcs", "payload" =
  // the given map as a JSON object (members in ascending order).
  CreateGCSCredentialsResponse CreateGCSCredentials(const CreateGCSCredentialsParams& params) const;
  // GET "/storage/buckets": "page-size" unless 0, "page-token" unless empty.
  ListStorageBucketsResponse ListStorageBuckets(const ListStorageBucketsParams& params) const;
  // POST "/storage/buckets": "slug", "provider", "bucket-name",
  // "object-prefix", "credentials-slug", all even when empty.
  CreateStorageBucketResponse CreateStorageBucket(const CreateStorageBucketParams& params) const;
  // PUT "/storage/buckets/<slug>": "credentials-slug".
  UpdateStorageBucketResponse UpdateStorageBucket(const UpdateStorageBucketParams& params) const;
  // POST "/storage/set-game-bucket": "game-slug", "bucket-slug".
  SetGameBucketResponse SetGameBucket(const SetGameBucketParams& params) const;

 private:
  friend class Client;
  StorageCalls() = default;
  const Client& Self() const;
};

}  // namespace vestapi
