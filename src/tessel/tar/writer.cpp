/*
 * Streams a tar archive to an output, one entry at a time. WriteHeader first settles the previous
 * entry through Finish, then emits a PAX block for values the ustar fields cannot hold, then the
 * ustar block itself; Write passes the data on. remaining_ counts the data bytes still owed and
 * pad_ the zeros due after them, so both must reach 0 before another header or the end marker goes
 * out.
 */
#include "tessel/tar/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace tessel::tar {

namespace {

constexpr int64_t kMaxOctal11 = 077777777777;  // what 11 octal digits hold
constexpr int64_t kMaxOctal7 = 07777777;

// A NUL is refused because it would end the field early; a string of exactly len bytes still fits.
bool FitsASCII(std::string_view s, size_t len) {
  if (s.size() > len) return false;
  for (char c : s)
    if (uint8_t(c) >= 0x80 || c == '\0') return false;
  return true;
}

// One PAX record: "<length> <key>=<value>\n", the length counting itself.
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t base = key.size() + value.size() + 3;  // ' ', '=', '\n'
  // Grows n until it counts its own digits: "path" with a 990-byte value has base 997, and n goes
  // 998, 1000, 1001.
  size_t n = base + 1;
  while (std::to_string(n).size() + base != n) n = std::to_string(n).size() + base;
  return fmt::format("{} {}={}\n", n, key, value);
}

// size is passed apart from h.Size because it is 0 when the real value went into a PAX record.
// Large ids and out-of-range times are clamped to the field instead.
Block UstarBlock(const Header& h, std::string_view name, std::string_view link, int64_t size) {
  Block b;
  Formatter f;
  f.FormatString(b.At(kName), kName.len, name);
  f.FormatOctal(b.At(kMode), kMode.len, h.Mode & 07777);
  f.FormatOctal(b.At(kUid), kUid.len, std::min(h.Uid, kMaxOctal7));
  f.FormatOctal(b.At(kGid), kGid.len, std::min(h.Gid, kMaxOctal7));
  f.FormatOctal(b.At(kSize), kSize.len, size);
  f.FormatOctal(b.At(kModTime), kModTime.len, std::clamp<int64_t>(h.ModTime.Unix(), 0, kMaxOctal11));
  b.bytes[kTypeflag.off] = char(h.Typeflag == kTypeRegA ? kTypeReg : h.Typeflag);
  f.FormatString(b.At(kLinkname), kLinkname.len, link);
  f.FormatString(b.At(kUname), kUname.len, h.Uname.substr(0, std::min<size_t>(h.Uname.size(), 31)));
  f.FormatString(b.At(kGname), kGname.len, h.Gname.substr(0, std::min<size_t>(h.Gname.size(), 31)));
  f.FormatOctal(b.At(kDevmajor), kDevmajor.len, 0);
  f.FormatOctal(b.At(kDevminor), kDevminor.len, 0);
  b.SetFormat(Format::kUSTAR);
  return b;
}

}  // namespace

void Writer::Finish() {
  if (closed_) throw ErrWriteAfterClose();
  if (remaining_ > 0) throw core::Errorf("archive/tar: missed writing {} bytes", remaining_);
  Pad();
}

void Writer::Pad() {
  static const std::array<std::byte, kBlockSize> kZeros{};
  if (pad_ > 0) out_->Write(std::span(kZeros).first(size_t(pad_)));
  pad_ = 0;
}

void Writer::WriteHeader(const Header& h) {
  Finish();
  std::map<std::string, std::string> pax;
  std::string_view name = h.Name, link = h.Linkname;
  if (!FitsASCII(h.Name, kName.len)) {
    pax["path"] = h.Name;
    name = {};
  }
  if (!FitsASCII(h.Linkname, kLinkname.len)) {
    pax["linkpath"] = h.Linkname;
    link = {};
  }
  int64_t size = h.Size;
  // Checked before any byte of this entry is written.
  if (size < 0) throw core::New("archive/tar: negative size");
  if (size > kMaxOctal11) {
    pax["size"] = std::to_string(size);
    size = 0;
  }
  if (!pax.empty()) {
    std::string records;
    for (const auto& [k, v] : pax) records += PaxRecord(k, v);
    Header x;
    x.Typeflag = kTypeXHeader;
    x.ModTime = h.ModTime;
    // A short name keeps readers that ignore PAX close to the truth.
    std::string short_name = "PaxHeaders/" + std::string(h.Name.substr(0, 80));
    for (char& c : short_name)
      if (uint8_t(c) >= 0x80) c = '_';
    Block xb = UstarBlock(x, short_name, {}, int64_t(records.size()));
    out_->Write(std::as_bytes(std::span(xb.bytes)));
    out_->Write(core::io::AsBytes(records));
    // Borrows pad_ for the records; the real entry sets it again below. The outer modulo gives 0
    // when they fill whole blocks.
    pad_ = int64_t((kBlockSize - records.size() % kBlockSize) % kBlockSize);
    Pad();
  }
  Block b = UstarBlock(h, name, link, size);
  out_->Write(std::as_bytes(std::span(b.bytes)));
  bool has_data = h.Typeflag == kTypeReg || h.Typeflag == kTypeRegA;
  // Other entry types leave remaining_ at 0, so Write accepts only empty spans for them. A
  // 1000-byte file gets 24 bytes of padding.
  remaining_ = has_data ? h.Size : 0;
  pad_ = has_data ? int64_t((kBlockSize - uint64_t(h.Size) % kBlockSize) % kBlockSize) : 0;
}

void Writer::Write(core::io::ConstByteSpan data) {
  if (closed_) throw ErrWriteAfterClose();
  // An oversized span is refused whole, before any output, so the caller can still send a shorter
  // one.
  if (int64_t(data.size()) > remaining_) throw ErrWriteTooLong();
  out_->Write(data);
  remaining_ -= int64_t(data.size());
}

void Writer::Close() {
  Finish();
  static const std::array<std::byte, 2 * kBlockSize> kEnd{};
  out_->Write(kEnd);
  // Set last, so a Close that throws for a short entry leaves the writer open.
  closed_ = true;
}

}  // namespace tessel::tar
