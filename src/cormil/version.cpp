// The version resource (VS_VERSIONINFO): nested blocks of a 6-byte header
// (length, value length, type), a UTF-16 key, padding to 4 bytes, a value
// and child blocks. Each block is read as a window over its parent's bytes.
#include <cstdint>

#include "cormil/cormil.h"
#include "core/error.h"
#include "core/io/le.h"

namespace cormil {

namespace {

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint16_t kBlockHeaderSize = 6;

// A window [start, end) of the resource bytes with a position relative to
// its start.
struct Stream {
  std::string_view data;  // the whole resource
  size_t start = 0;
  size_t end = 0;
  size_t pos = 0;

  size_t Left() const { return start + pos >= end ? 0 : end - (start + pos); }
  uint16_t U16() {
    if (Left() < 2) throw Left() == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF();
    const uint16_t v = core::io::Le16(data.data() + start + pos);
    pos += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t lo = U16();
    return lo | uint32_t(U16()) << 16;
  }
  void SkipPadding() { pos = (pos + 3) & ~size_t(3); }
  void Seek(int64_t offset) {
    if (offset < 0) throw core::Error("seek: invalid offset");
    pos = size_t(offset);
  }
};

// UTF-16 units up to a zero unit (not kept) or the end of the stream; a lone
// last byte ends the text.
std::string NullTerminated(Stream& s) {
  // A block may end before its text starts: nothing is left to read.
  if (s.Left() == 0) return {};
  size_t from = s.start + s.pos;
  size_t n = 0;
  while (s.Left() >= 2) {
    uint16_t unit = s.U16();
    if (unit == 0) break;
    n += 2;
  }
  if (s.Left() == 1) s.pos++;
  return std::string(s.data.substr(from, n));
}

struct Block {
  uint16_t Length = 0;
  uint16_t ValueLength = 0;
  uint16_t Type = 0;
  std::string Key;  // UTF-16LE bytes
  int64_t EndOffset = 0;
  Stream s;
};

// Reads the block at the parent's position. False when the parent has no
// byte left; throws when a block is cut short or its length cannot hold its
// own header (such a block would never move the reader forward).
bool ReadBlock(Stream& parent, Block* b) {
  if (parent.Left() == 0) return false;
  size_t p = parent.pos;
  b->Length = parent.U16();
  if (b->Length < kBlockHeaderSize) {
    throw core::Errorf("version block at offset {} has length {}, below its {}-byte header", parent.start + p,
                       b->Length, kBlockHeaderSize);
  }
  b->s = Stream{parent.data, parent.start + p, std::min(parent.end, parent.start + p + b->Length), 2};
  try {
    b->ValueLength = b->s.U16();
    b->Type = b->s.U16();
  } catch (const core::Error& e) {
    if (e.SameAs(core::ErrEOF())) throw core::ErrUnexpectedEOF();
    throw;
  }
  b->Key = NullTerminated(b->s);
  b->s.SkipPadding();
  b->EndOffset = int64_t(p) + b->Length;
  return true;
}

std::string TrimSpace(std::string s);

}  // namespace

std::string DecodeUTF16(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unit = [&](size_t i) {
    return uint32_t(uint8_t(bytes[2 * i])) | uint32_t(uint8_t(bytes[2 * i + 1])) << 8;
  };
  auto put = [&](uint32_t c) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12);
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | (c >> 12 & 0x3F));
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  };
  const size_t n = bytes.size() / 2;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      uint32_t d = unit(i + 1);
      if (d >= 0xDC00 && d < 0xE000) {
        put(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        i++;
        continue;
      }
    }
    put(c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
  }
  return out;
}

namespace {

// Length in bytes of the Unicode white-space character that starts (or, with
// `back`, ends) s; 0 when none.
size_t SpaceAt(std::string_view s, bool back) {
  static constexpr std::string_view kMulti[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  if (s.empty()) return 0;
  char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view m : kMulti) {
    if (back ? s.ends_with(m) : s.starts_with(m)) return m.size();
  }
  return 0;
}

std::string TrimSpace(std::string s) {
  std::string_view v = s;
  while (size_t n = SpaceAt(v, false)) v.remove_prefix(n);
  while (size_t n = SpaceAt(v, true)) v.remove_suffix(n);
  return std::string(v);
}

}  // namespace

void ParseVersion(std::string_view data, std::map<std::string, std::string>* properties,
                  const quarn::state::Consumer* consumer) {
  Stream all{data, 0, data.size(), 0};
  Block root;
  if (!ReadBlock(all, &root)) throw core::ErrEOF();
  if (root.ValueLength == 0) return;
  uint32_t signature = root.s.U32();
  for (int i = 0; i < 12; i++) root.s.U32();  // the rest of VS_FIXEDFILEINFO
  if (signature != kFixedFileInfoSignature) {
    throw core::Errorf("invalid version block signature ({:08x})", signature);
  }
  root.s.SkipPadding();
  Block child;
  while (ReadBlock(root.s, &child)) {
    if (DecodeUTF16(child.Key) == "StringFileInfo") {
      Block table;
      while (ReadBlock(child.s, &table)) {
        std::string key = DecodeUTF16(table.Key);
        std::string_view lang = key.size() >= 4 ? std::string_view(key).substr(2, 2) : std::string_view();
        if (lang == "00" || lang == "09") {
          Block str;
          while (ReadBlock(table.s, &str)) {
            std::string name = DecodeUTF16(str.Key);
            std::string value = TrimSpace(DecodeUTF16(NullTerminated(str.s)));
            if (consumer) consumer->Debugf("{}: {}", name, value);
            (*properties)[name] = std::move(value);
            table.s.Seek(str.EndOffset);
            table.s.SkipPadding();
          }
        }
        // Siblings start on 4 bytes; a length need not cover that padding.
        child.s.Seek(table.EndOffset);
        child.s.SkipPadding();
      }
    }
    root.s.Seek(child.EndOffset);
    root.s.SkipPadding();
  }
}

}  // namespace cormil
