/*
 * Converts between mDNS packets and Message. Parse moves a Reader through the packet in wire order
 * and throws core::Error at the first thing that does not fit; Encode appends the same layout to a
 * byte vector. Names are held as text with a dot after each label, so a received label that itself
 * contains a dot cannot be told apart later and may not write back the same.
 */
#include "p2p/mdns/message.h"

#include <cstring>

#include "core/error.h"

namespace p2p::mdns {
namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMinQuestion = 5;  // root name, type, class
constexpr size_t kMinRecord = 11;   // root name, type, class, ttl, rdlength

// Each read checks its room first, so `pos_` never passes the end and the subtraction in Left
// cannot wrap.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> p) : p_(p) {}

  size_t Pos() const { return pos_; }
  size_t Left() const { return p_.size() - pos_; }

  uint8_t U8() {
    Need(1);
    return uint8_t(p_[pos_++]);
  }
  uint16_t U16() {
    Need(2);
    uint16_t v = uint16_t(uint16_t(p_[pos_]) << 8 | uint16_t(p_[pos_ + 1]));
    pos_ += 2;
    return v;
  }
  uint32_t U32() {
    // Read in a statement of its own: C++ does not fix the order in which the operands of | are
    // evaluated, and the high half must be read first.
    uint32_t hi = U16();
    return hi << 16 | U16();
  }
  std::string Bytes(size_t n) {
    Need(n);
    std::string out(reinterpret_cast<const char*>(p_.data() + pos_), n);
    pos_ += n;
    return out;
  }
  void Need(size_t n) const {
    if (Left() < n) throw core::Errorf("mdns: packet cut short at offset {}", pos_);
  }

  // A name at the current position, following compression pointers. Each
  // pointer must go to an offset before the label it replaces, so every
  // jump goes backwards and the walk ends.
  std::string Name() {
    std::string out;
    // Length of the expanded name, counted across jumps. It also bounds the walk: a label at 12
    // followed by a pointer at 14 back to 12 adds 2 per round until the limit throws.
    size_t wire = 0;
    size_t at = pos_;
    bool jumped = false;
    for (;;) {
      if (at >= p_.size()) throw core::Errorf("mdns: name cut short at offset {}", at);
      uint8_t len = uint8_t(p_[at]);
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= p_.size()) throw core::Errorf("mdns: name pointer cut short at offset {}", at);
        // The low 14 bits are an offset from the start of the packet: bytes c0 0c give 12, the
        // first byte after the header.
        size_t target = size_t(len & 0x3f) << 8 | size_t(p_[at + 1]);
        if (target >= at) throw core::Errorf("mdns: name pointer at offset {} does not point backwards", at);
        // Reading resumes after the first pointer, however far the name wanders from there.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((len & 0xc0) != 0) throw core::Errorf("mdns: reserved label kind at offset {}", at);
      wire += 1 + len;
      if (wire > kMaxName) throw core::New("mdns: name longer than 255 bytes");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out.empty() ? "." : out;
      }
      if (at + 1 + len > p_.size()) throw core::Errorf("mdns: label cut short at offset {}", at);
      out.append(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      out += '.';
      at += 1 + len;
    }
  }

  void Skip(size_t n) {
    Need(n);
    pos_ += n;
  }

 private:
  std::span<const std::byte> p_;
  size_t pos_ = 0;
};

Record ParseRecord(Reader& r) {
  Record rec;
  rec.Name = r.Name();
  rec.Type = r.U16();
  rec.Class = r.U16();
  rec.TTL = r.U32();
  uint16_t len = r.U16();
  // Checked before parsing the data, so `end` is known to lie inside the packet.
  r.Need(len);
  size_t end = r.Pos() + len;
  // A name inside the data may follow pointers out of it, but the bytes it occupies here must end
  // exactly at `end`.
  auto check_end = [&] {
    if (r.Pos() != end) throw core::Errorf("mdns: rdata of type {} does not fill its {} bytes", rec.Type, len);
  };
  switch (rec.Type) {
    case kPTR:
      rec.Target = r.Name();
      check_end();
      break;
    case kSRV:
      rec.Priority = r.U16();
      rec.Weight = r.U16();
      rec.Port = r.U16();
      rec.Target = r.Name();
      check_end();
      break;
    case kTXT:
      while (r.Pos() < end) {
        uint8_t n = r.U8();
        // The string must fit this record, not merely the packet, or it would swallow the start of
        // the next one.
        if (r.Pos() + n > end) throw core::New("mdns: txt string runs past its record");
        rec.Text.push_back(r.Bytes(n));
      }
      break;
    case kA:
    case kAAAA:
      if (len != (rec.Type == kA ? 4 : 16)) throw core::Errorf("mdns: address record of {} bytes", len);
      rec.Data = r.Bytes(len);
      break;
    default:
      rec.Data = r.Bytes(len);
      break;
  }
  return rec;
}

void PutU16(std::vector<std::byte>& out, uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v));
}

void PutU32(std::vector<std::byte>& out, uint32_t v) {
  PutU16(out, uint16_t(v >> 16));
  PutU16(out, uint16_t(v));
}

void PutBytes(std::vector<std::byte>& out, std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  out.insert(out.end(), b.begin(), b.end());
}

void PutName(std::vector<std::byte>& out, std::string_view name) {
  // Starts at 1 for the closing zero byte, so the 255 limit covers the whole encoded name.
  size_t wire = 1;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t dot = name.find('.', pos);
    if (dot == std::string_view::npos) dot = name.size();
    size_t n = dot - pos;
    if (n == 0) {
      // "a.b." ends the loop by itself. An empty label gets here from the root "." or a second
      // final dot as in "a..", both accepted; "a..b" throws.
      if (dot == name.size() - 1 || name == ".") break;
      throw core::Errorf("mdns: empty label in {:?}", std::string(name));
    }
    if (n > 63) throw core::Errorf("mdns: label longer than 63 bytes in {:?}", std::string(name));
    wire += 1 + n;
    if (wire > kMaxName) throw core::Errorf("mdns: name longer than 255 bytes: {:?}", std::string(name));
    out.push_back(std::byte(n));
    PutBytes(out, name.substr(pos, n));
    pos = dot + 1;
  }
  out.push_back(std::byte(0));
}

void PutRecord(std::vector<std::byte>& out, const Record& r) {
  PutName(out, r.Name);
  PutU16(out, r.Type);
  PutU16(out, r.Class);
  PutU32(out, r.TTL);
  // The length is unknown until the data is written, so two zero bytes hold its place and are
  // filled in at the end.
  size_t len_at = out.size();
  PutU16(out, 0);
  switch (r.Type) {
    case kPTR: PutName(out, r.Target); break;
    case kSRV:
      PutU16(out, r.Priority);
      PutU16(out, r.Weight);
      PutU16(out, r.Port);
      PutName(out, r.Target);
      break;
    case kTXT:
      for (const auto& t : r.Text) {
        if (t.size() > 255) throw core::New("mdns: txt string longer than 255 bytes");
        out.push_back(std::byte(t.size()));
        PutBytes(out, t);
      }
      if (r.Text.empty()) out.push_back(std::byte(0));  // RFC 6763 6.1: never empty
      break;
    default: PutBytes(out, r.Data); break;
  }
  // The 2 bytes of the length field do not count: with the field at 30 and the output ending at
  // 36, the length is 4.
  size_t len = out.size() - len_at - 2;
  if (len > 0xffff) throw core::New("mdns: rdata longer than 65535 bytes");
  out[len_at] = std::byte(len >> 8);
  out[len_at + 1] = std::byte(len);
}

}  // namespace

Message Parse(std::span<const std::byte> packet) {
  Reader r(packet);
  Message m;
  m.ID = r.U16();
  m.Flags = r.U16();
  size_t counts[4];
  for (auto& c : counts) c = r.U16();
  // Every entry takes some minimum room; counts that cannot fit are refused
  // before anything is reserved for them.
  if (counts[0] * kMinQuestion + (counts[1] + counts[2] + counts[3]) * kMinRecord > r.Left()) {
    // A header claiming 65535 answers would need 720885 bytes, so a short packet is turned away
    // here.
    throw core::New("mdns: counts do not fit the packet");
  }
  static_assert(kHeader == 12);
  m.Questions.reserve(counts[0]);
  for (size_t i = 0; i < counts[0]; ++i) {
    Question q;
    q.Name = r.Name();
    q.Type = r.U16();
    q.Class = r.U16();
    m.Questions.push_back(std::move(q));
  }
  // The sections must be read in this order, because nothing in the packet marks where one ends.
  std::vector<Record>* sections[] = {&m.Answers, &m.Authorities, &m.Additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (size_t i = 0; i < counts[s + 1]; ++i) sections[s]->push_back(ParseRecord(r));
  }
  // Bytes after the last counted record are ignored.
  return m;
}

// Writes every name in full, without compression pointers, and throws when a name, TXT string or
// record exceeds its limit.
std::vector<std::byte> Encode(const Message& m) {
  std::vector<std::byte> out;
  PutU16(out, m.ID);
  PutU16(out, m.Flags);
  PutU16(out, uint16_t(m.Questions.size()));
  PutU16(out, uint16_t(m.Answers.size()));
  PutU16(out, uint16_t(m.Authorities.size()));
  PutU16(out, uint16_t(m.Additionals.size()));
  for (const auto& q : m.Questions) {
    PutName(out, q.Name);
    PutU16(out, q.Type);
    PutU16(out, q.Class);
  }
  for (const auto* sec : {&m.Answers, &m.Authorities, &m.Additionals}) {
    for (const auto& r : *sec) PutRecord(out, r);
  }
  return out;
}

// Compares without regard to ASCII case or one trailing dot: "QmA.Local" equals "qma.local.".
bool SameName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace p2p::mdns
