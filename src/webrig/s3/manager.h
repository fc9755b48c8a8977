// The multipart upload manager: sends one body of unknown length to a key
// as a multipart upload, reading it part by part and uploading several
// parts at once.
//
//   s3::Upload(*client, ctx, "bucket", "builds/1/patch", body);
//
// Memory: at most Concurrency + 1 parts of PartSize bytes are held at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/io/io.h"
#include "webrig/s3/client.h"

namespace webrig::s3 {

struct UploadOptions {
  int64_t PartSize = 5 * 1024 * 1024;  // the store's smallest part but the last
  int Concurrency = 5;                 // parts in flight
  int MaxParts = 10000;                // the store's limit
  bool LeavePartsOnError = false;      // false: abort the upload on failure
};

// Gives the body part by part: each call the next part (PartSize bytes,
// only the last may be shorter), null once the body has ended. A throw
// fails the upload like any other failure.
using PartSource = std::function<std::shared_ptr<const std::string>()>;

// Stores the parts `next` gives at bucket/key, as Upload below does with
// a body read in parts. `next` is called on the calling thread only; the
// parts it gives are read by the part uploads and dropped when sent.
// REQUIRES: options.Concurrency > 0.
void UploadParts(const Client& client, const core::Context& ctx, std::string_view bucket, std::string_view key,
                 const PartSource& next, const UploadOptions& options = {});

// Reads `body` to its end and stores it at bucket/key: creates the upload,
// uploads the parts in order of reading (an empty body is one empty part),
// then completes it with every part. Returns once the store has the object.
// On any failure (creating, reading the body, a part after its retries,
// completing, more than MaxParts parts) the parts still in flight are
// cancelled, the upload is aborted unless LeavePartsOnError, and the first
// failure is thrown as a core::Error. `body` is read on the calling thread
// only.
// REQUIRES: options.PartSize > 0, options.Concurrency > 0.
void Upload(const Client& client, const core::Context& ctx, std::string_view bucket, std::string_view key,
            core::io::Reader& body, const UploadOptions& options = {});

}  // namespace webrig::s3
