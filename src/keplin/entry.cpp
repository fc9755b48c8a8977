/*
 * Field lists that make the entry, checkpoint and result types storable records, plus the text
 * forms used to describe them. Stats walks the entries to count kinds and calls Size for the byte
 * total, which walks them again.
 */
#include "keplin/entry.h"

#include <fmt/format.h>

#include <cassert>

#include "core/record/describe.h"
#include "webrig/progress/format.h"

namespace keplin {

VESTORIA_RECORD(Entry) {
  FIELD(CanonicalPath);
  FIELD(Kind);
  FIELD(Mode);
  FIELD(CompressedSize);
  FIELD(UncompressedSize);
  FIELD(WriteOffset);
  FIELD(Linkname);
}

VESTORIA_RECORD(ExtractorCheckpoint) {
  FIELD(SourceCheckpoint);
  FIELD(EntryIndex);
  FIELD(Entry);
  FIELD(Progress);
  FIELD(Data);
}

VESTORIA_RECORD(ExtractorResult) {
  FIELD(Entries);
}

std::string EntryKindString(EntryKind k) {
  switch (k) {
    case EntryKindDir: return "dir";
    case EntryKindSymlink: return "symlink";
    case EntryKindFile: return "file";
  }
  // EntryKind is a plain int32_t, so a value outside the three constants, such as 3, can arrive
  // here.
  return "<unknown entry kind>";
}

std::string ToString(const Entry& e) {
  return fmt::format("{} ({} {})", e.CanonicalPath, webrig::progress::FormatBytes(e.UncompressedSize),
                     EntryKindString(e.Kind));
}

int64_t ExtractorResult::Size() const {
  int64_t total = 0;
  for (const auto& e : Entries) {
    assert(e != nullptr);
    total += e->UncompressedSize;
  }
  return total;
}

std::string ExtractorResult::Stats() const {
  int64_t files = 0, dirs = 0, symlinks = 0;
  for (const auto& e : Entries) {
    assert(e != nullptr);
    switch (e->Kind) {
      case EntryKindFile: ++files; break;
      case EntryKindDir: ++dirs; break;
      case EntryKindSymlink: ++symlinks; break;
      // An entry of another kind is in none of the three counts, yet its bytes are still in the
      // total from Size().
      default: break;
    }
  }
  return fmt::format("{} (in {} files, {} dirs, {} symlinks)", webrig::progress::FormatBytes(Size()), files, dirs,
                     symlinks);
}

}  // namespace keplin
