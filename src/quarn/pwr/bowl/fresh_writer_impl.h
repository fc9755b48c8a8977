// The fresh entry writer: a plain file below a root, shared by the fresh
// bowl (output files) and the overlay bowl (plain stage files). Private to
// the bowl package.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "quarn/pwr/bowl/bowl.h"

namespace quarn::pwr::bowl {

class FreshEntryWriter final : public EntryWriter {
 public:
  // Writes `rel` below `root` (shared with the bowl).
  FreshEntryWriter(std::shared_ptr<const core::io::Root> root, std::string rel);
  // Parents made 0755; opened write-only, created 0644 when missing, never
  // truncated; a non-zero checkpoint offset is sought to.
  int64_t Resume(std::shared_ptr<WriterCheckpoint> checkpoint) override;
  void Write(core::io::ConstByteSpan data) override;
  int64_t Tell() const override { return offset_; }
  // fsync, then {Offset, no Data}.
  std::shared_ptr<WriterCheckpoint> Save() override;
  // Nothing to do: the bytes are in place.
  void Finalize() override {}
  void Close() override;

 private:
  std::shared_ptr<const core::io::Root> root_;
  std::string rel_;
  std::optional<core::io::OsFile> f_;
  int64_t offset_ = 0;
};

}  // namespace quarn::pwr::bowl
