/*
 * Decodes a gzip stream member by member: a header is parsed, the inflate decoder produces the
 * body while a CRC-32 and a length run along, and the trailer is compared with both before another
 * header is looked for. Read drives that cycle, and the header code, the trailer code and the
 * inflate decoder take turns on one buffered input, so each has to start exactly where the one
 * before it stopped. Save wraps the inflate checkpoint with the member's header size, digest and
 * length, and Checkpoint::Resume checks those offsets before it builds a reader from them.
 */
#include "zolder/gzip/gzip.h"

#include <zlib.h>

#include <array>

#include "core/io/buffer.h"
#include "core/io/le.h"
#include "core/record/describe.h"
#include "zolder/flate/inflate_impl.h"

namespace zolder::gzip {

VESTORIA_RECORD(Header) {
  FIELD(Comment);
  FIELD(Extra);
  FIELD(ModTime);
  FIELD(Name);
  FIELD(OS);
}

VESTORIA_RECORD(Checkpoint) {
  FIELD(Roffset);
  FIELD(FlateCheckpoint);
  FIELD(HeaderSize);
  FIELD(Header);
  FIELD(Digest);
  FIELD(Size);
}

const core::Error& ErrHeader() {
  static const core::Error e = core::Sentinel("gzip: invalid header");
  return e;
}

const core::Error& ErrChecksum() {
  static const core::Error e = core::Sentinel("gzip: invalid checksum");
  return e;
}

void RegisterTypes() {
  flate::RegisterTypes();
  // The lookup keeps a second call from registering the same name again.
  if (core::record::FindVariant("gzip.Header") == nullptr) core::record::RegisterVariant<Header>("gzip.Header");
  if (core::record::FindVariant("gzip.Checkpoint") == nullptr) {
    core::record::RegisterVariant<Checkpoint>("gzip.Checkpoint");
  }
}

uint32_t UpdateCRC32(uint32_t crc, core::io::ConstByteSpan data) {
  // crc32_z takes a size_t length, so a span above 4 GiB needs no splitting.
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

namespace {

using core::io::Le16;
using core::io::Le32;

constexpr size_t kMaxString = 512;  // with the terminating zero

class Reader final : public SaverReader {
 public:
  explicit Reader(core::io::Reader& in) {
    // An input that lends its own buffer is used directly. Another reader gets a buffer in front,
    // which may read further ahead than the stream needs.
    if (auto* b = dynamic_cast<core::io::BufferedInput*>(&in)) {
      in_ = b;
    } else {
      owned_ = std::make_unique<core::io::BufferedReader>(&in, core::io::kDefaultBufferSize);
      in_ = owned_.get();
    }
  }

  // Reads the first header; throws as NewSaverReader says.
  void Start() {
    if (!ReadHeader(/*first=*/true)) throw core::ErrEOF();
  }

  // No header is parsed, as the input already stands inside the body. before_member_ stays 0,
  // which is why offsets then count from the member's start.
  void ResumeFrom(Checkpoint& c) {
    header_ = c.Header;
    header_size_ = c.HeaderSize;
    digest_ = c.Digest;
    size_ = c.Size;
    dec_.ResumeFrom(*in_, *c.FlateCheckpoint);
  }

  void Close() override {
    if (err_) throw *err_;
    dec_.Close();
  }

  core::io::ReadResult Read(core::io::ByteSpan buf) override {
    if (err_) throw *err_;
    if (ended_) return {0, core::io::ReadStatus::kEnd};
    while (true) {
      core::io::ReadResult r;
      try {
        r = dec_.Read(buf);
      } catch (const core::Error& e) {
        err_ = e;
        throw;
      }
      // kEnd can arrive together with the last bytes, so digest and size take them in before the
      // trailer is compared.
      digest_ = UpdateCRC32(digest_, core::io::ConstByteSpan(buf.data(), r.n));
      size_ += static_cast<uint32_t>(r.n);
      if (r.status != core::io::ReadStatus::kEnd) return r;
      try {
        size_t lent = ReadTrailer();
        // Must run before ReadHeader, which replaces header_size_ and resets dec_. Lent bytes are
        // in the decoder's offset and also among the 8 trailer bytes, so they are subtracted once:
        // header 10, offset 102 and 2 lent give 10 + 102 - 2 + 8 = 118.
        before_member_ += header_size_ + dec_.InputOffset() - static_cast<int64_t>(lent) + 8;
        if (!ReadHeader(/*first=*/false)) {
          ended_ = true;
          return {r.n, core::io::ReadStatus::kEnd};
        }
      } catch (const core::Error& e) {
        err_ = e;
        // The caller gets the decoded bytes now; err_ makes the next Read or Close throw.
        if (r.n > 0) return {r.n, core::io::ReadStatus::kOk};
        throw;
      }
      // With no bytes to hand out, as for an empty member, the loop goes straight on to the next
      // member's body.
      if (r.n > 0) return {r.n, core::io::ReadStatus::kOk};
    }
  }

  std::shared_ptr<Checkpoint> Save() override {
    if (err_ || ended_) throw flate::NotOnBoundaryError();
    auto c = std::make_shared<Checkpoint>();
    c->FlateCheckpoint = dec_.Save();
    c->Roffset = header_size_ + c->FlateCheckpoint->Roffset;
    c->HeaderSize = header_size_;
    c->Header = header_;
    c->Digest = digest_;
    c->Size = size_;
    return c;
  }

  void WantSave() override { dec_.WantSave(); }
  int64_t InputOffset() const override {
    // Once ended_ is set, before_member_ already includes the last member, and adding the other
    // two would count it twice.
    return ended_ ? before_member_ : before_member_ + header_size_ + dec_.InputOffset();
  }
  const gzip::Header& GetHeader() const override { return header_; }

 private:
  // One byte of the header; nullopt at the end of the input.
  std::optional<uint8_t> Byte() {
    auto b = in_->ReadByte();
    if (!b) return std::nullopt;
    ++count_;
    return static_cast<uint8_t>(*b);
  }
  uint8_t MustByte() {
    auto b = Byte();
    if (!b) throw core::ErrUnexpectedEOF();
    return *b;
  }

  // A zero-terminated field, converted from ISO 8859-1 when needed.
  std::string String(uint32_t& crc) {
    std::string raw;
    while (true) {
      uint8_t b = MustByte();
      crc = UpdateCRC32(crc, core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(&b), 1));
      if (b == 0) break;
      raw.push_back(static_cast<char>(b));
      // 511 characters and their zero fit; a 512th nonzero byte fails at once, without looking for
      // the terminator.
      if (raw.size() >= kMaxString) throw ErrHeader();
    }
    std::string out;
    for (char ch : raw) {
      auto u = static_cast<uint8_t>(ch);
      if (u < 0x80) {
        out.push_back(ch);
      } else {
        // Two UTF-8 bytes: 233 (0xE9) gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      }
    }
    return out;
  }

  // False at a clean end of the input before the header's first byte.
  bool ReadHeader(bool first) {
    count_ = 0;
    std::array<uint8_t, 10> h{};
    auto b0 = Byte();
    if (!b0) return false;
    h[0] = *b0;
    for (size_t i = 1; i < h.size(); ++i) h[i] = MustByte();
    if (h[0] != 31 || h[1] != 139 || h[2] != 8) throw ErrHeader();
    uint32_t crc = UpdateCRC32(0, core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(h.data()), h.size()));
    uint8_t flg = h[3];
    gzip::Header hdr;
    uint32_t mtime = Le32(&h[4]);
    if (mtime != 0) hdr.ModTime = core::Time::FromUnix(mtime);
    hdr.OS = h[9];
    if (flg & 0x04) {
      // Elements of a braced list are evaluated left to right, so the low length byte is read
      // first.
      uint8_t l[2] = {MustByte(), MustByte()};
      crc = UpdateCRC32(crc, core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(l), 2));
      size_t n = Le16(l);
      std::vector<std::byte> extra(n);
      for (auto& x : extra) x = static_cast<std::byte>(MustByte());
      crc = UpdateCRC32(crc, extra);
      hdr.Extra = std::move(extra);
    }
    if (flg & 0x08) hdr.Name = String(crc);
    if (flg & 0x10) hdr.Comment = String(crc);
    if (flg & 0x02) {
      uint32_t v = MustByte();
      v |= uint32_t{MustByte()} << 8;
      // The header stores only the low 16 bits of the CRC over its preceding bytes.
      if (v != (crc & 0xFFFF)) throw ErrHeader();
    }
    // Later members' headers are parsed and checked, then dropped.
    if (first) header_ = std::move(hdr);
    header_size_ = count_;
    digest_ = 0;
    size_ = 0;
    dec_.Reset(*in_, {});
    return true;
  }

  // Returns how many trailer bytes came from the decoder's bit buffer.
  size_t ReadTrailer() {
    std::array<uint8_t, 8> t{};
    // The decoder has already consumed these bytes from the input, so they come before anything
    // MustByte can read.
    std::vector<std::byte> pre = dec_.TakeTrailingBytes();
    size_t i = 0;
    for (; i < pre.size() && i < t.size(); ++i) t[i] = static_cast<uint8_t>(pre[i]);
    for (; i < t.size(); ++i) t[i] = MustByte();
    if (Le32(&t[0]) != digest_ || Le32(&t[4]) != size_) throw ErrChecksum();
    digest_ = 0;
    size_ = 0;
    return pre.size();
  }

  core::io::BufferedInput* in_ = nullptr;
  std::unique_ptr<core::io::BufferedReader> owned_;
  flate::Decompressor dec_;
  gzip::Header header_;
  int64_t header_size_ = 0;
  int64_t count_ = 0;
  int64_t before_member_ = 0;  // input bytes of the members before this one
  uint32_t digest_ = 0;
  uint32_t size_ = 0;
  bool ended_ = false;
  std::optional<core::Error> err_;
};

}  // namespace

std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& in) {
  auto r = std::make_unique<Reader>(in);
  r->Start();
  return r;
}

std::unique_ptr<SaverReader> Checkpoint::Resume(core::io::Reader& in) {
  if (!FlateCheckpoint) throw core::New("gzip: invalid checkpoint: no inflate checkpoint");
  flate::ValidateCheckpoint(*FlateCheckpoint);
  // The fixed part of a header alone is 10 bytes.
  if (HeaderSize < 10 || Roffset != HeaderSize + FlateCheckpoint->Roffset) {
    throw core::Errorf("gzip: invalid checkpoint: header of {} bytes, offset {}", HeaderSize, Roffset);
  }
  auto r = std::make_unique<Reader>(in);
  r->ResumeFrom(*this);
  return r;
}

}  // namespace zolder::gzip
