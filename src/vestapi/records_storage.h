// Records of the organisation's outside storage, as the web API lists them.
//
// Plain values with public fields; described for the record facility
// (JSON names in the descriptions, records_storage.cpp). Not stored in the
// local database. Thread safety: value types.
#pragma once

#include <memory>
#include <string>

#include "core/record/record.h"
#include "vestapi/records_types.h"

namespace vestapi {

// A set of credentials for an outside storage.
struct StorageCredentials {
  std::string UUID;              // "uuid"
  std::string Slug;              // "slug"
  std::string OrganisationUUID;  // "organizationUuid"
  vestapi::StorageProvider Provider;  // "provider"
};
VESTORIA_RECORD_DECL(StorageCredentials);

// A bucket of an outside storage.
struct StorageBucket {
  std::string UUID;              // "uuid"
  std::string Slug;              // "slug"
  std::string OrganisationUUID;  // "organizationUuid"
  vestapi::StorageProvider Provider;  // "provider"
  std::string BucketName;        // "bucketName"
  std::string ObjectPrefix;      // "objectPrefix"
  // "credentials"; absent when the bucket has none.
  std::shared_ptr<vestapi::StorageCredentials> Credentials;
};
VESTORIA_RECORD_DECL(StorageBucket);

}  // namespace vestapi
