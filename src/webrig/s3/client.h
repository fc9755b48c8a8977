// A small client of the S3 object store: the four calls of a multipart
// upload (create, upload a part, complete, abort), each signed with our
// signature version 4 signer (sigv4.h) and sent over a timeout client.
//
//   auto s3 = s3::NewSession("eu-west-1", {key_id, secret, token});
//   std::string id = s3->CreateMultipartUpload(ctx, "bucket", "builds/1/patch");
//   std::string etag = s3->UploadPart(ctx, "bucket", "builds/1/patch", id, 1, bytes);
//   s3->CompleteMultipartUpload(ctx, "bucket", "builds/1/patch", id, {{1, etag}});
//
// Addresses: the region's virtual-hosted address
// "https://<bucket>.s3.<region>.amazonaws.com/<key>", or, when
// AWS_ENDPOINT_URL_S3 (else AWS_ENDPOINT_URL) is set, path style
// "<endpoint>/<bucket>/<key>". Since requests carry the session token, an
// endpoint must be https unless its host is a loopback address, and no
// redirect is ever followed (the HTTP client would re-send the signed
// headers, token included, to the new host).
//
// Each call is retried up to MaxRetries times on a network failure
// (neterr::IsNetworkError) or a 5xx reply, re-signed each time. Errors never
// carry the credentials.
//
// Thread safety: the calls may run from many threads at once; the public
// members are set before the first call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "webrig/s3/sigv4.h"
#include "webrig/timeout/client.h"

namespace webrig::s3 {

// Where requests go: Base is either empty (the region's virtual-hosted
// addresses) or a path-style endpoint without trailing '/'.
struct Endpoint {
  std::string Base;
};

// The endpoint for `url`: checks that it is an absolute http or https
// address with a host, and that plain http goes only to a loopback host
// ("localhost", 127.0.0.0/8, [::1]). Throws core::Error "s3: endpoint
// <url>: <reason>" otherwise.
Endpoint EndpointFromURL(std::string_view url);

// The endpoint of the environment: AWS_ENDPOINT_URL_S3, else
// AWS_ENDPOINT_URL, else the virtual-hosted addresses. Throws as
// EndpointFromURL.
Endpoint EndpointFromEnvironment();

struct CompletedPart {
  int PartNumber = 0;
  std::string ETag;
};

class Client {
 public:
  // REQUIRES: http != nullptr. Throws core::Error "s3: no region given" for
  // an empty region.
  Client(std::string region, Credentials creds, Endpoint endpoint, std::shared_ptr<timeout::Client> http);

  // The address of `key` in `bucket`, with `query` ("uploads",
  // "partNumber=1&uploadId=...") appended after '?' when not empty. The key
  // is escaped ('/' kept). Throws core::Error for a bucket name that is not
  // a plain host label sequence ([a-z0-9.-], 1 to 63) on the virtual-hosted
  // addresses.
  std::string ObjectURL(std::string_view bucket, std::string_view key, std::string_view query = {}) const;

  // POST ?uploads. Returns the upload id. Throws core::Error on failure
  // (see Send).
  std::string CreateMultipartUpload(const core::Context& ctx, std::string_view bucket,
                                    std::string_view key) const;

  // PUT ?partNumber=N&uploadId=ID with `data` (borrowed for the call).
  // Returns the part's ETag as the store sent it. A reply without ETag fails.
  std::string UploadPart(const core::Context& ctx, std::string_view bucket, std::string_view key,
                         std::string_view upload_id, int part_number, std::string_view data) const;

  // POST ?uploadId=ID with the CompleteMultipartUpload document of `parts`
  // (in the order given). A 200 reply whose body is an Error document fails.
  void CompleteMultipartUpload(const core::Context& ctx, std::string_view bucket, std::string_view key,
                               std::string_view upload_id, const std::vector<CompletedPart>& parts) const;

  // DELETE ?uploadId=ID.
  void AbortMultipartUpload(const core::Context& ctx, std::string_view bucket, std::string_view key,
                            std::string_view upload_id) const;

  // Retries after the first attempt; the pause before retry n (from 1) is
  // RetryDelay * 2^(n-1).
  int MaxRetries = 3;
  core::Duration RetryDelay = core::kMillisecond * 200;

 private:
  // Signs and sends one request, with the retries above. Returns the body of
  // a 2xx reply (ETag into *etag when asked). Throws core::Error
  // "s3: <op> <bucket>/<key>: <cause>" where the cause is the transport's
  // error or "HTTP <status>: <Code>: <Message>" from the reply.
  std::string Send(const core::Context& ctx, std::string_view op, std::string_view method,
                   std::string_view bucket, std::string_view key, std::string_view query,
                   std::string_view body, std::string* etag) const;

  std::string region_;
  Credentials creds_;
  Endpoint endpoint_;
  std::shared_ptr<timeout::Client> http_;
};

// A client for `region` with static credentials, its endpoint from the
// environment, over its own timeout client (connect 30 s, idle 60 s) that
// refuses every redirect. Throws as EndpointFromEnvironment and Client.
std::shared_ptr<Client> NewSession(std::string region, Credentials creds);

}  // namespace webrig::s3
