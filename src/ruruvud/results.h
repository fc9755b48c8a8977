// Result records that several commands print as the "value" of a "result"
// message (comm::Result). Their JSON member names are fixed.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"

namespace ruruvud {

// One extracted entry ("type": "entry"), printed by `unzip`.
struct FileExtractedResult {
  std::string Type;  // "type"
  std::string Path;  // "path"
};
VESTORIA_RECORD_DECL(FileExtractedResult);

// One mirrored entry ("type": "entry"), printed by `ditto`.
struct FileMirroredResult {
  std::string Type;  // "type"
  std::string Path;  // "path"
};
VESTORIA_RECORD_DECL(FileMirroredResult);

// `walk`: "entry" with a path per file, then "totalSize" with the size.
struct WalkResult {
  std::string Type;  // "type"
  std::string Path;  // "path", left out when empty
  int64_t Size = 0;  // "size", left out when 0
};
VESTORIA_RECORD_DECL(WalkResult);

// `file`: what an inspected file holds. No member is ever left out.
struct ContainerResult {
  std::string Type;                // "type"
  std::optional<std::vector<std::string>> Spell;  // "spell": null but for "other"
  int64_t NumFiles = 0;            // "numFiles"
  int64_t NumDirs = 0;             // "numDirs"
  int64_t NumSymlinks = 0;         // "numSymlinks"
  int64_t UncompressedSize = 0;    // "uncompressedSize"
};
VESTORIA_RECORD_DECL(ContainerResult);

}  // namespace ruruvud
