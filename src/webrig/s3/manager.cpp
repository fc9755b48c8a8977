/*
 * Turns a body into a multipart upload: create it, send the parts concurrently, then join them
 * with a final call. UploadParts pulls buffers from its source on the calling thread, numbers them
 * from 1 and hands each to an error group task, which adds the returned ETag to a list shared
 * under a mutex. Upload is UploadParts with a source that cuts a reader into PartSize pieces. Once
 * the upload id exists, failures pass through one catch block that aborts the upload unless the
 * options keep its parts.
 */
#include "webrig/s3/manager.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/error_group.h"

namespace webrig::s3 {
namespace {

// Fills `buf` from `r` as far as it goes; the count read.
size_t Fill(core::io::Reader& r, std::string& buf) {
  size_t n = 0;
  // A read may give less than asked, so only a count of 0 ends the loop early. This keeps every
  // part but the last at full size.
  while (n < buf.size()) {
    size_t got = r.Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf.data()) + n, buf.size() - n));
    if (got == 0) break;
    n += got;
  }
  return n;
}

}  // namespace

void UploadParts(const Client& client, const core::Context& ctx, std::string_view bucket, std::string_view key,
                 const PartSource& next, const UploadOptions& options) {
  assert(options.Concurrency > 0);
  // Outside the try block: if this throws there is no upload id and so nothing to abort.
  const std::string upload_id = client.CreateMultipartUpload(ctx, bucket, key);
  std::mutex mu;
  std::vector<CompletedPart> parts;
  try {
    {
      core::ErrorGroup group(ctx);
      group.SetLimit(options.Concurrency);
      try {
        for (int number = 1;; ++number) {
          if (group.Ctx().Err()) break;  // a part failed: Wait reports it
          std::shared_ptr<const std::string> buf = next();
          if (!buf || buf->empty()) {
            if (number > 1) break;
            buf = std::make_shared<const std::string>();  // an empty body is one empty part
          }
          if (number > options.MaxParts) {
            throw core::Errorf("s3: upload of {}/{}: the body needs more than {} parts of {} bytes", bucket, key,
                               options.MaxParts, options.PartSize);
          }
          // Asked again because a part can fail while next() is busy reading.
          if (group.Ctx().Err()) break;  // a part failed: Wait reports it
          // The buffer and number are copied, since the loop moves on while the task runs; the
          // rest is captured by reference and outlives the group.
          group.Go([&, buf, number] {
            std::string etag = client.UploadPart(group.Ctx(), bucket, key, upload_id, number, *buf);
            std::lock_guard lock(mu);
            parts.push_back({number, std::move(etag)});
          });
          if (buf->empty()) break;
        }
      } catch (...) {
        // Let the parts in flight end before the failure leaves.
        try {
          group.Wait();
        } catch (const core::Error&) {
          // The failure in flight is the one reported.
        }
        throw;
      }
      group.Wait();
    }
    // Tasks finish in any order, while CompleteMultipartUpload sends the parts in the order given.
    std::sort(parts.begin(), parts.end(),
              [](const CompletedPart& a, const CompletedPart& b) { return a.PartNumber < b.PartNumber; });
    client.CompleteMultipartUpload(ctx, bucket, key, upload_id, parts);
  } catch (...) {
    core::Error failure = core::FromCurrentException();
    if (options.LeavePartsOnError) throw failure;
    try {
      // Not under ctx: a cancelled upload must still be cleaned up.
      client.AbortMultipartUpload(core::Context(), bucket, key, upload_id);
    } catch (const core::Error& abort_failure) {
      throw core::Wrapf(failure, "aborting the incomplete upload also failed ({})", abort_failure.Message());
    }
    throw failure;
  }
}

void Upload(const Client& client, const core::Context& ctx, std::string_view bucket, std::string_view key,
            core::io::Reader& body, const UploadOptions& options) {
  assert(options.PartSize > 0);
  bool ended = false;
  UploadParts(
      client, ctx, bucket, key,
      [&]() -> std::shared_ptr<const std::string> {
        if (ended) return nullptr;
        auto buf = std::make_shared<std::string>(static_cast<size_t>(options.PartSize), '\0');
        size_t n = Fill(body, *buf);
        // A short fill marks the end: 12 MiB gives 5, 5 and 2. A body of exactly 10 MiB ends only
        // at a third call, which reads 0 bytes and returns null.
        ended = n < buf->size();
        if (n == 0) return nullptr;
        buf->resize(n);
        return buf;
      },
      options);
}

}  // namespace webrig::s3
