/*
 * Parses a UDIF disk image and decodes its sectors on demand. Read starts from the trailer at the
 * end of the file, loads the property list it points to and has ParseBlockTable turn each "blkx"
 * entry into a table of chunks; CheckApart then compares the tables with each other. ReadSectors
 * works from such a table and goes back to the file for packed bytes, relying on the ranges
 * checked during parsing. FormatName looks only at the chunk kinds, while FilesystemOf decodes a
 * partition's first sectors to find a signature.
 */
#include "plover/hdiutil/standin/udif.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "core/io/input.h"
#include "plover/hdiutil/standin/plist_util.h"
#include "zolder/bzip2/bzip2.h"
#include "zolder/flate/flate.h"

namespace plover::hdiutil::standin {
namespace {

constexpr int64_t kTrailerSize = 512;
constexpr size_t kTableHeader = 204;
constexpr size_t kChunkSize = 40;
// The resource fork of a real image is a few hundred KiB at most.
constexpr uint64_t kMaxResourceFork = 64 << 20;
// A disk's size in bytes must fit a file offset.
constexpr uint64_t kMaxSectors = uint64_t(INT64_MAX) / kSectorSize;

uint32_t U32(const unsigned char* p) {
  // Each byte is widened before its shift; left as an int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t U64(const unsigned char* p) { return uint64_t(U32(p)) << 32 | U32(p + 4); }

// The prefix also marks errors raised here, which lets ReadSectors tell them from a decoder's.
[[noreturn]] void Fail(const std::string& what) { throw core::New("udif: " + what); }

void ReadExactAt(core::io::ReaderAt& r, void* buf, size_t n, int64_t off) {
  auto span = core::io::ByteSpan(static_cast<std::byte*>(buf), n);
  size_t got = 0;
  while (got < n) {
    // A read may return fewer bytes than asked for, so only a count of zero is taken as the end.
    size_t k = r.ReadAt(span.subspan(got), off + int64_t(got));
    if (k == 0) Fail("unexpected end of image");
    got += k;
  }
}

// Fits [off, off+len) inside [lo, hi)? Written to avoid overflow.
bool Inside(uint64_t off, uint64_t len, uint64_t lo, uint64_t hi) {
  // The sum off + len is never formed, as it could wrap. With off 10, len 5 and hi 12, the room
  // left is 2 and the range is refused. The test off <= hi has to come before the subtraction.
  return off >= lo && off <= hi && len <= hi - off;
}

// Partitions share no sector of the disk, and chunks no byte of the data
// fork: an image cannot make one stretch of packed bytes stand for more
// sectors than it holds.
void CheckApart(const Image& img) {
  // Indexes are sorted instead of the tables, so that messages can name partitions by their place
  // in the image.
  std::vector<size_t> order(img.Tables.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::pair(img.Tables[a].FirstSector, a) < std::pair(img.Tables[b].FirstSector, b);
  });
  for (size_t i = 1; i < order.size(); ++i) {
    const BlockTable &a = img.Tables[order[i - 1]], &b = img.Tables[order[i]];
    // Sorting makes the difference non-negative and lets neighbours stand for all pairs. A
    // partition of 8 sectors at 40 followed by one at 44 fails, since 4 < 8.
    if (b.FirstSector - a.FirstSector < a.SectorCount) {
      Fail(fmt::format("partitions {} and {} overlap", std::min(order[i - 1], order[i]), std::max(order[i - 1], order[i])));
    }
  }
  struct Span {
    uint64_t Offset, Length;
    size_t Table, Chunk;
  };
  std::vector<Span> spans;
  for (size_t t = 0; t < img.Tables.size(); ++t) {
    for (size_t c = 0; c < img.Tables[t].Chunks.size(); ++c) {
      const Chunk& ch = img.Tables[t].Chunks[c];
      // Zero and free chunks take no bytes from the fork, nor do empty ones, so they cannot
      // collide.
      if (ch.Type != kChunkZero && ch.Type != kChunkFree && ch.Length > 0) spans.push_back({ch.Offset, ch.Length, t, c});
    }
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return std::tie(a.Offset, a.Table, a.Chunk) < std::tie(b.Offset, b.Table, b.Chunk);
  });
  for (size_t i = 1; i < spans.size(); ++i) {
    const Span &a = spans[i - 1], &b = spans[i];
    if (b.Offset - a.Offset < a.Length) {
      // Spans are sorted by offset, but the message names the chunk that comes later in table
      // order as the one reading the other's bytes.
      const bool a_first = std::tie(a.Table, a.Chunk) < std::tie(b.Table, b.Chunk);
      const Span &first = a_first ? a : b, &second = a_first ? b : a;
      Fail(fmt::format("chunk {} of partition {} reads data-fork bytes of chunk {} of partition {}", second.Chunk,
                       second.Table, first.Chunk, first.Table));
    }
  }
}

}  // namespace

const core::Error& ErrEncrypted() {
  // Built on the first call and never destroyed, so the reference stays valid until the process
  // ends.
  static const core::Error* e = new core::Error(core::New("udif: image is encrypted"));
  return *e;
}

BlockTable ParseBlockTable(std::string_view data, uint64_t fork_offset, uint64_t fork_length) {
  if (data.size() < kTableHeader) Fail(fmt::format("block table of {} bytes is too short", data.size()));
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (std::memcmp(p, "mish", 4) != 0) Fail("block table has no \"mish\" signature");
  BlockTable t;
  t.FirstSector = U64(p + 8);
  t.SectorCount = U64(p + 16);
  // This bound keeps the later sums of sectors, and their products with kSectorSize, from
  // overflowing.
  if (t.SectorCount > kMaxSectors) Fail(fmt::format("a partition of {} sectors is too large", t.SectorCount));
  t.ChecksumType = U32(p + 64);
  t.Checksum = U32(p + 72);
  const uint32_t n = U32(p + 200);
  // Divides the room instead of multiplying the announced count. A table of 284 bytes has room for
  // (284 - 204) / 40 = 2 records, so a count of 3 is refused.
  if ((data.size() - kTableHeader) / kChunkSize < n) {
    Fail(fmt::format("block table announces {} chunks but holds {}", n, (data.size() - kTableHeader) / kChunkSize));
  }
  // Chunks follow each other: each starts where the one before it ended or later.
  uint64_t next = 0;
  // Position of the last kept record, for the message; it can differ from its index in t.Chunks
  // because comment records are skipped.
  uint32_t prev = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char* c = p + kTableHeader + i * kChunkSize;
    Chunk ch{U32(c), U64(c + 8), U64(c + 16), U64(c + 24), U64(c + 32)};
    // The end marker stops the parse even if the announced count goes on. Neither it nor a comment
    // record has its ranges checked or is kept.
    if (ch.Type == kChunkEnd) break;
    if (ch.Type == kChunkComment) continue;
    if (!Inside(ch.Sector, ch.SectorCount, 0, t.SectorCount)) {
      Fail(fmt::format("chunk {} covers sectors outside its partition", i));
    }
    // Gaps are allowed and read as zeros. After a chunk covering sectors 0 to 7, one starting at 8
    // or 12 passes and one at 4 does not.
    if (!t.Chunks.empty() && ch.Sector < next) Fail(fmt::format("chunks {} and {} overlap or are out of order", prev, i));
    next = ch.Sector + ch.SectorCount;
    prev = i;
    // Zero and free chunks have no stored bytes, so their offset and length are neither used nor
    // checked.
    if (ch.Type != kChunkZero && ch.Type != kChunkFree &&
        !Inside(ch.Offset, ch.Length, fork_offset, fork_offset + fork_length)) {
      Fail(fmt::format("chunk {} lies outside the data fork", i));
    }
    t.Chunks.push_back(ch);
  }
  return t;
}

Image Read(core::io::ReaderAt& r, int64_t size) {
  // Must come first: the offsets below are computed as size - kTrailerSize, which would be
  // negative for a shorter file.
  if (size < kTrailerSize) Fail("file too small for an image trailer");
  std::array<unsigned char, 8> head{};
  ReadExactAt(r, head.data(), head.size(), 0);
  // An encrypted image is marked either at its start or in its last 8 bytes. Both places are tried
  // before the "koly" test, which would otherwise report such a file as no UDIF image at all.
  if (std::memcmp(head.data(), "encrcdsa", 8) == 0) throw ErrEncrypted();
  std::array<unsigned char, kTrailerSize> k{};
  ReadExactAt(r, k.data(), k.size(), size - kTrailerSize);
  if (std::memcmp(k.data() + kTrailerSize - 8, "cdsaencr", 8) == 0) throw ErrEncrypted();
  if (std::memcmp(k.data(), "koly", 4) != 0) Fail("no \"koly\" trailer: not a UDIF image");
  if (U32(k.data() + 8) != kTrailerSize) Fail(fmt::format("trailer size {} is not 512", U32(k.data() + 8)));
  // All that lies before the trailer; the data fork and the property list must each fit inside it.
  const uint64_t body = uint64_t(size - kTrailerSize);
  Image img;
  img.DataForkOffset = U64(k.data() + 24);
  img.DataForkLength = U64(k.data() + 32);
  img.DataChecksumType = U32(k.data() + 80);
  img.SectorCount = U64(k.data() + 492);
  if (img.SectorCount > kMaxSectors) Fail(fmt::format("a disk of {} sectors is too large", img.SectorCount));
  const uint64_t xml_off = U64(k.data() + 216), xml_len = U64(k.data() + 224);
  if (!Inside(img.DataForkOffset, img.DataForkLength, 0, body)) Fail("data fork lies outside the file");
  if (xml_len == 0) Fail("image has no resource fork property list");
  // Tested before the resize below, so the announced length cannot ask for more than 64 MiB of
  // memory.
  if (xml_len > kMaxResourceFork) {
    Fail(fmt::format("resource fork property list of {} bytes is over the limit of {} bytes", xml_len,
                     kMaxResourceFork));
  }
  if (!Inside(xml_off, xml_len, 0, body)) Fail("resource fork property list lies outside the file");
  img.ResourceFork.resize(xml_len);
  ReadExactAt(r, img.ResourceFork.data(), xml_len, int64_t(xml_off));

  Plist root = ParsePlist(img.ResourceFork);
  if (!root) Fail("resource fork is not a property list");
  plist_t fork = DictOf(root.get(), "resource-fork", PLIST_DICT);
  if (fork == nullptr) Fail("property list has no \"resource-fork\" dictionary");
  plist_t blkx = DictOf(fork, "blkx", PLIST_ARRAY);
  if (blkx == nullptr || plist_array_get_size(blkx) == 0) Fail("resource fork has no \"blkx\" tables");
  for (uint32_t i = 0; i < plist_array_get_size(blkx); ++i) {
    // Borrowed from root, as are fork and blkx; what is kept in the table is copied out as
    // strings.
    plist_t res = plist_array_get_item(blkx, i);
    std::optional<std::string> data = DictData(res, "Data");
    if (!data) Fail(fmt::format("blkx resource {} has no data", i));
    BlockTable t = ParseBlockTable(*data, img.DataForkOffset, img.DataForkLength);
    t.Name = DictString(res, "Name").value_or("");
    if (t.Name.empty()) t.Name = DictString(res, "CFName").value_or("");
    t.ID = DictString(res, "ID").value_or("");
    // A trailer that gives 0 sectors sets no bound for the partitions.
    if (img.SectorCount != 0 && !Inside(t.FirstSector, t.SectorCount, 0, img.SectorCount)) {
      Fail(fmt::format("partition {} lies outside the disk's {} sectors", i, img.SectorCount));
    }
    img.Tables.push_back(std::move(t));
  }
  // Has to wait until the last table is in, because it compares partitions and chunks across all
  // of them.
  CheckApart(img);
  return img;
}

std::vector<std::byte> ReadSectors(core::io::ReaderAt& r, const BlockTable& t, uint64_t sector, uint64_t count) {
  // Starts out zeroed, which is what gaps between chunks and sectors past the last chunk are left
  // as.
  std::vector<std::byte> out(count * kSectorSize);
  const uint64_t end = sector + count;
  for (const Chunk& c : t.Chunks) {
    const uint64_t cs = c.Sector, ce = c.Sector + c.SectorCount;
    if (ce <= sector || cs >= end) continue;
    if (c.Type == kChunkZero || c.Type == kChunkFree) continue;  // out is zero already
    // Decoded bytes of this chunk to skip, then to keep.
    const uint64_t from = std::max(cs, sector), to = std::min(ce, end);
    // For a chunk of sectors 8 to 15 and a request for 10 to 19, from is 10 and to is 16: two
    // sectors are skipped, six are kept, and they land at the start of out.
    const uint64_t skip = (from - cs) * kSectorSize, keep = (to - from) * kSectorSize;
    std::byte* dst = out.data() + (from - sector) * kSectorSize;
    if (c.Type == kChunkRaw) {
      if (c.Length < skip + keep) Fail("raw chunk is shorter than its sectors");
      // Raw bytes map one to one onto sectors, so the read can begin at the first wanted byte.
      ReadExactAt(r, dst, keep, int64_t(c.Offset + skip));
      continue;
    }
    std::vector<std::byte> packed(c.Length);
    ReadExactAt(r, packed.data(), packed.size(), int64_t(c.Offset));
    core::io::SpanInput in(packed);
    in.Borrow();
    // A packed stream decodes only from its beginning, so the skipped part is decoded too and
    // dropped at the copy. Decoding stops at skip + keep; what follows in the chunk is not needed.
    std::vector<std::byte> buf(skip + keep);
    size_t got = 0;
    try {
      if (c.Type == kChunkZlib) {
        // The zlib header rules: method 8 (deflate), the two bytes as one number divisible by 31,
        // and no preset dictionary. 0x78 0x9C passes, as 0x789C is 30876 = 31 * 996.
        if (packed.size() < 2 || (uint32_t(packed[0]) & 0x0f) != 8 ||
            ((uint32_t(packed[0]) << 8 | uint32_t(packed[1])) % 31) != 0 || (uint32_t(packed[1]) & 0x20) != 0) {
          Fail("zlib chunk has no valid header");
        }
        // The flate reader expects bare deflate data, so the two header bytes are stepped over
        // first.
        in.Consume(2);
        auto dec = zolder::flate::NewReader(in);
        while (got < buf.size()) {
          size_t n = dec->Read(core::io::ByteSpan(buf).subspan(got));
          if (n == 0) break;
          got += n;
        }
      } else if (c.Type == kChunkBzip2) {
        auto dec = zolder::bzip2::NewSaverReader(in);
        while (got < buf.size()) {
          auto res = dec->Read(core::io::ByteSpan(buf).subspan(got));
          // An empty read alone does not end this loop; the decoder must report its end as well.
          if (res.n == 0 && res.status == core::io::ReadStatus::kEnd) break;
          got += res.n;
        }
      } else {
        Fail(fmt::format("chunk kind 0x{:08x} is not supported", c.Type));
      }
    } catch (const core::Error& e) {
      // Errors from Fail already carry the prefix and pass unchanged; a decoder's own error is
      // wrapped to gain it.
      if (std::string_view(e.what()).starts_with("udif: ")) throw;
      throw core::Wrap(e, "udif: decoding chunk");
    }
    if (got < buf.size()) Fail("compressed chunk is shorter than its sectors");
    std::memcpy(dst, buf.data() + skip, keep);
  }
  return out;
}

std::string FormatName(const Image& img) {
  bool zlib = false, bz = false, adc = false, lzfse = false, lzma = false;
  for (const auto& t : img.Tables) {
    for (const auto& c : t.Chunks) {
      zlib |= c.Type == kChunkZlib;
      bz |= c.Type == kChunkBzip2;
      adc |= c.Type == kChunkADC;
      lzfse |= c.Type == kChunkLzfse;
      lzma |= c.Type == kChunkLzma;
    }
  }
  // An image may mix kinds, and the first match in this order names it: zlib and bzip2 chunks
  // together give "UDBZ". Raw, zero and free chunks alone fall through to "UDRO".
  if (lzma) return "ULMO";
  if (lzfse) return "ULFO";
  if (bz) return "UDBZ";
  if (zlib) return "UDZO";
  if (adc) return "UDCO";
  return "UDRO";
}

std::string FormatDescription(const std::string& format) {
  if (format == "UDZO") return "UDIF read-only compressed (zlib)";
  if (format == "UDBZ") return "UDIF read-only compressed (bzip2)";
  if (format == "UDCO") return "UDIF read-only compressed (ADC)";
  if (format == "ULFO") return "UDIF read-only compressed (lzfse)";
  if (format == "ULMO") return "UDIF read-only compressed (lzma)";
  return "UDIF read-only";
}

std::string PartitionHint(const std::string& name) {
  auto open = name.rfind('(');
  if (open == std::string::npos) return name;
  // Cuts from the last "(" to the nearer of " :" and ")", so "disk image (Apple_HFS : 1)" gives
  // "Apple_HFS". With neither present the count is huge and substr stops at the end of the name.
  return name.substr(open + 1, std::min(name.find(" :", open), name.find(')', open)) - open - 1);
}

std::string FilesystemOf(core::io::ReaderAt& r, const BlockTable& t) {
  // The HFS signatures sit at byte 1024, in the third sector, so a smaller partition cannot be
  // recognised.
  if (t.SectorCount < 3) return "";
  std::vector<std::byte> s = ReadSectors(r, t, 0, 3);
  auto at = [&](size_t off, const char* sig, size_t n) { return std::memcmp(s.data() + off, sig, n) == 0; };
  if (at(32, "NXSB", 4)) return "APFS";
  if (at(1024, "H+", 2)) return "HFS+";
  if (at(1024, "HX", 2)) return "HFSX";
  if (at(1024, "BD", 2)) return "HFS";
  return "";
}

}  // namespace plover::hdiutil::standin
