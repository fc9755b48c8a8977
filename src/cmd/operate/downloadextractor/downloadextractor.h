// Bringing one remote file (an install source) to the local disk,
// resumably: the download extractor treats the file as a one-entry archive
// of the extraction model, so the interval save consumer keeps its
// checkpoint ("download-state.dat" in the staging folder) and a later
// process continues at the last saved offset. The result is preallocated,
// then checked against the server's size and checksum; integrity failures
// and servers without range requests start over, up to 10 tries.
//
// Thread safety: one download runs on the calling thread; the extractor,
// its source and sink belong to it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/io/file.h"
#include "keplin/extractor.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state
namespace webrig::htfs {
struct ServerError;
}  // namespace webrig::htfs

namespace cmd::operate::downloadextractor {

// The one-entry extractor over a remote (or local) file. Features: name
// "download", block resume, preallocation, random access.
class DownloadExtractor final : public keplin::Extractor {
 public:
  // `file` is borrowed for the extractor's life.
  DownloadExtractor(core::io::File& file, std::string dest_name);

  keplin::ExtractorFeatures Features() const override;
  // Copies the file into `sink` as the entry `dest_name`, from the
  // checkpoint's offset (null: preallocates, then from byte 0). Throws
  // keplin::ErrStop() when the save consumer stopped it, else the first
  // failure: "stat'ing file to download", "preallocating", "getting
  // writer", "downloading", "performing integrity checks".
  keplin::ExtractorResult Resume(std::shared_ptr<keplin::ExtractorCheckpoint> checkpoint, keplin::Sink& sink) override;
  void SetConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) override;
  void SetSaveConsumer(std::shared_ptr<keplin::SaveConsumer> save_consumer) override;
  // Saves are spared near the end of the file, unless `ctx` (borrowed;
  // null: none) is cancelled.
  void SetContext(const core::Context* ctx) { ctx_ = ctx; }

 private:
  // The file the integrity check reads sizes from, or nullopt (said why)
  // when there is nothing to check against.
  std::optional<std::string> IntegrityPath(keplin::Sink& sink) const;
  // Size and hashes; `crc32c` is that of the bytes written.
  void CheckIntegrity(const std::optional<std::string>& path, const keplin::Entry& entry, uint32_t crc32c) const;

  core::io::File& file_;
  std::string dest_name_;
  std::shared_ptr<keplin::SaveConsumer> sc_;
  std::shared_ptr<const quarn::state::Consumer> consumer_;
  const core::Context* ctx_ = nullptr;
};

// Downloads `file` (borrowed) to `dest_path`, with checkpoints in
// "<stage_folder>/download-state.dat"; `dest_path` is complete and verified
// when it returns. Throws code 499 (the checkpoint kept) when `ctx` is
// cancelled, also during a retry pause; "download: <last error>" after 10
// failed tries; any other failure at once. `consumer` may be null.
void DownloadInstallSource(const quarn::state::Consumer* consumer, const std::string& stage_folder,
                           const core::Context& ctx, core::io::File& file, const std::string& dest_path);

// The random-access HTTP file's ServerError anywhere in the chain of `err`.
std::optional<webrig::htfs::ServerError> AsServerError(const core::Error& err);

}  // namespace cmd::operate::downloadextractor
