/*
 * Opens a zip archive from a random-access source and streams its entries out. NewReader runs
 * init, which finds the end record in the tail, walks the central directory into File objects,
 * re-decodes names and sorts the record starts to find overlaps. Opening a File re-reads its local
 * header to locate the data, picks a decompressor by method and wraps it in a ChecksumReader that
 * checks length and CRC as bytes pass. The source must outlive the reader, and the reader the
 * streams opened from it.
 */
#include "tessel/zip/reader.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/io/buffer.h"
#include "core/io/section.h"
#include "tessel/zip/zip_impl.h"
#include "zolder/flate/flate.h"

namespace tessel::zip {

using core::io::ByteSpan;
using core::io::ConstByteSpan;
using namespace detail;

const core::Error& ErrFormat() {
  static const core::Error err = core::Sentinel("zip: not a valid zip file");
  return err;
}
const core::Error& ErrAlgorithm() {
  static const core::Error err = core::Sentinel("zip: unsupported compression algorithm");
  return err;
}
const core::Error& ErrChecksum() {
  static const core::Error err = core::Sentinel("zip: checksum error");
  return err;
}
const core::Error& ErrTooLarge() {
  static const core::Error err = core::Sentinel("zip: entry is larger than its header says");
  return err;
}
// As the usual unzip says it.
constexpr const char* kOverlapReason = "invalid zip file with overlapped components (possible zip bomb)";

const core::Error& ErrOverlap() {
  static const core::Error err = core::Sentinel(fmt::format("zip: {}", kOverlapReason));
  return err;
}

int64_t MaxUncompressedSize(uint16_t method, int64_t compressed) {
  if (compressed <= 0) return 0;
  if (method == kStore) return compressed;
  // Deflate's densest block: 258 bytes per 2 bits, about 1032:1.
  constexpr int64_t kRatio = 1032;
  if (compressed > std::numeric_limits<int64_t>::max() / kRatio) return std::numeric_limits<int64_t>::max();
  return compressed * kRatio;
}

namespace {

// Little-endian fields taken one after another from a byte view.
struct ReadBuf {
  const std::byte* p;
  size_t n;
  // These calls do not test the length: the caller must check n first, because n is unsigned and
  // wraps when more is taken than is left.
  uint16_t U16() { uint16_t v = Le16(p); Skip(2); return v; }
  uint32_t U32() { uint32_t v = Le32(p); Skip(4); return v; }
  uint64_t U64() { uint64_t v = Le64(p); Skip(8); return v; }
  void Skip(size_t k) { p += k; n -= k; }
  ReadBuf Sub(size_t k) { ReadBuf b{p, k}; Skip(k); return b; }
};

// ---- DecompressorRegistry and built-in decompressors ----

class StoreReader final : public core::io::ReadCloser {
 public:
  explicit StoreReader(std::unique_ptr<core::io::Reader> r) : r_(std::move(r)) {}
  size_t Read(ByteSpan buf) override { return r_->Read(buf); }
  void Close() override {}

 private:
  std::unique_ptr<core::io::Reader> r_;
};

// Guards the pool vector alone. Close takes it while holding its reader's mu_, so code holding
// this lock must not wait for a mu_.
std::mutex flate_reader_pool_mu;
std::vector<std::unique_ptr<zolder::flate::ReadCloser>>& FlatePool() {
  static auto* pool = new std::vector<std::unique_ptr<zolder::flate::ReadCloser>>();
  return *pool;
}

// An inflater from the pool; serialises Read and Close so that a Close from
// another thread cannot hand the decoder back in the middle of a read.
class PooledFlateReader final : public core::io::ReadCloser {
 public:
  explicit PooledFlateReader(std::unique_ptr<core::io::Reader> in) : in_(std::move(in)) {
    {
      std::lock_guard lock(flate_reader_pool_mu);
      auto& pool = FlatePool();
      if (!pool.empty()) {
        fr_ = std::move(pool.back());
        pool.pop_back();
      }
    }
    if (fr_) {
      // A recycled decoder last read another entry's input, which that reader's Close destroys, so
      // it must be pointed at this one before any Read.
      fr_->Reset(*in_);
    } else {
      fr_ = zolder::flate::NewReader(*in_);
    }
  }
  ~PooledFlateReader() override {
    try {
      Close();
    } catch (const core::Error&) {
      // A destructor cannot report; callers who care call Close.
    }
  }
  size_t Read(ByteSpan buf) override {
    std::lock_guard lock(mu_);
    if (!fr_) throw core::New("Read after Close");
    return fr_->Read(buf);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (!fr_) return;
    std::unique_ptr<zolder::flate::ReadCloser> fr = std::move(fr_);
    // The error is held back until the decoder is in the pool and the input is freed; thrown at
    // once, it would skip both.
    std::optional<core::Error> err;
    try {
      fr->Close();
    } catch (const core::Error& e) {
      err = e;
    }
    {
      std::lock_guard pool_lock(flate_reader_pool_mu);
      FlatePool().push_back(std::move(fr));
    }
    in_.reset();
    if (err) throw *err;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<core::io::Reader> in_;
  std::unique_ptr<zolder::flate::ReadCloser> fr_;
};

struct DecompressorRegistry {
  std::shared_mutex mu;
  std::map<uint16_t, Decompressor> m;
};

DecompressorRegistry& Decompressors() {
  // The built-in methods are added inside the static's initialiser, which runs once even when
  // several threads arrive together, so no caller sees the map without them.
  static DecompressorRegistry* reg = [] {
    auto* r = new DecompressorRegistry();
    r->m[kStore] = [](std::unique_ptr<core::io::Reader> in, const File&) {
      return std::unique_ptr<core::io::ReadCloser>(std::make_unique<StoreReader>(std::move(in)));
    };
    r->m[kDeflate] = [](std::unique_ptr<core::io::Reader> in, const File&) {
      return std::unique_ptr<core::io::ReadCloser>(std::make_unique<PooledFlateReader>(std::move(in)));
    };
    return r;
  }();
  return *reg;
}

// ---- Reading an entry ----

class ChecksumReader final : public core::io::ReadCloser {
 public:
  ChecksumReader(std::unique_ptr<core::io::ReadCloser> rc, const File& f,
                 std::unique_ptr<core::io::SectionReader> desr)
      : rc_(std::move(rc)), f_(f), desr_(std::move(desr)) {}

  size_t Read(ByteSpan buf) override {
    if (err_) throw *err_;
    // An empty buffer must return before the decoder is asked, since a count of 0 from the decoder
    // is taken below as the end of the entry.
    if (ended_ || buf.empty()) return 0;
    size_t n;
    try {
      n = rc_->Read(buf);
    } catch (const core::Error& e) {
      err_ = e;
      throw;
    }
    if (n > 0) {
      // nread_ never passes the declared size, so the subtraction cannot wrap. With 10 bytes
      // declared and 8 delivered, a read of 3 fails because 3 > 2.
      if (n > f_.UncompressedSize64 - nread_) {
        err_ = core::WithCause(
            fmt::format("entry {} is larger than its header says ({} bytes)", f_.Name, f_.UncompressedSize64),
            ErrTooLarge());
        throw *err_;
      }
      hash_ = uint32_t(crc32_z(hash_, reinterpret_cast<const Bytef*>(buf.data()), n));
      nread_ += n;
      return n;
    }
    if (nread_ != f_.UncompressedSize64) throw core::Wrap(core::ErrUnexpectedEOF(), f_.Name);
    try {
      // With a descriptor the CRC is compared even when it is 0; without one, a 0 in the directory
      // counts as no CRC given.
      if (desr_) {
        ReadDataDescriptor();
        if (hash_ != f_.CRC32) throw ErrChecksum();
      } else if (f_.CRC32 != 0 && hash_ != f_.CRC32) {
        throw ErrChecksum();
      }
    } catch (const core::Error& e) {
      err_ = e;
      throw;
    }
    ended_ = true;
    return 0;
  }

  void Close() override { rc_->Close(); }

 private:
  // Only the CRC of the descriptor is compared; its sizes are not.
  void ReadDataDescriptor() {
    std::byte buf[12];
    try {
      core::io::ReadFull(*desr_, ByteSpan(buf, 4));
      // The signature is optional. When present, off stays 0 and the next 12 bytes overwrite it
      // with CRC and sizes. When absent, the first 4 bytes already are the CRC, so they are kept
      // and only 8 more are read. Either way buf starts with the CRC.
      size_t off = 0;
      if (Le32(buf) != kDataDescriptorSignature) off = 4;
      core::io::ReadFull(*desr_, ByteSpan(buf + off, 12 - off));
    } catch (const core::Error& e) {
      if (core::Is(e, core::ErrEOF())) throw core::ErrUnexpectedEOF();
      throw;
    }
    if (Le32(buf) != f_.CRC32) throw ErrChecksum();
  }

  std::unique_ptr<core::io::ReadCloser> rc_;
  const File& f_;
  std::unique_ptr<core::io::SectionReader> desr_;
  uint32_t hash_ = 0;
  uint64_t nread_ = 0;
  bool ended_ = false;
  std::optional<core::Error> err_;
};

// Caps at half the int64_t maximum, so that Open can add the size to a data offset in the lower
// half without overflow.
int64_t ClampSize(uint64_t v) {
  return v > uint64_t(std::numeric_limits<int64_t>::max() / 2) ? std::numeric_limits<int64_t>::max() / 2
                                                               : int64_t(v);
}

// ---- The end records ----

struct directoryEnd {
  uint32_t diskNbr = 0;
  uint32_t dirDiskNbr = 0;
  uint64_t dirRecordsThisDisk = 0;
  uint64_t directoryRecords = 0;
  uint64_t directorySize = 0;
  uint64_t directoryOffset = 0;
  uint16_t commentLen = 0;
  std::string comment;
  uint64_t startSkipLen = 0;
};

// Reads what fits of [off, off + buf.size()); returns the count.
size_t ReadAtMost(core::io::ReaderAt& r, ByteSpan buf, int64_t off) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = r.ReadAt(buf.subspan(got), off + int64_t(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

void ReadAtFull(core::io::ReaderAt& r, ByteSpan buf, int64_t off) {
  if (off < 0) throw core::ErrUnexpectedEOF();
  if (ReadAtMost(r, buf, off) < buf.size()) throw core::ErrUnexpectedEOF();
}

int FindSignatureInBlock(const std::vector<std::byte>& b) {
  // Goes backwards from the last place where a whole record fits, so the match nearest the end
  // wins. Requiring the comment to fit weeds out some chance matches; bytes after the comment are
  // allowed.
  for (int i = int(b.size()) - int(kDirectoryEndLen); i >= 0; i--) {
    if (Le32(&b[size_t(i)]) == kDirectoryEndSignature) {
      size_t n = Le16(&b[size_t(i) + kDirectoryEndLen - 2]);
      if (size_t(i) + kDirectoryEndLen + n <= b.size()) return i;
    }
  }
  return -1;
}

// The offset of the Zip64 end record named by the locator before the end
// record, or -1 when there is none.
int64_t FindDirectory64End(core::io::ReaderAt& r, int64_t directory_end_offset) {
  int64_t loc = directory_end_offset - int64_t(kDirectory64LocLen);
  if (loc < 0) return -1;
  std::byte buf[kDirectory64LocLen];
  ReadAtFull(r, buf, loc);
  ReadBuf b{buf, sizeof buf};
  if (b.U32() != kDirectory64LocSignature) return -1;
  if (b.U32() != 0) return -1;  // disk with the Zip64 end record
  uint64_t p = b.U64();
  if (b.U32() != 1) return -1;  // total disks
  // A position above the int64_t maximum turns negative here, which the caller takes as no Zip64
  // record.
  return int64_t(p);
}

void ReadDirectory64End(core::io::ReaderAt& r, int64_t offset, directoryEnd& d) {
  std::byte buf[kDirectory64EndLen];
  ReadAtFull(r, buf, offset);
  ReadBuf b{buf, sizeof buf};
  if (b.U32() != kDirectory64EndSignature) throw ErrFormat();
  b.Skip(12);  // record size, version made by, version needed
  d.diskNbr = b.U32();
  d.dirDiskNbr = b.U32();
  d.dirRecordsThisDisk = b.U64();
  d.directoryRecords = b.U64();
  d.directorySize = b.U64();
  d.directoryOffset = b.U64();
}

directoryEnd ReadDirectoryEnd(core::io::ReaderAt& r, int64_t size) {
  std::vector<std::byte> buf;
  int64_t directory_end_offset = 0;
  // The record is 22 bytes plus a comment of at most 65535, together 65557, so a tail of 65 * 1024
  // = 66560 bytes is enough. The short first try spares the larger read when the comment is small.
  for (int64_t bsize : {int64_t(1024), int64_t(65 * 1024)}) {
    bsize = std::min(bsize, size);
    buf.assign(size_t(std::max<int64_t>(bsize, 0)), std::byte{0});
    if (ReadAtMost(r, buf, size - bsize) < buf.size()) throw core::ErrUnexpectedEOF();
    int p = FindSignatureInBlock(buf);
    if (p >= 0) {
      buf.erase(buf.begin(), buf.begin() + p);
      directory_end_offset = size - bsize + p;
      break;
    }
    if (bsize == size || bsize == 65 * 1024) throw ErrFormat();
  }
  ReadBuf b{buf.data() + 4, buf.size() - 4};
  directoryEnd d;
  d.diskNbr = b.U16();
  d.dirDiskNbr = b.U16();
  d.dirRecordsThisDisk = b.U16();
  d.directoryRecords = b.U16();
  d.directorySize = b.U32();
  d.directoryOffset = b.U32();
  d.commentLen = b.U16();
  if (size_t(d.commentLen) > b.n) throw core::New("zip: invalid comment length");
  d.comment.assign(reinterpret_cast<const char*>(b.p), d.commentLen);

  // Fields at their maximum say that the true values are in the Zip64 record. That record is
  // looked for in either case, but failing to read it is fatal only when one of these fields
  // depends on it.
  bool escaped = d.directoryRecords == 0xFFFF || d.directorySize == 0xFFFFFFFF ||
                 d.directoryOffset == 0xFFFFFFFF;
  int64_t dir64_offset = -1;
  try {
    int64_t p = FindDirectory64End(r, directory_end_offset);
    if (p >= 0) {
      directoryEnd z = d;
      ReadDirectory64End(r, p, z);
      d = std::move(z);
      dir64_offset = p;
    }
  } catch (const core::Error&) {
    if (escaped) throw;
  }

  int64_t base = dir64_offset >= 0 ? dir64_offset : directory_end_offset;
  // The directory should end where the Zip64 end record, or else the end record, begins, so its
  // true start is that point minus its size. Bytes put in front of the archive shift it: a true
  // start of 1100 against a stored 1000 gives a startSkipLen of 100. If the stored offset is the
  // larger one, the unsigned difference wraps, and the unsigned addition in init undoes that.
  int64_t actual = base - int64_t(d.directorySize);
  if (actual > 0 && actual < size && uint64_t(actual) != d.directoryOffset) {
    d.startSkipLen = uint64_t(actual) - d.directoryOffset;
    d.directoryOffset = uint64_t(actual);
  }
  if (int64_t(d.directoryOffset) < 0 || int64_t(d.directoryOffset) >= size) throw ErrFormat();
  return d;
}

// ---- Central directory headers ----

core::Time NtfsTime(uint64_t ticks) {
  // 100 ns ticks since 1601-01-01 UTC.
  constexpr int64_t kEpochDelta = 11644473600;
  return core::Time::FromUnix(int64_t(ticks / 10000000) - kEpochDelta, int64_t(ticks % 10000000) * 100);
}

// Fills f from one header; throws ErrFormat or core::ErrUnexpectedEOF when
// the header is cut, other read errors as they are.
void ReadDirectoryHeader(File& f, core::io::Reader& r) {
  std::byte fixed[kDirectoryHeaderLen];
  core::io::ReadFull(r, fixed);
  ReadBuf b{fixed, sizeof fixed};
  // This test is also how the directory walk normally ends: the record after the last header has
  // another signature, and init catches the ErrFormat.
  if (b.U32() != kDirectoryHeaderSignature) throw ErrFormat();
  f.CreatorVersion = b.U16();
  f.ReaderVersion = b.U16();
  f.Flags = b.U16();
  f.Method = b.U16();
  f.ModifiedTime = b.U16();
  f.ModifiedDate = b.U16();
  f.CRC32 = b.U32();
  f.CompressedSize = b.U32();
  f.UncompressedSize = b.U32();
  f.CompressedSize64 = f.CompressedSize;
  f.UncompressedSize64 = f.UncompressedSize;
  size_t filename_len = b.U16();
  size_t extra_len = b.U16();
  size_t comment_len = b.U16();
  b.Skip(4);  // disk number start, internal attributes
  f.ExternalAttrs = b.U32();
  f.headerOffset = int64_t(b.U32());
  std::vector<std::byte> d(filename_len + extra_len + comment_len);
  try {
    core::io::ReadFull(r, d);
  } catch (const core::Error& e) {
    if (core::Is(e, core::ErrEOF())) throw core::ErrUnexpectedEOF();
    throw;
  }
  f.Name.assign(reinterpret_cast<const char*>(d.data()), filename_len);
  f.Extra.assign(d.begin() + std::ptrdiff_t(filename_len), d.begin() + std::ptrdiff_t(filename_len + extra_len));
  f.Comment.assign(reinterpret_cast<const char*>(d.data() + filename_len + extra_len), comment_len);

  Utf8Test name = detectUTF8(f.Name);
  Utf8Test comment = detectUTF8(f.Comment);
  // Bad UTF-8 in either text marks the entry as another encoding, whatever the flags say. Text
  // that needs no UTF-8 gets no mark. Only in the remaining case does flag bit 0x800, which
  // declares UTF-8, decide.
  if (!name.valid || !comment.valid) {
    f.NonUTF8 = true;
  } else if (!name.require && !comment.require) {
    f.NonUTF8 = false;
  } else {
    f.NonUTF8 = (f.Flags & 0x800) == 0;
  }

  // A Zip64 field holds only the values whose 32-bit form is 0xFFFFFFFF, in the order tested
  // below, so each flag decides whether 8 bytes are taken. If the offset alone is escaped, the
  // first 8 bytes are the offset.
  bool need_usize = f.UncompressedSize == 0xFFFFFFFF;
  bool need_csize = f.CompressedSize == 0xFFFFFFFF;
  bool need_offset = f.headerOffset == 0xFFFFFFFF;
  core::Time modified;
  ReadBuf extra{f.Extra.data(), f.Extra.size()};
  while (extra.n >= 4) {
    uint16_t tag = extra.U16();
    size_t fsize = extra.U16();
    if (fsize > extra.n) break;
    ReadBuf field = extra.Sub(fsize);
    switch (tag) {
      case kZip64ExtraID:
        if (need_usize) {
          need_usize = false;
          if (field.n < 8) throw ErrFormat();
          f.UncompressedSize64 = field.U64();
        }
        if (need_csize) {
          need_csize = false;
          if (field.n < 8) throw ErrFormat();
          f.CompressedSize64 = field.U64();
        }
        if (need_offset) {
          need_offset = false;
          if (field.n < 8) throw ErrFormat();
          f.headerOffset = int64_t(field.U64());
        }
        break;
      case kNtfsExtraID: {
        if (field.n < 4) break;
        field.Skip(4);
        while (field.n >= 4) {
          uint16_t attr_tag = field.U16();
          size_t attr_size = field.U16();
          if (attr_size > field.n) break;
          ReadBuf attr = field.Sub(attr_size);
          if (attr_tag != 1 || attr_size != 24) continue;
          modified = NtfsTime(attr.U64());
        }
        break;
      }
      case kUnixExtraID:
      case kInfoZipUnixExtraID:
        if (field.n < 8) break;
        field.Skip(4);
        modified = core::Time::FromUnix(int64_t(field.U32()));
        break;
      case kExtTimeExtraID:
        if (field.n < 5 || (uint8_t(field.p[0]) & 1) == 0) break;
        field.Skip(1);
        modified = core::Time::FromUnix(int64_t(field.U32()));
        break;
      default:
        break;
    }
  }

  core::Time msdos = MsDosTimeToTime(f.ModifiedDate, f.ModifiedTime);
  f.Modified = msdos;
  // The MS-DOS fields hold local wall time without a zone, so their distance from the extra
  // field's UTC time gives the writer's zone. With 14:00 against 12:00 UTC it is 2 h, and Modified
  // becomes the same instant at offset 7200 s. Rounding in TimeZone absorbs the 2-second steps of
  // MS-DOS time.
  if (!modified.IsZero()) {
    f.Modified = modified.UTC();
    if (f.ModifiedTime != 0 || f.ModifiedDate != 0) {
      f.Modified = modified.In(TimeZone(msdos.Sub(modified).Nanoseconds()));
    }
  }
  // An escaped compressed size or offset without its Zip64 value cannot locate the data, so it is
  // an error; an unresolved uncompressed size keeps 0xFFFFFFFF.
  if (need_csize || need_offset) throw ErrFormat();
}

}  // namespace

// ---- UTF-8 test ----

Utf8Test detectUTF8(std::string_view s) {
  bool require = false;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else {
      // Decode one sequence; an invalid one counts as one bad byte.
      if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
      else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
      else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
      else return {false, false};
      if (i + len > s.size()) return {false, false};
      for (size_t k = 1; k < len; k++) {
        uint8_t cc = uint8_t(s[i + k]);
        if ((cc & 0xC0) != 0x80) return {false, false};
        cp = cp << 6 | (cc & 0x3F);
      }
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // The minimum per length rejects overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0
      // 80 decodes to 0xD800, a surrogate, and fails too.
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {false, false};
    }
    // Backslash and tilde count as well, because Shift_JIS, which otherwise largely agrees with
    // ASCII, can show other characters there.
    if (cp < 0x20 || cp > 0x7d || cp == 0x5c) require = true;
    i += len;
  }
  return {true, require};
}

// ---- DecompressorRegistry ----

void RegisterDecompressor(uint16_t method, Decompressor d) {
  DecompressorRegistry& reg = Decompressors();
  std::unique_lock lock(reg.mu);
  // emplace leaves an existing entry alone. Decompressors() has already added kStore and kDeflate,
  // so registering either of them here throws as well.
  if (!reg.m.emplace(method, std::move(d)).second) {
    throw core::Panic(core::New("decompressor already registered"));
  }
}

void Reader::RegisterDecompressor(uint16_t method, Decompressor d) { decompressors_[method] = std::move(d); }

// The reader's own table comes first, so it can override even a built-in method for this archive.
// The result is a copy, usable after the lock is released; an empty one becomes ErrAlgorithm in
// Open.
Decompressor Reader::decompressor(uint16_t method) const {
  if (auto it = decompressors_.find(method); it != decompressors_.end()) return it->second;
  DecompressorRegistry& reg = Decompressors();
  std::shared_lock lock(reg.mu);
  if (auto it = reg.m.find(method); it != reg.m.end()) return it->second;
  return {};
}

// ---- Reader ----

std::unique_ptr<Reader> NewReader(core::io::ReaderAt& r, int64_t size, const ReaderOptions& opts) {
  if (size < 0) throw core::New("zip: size cannot be negative");
  // Each File stores the reader's address, so the reader must stay where it is allocated; if init
  // throws, z frees it.
  std::unique_ptr<Reader> z(new Reader());
  z->init(r, size, opts);
  return z;
}

namespace {

// Stops at the int64_t maximum instead of wrapping to a negative end, which would compare as lying
// before everything.
int64_t SaturatingAdd(int64_t a, uint64_t b) {
  if (b > uint64_t(std::numeric_limits<int64_t>::max()) ||
      a > std::numeric_limits<int64_t>::max() - int64_t(b)) {
    return std::numeric_limits<int64_t>::max();
  }
  return a + int64_t(b);
}

std::string RecordName(const File* f) {
  return f != nullptr ? fmt::format("entry {}", f->Name) : std::string("the central directory");
}

core::Error OverlapError(const Overlap& o) {
  std::string what = o.Second != nullptr
                         ? fmt::format("entries {} and {} overlap", o.First->Name, o.Second->Name)
                         : fmt::format("entry {} overlaps the central directory", o.First->Name);
  return core::WithCause(fmt::format("zip: {} at offset {}: {}", what, o.Offset, kOverlapReason),
                         ErrOverlap());
}

}  // namespace

// Needs the shifted offsets, so it runs after the directory walk. starts_ must stay sorted
// afterwards for the binary search in nextRecord.
void Reader::mapRecords(int64_t directory_offset, int64_t directory_len) {
  starts_.reserve(File.size() + 1);
  for (const auto& f : File) starts_.emplace_back(f->headerOffset, f.get());
  starts_.emplace_back(directory_offset, nullptr);
  // Central-directory order among equal starts, the directory after them.
  // Writers lay entries out in that order: sorting is rarely needed.
  auto by_start = [](const std::pair<int64_t, const tessel::zip::File*>& a,
                     const std::pair<int64_t, const tessel::zip::File*>& b) { return a.first < b.first; };
  if (!std::is_sorted(starts_.begin(), starts_.end(), by_start)) {
    std::stable_sort(starts_.begin(), starts_.end(), by_start);
  }
  // An entry's bytes are at least its fixed local header and its data, so
  // an overlap found here is one whatever the local headers say.
  auto end_of = [&](const tessel::zip::File* f) {
    return f != nullptr ? SaturatingAdd(f->headerOffset, kFileHeaderLen + f->CompressedSize64)
                        : SaturatingAdd(directory_offset, uint64_t(directory_len));
  };
  bool first = true;
  const tessel::zip::File* reach = nullptr;  // the record reaching furthest so far
  int64_t reach_end = 0;
  // Compares each start with the furthest end so far, not with the previous record's end. With A
  // at 0..130, B at 40..80 and C from 90, C is clear of B but is reported against A. A start equal
  // to the furthest end is no overlap.
  for (const auto& [start, owner] : starts_) {
    if (!first && start < reach_end) {
      Overlap o{reach, owner, start};
      if (o.First == nullptr) std::swap(o.First, o.Second);
      overlaps_.push_back(o);
    }
    const int64_t end = end_of(owner);
    if (first || end > reach_end) {
      reach = owner;
      reach_end = end;
    }
    first = false;
  }
}

std::pair<int64_t, const tessel::zip::File*> Reader::nextRecord(int64_t at) const {
  // Looks for a start strictly after at, so an entry never finds itself or others sharing its
  // start. Past the last start there is no limit.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), at,
                             [](int64_t v, const std::pair<int64_t, const tessel::zip::File*>& s) { return v < s.first; });
  if (it == starts_.end()) return {std::numeric_limits<int64_t>::max(), nullptr};
  return *it;
}

void Reader::init(core::io::ReaderAt& r, int64_t size, const ReaderOptions& opts) {
  directoryEnd end = ReadDirectoryEnd(r, size);
  r_ = &r;
  // Each entry needs at least a 30-byte local header, so a 3000-byte file can declare at most 100
  // entries.
  if (end.directoryRecords > uint64_t(size) / kFileHeaderLen) {
    throw core::Errorf("archive/zip: TOC declares impossible {} files in {} byte zip",
                       end.directoryRecords, size);
  }
  // The count is the archive's word: reserve only a sane part up front.
  File.reserve(size_t(std::min<uint64_t>(end.directoryRecords, 1 << 16)));
  Comment = end.comment;
  core::io::SectionReader section(r, int64_t(end.directoryOffset), size - int64_t(end.directoryOffset));
  core::io::BufferedReader buf(&section, 4096);
  std::optional<core::Error> ended;
  int64_t directory_len = 0;
  for (;;) {
    auto f = std::make_unique<tessel::zip::File>();
    f->zip = this;
    f->zipr = &r;
    f->zipsize = size;
    try {
      ReadDirectoryHeader(*f, buf);
    } catch (const core::Error& e) {
      // These two errors end the walk; whether it ended at the right place is judged by the count
      // after the loop. Other errors go to the caller.
      if (core::Is(e, ErrFormat()) || core::Is(e, core::ErrUnexpectedEOF())) {
        ended = e;
        break;
      }
      throw;
    }
    f->headerOffset = int64_t(uint64_t(f->headerOffset) + end.startSkipLen);
    // Uses the lengths as read, before normalizeNameEncoding can change the length of a name.
    directory_len += int64_t(kDirectoryHeaderLen + f->Name.size() + f->Extra.size() + f->Comment.size());
    File.push_back(std::move(f));
  }
  // Only the low 16 bits are compared, so 65537 headers agree with a stored count of 1. The loop
  // is left without a throw only after ended is set, so it can be dereferenced.
  if (uint16_t(File.size()) != uint16_t(end.directoryRecords)) throw *ended;
  std::vector<tessel::zip::File*> files;
  files.reserve(File.size());
  for (auto& f : File) files.push_back(f.get());
  normalizeNameEncoding(files);
  mapRecords(int64_t(end.directoryOffset), directory_len);
  if (!overlaps_.empty() && !opts.AllowOverlaps) throw OverlapError(overlaps_.front());
}

// ---- File ----

int64_t File::findBodyOffset() const {
  std::byte buf[kFileHeaderLen];
  ReadAtFull(*zipr, buf, headerOffset);
  if (Le32(buf) != kFileHeaderSignature) throw ErrFormat();
  // The lengths must come from the local header, whose extra field can differ from the
  // directory's. A 5-byte name and no extra field give 30 + 5 = 35.
  const int64_t body = int64_t(kFileHeaderLen) + Le16(buf + 26) + Le16(buf + 28);
  if (zip != nullptr) {
    // The local name and extra field may claim the next record's bytes.
    auto [limit, owner] = zip->nextRecord(headerOffset);
    // mapRecords counted only the fixed header; this repeats the test with the real length, also
    // for archives opened with AllowOverlaps.
    if (SaturatingAdd(headerOffset + body, CompressedSize64) > limit) {
      throw core::WithCause(fmt::format("zip: entry {} overlaps {} at offset {}: {}", Name, RecordName(owner), limit,
                                        kOverlapReason),
                            ErrOverlap());
    }
  }
  return body;
}

int64_t File::DataOffset() const { return headerOffset + findBodyOffset(); }

std::unique_ptr<core::io::ReadCloser> File::Open() const {
  int64_t body = findBodyOffset();
  int64_t start = headerOffset + body;
  int64_t csize = ClampSize(CompressedSize64);
  auto section = std::make_unique<core::io::SectionReader>(*zipr, start, csize);
  Decompressor dcomp = zip != nullptr ? zip->decompressor(Method) : Decompressor();
  if (!dcomp) throw ErrAlgorithm();
  std::unique_ptr<core::io::ReadCloser> rc = dcomp(std::move(section), *this);
  std::unique_ptr<core::io::SectionReader> desr;
  if (hasDataDescriptor()) {
    // The descriptor directly follows the compressed data. Its own section makes reading it
    // independent of how much input the decoder consumed.
    desr = std::make_unique<core::io::SectionReader>(*zipr, start + csize, int64_t(kDataDescriptorLen));
  }
  return std::make_unique<ChecksumReader>(std::move(rc), *this, std::move(desr));
}

}  // namespace tessel::zip
