// One partition of an image written out as a sparse file, and a writer
// that leaves all-zero blocks as holes.
//
// The 7-Zip library decodes the partition's data chunks from a compacted
// copy of the image: the same data fork, followed by a property list whose
// only block table lists those chunks back to back. Each decoded byte is
// put at its own place in the file. Zero and free chunks, gaps between
// chunks and all-zero blocks of decoded data stay holes, so the disk used
// follows the data the image holds, and no time goes into making zeros.
//
// Thread safety: one call per file at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "core/io/io.h"
#include "core/io/os_file.h"
#include "plover/hdiutil/standin/udif.h"

namespace trund::sz {
class Lib;
}

namespace plover::hdiutil::standin {

// Writes partition `index` of `img` (read from `image`) into `out`, an
// empty file open for writing, whose size becomes the partition's. When
// the partition's table carries a CRC-32, the decoded bytes (holes
// included) are checked against it.
// Before anything is written, throws "volume of %d bytes is larger than
// the file system of %s can hold" when the file cannot be that long, or
// "volume holds up to %d bytes of data but the file system of %s has %d
// bytes free". Later: the library's errors, "udif: partition %d fails its
// CRC-32 check", "udif: partition %d decodes to %d bytes, not %d".
// REQUIRES: index < img.Tables.size().
void WritePartition(trund::sz::Lib& lib, core::io::OsFile& image, const Image& img, size_t index,
                    core::io::OsFile& out);

// A writer into `file` from offset 0 that seeks over all-zero blocks and
// sets the file's length on Close (it does not close the file). Throws the
// file's write and truncate errors.
std::shared_ptr<core::io::WriteCloser> NewSparseWriter(std::shared_ptr<core::io::OsFile> file);

}  // namespace plover::hdiutil::standin
