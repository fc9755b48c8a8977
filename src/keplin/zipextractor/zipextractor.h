// The extractor of zip archives. Stored and deflated entries are read raw,
// through a seek source over the entry's data (and the deflate source), so
// an interrupted entry continues at its WriteOffset; entries of other
// methods (LZMA, ...) go through the zip reader's own streams and are
// redone from their first byte, with a checkpoint offered at the boundary
// after them. Features: "zip: resume=block +preallocate +randomaccess", or
// resume=entry when an entry uses LZMA.
//
// Every file's CRC-32 and size are checked when its last byte is written;
// a mismatch is an error and the entry is not counted done. The CRC of the
// bytes before a checkpoint travels in the checkpoint's Data
// (ZipExtractorState); a checkpoint inside an entry without it (or with
// one for another offset) redoes that entry from its first byte.
//
// Thread safety: one thread (the one that calls Resume).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/io/io.h"
#include "core/record/record.h"
#include "keplin/extractor.h"

namespace tessel::zip {
class Reader;
}  // namespace tessel::zip

namespace keplin::zipextractor {

// The extractor's own part of a checkpoint inside an entry: the CRC-32 of
// the entry's bytes [0, HashOffset). A stored format.
struct ZipExtractorState {
  uint32_t Hash = 0;
  int64_t HashOffset = 0;
};
VESTORIA_RECORD_DECL(ZipExtractorState);

class ZipExtractor final : public Extractor {
 public:
  ~ZipExtractor() override;

  ExtractorFeatures Features() const override;
  // As Extractor::Resume. Messages: "↻ Resuming @ %.1f%%" or "→ Starting
  // fresh extraction", "⇓ Pre-allocating %s on disk" and "⇒ Pre-allocated
  // in %s, nothing can stop us now" (fresh only), "Extracted %s" (result
  // line). Throws "zipextractor: invalid checkpoint: negative entry index
  // %d", the zip reader's, sources', sink's and save consumer's errors, and
  // "<name>: zip: checksum error" / "<name>: unexpected EOF" (size) for a
  // file whose content does not match its header. A fresh extraction that
  // fails (not ErrStop) takes back its unwritten reservations
  // (Sink::RemovePreallocated).
  ExtractorResult Resume(std::shared_ptr<ExtractorCheckpoint> checkpoint, Sink& sink) override;
  void SetConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) override;
  void SetSaveConsumer(std::shared_ptr<SaveConsumer> save_consumer) override;

  // The entry of every zip file in central-directory order, WriteOffset 0.
  std::vector<std::shared_ptr<Entry>> Entries() const;

 private:
  friend std::unique_ptr<ZipExtractor> New(core::io::ReaderAt& reader, int64_t size);
  struct Run;
  // The preallocation (fresh) and the entries from the checkpoint's on.
  void Extract(Run& run, bool fresh);
  ZipExtractor(core::io::ReaderAt& reader, std::unique_ptr<tessel::zip::Reader> zr);

  core::io::ReaderAt& reader_;
  std::unique_ptr<tessel::zip::Reader> zr_;
  std::shared_ptr<SaveConsumer> save_consumer_;
  std::shared_ptr<const quarn::state::Consumer> consumer_;
  keplin::ResumeSupport resume_support_ = ResumeSupportBlock;
};

// Opens the archive in reader[0, size) (borrowed: it must outlive the
// extractor). Throws the zip reader's error unchanged.
std::unique_ptr<ZipExtractor> New(core::io::ReaderAt& reader, int64_t size);

// Registers ZipExtractorState as "ZipExtractorState". Harmless twice.
void RegisterTypes();

}  // namespace keplin::zipextractor
