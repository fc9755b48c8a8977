#include "plover/hdiutil/standin/volume.h"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/path.h"
#include "plover/hdiutil/standin/plist_util.h"
#include "trund/sz/sz.h"

namespace plover::hdiutil::standin {
namespace {

// Holes are made in whole blocks of the file; smaller zero runs are written.
constexpr uint64_t kBlock = 4096;

// A real block of decoded data rarely starts with a zero byte, so the test
// usually ends at the first byte.
bool IsZero(const std::byte* p, size_t n) {
  return n == 0 || (p[0] == std::byte{0} && std::memcmp(p, p + 1, n - 1) == 0);
}

// Writes [p, p+n) at `at` in `f`, leaving out every block-aligned block of zeros.
void PutSparse(core::io::OsFile& f, const std::byte* p, size_t n, uint64_t at) {
  size_t run = 0, run_len = 0;  // the pending stretch of non-zero blocks
  size_t i = 0;
  while (i < n) {
    const size_t len = std::min<uint64_t>(n - i, kBlock - (at + i) % kBlock);
    if (IsZero(p + i, len)) {
      if (run_len > 0) f.WriteAt(core::io::ConstByteSpan(p + run, run_len), int64_t(at + run));
      run_len = 0;
    } else {
      if (run_len == 0) run = i;
      run_len += len;
    }
    i += len;
  }
  if (run_len > 0) f.WriteAt(core::io::ConstByteSpan(p + run, run_len), int64_t(at + run));
}

// The CRC-32 of `crc`'s bytes followed by `n` zero bytes, in O(log n).
uint32_t CrcZeros(uint32_t crc, uint64_t n) {
  static const std::array<uint32_t, 64> powers = [] {
    std::array<uint32_t, 64> p{};
    const unsigned char zero = 0;
    p[0] = uint32_t(crc32(0, &zero, 1));  // of one zero byte
    for (size_t k = 1; k < p.size(); ++k) p[k] = uint32_t(crc32_combine64(p[k - 1], p[k - 1], z_off64_t(1) << (k - 1)));
    return p;
  }();
  for (size_t k = 0; k < 63 && (n >> k) != 0; ++k) {
    if ((n >> k) & 1) crc = uint32_t(crc32_combine64(crc, powers[k], z_off64_t(1) << k));
  }
  return crc;
}

// Where the decoded bytes of the compacted table go in the partition.
struct Segment {
  uint64_t From;    // offset in the decoded stream
  uint64_t To;      // offset in the partition
  uint64_t Length;
};

// Puts the decoded stream of the compacted table at the partition's offsets
// and keeps the partition's CRC-32 (holes as zeros) when asked to.
class Scatter final : public core::io::WriteCloser {
 public:
  Scatter(core::io::OsFile& out, std::vector<Segment> segs, bool crc) : out_(out), segs_(std::move(segs)), crc_on_(crc) {}

  void Write(core::io::ConstByteSpan d) override {
    const std::byte* p = d.data();
    size_t n = d.size();
    while (n > 0) {
      while (seg_ < segs_.size() && pos_ >= segs_[seg_].From + segs_[seg_].Length) ++seg_;
      if (seg_ == segs_.size()) throw core::New("udif: the volume decodes to more bytes than its chunks hold");
      const Segment& s = segs_[seg_];
      const uint64_t at = s.To + (pos_ - s.From);
      const size_t k = size_t(std::min<uint64_t>(n, s.From + s.Length - pos_));
      if (crc_on_) {
        crc_ = CrcZeros(crc_, at - crc_pos_);
        crc_ = uint32_t(crc32_z(crc_, reinterpret_cast<const Bytef*>(p), k));
        crc_pos_ = at + k;
      }
      PutSparse(out_, p, k, at);
      p += k;
      n -= k;
      pos_ += k;
    }
  }
  void Close() override {}

  uint64_t Written() const { return pos_; }
  // The CRC-32 of the whole partition of `size` bytes.
  uint32_t Crc(uint64_t size) const { return CrcZeros(crc_, size - crc_pos_); }

 private:
  core::io::OsFile& out_;
  std::vector<Segment> segs_;
  bool crc_on_;
  size_t seg_ = 0;
  uint64_t pos_ = 0;
  uint32_t crc_ = 0;
  uint64_t crc_pos_ = 0;
};

// The image's own bytes, then a new property list and trailer.
class Compacted final : public trund::sz::ReaderAtCloser {
 public:
  Compacted(core::io::OsFile& image, int64_t size, std::string tail) : image_(image), size_(size), tail_(std::move(tail)) {}
  int64_t Size() const { return size_ + int64_t(tail_.size()); }
  size_t ReadAt(core::io::ByteSpan buf, int64_t off) override {
    size_t got = 0;
    if (off < size_) {
      got = image_.ReadAt(buf.first(size_t(std::min<int64_t>(int64_t(buf.size()), size_ - off))), off);
      if (off + int64_t(got) < size_) return got;  // the image itself ended early
    }
    const int64_t t = off + int64_t(got) - size_;
    if (t < int64_t(tail_.size()) && got < buf.size()) {
      const size_t k = std::min(buf.size() - got, tail_.size() - size_t(t));
      std::memcpy(buf.data() + got, tail_.data() + t, k);
      got += k;
    }
    return got;
  }
  void Close() override {}

 private:
  core::io::OsFile& image_;
  int64_t size_;
  std::string tail_;
};

void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}
void Put64(std::string& s, size_t at, uint64_t v) {
  Put32(s, at, uint32_t(v >> 32));
  Put32(s, at + 4, uint32_t(v));
}

bool HoldsData(const Chunk& c) { return c.Type != kChunkZero && c.Type != kChunkFree; }

// The property list and trailer of an image whose one partition is the
// data chunks of `t`, back to back; no checksums (they are checked here).
std::string CompactedTail(const Image& img, const BlockTable& t, uint64_t sectors, int64_t image_size) {
  size_t n = 0;
  uint64_t biggest = 0;
  for (const Chunk& c : t.Chunks) {
    if (!HoldsData(c)) continue;
    ++n;
    biggest = std::max(biggest, c.SectorCount);
  }
  std::string mish(204 + 40 * (n + 1), '\0');
  mish.replace(0, 4, "mish");
  Put32(mish, 4, 1);
  Put64(mish, 16, sectors);
  Put32(mish, 32, uint32_t(std::min<uint64_t>(biggest + 8, UINT32_MAX)));
  Put32(mish, 200, uint32_t(n + 1));
  size_t at = 204;
  uint64_t sector = 0;
  for (const Chunk& c : t.Chunks) {
    if (!HoldsData(c)) continue;
    Put32(mish, at, c.Type);
    Put64(mish, at + 8, sector);
    Put64(mish, at + 16, c.SectorCount);
    Put64(mish, at + 24, c.Offset);
    Put64(mish, at + 32, c.Length);
    sector += c.SectorCount;
    at += 40;
  }
  Put32(mish, at, kChunkEnd);
  Put64(mish, at + 8, sectors);

  Plist root(plist_new_dict());
  plist_t fork = plist_new_dict();
  plist_t blkx = plist_new_array();
  plist_t res = plist_new_dict();
  plist_dict_set_item(res, "Attributes", plist_new_string("0x0050"));
  plist_dict_set_item(res, "CFName", plist_new_string(t.Name.c_str()));
  plist_dict_set_item(res, "Data", plist_new_data(mish.data(), mish.size()));
  plist_dict_set_item(res, "ID", plist_new_string("0"));
  plist_dict_set_item(res, "Name", plist_new_string(t.Name.c_str()));
  plist_array_append_item(blkx, res);
  plist_dict_set_item(fork, "blkx", blkx);
  plist_dict_set_item(root.get(), "resource-fork", fork);
  std::string tail = ToXML(root.get());

  std::string koly(512, '\0');
  koly.replace(0, 4, "koly");
  Put32(koly, 4, 4);
  Put32(koly, 8, 512);
  Put32(koly, 12, 1);
  Put64(koly, 24, img.DataForkOffset);
  Put64(koly, 32, img.DataForkLength);
  Put32(koly, 56, 1);
  Put32(koly, 60, 1);
  Put64(koly, 216, uint64_t(image_size));
  Put64(koly, 224, tail.size());
  Put32(koly, 488, 1);
  Put64(koly, 492, sectors);
  return tail + koly;
}

// Refuses, before anything is written, a volume that its file system could
// not hold: longer than a file there may be, or with more data than is free.
void Reserve(core::io::OsFile& out, uint64_t size, uint64_t data) {
  const std::string where = core::io::DirName(out.Name());
  struct statvfs vfs {};
  if (::fstatvfs(out.Fd(), &vfs) == 0) {
    const unsigned __int128 free_bytes = (unsigned __int128)vfs.f_bavail * vfs.f_frsize;
    if (data > free_bytes) {
      throw core::Errorf("volume holds up to {} bytes of data but the file system of {} has {} bytes free", data, where,
                         uint64_t(free_bytes));
    }
  }
  while (::ftruncate(out.Fd(), off_t(size)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EFBIG || errno == EINVAL) {
      throw core::Errorf("volume of {} bytes is larger than the file system of {} can hold", size, where);
    }
    throw core::ErrnoError("truncate", out.Name());
  }
}

class SparseWriter final : public core::io::WriteCloser {
 public:
  explicit SparseWriter(std::shared_ptr<core::io::OsFile> f) : f_(std::move(f)) {}
  void Write(core::io::ConstByteSpan d) override {
    PutSparse(*f_, d.data(), d.size(), pos_);
    pos_ += d.size();
  }
  void Close() override { f_->Truncate(int64_t(pos_)); }

 private:
  std::shared_ptr<core::io::OsFile> f_;
  uint64_t pos_ = 0;
};

}  // namespace

void WritePartition(trund::sz::Lib& lib, core::io::OsFile& image, const Image& img, size_t index,
                    core::io::OsFile& out) {
  const BlockTable& t = img.Tables.at(index);
  std::vector<Segment> segs;
  uint64_t from = 0;
  for (const Chunk& c : t.Chunks) {
    if (!HoldsData(c)) continue;
    segs.push_back({from, c.Sector * kSectorSize, c.SectorCount * kSectorSize});
    from += c.SectorCount * kSectorSize;
  }
  const uint64_t size = t.SectorCount * kSectorSize;
  Reserve(out, size, from);
  const bool crc = t.ChecksumType == kChecksumCRC32;
  auto scatter = std::make_shared<Scatter>(out, segs, crc);
  if (from > 0) {
    const int64_t image_size = image.Stat().Size();
    Compacted view(image, image_size, CompactedTail(img, t, from / kSectorSize, image_size));
    auto in = trund::sz::NewInStream(&view, "dmg", view.Size());
    std::unique_ptr<trund::sz::Archive> arc;
    try {
      arc = lib.OpenArchive(*in, false);
    } catch (const core::Error& e) {
      throw core::Wrap(e, fmt::format("opening partition {}", index));
    }
    auto item = arc->GetItemCount() == 1 ? arc->GetItem(0) : nullptr;
    if (!item) throw core::Errorf("opening partition {}: the library sees no partition", index);
    auto stream = trund::sz::NewOutStream(scatter);
    arc->Extract(*item, *stream);
  }
  if (scatter->Written() != from) {
    throw core::Errorf("udif: partition {} decodes to {} bytes, not {}", index, scatter->Written(), from);
  }
  if (crc && scatter->Crc(size) != t.Checksum) throw core::Errorf("udif: partition {} fails its CRC-32 check", index);
}

std::shared_ptr<core::io::WriteCloser> NewSparseWriter(std::shared_ptr<core::io::OsFile> file) {
  return std::make_shared<SparseWriter>(std::move(file));
}

}  // namespace plover::hdiutil::standin
