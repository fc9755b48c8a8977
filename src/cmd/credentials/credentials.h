// The hidden storage commands: register an organisation's own cloud storage
// credentials (GCS or S3) with the service, define buckets that use them,
// list both, and choose the bucket of a game's future builds. They only
// forward the given values to the service and print tables; nothing is
// stored locally, and secrets are never printed.
//
// Every worker authenticates through ctx.AuthenticateViaOauth first and
// throws that failure, and every later one, unwrapped (core::Error; the
// service's refusals as API errors).
//
// Thread safety: the workers run on the caller's thread.
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::credentials {

// Declares create-gcs-creds, create-s3-creds, list-creds, create-bucket,
// list-buckets, update-bucket and set-game-bucket, all hidden.
void Register(ruruvud::Context& ctx);

// Reads the credentials file, which must be a JSON object of text members,
// and sends it with the slug; fails before sending anything otherwise.
void CreateGCSDo(ruruvud::Context& ctx, const std::string& slug, const std::string& file);
void CreateS3Do(ruruvud::Context& ctx, const std::string& slug, const std::string& region,
                const std::string& access_key, const std::string& access_key_id, const std::string& session_token);
// The table SLUG, PROVIDER, UUID over every page (20 per request); a failed
// page prints nothing.
void ListCredsDo(ruruvud::Context& ctx);
void CreateBucketDo(ruruvud::Context& ctx, const std::string& slug, const std::string& provider,
                    const std::string& bucket, const std::string& prefix, const std::string& credentials);
// The table SLUG, PROVIDER, BUCKET, PREFIX, CREDENTIALS, UUID over every
// page; "None provided" for a bucket without credentials.
void ListBucketsDo(ruruvud::Context& ctx);
// Read --bucket and --credentials.
void UpdateBucketDo(ruruvud::Context& ctx);
// Read --game and --bucket.
void SetGameBucketDo(ruruvud::Context& ctx);

}  // namespace cmd::credentials
