// Reader of UDIF disk images: the 512-byte "koly" trailer, the property
// list of the resource fork it points at, and the "blkx" block tables (one
// per partition) that map sectors of the disk onto chunks of the data fork.
//
// Every number in the trailer and in a block table is big-endian. Every
// offset and count read from the file is checked against the file's size
// before it is used, so a damaged image is an error, never a read outside
// it or an allocation sized by the file.
//
// Thread safety: an Image is a plain value; readers are the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/io.h"

namespace plover::hdiutil::standin {

// Chunk kinds of a block table.
enum ChunkType : uint32_t {
  kChunkZero = 0x00000000,
  kChunkRaw = 0x00000001,
  kChunkFree = 0x00000002,
  kChunkADC = 0x80000004,
  kChunkZlib = 0x80000005,
  kChunkBzip2 = 0x80000006,
  kChunkLzfse = 0x80000007,
  kChunkLzma = 0x80000008,
  kChunkComment = 0x7ffffffe,
  kChunkEnd = 0xffffffff,
};

constexpr int64_t kSectorSize = 512;
constexpr uint32_t kChecksumCRC32 = 2;

struct Chunk {
  uint32_t Type = 0;
  uint64_t Sector = 0;       // relative to the table's first sector
  uint64_t SectorCount = 0;
  uint64_t Offset = 0;       // in the file
  uint64_t Length = 0;
};

struct BlockTable {
  std::string Name;          // the resource's "Name" (or "CFName")
  std::string ID;
  uint64_t FirstSector = 0;
  uint64_t SectorCount = 0;
  uint32_t ChecksumType = 0;
  uint32_t Checksum = 0;     // first word of the checksum (CRC-32)
  std::vector<Chunk> Chunks; // without comments and the end marker
};

struct Image {
  uint32_t DataChecksumType = 0;
  uint64_t DataForkOffset = 0;
  uint64_t DataForkLength = 0;
  uint64_t SectorCount = 0;  // the trailer's count of disk sectors
  std::string ResourceFork;  // the property list as stored (XML or binary)
  std::vector<BlockTable> Tables;
};

// "udif: image is encrypted": encrypted images are refused by name.
const core::Error& ErrEncrypted();

// Reads the trailer, the property list and every block table of an image
// of `size` bytes. Throws "udif: ..." naming what is wrong: no trailer, a
// field pointing outside the file, a property list that does not parse or
// lacks "resource-fork"/"blkx", a table shorter than its chunk count, a disk
// or partition whose size in bytes overflows a file offset, partitions that
// overlap or exceed the disk, chunks that overlap, run out of order or
// exceed their partition, chunks that share bytes of the data fork.
Image Read(core::io::ReaderAt& r, int64_t size);

// Parses one "mish" block table (its resource's data bytes) for an image
// whose data fork spans [fork_offset, fork_offset + fork_length). Throws
// "udif: block table ..." and "udif: chunk ..." (see Read).
BlockTable ParseBlockTable(std::string_view data, uint64_t fork_offset, uint64_t fork_length);

// The bytes of `count` sectors of a table from `sector` on (relative to the
// table), decoded. The result is allocated whole: keep `count` small enough
// to hold in memory. Throws "udif: ..." for a damaged chunk or an
// unsupported chunk kind.
std::vector<std::byte> ReadSectors(core::io::ReaderAt& r, const BlockTable& t, uint64_t sector, uint64_t count);

// "UDZO", "UDBZ", "UDRO", "UDCO", "ULFO", "ULMO" from the chunk kinds;
// and its description ("UDIF read-only compressed (zlib)", ...).
std::string FormatName(const Image& img);
std::string FormatDescription(const std::string& format);

// The content hint of a partition's name: "x (Apple_HFS : 1)" gives "Apple_HFS".
std::string PartitionHint(const std::string& name);

// What the volume signature of a partition's first sectors says: "HFS+",
// "HFSX", "HFS", "APFS", or "" when none is known.
std::string FilesystemOf(core::io::ReaderAt& r, const BlockTable& t);

}  // namespace plover::hdiutil::standin
