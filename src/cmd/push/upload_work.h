// The heavy part of a push: the build's patch and signature files created
// on the service, each with its upload (a resumable session, or an S3
// multipart upload when the service names the provider "s3"); the patch
// against the parent and the new signature computed in one pass and
// streamed into them; both uploads closed, then both files finalized.
// Nothing is written to the local disk.
//
// Thread safety: UploadWork runs on the caller's thread and writes both
// uploads from it; the file creation, the uploads, the speed sampler,
// closers and finalizers run on threads of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/push/push.h"
#include "core/io/io.h"

namespace vestapi {
struct AWSSession;
struct FileUploadSpec;
}  // namespace vestapi

namespace cmd::push {

// Where one build file's bytes go. Written from one thread; Close waits
// until the storage has everything, or throws the upload's error.
class FileUploader : public core::io::Writer {
 public:
  // Ends the stream and waits; throws the upload's first error.
  virtual void Close() = 0;
  // Called with the bytes uploaded (resumable) or accepted (S3) so far.
  virtual void SetProgressListener(std::function<void(int64_t)> listener) = 0;
};

struct FileResult {
  std::shared_ptr<FileUploader> Uploader;
  int64_t ID = 0;  // the build file on the service
};

struct CreateBothFilesResponse {
  FileResult PatchRes;
  FileResult SignatureRes;
};

// Creates the "patch", then the "signature" file of build `build_id` and
// opens an upload for each. Throws "creating build file on server: ...",
// "while creating resumable upload session, got HTTP <n>", the session
// request's own error or the S3 session's error; the patch's upload is
// closed when the signature's fails.
CreateBothFilesResponse CreateBothFiles(vestapi::Client& client, int64_t build_id,
                                        const quarn::state::Consumer& consumer);

// An upload of one object into S3 (parts of 5 MiB, 5 in flight, aborted on
// failure). Throws the session's error (endpoint, region).
std::shared_ptr<FileUploader> NewS3Uploader(const vestapi::AWSSession& session);

// A new build file's upload details as the debug line shows them: fields
// named, the upload address
// redacted, header values masked, the S3 session not expanded.
std::string DescribeUploadSpec(const vestapi::FileUploadSpec& spec);

// The progress label for `left` bytes still to upload at `speed` bytes per
// second: "- almost there" at 10,240 bytes or fewer, else "@ <speed>/s,
// <left> left" ("- network idle" in place of the speed at 1 B/s or less).
std::string UploadLabel(int64_t left, double speed);

// The notice about a lone ".exe", ".msi" or ".pkg" file.
void ShowSingleFileWarningIfNecessary(const quarn::tlc::Container& container);

// Creates both files (on a thread of its own, so that the diff need not
// wait for the service: until they exist, up to 24 MiB of each output is
// held in memory), waits for the walk's outcome on `queues`, writes the
// patch against `parent` and the new signature into the uploads (BROTLI
// quality 1), closes them, finalizes both files with their sizes and prints
// the statistics. `target` is the target as typed (the status hint).
// Throws "creating remote patch and signature files: ..." (also when
// something else failed after the creation began), "walking
// directory to push: ...", "computing and writing patch: ..." (an upload
// failing while the patch is written), the first close or finalize
// failure. Nothing is finalized unless both uploads closed without error.
void UploadWork(const quarn::state::Consumer& consumer, const std::shared_ptr<vestapi::Client>& client,
                int64_t build_id, const WalkQueues& queues, const quarn::pwr::SignatureInfo& parent,
                std::string_view target);

}  // namespace cmd::push
