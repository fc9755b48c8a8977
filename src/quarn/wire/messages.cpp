/*
 * Turns the wire structs into protobuf bytes, back again and into one-line text. Encode appends to
 * the caller's string through helpers that leave out zero and empty fields; Decode loops over the
 * input with Fields and picks a member by field number; ToString builds its result with Text.
 * Decode does not clear the object first, so fields absent from the input keep their old values,
 * and an object used again must be Reset before the next Decode. A member's field number must stay
 * the same in Encode and Decode.
 */
#include "quarn/wire/messages.h"

#include <fmt/core.h>

#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>

#include "core/error.h"

namespace quarn::wire {
namespace {

using protozero::pbf_wire_type;

// A field whose wire type differs from its schema's is kept out of the
// message, as an unknown field would be.
class Fields {
 public:
  // Borrows `data`: the bytes must outlive this object and the views taken from it.
  explicit Fields(std::string_view data) : r_(data.data(), data.size()) {}
  // The field reached by Next must be read or skipped before Next is called again, so every branch
  // of a decoding loop has to consume it.
  bool Next() { return r_.next(); }
  uint32_t Tag() const { return r_.tag(); }
  bool Is(pbf_wire_type t) const { return r_.wire_type() == t; }
  protozero::pbf_reader& R() { return r_; }

  // Each getter skips the field and answers nullopt on a wire-type mismatch.
  std::optional<uint64_t> Varint() {
    if (!Is(pbf_wire_type::varint)) return Skip<uint64_t>();
    return r_.get_uint64();
  }
  std::optional<std::string_view> View() {
    if (!Is(pbf_wire_type::length_delimited)) return Skip<std::string_view>();
    auto v = r_.get_view();
    return std::string_view(v.data(), v.size());
  }
  void Skip() { r_.skip(); }

 private:
  // The nullopt makes `if (auto v = ...)` in the decoding loops leave the member as it was.
  template <class T>
  std::optional<T> Skip() {
    r_.skip();
    return std::nullopt;
  }
  protozero::pbf_reader r_;
};

// Runs one message's decoding loop, turning protozero's failures into ours.
template <class Fn>
void DecodeWith(std::string_view data, std::string_view name, Fn&& on_field) {
  // Fields decoded before a failure stay in the message, so its content is partial after a throw.
  // A nested message raises core::Error, which the outer handler does not catch, so the error
  // names the innermost message.
  try {
    Fields f(data);
    while (f.Next()) on_field(f);
  } catch (const protozero::exception& e) {
    throw core::Errorf("proto: cannot parse invalid wire-format data ({}: {})", name, e.what());
  }
}

// Copies the bytes, since the view points into the decoder's input. The old content is replaced,
// so of a repeated field the last occurrence wins.
void SetBytes(Bytes& dst, std::string_view v) {
  auto* p = reinterpret_cast<const std::byte*>(v.data());
  dst.assign(p, p + v.size());
}

// An empty value leaves no trace in the output, so a reader cannot tell it from an absent field.
void AddBytes(protozero::pbf_writer& w, uint32_t tag, const Bytes& b) {
  if (!b.empty()) w.add_bytes(tag, reinterpret_cast<const char*>(b.data()), b.size());
}
void AddInt64(protozero::pbf_writer& w, uint32_t tag, int64_t v) {
  if (v != 0) w.add_int64(tag, v);
}
void AddUint32(protozero::pbf_writer& w, uint32_t tag, uint32_t v) {
  if (v != 0) w.add_uint32(tag, v);
}
void AddEnum(protozero::pbf_writer& w, uint32_t tag, int32_t v) {
  if (v != 0) w.add_enum(tag, v);
}
void AddBool(protozero::pbf_writer& w, uint32_t tag, bool v) {
  if (v) w.add_bool(tag, true);
}

// --- text form ---

std::string Quote(const Bytes& b) {
  std::string out = "\"";
  for (std::byte x : b) {
    auto c = static_cast<unsigned char>(x);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Exactly three octal digits keep the text unambiguous when a digit follows: byte 0x01 and
      // then '2' give \0012, and 0xff gives \377.
      out += fmt::format("\\{:03o}", c);
    }
  }
  return out + "\"";
}

// Collects name:value pairs separated by single spaces, leaving out zero and empty values as the
// encoding does. A SyncOp with a Type of value 0, FileIndex 3 and BlockSpan 2 gives "fileIndex:3
// blockSpan:2".
class Text {
 public:
  template <class T>
  Text& Num(std::string_view name, T v) {
    if (v != 0) Put(name, fmt::format("{}", v));
    return *this;
  }
  Text& Bool(std::string_view name, bool v) {
    if (v) Put(name, "true");
    return *this;
  }
  Text& Raw(std::string_view name, const Bytes& v) {
    if (!v.empty()) Put(name, Quote(v));
    return *this;
  }
  Text& Enum(std::string_view name, int32_t v, const std::string& text) {
    if (v != 0) Put(name, text);
    return *this;
  }
  // Written even when `inner` is empty, so a present message without values shows as name:{}.
  Text& Msg(std::string_view name, const std::string& inner) {
    Put(name, "{" + inner + "}");
    return *this;
  }
  std::string Done() { return std::move(s_); }

 private:
  void Put(std::string_view name, const std::string& v) {
    if (!s_.empty()) s_ += ' ';
    s_ += name;
    s_ += ':';
    s_ += v;
  }
  std::string s_;
};

// protozero drops empty nested messages; a present one is written even
// when empty (02 0a 00), so nested messages are encoded apart first.
template <class Fn>
void AddNested(protozero::pbf_writer& parent, uint32_t tag, std::string& scratch, Fn&& fill) {
  // The child is finished in `scratch` because its length goes in front of its bytes in the
  // parent.
  scratch.clear();
  {
    protozero::pbf_writer sub(scratch);
    fill(sub);
  }
  parent.add_message(tag, scratch);
}

// Repeats the field numbers of CompressionSettings::Encode, so a change there must be made here
// too. With algorithm value 0 and quality 9 the child is 10 09, and under tag 1 the parent gets 0a
// 02 10 09.
void EncodeSettings(protozero::pbf_writer& parent, uint32_t tag, const CompressionSettings& s) {
  std::string scratch;
  AddNested(parent, tag, scratch, [&](protozero::pbf_writer& sub) {
    AddEnum(sub, 1, static_cast<int32_t>(s.Algorithm));
    AddInt64(sub, 2, s.Quality);
  });
}

// An empty child still creates the settings, which keeps "present" apart from "absent". A second
// occurrence of the field decodes into the same object, so it overrides only the values it
// carries.
void DecodeSettingsField(Fields& f, std::optional<CompressionSettings>& dst) {
  if (auto v = f.View()) {
    if (!dst) dst.emplace();
    dst->Decode(*v);
  }
}

}  // namespace

// --- enumerations ---

std::string ToString(CompressionAlgorithm a) {
  switch (a) {
    case CompressionAlgorithm::NONE: return "NONE";
    case CompressionAlgorithm::BROTLI: return "BROTLI";
    case CompressionAlgorithm::GZIP: return "GZIP";
    case CompressionAlgorithm::ZSTD: return "ZSTD";
  }
  // Reached by values without a name: Decode casts the number on the wire to the enum as it is.
  return std::to_string(static_cast<int32_t>(a));
}

std::string ToString(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::SHAKE128_32: return "SHAKE128_32";
    case HashAlgorithm::CRC32C: return "CRC32C";
  }
  return std::to_string(static_cast<int32_t>(a));
}

std::string ToString(WoundKind k) {
  switch (k) {
    case WoundKind::FILE: return "FILE";
    case WoundKind::SYMLINK: return "SYMLINK";
    case WoundKind::DIR: return "DIR";
    case WoundKind::CLOSED_FILE: return "CLOSED_FILE";
  }
  return std::to_string(static_cast<int32_t>(k));
}

std::string ToString(SyncHeaderType t) {
  switch (t) {
    case SyncHeaderType::RSYNC: return "RSYNC";
    case SyncHeaderType::BSDIFF: return "BSDIFF";
  }
  return std::to_string(static_cast<int32_t>(t));
}

std::string ToString(SyncOpType t) {
  switch (t) {
    case SyncOpType::BLOCK_RANGE: return "BLOCK_RANGE";
    case SyncOpType::DATA: return "DATA";
    case SyncOpType::HEY_YOU_DID_IT: return "HEY_YOU_DID_IT";
  }
  return std::to_string(static_cast<int32_t>(t));
}

// --- CompressionSettings ---

void CompressionSettings::Reset() { *this = CompressionSettings(); }
void CompressionSettings::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  AddEnum(w, 1, static_cast<int32_t>(Algorithm));
  AddInt64(w, 2, Quality);
}
void CompressionSettings::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    switch (f.Tag()) {
      case 1: if (auto v = f.Varint()) Algorithm = static_cast<CompressionAlgorithm>(static_cast<int32_t>(*v)); break;
      // A negative int32 travels as a 64-bit value; the cast keeps the low 32 bits and restores
      // it, so 0xffffffffffffffff becomes -1.
      case 2: if (auto v = f.Varint()) Quality = static_cast<int32_t>(*v); break;
      default: f.Skip();
    }
  });
}
// The free function needs its wire:: prefix because this member of the same name hides it.
std::string CompressionSettings::ToString() const {
  return Text()
      .Enum("algorithm", static_cast<int32_t>(Algorithm), wire::ToString(Algorithm))
      .Num("quality", Quality)
      .Done();
}
// Unlike the member ToString this keeps zeros: NONE with quality 0 gives "NONE-q0".
std::string SettingsString(const CompressionSettings& s) {
  return fmt::format("{}-q{}", ToString(s.Algorithm), s.Quality);
}

// --- PatchHeader, SignatureHeader ---

void PatchHeader::Reset() { Compression.reset(); }
// Settings that are present are written even when all their values are zero; absent ones add
// nothing, and the message is then empty.
void PatchHeader::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  if (Compression) EncodeSettings(w, 1, *Compression);
}
void PatchHeader::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    if (f.Tag() == 1) DecodeSettingsField(f, Compression);
    else f.Skip();
  });
}
std::string PatchHeader::ToString() const {
  Text t;
  if (Compression) t.Msg("compression", Compression->ToString());
  return t.Done();
}

void SignatureHeader::Reset() { Compression.reset(); }
// Same layout as PatchHeader: the bytes do not say which of the two they hold, so the caller must
// know it.
void SignatureHeader::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  if (Compression) EncodeSettings(w, 1, *Compression);
}
void SignatureHeader::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    if (f.Tag() == 1) DecodeSettingsField(f, Compression);
    else f.Skip();
  });
}
std::string SignatureHeader::ToString() const {
  Text t;
  if (Compression) t.Msg("compression", Compression->ToString());
  return t.Done();
}

// --- SyncHeader, BsdiffHeader, SyncOp ---

void SyncHeader::Reset() { *this = SyncHeader(); }
void SyncHeader::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  AddEnum(w, 1, static_cast<int32_t>(Type));
  // A field number above 15 needs a two-byte key: FileIndex 5 is written as 80 01 05.
  AddInt64(w, 16, FileIndex);
}
void SyncHeader::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    switch (f.Tag()) {
      case 1: if (auto v = f.Varint()) Type = static_cast<SyncHeaderType>(static_cast<int32_t>(*v)); break;
      case 16: if (auto v = f.Varint()) FileIndex = static_cast<int64_t>(*v); break;
      default: f.Skip();
    }
  });
}
std::string SyncHeader::ToString() const {
  return Text()
      .Enum("type", static_cast<int32_t>(Type), wire::ToString(Type))
      .Num("fileIndex", FileIndex)
      .Done();
}

void BsdiffHeader::Reset() { TargetIndex = 0; }
void BsdiffHeader::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  // Index 0 encodes to no bytes at all, and empty input decodes to no change.
  AddInt64(w, 1, TargetIndex);
}
void BsdiffHeader::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    if (f.Tag() == 1) {
      if (auto v = f.Varint()) TargetIndex = static_cast<int64_t>(*v);
    } else {
      f.Skip();
    }
  });
}
std::string BsdiffHeader::ToString() const { return Text().Num("targetIndex", TargetIndex).Done(); }

// Resets member by member, so a field added to the struct needs a line here. Otherwise a span of 4
// from one operation would still be there after decoding the next one without a span.
void SyncOp::Reset() {
  Type = SyncOpType::BLOCK_RANGE;
  FileIndex = BlockIndex = BlockSpan = 0;
  Data.clear();
}
void SyncOp::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  // Fields are written by value, whatever the Type: a member left over from another kind of
  // operation would be sent as well.
  AddEnum(w, 1, static_cast<int32_t>(Type));
  AddInt64(w, 2, FileIndex);
  AddInt64(w, 3, BlockIndex);
  AddInt64(w, 4, BlockSpan);
  AddBytes(w, 5, Data);
}
void SyncOp::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    switch (f.Tag()) {
      case 1: if (auto v = f.Varint()) Type = static_cast<SyncOpType>(static_cast<int32_t>(*v)); break;
      case 2: if (auto v = f.Varint()) FileIndex = static_cast<int64_t>(*v); break;
      case 3: if (auto v = f.Varint()) BlockIndex = static_cast<int64_t>(*v); break;
      case 4: if (auto v = f.Varint()) BlockSpan = static_cast<int64_t>(*v); break;
      case 5: if (auto v = f.View()) SetBytes(Data, *v); break;
      default: f.Skip();
    }
  });
}
std::string SyncOp::ToString() const {
  return Text()
      .Enum("type", static_cast<int32_t>(Type), wire::ToString(Type))
      .Num("fileIndex", FileIndex)
      .Num("blockIndex", BlockIndex)
      .Num("blockSpan", BlockSpan)
      .Raw("data", Data)
      .Done();
}

// --- BlockHash ---

void BlockHash::Reset() {
  WeakHash = 0;
  StrongHash.clear();
}
void BlockHash::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  AddUint32(w, 1, WeakHash);
  AddBytes(w, 2, StrongHash);
}
void BlockHash::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    switch (f.Tag()) {
      case 1: if (auto v = f.Varint()) WeakHash = static_cast<uint32_t>(*v); break;
      case 2: if (auto v = f.View()) SetBytes(StrongHash, *v); break;
      default: f.Skip();
    }
  });
}
std::string BlockHash::ToString() const {
  return Text().Num("weakHash", WeakHash).Raw("strongHash", StrongHash).Done();
}

// --- manifest ---

void ManifestHeader::Reset() {
  Compression.reset();
  // A round trip needs this default to be the enumerator with value 0: AddEnum leaves 0 out, and
  // the reader then keeps what Reset set.
  Algorithm = HashAlgorithm::SHAKE128_32;
}
void ManifestHeader::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  if (Compression) EncodeSettings(w, 1, *Compression);
  AddEnum(w, 2, static_cast<int32_t>(Algorithm));
}
void ManifestHeader::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    switch (f.Tag()) {
      case 1: DecodeSettingsField(f, Compression); break;
      case 2: if (auto v = f.Varint()) Algorithm = static_cast<HashAlgorithm>(static_cast<int32_t>(*v)); break;
      default: f.Skip();
    }
  });
}
std::string ManifestHeader::ToString() const {
  Text t;
  if (Compression) t.Msg("compression", Compression->ToString());
  t.Enum("algorithm", static_cast<int32_t>(Algorithm), wire::ToString(Algorithm));
  return t.Done();
}

void ManifestBlockHash::Reset() { Hash.clear(); }
void ManifestBlockHash::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  AddBytes(w, 1, Hash);
}
void ManifestBlockHash::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    if (f.Tag() == 1) {
      if (auto v = f.View()) SetBytes(Hash, *v);
    } else {
      f.Skip();
    }
  });
}
std::string ManifestBlockHash::ToString() const { return Text().Raw("hash", Hash).Done(); }

// --- wounds ---

void WoundsHeader::Decode(std::string_view data) {
  // No field is kept, but walking the input still makes malformed bytes throw.
  DecodeWith(data, Name(), [&](Fields& f) { f.Skip(); });
}

void Wound::Reset() { *this = Wound(); }
void Wound::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  // Zeros are left out: index 0, start 0, end 5 and a kind of value 0 give just 18 05.
  AddInt64(w, 1, Index);
  AddInt64(w, 2, Start);
  AddInt64(w, 3, End);
  AddEnum(w, 4, static_cast<int32_t>(Kind));
}
void Wound::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    switch (f.Tag()) {
      case 1: if (auto v = f.Varint()) Index = static_cast<int64_t>(*v); break;
      case 2: if (auto v = f.Varint()) Start = static_cast<int64_t>(*v); break;
      case 3: if (auto v = f.Varint()) End = static_cast<int64_t>(*v); break;
      case 4: if (auto v = f.Varint()) Kind = static_cast<WoundKind>(static_cast<int32_t>(*v)); break;
      default: f.Skip();
    }
  });
}
std::string Wound::ToString() const {
  return Text()
      .Num("index", Index)
      .Num("start", Start)
      .Num("end", End)
      .Enum("kind", static_cast<int32_t>(Kind), wire::ToString(Kind))
      .Done();
}

// --- Control ---

void Control::Reset() {
  Add.clear();
  Copy.clear();
  Seek = 0;
  Eof = false;
}
void Control::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  AddBytes(w, 1, Add);
  AddBytes(w, 2, Copy);
  // A negative seek is written in two's complement as a ten-byte varint; Decode reads it as uint64
  // and the cast back gives the same value.
  AddInt64(w, 3, Seek);
  AddBool(w, 4, Eof);
}
void Control::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    switch (f.Tag()) {
      case 1: if (auto v = f.View()) SetBytes(Add, *v); break;
      case 2: if (auto v = f.View()) SetBytes(Copy, *v); break;
      case 3: if (auto v = f.Varint()) Seek = static_cast<int64_t>(*v); break;
      // Encode writes only 1 for true, but any non-zero number is accepted.
      case 4: if (auto v = f.Varint()) Eof = *v != 0; break;
      default: f.Skip();
    }
  });
}
std::string Control::ToString() const {
  return Text().Raw("add", Add).Raw("copy", Copy).Num("seek", Seek).Bool("eof", Eof).Done();
}

// --- Sample ---

void Sample::Reset() {
  Data.clear();
  Number = 0;
  Eof = false;
}
void Sample::Encode(std::string& out) const {
  protozero::pbf_writer w(out);
  AddBytes(w, 1, Data);
  AddInt64(w, 2, Number);
  AddBool(w, 3, Eof);
}
void Sample::Decode(std::string_view data) {
  DecodeWith(data, Name(), [&](Fields& f) {
    switch (f.Tag()) {
      case 1: if (auto v = f.View()) SetBytes(Data, *v); break;
      case 2: if (auto v = f.Varint()) Number = static_cast<int64_t>(*v); break;
      case 3: if (auto v = f.Varint()) Eof = *v != 0; break;
      default: f.Skip();
    }
  });
}
std::string Sample::ToString() const {
  // Data {01}, Number 2 and Eof false give data:"\001" number:2.
  return Text().Raw("data", Data).Num("number", Number).Bool("eof", Eof).Done();
}

}  // namespace quarn::wire
