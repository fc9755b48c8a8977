/*
 * Recognises and stamps 512-byte tar header blocks and converts their number and text fields.
 * Reading starts with GetFormat, which accepts a block by its checksum before looking at the
 * magic; writing ends with SetFormat, which computes the checksum over fields already filled in.
 * Parser and Formatter keep a sticky failure flag, so a caller may convert many fields and check
 * once.
 */
#include "tessel/tar/format.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tessel::tar {

// Built on first use and shared from then on, so it is ready even for code that runs during static
// initialisation.
const core::Error& ErrHeader() {
  static const core::Error e = core::Sentinel("archive/tar: invalid tar header");
  return e;
}
const core::Error& ErrFieldTooLong() {
  static const core::Error e = core::Sentinel("archive/tar: header field too long");
  return e;
}
const core::Error& ErrWriteTooLong() {
  static const core::Error e = core::Sentinel("archive/tar: write too long");
  return e;
}
const core::Error& ErrWriteAfterClose() {
  static const core::Error e = core::Sentinel("archive/tar: write after close");
  return e;
}

namespace {

// Lengths are given explicitly because the literals contain NULs, at which a plain conversion
// would stop.
constexpr std::string_view kMagicUSTAR("ustar\0", 6), kVersionUSTAR("00", 2);
constexpr std::string_view kMagicGNU("ustar ", 6), kVersionGNU(" \0", 2);
constexpr std::string_view kTrailerTextSTAR("tar\0", 4);

}  // namespace

// The checksum field cannot count itself, so its present contents have no effect on the sums.
void Block::ComputeChecksum(int64_t* unsigned_sum, int64_t* signed_sum) const {
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    char c = (i >= kChksum.off && i < kChksum.off + kChksum.len) ? ' ' : bytes[i];
    u += static_cast<unsigned char>(c);
    s += static_cast<signed char>(c);
  }
  *unsigned_sum = u;
  *signed_sum = s;
}

// Either sum is accepted, since some tar writers added the bytes as signed chars. An all-zero
// block is kUnknown: its stored sum parses as 0, but the eight spaces add up to 256. STAR is
// tested before USTAR because they share a magic and differ in the trailer.
Format Block::GetFormat() const {
  Parser p;
  int64_t stored = p.ParseOctal(Get(kChksum));
  int64_t u = 0, s = 0;
  ComputeChecksum(&u, &s);
  if (p.Failed() || (stored != u && stored != s)) return Format::kUnknown;
  std::string_view magic = Get(kMagic), version = Get(kVersion), trailer = Get(kTrailerSTAR);
  if (magic == kMagicUSTAR && trailer == kTrailerTextSTAR) return Format::kSTAR;
  if (magic == kMagicUSTAR) return Format::kUSTAR;
  if (magic == kMagicGNU && version == kVersionGNU) return Format::kGNU;
  return Format::kV7;
}

// Call this last: a field changed afterwards no longer matches the checksum.
void Block::SetFormat(Format format) {
  switch (format) {
    case Format::kV7:
      break;
    case Format::kGNU:
      std::memcpy(At(kMagic), kMagicGNU.data(), kMagic.len);
      std::memcpy(At(kVersion), kVersionGNU.data(), kVersion.len);
      break;
    case Format::kSTAR:
      std::memcpy(At(kMagic), kMagicUSTAR.data(), kMagic.len);
      std::memcpy(At(kVersion), kVersionUSTAR.data(), kVersion.len);
      std::memcpy(At(kTrailerSTAR), kTrailerTextSTAR.data(), kTrailerSTAR.len);
      break;
    case Format::kUSTAR:
    case Format::kPAX:
      std::memcpy(At(kMagic), kMagicUSTAR.data(), kMagic.len);
      std::memcpy(At(kVersion), kVersionUSTAR.data(), kVersion.len);
      break;
    default:
      assert(false && "invalid format");
      // Still ends the process where NDEBUG removes the assert.
      std::abort();
  }
  int64_t u = 0, s = 0;
  ComputeChecksum(&u, &s);
  // Six octal digits, NUL, space: the form every tar writer uses.
  Formatter f;
  // The sum is at most 504 * 255 + 256 = 128,776, which fits in six octal digits; a sum of 256 is
  // stored as "000400".
  f.FormatOctal(At(kChksum), 7, u);
  bytes[kChksum.off + 7] = ' ';
}

bool Block::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// A field filled to its end has no NUL and is returned whole.
std::string Parser::ParseString(std::string_view field) {
  size_t nul = field.find('\0');
  return std::string(nul == std::string_view::npos ? field : field.substr(0, nul));
}

// For negative numbers the bits are inverted while reading and inverted back at the end: ff ... ff
// fe gathers x = 1 and yields ~1 = -2.
int64_t Parser::ParseNumeric(std::string_view b) {
  if (!b.empty() && (static_cast<unsigned char>(b[0]) & 0x80) != 0) {
    // Base-256: big-endian two's complement without the marker bit; bit
    // 0x40 of the first byte is the sign.
    const unsigned char inv = (static_cast<unsigned char>(b[0]) & 0x40) ? 0xff : 0;
    uint64_t x = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(b[i]) ^ inv;
      if (i == 0) c &= 0x7f;
      // Tested before the shift, which would push the top byte out; leading zero bytes cost
      // nothing.
      if ((x >> 56) > 0) {
        failed_ = true;
        return 0;
      }
      x = x << 8 | c;
    }
    if ((x >> 63) > 0) {
      failed_ = true;
      return 0;
    }
    return inv == 0xff ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  }
  return ParseOctal(b);
}

// A blank field is 0, not a failure, and a NUL inside ends the number. "0000644" followed by NUL
// gives 420.
int64_t Parser::ParseOctal(std::string_view b) {
  auto trim = [](char c) { return c == ' ' || c == '\0'; };
  while (!b.empty() && trim(b.front())) b.remove_prefix(1);
  while (!b.empty() && trim(b.back())) b.remove_suffix(1);
  if (b.empty()) return 0;
  size_t nul = b.find('\0');
  if (nul != std::string_view::npos) b = b.substr(0, nul);
  uint64_t x = 0;
  for (char c : b) {
    if (c < '0' || c > '7' || (x >> 61) != 0) {
      failed_ = true;
      return 0;
    }
    x = x << 3 | static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(x);
}

// The length is checked after dropping non-ASCII bytes. Text of exactly len bytes gets no NUL,
// which ParseString accepts.
void Formatter::FormatString(char* field, size_t len, std::string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) ascii.push_back(c);
  }
  if (ascii.size() > len) failed_ = true;
  size_t n = std::min(ascii.size(), len);
  std::memcpy(field, ascii.data(), n);
  if (n < len) field[n] = '\0';
}

void Formatter::FormatOctal(char* field, size_t len, int64_t value) {
  // len - 1 is unsigned and would wrap around for 0.
  assert(len > 0);
  std::string digits;
  auto v = static_cast<uint64_t>(value);
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v != 0);
  // For len 8 and value 420, "644" becomes "0000644" and the NUL takes the last byte.
  if (digits.size() < len - 1) digits.insert(0, len - 1 - digits.size(), '0');
  size_t n = std::min(digits.size(), len);
  std::memcpy(field, digits.data(), n);
  if (n < len) field[n] = '\0';
}

}  // namespace tessel::tar
