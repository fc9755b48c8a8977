/*
 * Builds an archive by passing an entry's bytes down a chain: FileWriter updates the CRC and a raw
 * count, the compressor transforms the bytes, a second count measures its output, and an
 * archive-wide CountWriter feeds the output buffer. That last count doubles as the current archive
 * offset, so CreateHeader samples it for the entry and Close uses it to measure the directory.
 * Opening an entry or closing the archive first ends the entry still open. Final CRC and sizes are
 * stored in the caller's FileHeader and read again for the directory, so that header must stay
 * alive and unchanged until Close.
 */
#include "tessel/zip/writer.h"

#include <zlib.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "tessel/pflate/pflate.h"
#include "tessel/zip/reader.h"
#include "tessel/zip/zip_impl.h"

namespace tessel::zip {

using core::io::ConstByteSpan;
using namespace detail;

namespace {

constexpr uint64_t kUint16Max = 0xFFFF;
constexpr uint64_t kUint32Max = 0xFFFFFFFF;
constexpr size_t kZip64ExtraLen = 28;  // tag, size and three 8-byte values
// Versions written: 2.0 for plain entries, 4.5 for Zip64 ones.
constexpr uint16_t kZipVersion20 = 20;
constexpr uint16_t kZipVersion45 = 45;

// Little-endian fields appended to a byte buffer.
struct WriteBuf {
  std::vector<std::byte> b;
  // Keeps just the low 16 bits of v, low byte first: U16(0x5455) appends 55 54. Callers check or
  // clamp larger values beforehand.
  void U16(uint64_t v) { for (int i = 0; i < 2; i++) b.push_back(std::byte(v >> (8 * i))); }
  void U32(uint64_t v) { for (int i = 0; i < 4; i++) b.push_back(std::byte(v >> (8 * i))); }
  void U64(uint64_t v) { for (int i = 0; i < 8; i++) b.push_back(std::byte(v >> (8 * i))); }
  void Bytes(ConstByteSpan s) { b.insert(b.end(), s.begin(), s.end()); }
  void Text(const std::string& s) { Bytes(core::io::AsBytes(s)); }
};

class CountWriter final : public core::io::Writer {
 public:
  explicit CountWriter(core::io::Writer* w) : w(w) {}
  void Write(ConstByteSpan data) override {
    w->Write(data);
    // Added after the write, so a write that throws leaves the count as it was.
    count += int64_t(data.size());
  }
  core::io::Writer* w;
  int64_t count = 0;
};

// Lets stored entries follow the same path as compressed ones. Close must not touch the wrapped
// writer, because the data descriptor is still to be written through it.
class NopCloser final : public core::io::WriteCloser {
 public:
  explicit NopCloser(core::io::Writer& w) : w_(&w) {}
  void Write(ConstByteSpan data) override { w_->Write(data); }
  void Close() override {}

 private:
  core::io::Writer* w_;
};

std::mutex flate_writer_pool_mu;
std::vector<std::unique_ptr<pflate::Writer>>& FlateWriterPool() {
  static auto* pool = new std::vector<std::unique_ptr<pflate::Writer>>();
  return *pool;
}

class PooledFlateWriter final : public core::io::WriteCloser {
 public:
  explicit PooledFlateWriter(core::io::Writer& w) {
    {
      std::lock_guard lock(flate_writer_pool_mu);
      auto& pool = FlateWriterPool();
      if (!pool.empty()) {
        fw_ = std::move(pool.back());
        pool.pop_back();
      }
    }
    // Resetting or building happens outside the pool lock, so other threads can use the pool
    // meanwhile.
    if (fw_) {
      fw_->Reset(w);
    } else {
      fw_ = pflate::Writer::NewWriter(w, 5);
    }
  }
  void Write(ConstByteSpan data) override {
    std::lock_guard lock(mu_);
    if (!fw_) throw core::New("Write after Close");
    fw_->Write(data);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (!fw_) return;
    // Moving the writer out marks this object closed even if the final write fails: a later Close
    // returns at once and a later Write throws.
    std::unique_ptr<pflate::Writer> fw = std::move(fw_);
    std::optional<core::Error> err;
    try {
      fw->Close();
    } catch (const core::Error& e) {
      // Held back so that the writer returns to the pool before the error reaches the caller.
      err = e;
    }
    {
      std::lock_guard pool_lock(flate_writer_pool_mu);
      FlateWriterPool().push_back(std::move(fw));
    }
    if (err) throw *err;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<pflate::Writer> fw_;
};

struct CompressorRegistry {
  std::shared_mutex mu;
  std::map<uint16_t, Compressor> m;
};

CompressorRegistry& Compressors() {
  // The first call installs store and deflate before handing out the registry, so those two
  // methods count as taken for later registrations.
  static CompressorRegistry* reg = [] {
    auto* r = new CompressorRegistry();
    r->m[kStore] = [](core::io::Writer& w) {
      return std::unique_ptr<core::io::WriteCloser>(std::make_unique<NopCloser>(w));
    };
    r->m[kDeflate] = [](core::io::Writer& w) {
      return std::unique_ptr<core::io::WriteCloser>(std::make_unique<PooledFlateWriter>(w));
    };
    return r;
  }();
  return *reg;
}

bool IsZip64(const FileHeader& h) {
  // The comparison is >= because 0xFFFFFFFF is itself the marker for "see the 64-bit value". A
  // size of 4294967294 still fits the 32-bit field; 4294967295 needs Zip64.
  return h.CompressedSize64 >= kUint32Max || h.UncompressedSize64 >= kUint32Max;
}

struct Header {
  FileHeader* fh;
  uint64_t offset;
};

// The writer of one entry's data.
class FileWriter final : public core::io::Writer {
 public:
  FileWriter(Header& h, CountWriter& zipw) : header_(h), zipw_(zipw), comp_count_(&zipw) {}

  // Separate from the constructor because the compressor is built around comp_count_, which must
  // already sit at its final address. Must run before the first Write or Close.
  void Start(std::unique_ptr<core::io::WriteCloser> comp) {
    comp_ = std::move(comp);
    raw_count_.w = comp_.get();
  }
  CountWriter& CompCount() { return comp_count_; }

  void Write(ConstByteSpan data) override {
    if (closed_) throw core::New("zip: write to closed file");
    crc_ = uint32_t(crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    raw_count_.Write(data);
  }

  bool Closed() const { return closed_; }

  void Close() {
    if (closed_) throw core::New("zip: file closed twice");
    closed_ = true;
    // Closing the compressor can emit its remaining bytes, so the compressed count is final only
    // after this line, and the descriptor must come after those bytes.
    comp_->Close();
    comp_.reset();
    FileHeader& fh = *header_.fh;
    fh.CRC32 = crc_;
    fh.CompressedSize64 = uint64_t(comp_count_.count);
    fh.UncompressedSize64 = uint64_t(raw_count_.count);
    WriteBuf b;
    b.U32(kDataDescriptorSignature);
    b.U32(fh.CRC32);
    // Both sizes widen together: the descriptor takes 4+4+4+4 = 16 bytes normally and 4+4+8+8 = 24
    // with Zip64.
    if (IsZip64(fh)) {
      fh.CompressedSize = uint32_t(kUint32Max);
      fh.UncompressedSize = uint32_t(kUint32Max);
      fh.ReaderVersion = kZipVersion45;
      b.U64(fh.CompressedSize64);
      b.U64(fh.UncompressedSize64);
    } else {
      fh.CompressedSize = uint32_t(fh.CompressedSize64);
      fh.UncompressedSize = uint32_t(fh.UncompressedSize64);
      b.U32(fh.CompressedSize);
      b.U32(fh.UncompressedSize);
    }
    zipw_.Write(b.b);
  }

 private:
  Header& header_;
  CountWriter& zipw_;
  CountWriter raw_count_{nullptr};
  CountWriter comp_count_;
  // After comp_count_: an abandoned compressor may still write into it
  // while it is destroyed.
  std::unique_ptr<core::io::WriteCloser> comp_;
  uint32_t crc_ = 0;
  bool closed_ = false;
};

}  // namespace

struct Writer::Rep {
  explicit Rep(core::io::Writer& out) : buf(&out, 4096), cw(&buf) {}
  core::io::BufferedWriter buf;
  CountWriter cw;
  // Deques keep references to elements valid while others are added at the end; FileWriter holds a
  // reference to its Header, and callers hold references to entry writers. Members are destroyed
  // in reverse order, so entries go before the dir, cw and buf they may still use.
  std::deque<Header> dir;
  std::deque<FileWriter> entries;
  FileWriter* last = nullptr;
  bool closed = false;
  std::map<uint16_t, Compressor> compressors;
  std::string comment;
  std::deque<FileHeader> owned;  // headers made by Create
};

Writer::Writer() = default;
Writer::~Writer() = default;

std::unique_ptr<Writer> Writer::NewWriter(core::io::Writer& out) {
  std::unique_ptr<Writer> w(new Writer());
  w->rep_ = std::make_unique<Rep>(out);
  return w;
}

void Writer::SetOffset(int64_t n) {
  // The count includes the starting offset, so a second call after a nonzero offset panics too.
  if (rep_->cw.count != 0) throw core::Panic(core::New("zip: SetOffset called after data was written"));
  rep_->cw.count = n;
}

void Writer::Flush() { rep_->buf.Flush(); }

void Writer::SetComment(std::string comment) {
  if (comment.size() > kUint16Max) throw core::New("zip: Writer.Comment too long");
  rep_->comment = std::move(comment);
}

core::io::Writer& Writer::Create(const std::string& name) {
  FileHeader& fh = rep_->owned.emplace_back();
  fh.Name = name;
  fh.Method = kDeflate;
  return CreateHeader(fh);
}

// Replaces an earlier choice for the method. The lookup happens in CreateHeader, so entries
// already started keep their compressor.
void Writer::RegisterCompressor(uint16_t method, Compressor c) { rep_->compressors[method] = std::move(c); }

core::io::Writer& Writer::CreateHeader(FileHeader& fh) {
  Rep& r = *rep_;
  if (r.last != nullptr && !r.last->Closed()) {
    FileWriter* last = r.last;
    last->Close();
  }
  if (!r.dir.empty() && r.dir.back().fh == &fh) throw core::New("archive/zip: invalid duplicate FileHeader");

  fh.Flags |= 0x8;
  Utf8Test name = detectUTF8(fh.Name);
  Utf8Test comment = detectUTF8(fh.Comment);
  // Bit 0x800 declares the text to be UTF-8. NonUTF8 clears it, valid text that needs it sets it,
  // and in the remaining cases the caller's bit stays as given.
  if (fh.NonUTF8) {
    fh.Flags &= uint16_t(~0x800);
  } else if ((name.require || comment.require) && name.valid && comment.valid) {
    fh.Flags |= 0x800;
  }
  // Keeps the high byte the caller set and replaces the low one: 0x033F becomes 0x0314.
  fh.CreatorVersion = uint16_t((fh.CreatorVersion & 0xFF00) | kZipVersion20);
  fh.ReaderVersion = kZipVersion20;

  if (!fh.Modified.IsZero()) {
    MsDosDateTime d = TimeToMsDosTime(fh.Modified);
    fh.ModifiedDate = d.date;
    fh.ModifiedTime = d.time;
    // The DOS fields hold local time, so this block adds UTC seconds: 2 bytes of tag, 2 of size,
    // then 5 of payload (a flag byte of 1 for modification time and 4 bytes of seconds).
    WriteBuf b;
    b.U16(kExtTimeExtraID);
    b.U16(5);
    b.b.push_back(std::byte{1});
    b.U32(uint32_t(fh.Modified.Unix()));
    fh.Extra.insert(fh.Extra.end(), b.b.begin(), b.b.end());
  }

  Compressor comp;
  if (auto it = r.compressors.find(fh.Method); it != r.compressors.end()) {
    comp = it->second;
  } else {
    CompressorRegistry& reg = Compressors();
    // Held just while the function is copied; the compressor itself is made after the lock is
    // released.
    std::shared_lock lock(reg.mu);
    if (auto it2 = reg.m.find(fh.Method); it2 != reg.m.end()) comp = it2->second;
  }
  if (!comp) throw ErrAlgorithm();

  // The offset is sampled before the local header goes out, so it points at that header's
  // signature.
  Header& h = r.dir.emplace_back(Header{&fh, uint64_t(r.cw.count)});
  FileWriter& fw = r.entries.emplace_back(h, r.cw);
  try {
    fw.Start(comp(fw.CompCount()));
  } catch (...) {
    // The FileWriter refers to the Header, so it is removed first.
    r.entries.pop_back();
    r.dir.pop_back();
    throw;
  }

  if (fh.Name.size() > kUint16Max) throw core::New("zip: FileHeader.Name too long");
  if (fh.Extra.size() > kUint16Max) throw core::New("zip: FileHeader.Extra too long");
  WriteBuf b;
  b.U32(kFileHeaderSignature);
  b.U16(fh.ReaderVersion);
  b.U16(fh.Flags);
  b.U16(fh.Method);
  b.U16(fh.ModifiedTime);
  b.U16(fh.ModifiedDate);
  b.U32(0);  // CRC and sizes follow in the data descriptor
  b.U32(0);
  b.U32(0);
  b.U16(fh.Name.size());
  b.U16(fh.Extra.size());
  b.Text(fh.Name);
  b.Bytes(fh.Extra);
  r.cw.Write(b.b);
  r.last = &fw;
  return fw;
}

void Writer::Close() {
  Rep& r = *rep_;
  if (r.last != nullptr && !r.last->Closed()) {
    FileWriter* last = r.last;
    r.last = nullptr;
    last->Close();
  }
  r.last = nullptr;
  if (r.closed) throw core::New("zip: writer closed twice");
  r.closed = true;

  int64_t start = r.cw.count;
  for (Header& h : r.dir) {
    FileHeader& fh = *h.fh;
    // A tiny entry beyond 4 GiB also lands here because of its offset. The block then carries both
    // sizes and the offset, 3 * 8 = 24 bytes, and both 32-bit sizes become markers even if they
    // would fit.
    if (IsZip64(fh) || h.offset >= kUint32Max) {
      fh.CompressedSize = uint32_t(kUint32Max);
      fh.UncompressedSize = uint32_t(kUint32Max);
      WriteBuf z;
      z.U16(kZip64ExtraID);
      z.U16(24);
      z.U64(fh.UncompressedSize64);
      z.U64(fh.CompressedSize64);
      z.U64(h.offset);
      fh.Extra.insert(fh.Extra.end(), z.b.begin(), z.b.end());
    }
    WriteBuf b;
    b.U32(kDirectoryHeaderSignature);
    b.U16(fh.CreatorVersion);
    b.U16(fh.ReaderVersion);
    b.U16(fh.Flags);
    b.U16(fh.Method);
    b.U16(fh.ModifiedTime);
    b.U16(fh.ModifiedDate);
    b.U32(fh.CRC32);
    b.U32(fh.CompressedSize);
    b.U32(fh.UncompressedSize);
    b.U16(fh.Name.size());
    b.U16(fh.Extra.size());
    b.U16(fh.Comment.size());
    b.U32(0);  // disk number start, internal attributes
    b.U32(fh.ExternalAttrs);
    b.U32(h.offset > kUint32Max ? kUint32Max : h.offset);
    b.Text(fh.Name);
    b.Bytes(fh.Extra);
    b.Text(fh.Comment);
    r.cw.Write(b.b);
  }
  int64_t end = r.cw.count;
  uint64_t records = r.dir.size();
  uint64_t size = uint64_t(end - start);
  uint64_t offset = uint64_t(start);
  if (testHookCloseSizeOffset) testHookCloseSizeOffset(size, offset);
  WriteBuf b;
  if (records >= kUint16Max || size >= kUint32Max || offset >= kUint32Max) {
    b.U32(kDirectory64EndSignature);
    // The record's own length leaves out its signature and this field: 56 - 12 = 44.
    b.U64(kDirectory64EndLen - 12);
    b.U16(kZipVersion45);
    b.U16(kZipVersion45);
    b.U32(0);
    b.U32(0);
    b.U64(records);
    b.U64(records);
    b.U64(size);
    b.U64(offset);
    b.U32(kDirectory64LocSignature);
    b.U32(0);
    // The Zip64 end record starts right where the directory ended, so `end` is its offset.
    b.U64(uint64_t(end));
    b.U32(1);
    // The classic end record is written in either case; these markers send readers to the 64-bit
    // values.
    records = kUint16Max;
    size = kUint32Max;
    offset = kUint32Max;
  }
  b.U32(kDirectoryEndSignature);
  b.U16(0);
  b.U16(0);
  b.U16(records);
  b.U16(records);
  b.U32(size);
  b.U32(offset);
  b.U16(r.comment.size());
  b.Text(r.comment);
  r.cw.Write(b.b);
  r.buf.Flush();
}

void RegisterCompressor(uint16_t method, Compressor c) {
  CompressorRegistry& reg = Compressors();
  std::unique_lock lock(reg.mu);
  // emplace leaves a registered method untouched, unlike the per-writer RegisterCompressor, which
  // overwrites.
  if (!reg.m.emplace(method, std::move(c)).second) {
    throw core::Panic(core::New("compressor already registered"));
  }
}

}  // namespace tessel::zip
