// Record descriptions of records_storage.h.
#include "vestapi/records_storage.h"

#include "core/record/describe.h"

namespace vestapi {

// Gives storage credentials and buckets their JSON names; a bucket nests its credentials.
VESTORIA_RECORD(StorageCredentials) {
  FIELD(UUID).Json("uuid");
  FIELD(Slug).Json("slug");
  // The JSON name takes a z, unlike the field and unlike "organisationId" in ECDSAKey, so keep
  // each spelling.
  FIELD(OrganisationUUID).Json("organizationUuid");
  FIELD(Provider).Json("provider");
}

VESTORIA_RECORD(StorageBucket) {
  FIELD(UUID).Json("uuid");
  FIELD(Slug).Json("slug");
  FIELD(OrganisationUUID).Json("organizationUuid");
  FIELD(Provider).Json("provider");
  FIELD(BucketName).Json("bucketName");
  FIELD(ObjectPrefix).Json("objectPrefix");
  FIELD(Credentials).Json("credentials");
}

}  // namespace vestapi
