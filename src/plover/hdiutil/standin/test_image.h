// Tiny UDIF images built byte by byte, for tests only: any chunk list,
// sizes and offsets, including the ones no real tool would write.
#pragma once

#include <plist/plist.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plover/hdiutil/standin/plist_util.h"
#include "plover/hdiutil/standin/udif.h"

namespace plover::hdiutil::standin::testimage {

// For Offset and Length, a negative value means unset: Build then uses the place and size of Data.
// Offset 0 with Length 10 makes a chunk claim the fork's first ten bytes, even if another chunk
// owns them.
struct TinyChunk {
  TinyChunk(uint32_t type, uint64_t sector, uint64_t count, std::string data = "", int64_t offset = -1,
            int64_t length = -1)
      : Type(type), Sector(sector), Count(count), Data(std::move(data)), Offset(offset), Length(length) {}
  uint32_t Type;
  uint64_t Sector, Count;
  std::string Data;  // bytes appended to the data fork for this chunk
  int64_t Offset;    // when set, the chunk points here instead (relative to the fork)
  int64_t Length;    // when set, the length the chunk announces
};

// Chunks are not checked against Sectors, which lets tests build broken tables. CrcValue is
// written only when Crc is set.
struct TinyTable {
  TinyTable(uint64_t sectors, std::vector<TinyChunk> chunks = {}, uint64_t first = 0)
      : FirstSector(first), Sectors(sectors), Chunks(std::move(chunks)) {}
  std::string Name = "disk image (Apple_HFS : 1)";
  uint64_t FirstSector, Sectors;
  std::vector<TinyChunk> Chunks;
  bool Crc = false;
  uint32_t CrcValue = 0;
};

// Stores big-endian, the order U32 in udif.cpp reads: 0x01020304 becomes the bytes 01 02 03 04.
// The string must already reach at + 4.
inline void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}
inline void Put64(std::string& s, size_t at, uint64_t v) {
  Put32(s, at, uint32_t(v >> 32));
  Put32(s, at + 4, uint32_t(v));
}

inline std::string Zlib(const std::string& raw) {
  // compressBound gives the largest possible result; compress2 then sets n to the real size, and
  // the resize drops the unused tail.
  uLongf n = compressBound(raw.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  out.resize(n);
  return out;
}

inline uint32_t Crc32(const std::string& raw) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(raw.data()), uInt(raw.size())));
}

// The whole image: data fork, XML property list, trailer.
inline std::string Build(const std::vector<TinyTable>& tables, uint64_t disk_sectors) {
  std::string fork;
  Plist root(plist_new_dict());
  plist_t rf = plist_new_dict();
  plist_t blkx = plist_new_array();
  for (size_t ti = 0; ti < tables.size(); ++ti) {
    const TinyTable& t = tables[ti];
    // One record more than the chunks, for the end marker: two chunks give 204 + 40 * 3 = 324
    // bytes.
    std::string mish(204 + 40 * (t.Chunks.size() + 1), '\0');
    mish.replace(0, 4, "mish");
    Put32(mish, 4, 1);
    Put64(mish, 8, t.FirstSector);
    Put64(mish, 16, t.Sectors);
    Put32(mish, 32, 2056);
    Put32(mish, 36, uint32_t(ti));
    if (t.Crc) {
      Put32(mish, 64, kChecksumCRC32);
      Put32(mish, 68, 32);
      Put32(mish, 72, t.CrcValue);
    }
    Put32(mish, 200, uint32_t(t.Chunks.size() + 1));
    for (size_t i = 0; i <= t.Chunks.size(); ++i) {
      const size_t at = 204 + 40 * i;
      if (i == t.Chunks.size()) {
        Put32(mish, at, kChunkEnd);
        Put64(mish, at + 8, t.Sectors);
        continue;
      }
      const TinyChunk& c = t.Chunks[i];
      // Taken before Data is appended, so it points at the chunk's own first byte: chunks of 10
      // and 6 bytes land at 0 and 10. When Offset is set, Data is not appended, though its size
      // still serves as the default length.
      uint64_t off = c.Offset >= 0 ? uint64_t(c.Offset) : fork.size();
      if (c.Offset < 0) fork += c.Data;
      Put32(mish, at, c.Type);
      Put64(mish, at + 8, c.Sector);
      Put64(mish, at + 16, c.Count);
      Put64(mish, at + 24, off);
      Put64(mish, at + 32, c.Length >= 0 ? uint64_t(c.Length) : c.Data.size());
    }
    plist_t res = plist_new_dict();
    plist_dict_set_item(res, "Attributes", plist_new_string("0x0050"));
    plist_dict_set_item(res, "CFName", plist_new_string(t.Name.c_str()));
    plist_dict_set_item(res, "Data", plist_new_data(mish.data(), mish.size()));
    plist_dict_set_item(res, "ID", plist_new_string(std::to_string(ti).c_str()));
    plist_dict_set_item(res, "Name", plist_new_string(t.Name.c_str()));
    plist_array_append_item(blkx, res);
  }
  plist_dict_set_item(rf, "blkx", blkx);
  plist_dict_set_item(root.get(), "resource-fork", rf);
  const std::string xml = ToXML(root.get());
  // The fields left at zero include the data fork's offset, as the fork opens the file.
  std::string koly(512, '\0');
  koly.replace(0, 4, "koly");
  Put32(koly, 4, 4);
  Put32(koly, 8, 512);
  Put32(koly, 12, 1);
  Put64(koly, 32, fork.size());
  Put32(koly, 56, 1);
  Put32(koly, 60, 1);
  Put64(koly, 216, fork.size());
  // The property list starts right behind the fork, hence the fork's size as its offset just
  // above.
  Put64(koly, 224, xml.size());
  Put32(koly, 488, 1);
  Put64(koly, 492, disk_sectors);
  // The order must match the offsets in the trailer, and the trailer must come last because Read
  // looks for it in the final 512 bytes.
  return fork + xml + koly;
}

}  // namespace plover::hdiutil::standin::testimage
