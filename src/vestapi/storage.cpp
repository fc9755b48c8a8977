// The outside-storage endpoints.
#include "vestapi/storage.h"

#include "core/record/describe.h"
#include "core/record/json.h"
#include "vestapi/client.h"

namespace vestapi {

// Declares how a reply body maps onto the struct; the list calls below pass such a struct to Get
// by address to have it filled.
VESTORIA_RECORD(ListStorageCredentialsResponse) {
  FIELD(Credentials).Json("credentials");
  FIELD(NextPageToken).Json("nextPageToken").OmitEmpty();
}
VESTORIA_RECORD(ListStorageBucketsResponse) {
  FIELD(Buckets).Json("buckets");
  FIELD(NextPageToken).Json("nextPageToken").OmitEmpty();
}
VESTORIA_RECORD(CreateS3CredentialsResponse) { FIELD(UUID).Json("uuid"); }
VESTORIA_RECORD(CreateGCSCredentialsResponse) { FIELD(UUID).Json("uuid"); }
VESTORIA_RECORD(CreateStorageBucketResponse) { FIELD(UUID).Json("uuid"); }
// With no fields to read, a normal return is the only sign of success; a failure arrives as an
// exception.
VESTORIA_RECORD(UpdateStorageBucketResponse) {}
VESTORIA_RECORD(SetGameBucketResponse) {}

// The downcast is valid only while every StorageCalls object is the base part of a Client. The
// private constructor and the friend declaration in storage.h keep it so, and client.h must be
// included because static_cast needs the complete type.
const Client& StorageCalls::Self() const { return static_cast<const Client&>(*this); }

namespace {

// A JSON object of text members; the writer sorts the member names.
std::string PayloadJSON(const std::vector<std::pair<std::string, std::string>>& members) {
  core::record::Value obj = core::record::Value::MakeObject();
  for (const auto& [k, v] : members) obj[k] = v;
  return core::record::ToJSON(obj);
}

}  // namespace

// Fetches one page and does not follow NextPageToken itself; a caller who wants more calls again
// with that token as PageToken.
ListStorageCredentialsResponse StorageCalls::ListStorageCredentials(const ListStorageCredentialsParams& params) const {
  ListStorageCredentialsResponse r;
  Query q = Self().NewQuery("/storage/credentials");
  q.AddInt64IfNonZero("page-size", params.PageSize);
  q.AddStringIfNonEmpty("page-token", params.PageToken);
  q.Get(&r);
  return r;
}

CreateS3CredentialsResponse StorageCalls::CreateS3Credentials(const CreateS3CredentialsParams& params) const {
  CreateS3CredentialsResponse r;
  Query q = Self().NewQuery("/storage/credentials");
  q.AddString("slug", params.Slug);
  q.AddString("provider", kStorageProviderS3);
  // The four values travel as one JSON text inside the single "payload" parameter. All of them are
  // written even when empty, so a key without a session token sends "sessionToken" as an empty
  // text.
  q.AddString("payload", PayloadJSON({{"accessKey", params.AccessKey},
                                      {"accessKeyId", params.AccessKeyID},
                                      {"region", params.Region},
                                      {"sessionToken", params.SessionToken}}));
  q.Post(&r);
  return r;
}

CreateGCSCredentialsResponse StorageCalls::CreateGCSCredentials(const CreateGCSCredentialsParams& params) const {
  CreateGCSCredentialsResponse r;
  Query q = Self().NewQuery("/storage/credentials");
  q.AddString("slug", params.Slug);
  q.AddString("provider", kStorageProviderGCS);
  // The braces select the vector's iterator-range constructor, which copies the map's pairs. Names
  // are passed through unchecked, and an empty map gives an object without members.
  q.AddString("payload", PayloadJSON({params.JSON.begin(), params.JSON.end()}));
  q.Post(&r);
  return r;
}

// Pages in the same way as ListStorageCredentials.
ListStorageBucketsResponse StorageCalls::ListStorageBuckets(const ListStorageBucketsParams& params) const {
  ListStorageBucketsResponse r;
  Query q = Self().NewQuery("/storage/buckets");
  q.AddInt64IfNonZero("page-size", params.PageSize);
  q.AddStringIfNonEmpty("page-token", params.PageToken);
  q.Get(&r);
  return r;
}

CreateStorageBucketResponse StorageCalls::CreateStorageBucket(const CreateStorageBucketParams& params) const {
  CreateStorageBucketResponse r;
  Query q = Self().NewQuery("/storage/buckets");
  q.AddString("slug", params.Slug);
  // Provider comes from the caller here, whereas the two credentials calls each fix their own.
  q.AddString("provider", params.Provider);
  q.AddString("bucket-name", params.BucketName);
  q.AddString("object-prefix", params.ObjectPrefix);
  q.AddString("credentials-slug", params.CredentialsSlug);
  q.Post(&r);
  return r;
}

UpdateStorageBucketResponse StorageCalls::UpdateStorageBucket(const UpdateStorageBucketParams& params) const {
  UpdateStorageBucketResponse r;
  // The slug becomes part of the path, not a parameter, so it has to go through PathSegment first.
  Query q = Self().NewQuery("/storage/buckets/" + PathSegment(params.BucketSlug));
  q.AddString("credentials-slug", params.CredentialsSlug);
  q.Put(&r);
  return r;
}

SetGameBucketResponse StorageCalls::SetGameBucket(const SetGameBucketParams& params) const {
  SetGameBucketResponse r;
  Query q = Self().NewQuery("/storage/set-game-bucket");
  q.AddString("game-slug", params.GameSlug);
  q.AddString("bucket-slug", params.BucketSlug);
  q.Post(&r);
  return r;
}

}  // namespace vestapi
