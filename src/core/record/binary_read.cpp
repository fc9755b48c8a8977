/*
 * Turns the bytes of a binary record back into a described C++ object. DecodeBinary parses the
 * header for the declared body length, wraps the body in an Input, and lets a Decoder walk it with
 * the target type as its guide. RecordBody, Value and Generic call one another as containers nest,
 * while SkipValue walks fields the target lacks. Input hides whether bytes come from memory or a
 * stream, and claimed counts and lengths are checked against its Remaining count before storage is
 * made. Errors travel as Failure exceptions that gather path segments on the way out and become
 * public errors in DecodeBinary.
 */
#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/record/binary.h"
#include "core/record/binary_impl.h"
#include "core/record/json.h"
#include "core/record/value.h"

namespace core::record {

namespace {

using namespace binary_impl;  // NOLINT: the codec's own private names

// ---------------------------------------------------------------------------
// Decoding input: a span of memory, or a reader limited to the declared body.

class Input {
 public:
  explicit Input(std::span<const std::byte> body) : p_(body.data()), end_(body.data() + body.size()) {}
  Input(io::Reader& r, uint64_t body) : r_(&r), unread_(body) {}

  // For a stream this is what the header declared, not what the reader can really deliver, so a
  // claim that passes a check against it may still end in FailEOF.
  uint64_t Remaining() const { return static_cast<uint64_t>(end_ - p_) + unread_; }
  // True when View(n) may be called.
  bool CanView(uint64_t n) const { return r_ == nullptr || n <= kStreamBuffer; }

  uint8_t Byte() {
    if (p_ == end_) Refill(1);
    return static_cast<uint8_t>(*p_++);
  }

  uint64_t Uvarint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = Byte();
      // Nine bytes carry 63 bits, so the tenth may add one bit only. A continuation bit makes b at
      // least 0x80, which also fails here, so the loop ends after ten bytes at most.
      if (shift == 63 && b > 1) Fail("varint overflows 64 bits");
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return v;
    }
  }

  // The next n bytes, valid until the next call. REQUIRES: CanView(n).
  std::span<const std::byte> View(uint64_t n) {
    assert(CanView(n));
    // A refill moves the unread bytes to the front of buf_, which is why an older view may not be
    // used after this.
    if (static_cast<uint64_t>(end_ - p_) < n) Refill(n);
    std::span<const std::byte> out(p_, n);
    p_ += n;
    return out;
  }

  void CopyTo(std::byte* dst, uint64_t n) {
    // Takes what is at hand first. A short rest goes through the buffer, so bytes behind it can be
    // read along with it; a long rest goes straight into dst and is copied once less.
    uint64_t have = std::min<uint64_t>(n, end_ - p_);
    if (have > 0) std::memcpy(dst, p_, have);
    p_ += have;
    dst += have;
    n -= have;
    if (n == 0) return;
    if (r_ == nullptr) FailEOF();
    if (n < kStreamBuffer / 2) {
      Refill(n);
      std::memcpy(dst, p_, n);
      p_ += n;
      return;
    }
    ReadDirect(dst, n);  // the buffer is empty here
  }

  void Skip(uint64_t n) {
    uint64_t have = std::min<uint64_t>(n, end_ - p_);
    p_ += have;
    n -= have;
    while (n > 0) {
      if (r_ == nullptr) FailEOF();
      size_t step = static_cast<size_t>(std::min<uint64_t>(n, kStreamBuffer));
      Refill(step);
      p_ += step;
      n -= step;
    }
  }

 private:
  // Makes at least `need` bytes available at p_. REQUIRES: need <= kStreamBuffer.
  void Refill(size_t need) {
    if (r_ == nullptr) FailEOF();
    size_t have = static_cast<size_t>(end_ - p_);
    // Made on the first refill, so input from memory never pays for it. The size is then fixed,
    // which keeps p_ and end_ valid between refills.
    if (buf_.empty()) buf_.resize(kStreamBuffer);
    if (have > 0) std::memmove(buf_.data(), p_, have);
    while (have < need) {
      if (unread_ == 0) FailEOF();
      // The cap by unread_ keeps the reader from being asked for bytes behind the record, which
      // belong to whoever reads the stream next.
      size_t want = static_cast<size_t>(std::min<uint64_t>(kStreamBuffer - have, unread_));
      size_t got = r_->Read({buf_.data() + have, want});
      if (got == 0) FailEOF();
      // A reader that reports more than it was asked for would otherwise make unread_ wrap below
      // zero.
      got = std::min(got, want);
      have += got;
      unread_ -= got;
    }
    p_ = buf_.data();
    end_ = p_ + have;
  }

  // Needs p_ == end_, since buffered bytes come before these in the stream. A reader may give less
  // than asked, so it loops until dst is full.
  void ReadDirect(std::byte* dst, uint64_t n) {
    while (n > 0) {
      if (unread_ == 0) FailEOF();
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, unread_));
      size_t got = std::min(r_->Read({dst, want}), want);
      if (got == 0) FailEOF();
      dst += got;
      n -= got;
      unread_ -= got;
    }
  }

  const std::byte* p_ = nullptr;
  const std::byte* end_ = nullptr;
  io::Reader* r_ = nullptr;
  uint64_t unread_ = 0;  // declared body bytes not yet taken from r_
  std::vector<std::byte> buf_;
};

// ---------------------------------------------------------------------------
// Decoding.

class Decoder {
 public:
  explicit Decoder(Input& in) : in_(in) {}

  void RecordBody(const RecordDesc& desc, void* record, int depth) {
    if (depth > kBinaryMaxDepth) FailDepth();
    // Fields the stream lacks keep what Reset gives them, so old contents of the target do not
    // leak through. After a failure the record stays partly filled.
    desc.Reset(record);
    std::span<const FieldDesc> fields = desc.Fields();
    // A field takes at least two bytes: one for the name's length and one for the tag.
    uint64_t n = Count(2);
    for (uint64_t i = 0; i < n; ++i) {
      std::span<const std::byte> raw = Name(kMaxName);
      std::string_view name(reinterpret_cast<const char*>(raw.data()), raw.size());
      // A stream written with the same field order matches at index i with one comparison. Moved,
      // repeated or unknown names fall back to the lookup, which gives null for a name the type
      // does not have.
      const FieldDesc* f = i < fields.size() && fields[i].Name() == name ? &fields[i] : desc.Field(name);
      // The view dies with the next read; unknown names are kept for messages.
      std::string unknown = f == nullptr ? std::string(name) : std::string();
      try {
        uint8_t tag = ReadTag();
        if (f != nullptr) {
          Value(tag, f->Type(), f->Ptr(record), depth);
        } else {
          SkipValue(tag, depth);
        }
      } catch (Failure& failure) {
        // Inner handlers run first, so the path is gathered from the innermost segment outwards.
        failure.path.push_back(FieldSegment(f != nullptr ? std::string_view(f->Name()) : unknown));
        throw;
      }
    }
  }

 private:
  uint8_t ReadTag() {
    uint8_t tag = in_.Byte();
    if (tag == 0 || tag > kMaxTag) Fail(fmt::format("unknown value tag 0x{:02x}", tag));
    return tag;
  }

  // A count of items that take at least `min_size` bytes each.
  uint64_t Count(uint64_t min_size) {
    uint64_t n = in_.Uvarint();
    uint64_t left = in_.Remaining();
    // Dividing avoids the overflow that n * min_size could have. With 5 bytes left and min_size 2,
    // a count of 2 passes and 3 fails.
    if (n > left / min_size) Fail(fmt::format("count {} exceeds the {} bytes left", n, left));
    return n;
  }

  uint64_t Length(uint64_t limit) {
    uint64_t n = in_.Uvarint();
    uint64_t left = in_.Remaining();
    if (n > left) Fail(fmt::format("length {} exceeds the {} bytes left", n, left));
    CheckLimit(n, limit);
    return n;
  }

  std::span<const std::byte> Name(uint64_t limit) { return in_.View(Length(limit)); }

  // Fills a std::string or byte vector with the next n bytes (n checked).
  template <class Buf>
  void Blob(uint64_t n, Buf& out) {
    using E = typename Buf::value_type;
    if (in_.CanView(n)) {
      std::span<const std::byte> v = in_.View(n);
      const E* first = reinterpret_cast<const E*>(v.data());
      out.assign(first, first + n);
      return;
    }
    if (n <= kEagerBlob) {
      out.resize(static_cast<size_t>(n));
      in_.CopyTo(reinterpret_cast<std::byte*>(out.data()), n);
      return;
    }
    // A long stream blob grows only as its bytes arrive, so a false length costs little memory.
    // The first step is kEagerBlob (call it E), then the size goes 2E, 4E and so on until n is
    // reached.
    out.clear();
    uint64_t have = 0;
    while (have < n) {
      uint64_t step = std::min(n - have, std::max(have, kEagerBlob));
      out.resize(static_cast<size_t>(have + step));
      in_.CopyTo(reinterpret_cast<std::byte*>(out.data()) + have, step);
      have += step;
    }
  }

  [[noreturn]] static void Mismatch(uint8_t tag, const TypeDesc& type) {
    Fail(fmt::format("kind mismatch: stream has {}, record has {}", TagName(tag), TypeName(type)));
  }

  static void Expect(uint8_t tag, uint8_t want, const TypeDesc& type) {
    if (tag != want) Mismatch(tag, type);
  }

  template <class T>
  void StoreInt(uint8_t tag, void* p) {
    // The tag tells how the number was written, not the width of the field, so a uint in the
    // stream may fill an int field and the reverse, as long as the value fits.
    if (tag == kTagUint) {
      uint64_t u = in_.Uvarint();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        Fail(fmt::format("value {} out of range for {}", u, KindName(TypeOf<T>().kind)));
      }
      *static_cast<T*>(p) = static_cast<T>(u);
      return;
    }
    // Whatever is not kTagUint is taken as zigzag, so callers must have checked the tag, as Int
    // does.
    int64_t s = UnZigZag(in_.Uvarint());
    bool fits;
    if constexpr (std::is_signed_v<T>) {
      fits = s >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
             s <= static_cast<int64_t>(std::numeric_limits<T>::max());
    } else {
      fits = s >= 0 && static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    }
    if (!fits) Fail(fmt::format("value {} out of range for {}", s, KindName(TypeOf<T>().kind)));
    *static_cast<T*>(p) = static_cast<T>(s);
  }

  template <class T>
  void Int(uint8_t tag, const TypeDesc& type, void* p) {
    if (tag != kTagUint && tag != kTagInt) Mismatch(tag, type);
    StoreInt<T>(tag, p);
  }

  float ReadFloat32() {
    uint32_t bits = 0;
    // Bytes come lowest first and are shifted into place, so the result does not depend on the
    // host's byte order. The bits are kept as they are, including the sign of zero.
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(in_.Byte()) << (8 * i);
    return std::bit_cast<float>(bits);
  }
  double ReadFloat64() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(in_.Byte()) << (8 * i);
    return std::bit_cast<double>(bits);
  }

  Time ReadTime() {
    int64_t sec = UnZigZag(in_.Uvarint());
    uint64_t nsec = in_.Uvarint();
    int64_t offset = UnZigZag(in_.Uvarint());
    // The offset is checked as 64 bits, before the cast to int32_t could cut it down to a
    // valid-looking value.
    if (nsec >= kNanosPerSecond || offset < std::numeric_limits<int32_t>::min() ||
        offset > std::numeric_limits<int32_t>::max()) {
      Fail("invalid time");
    }
    return Time::FromUnix(sec, static_cast<int64_t>(nsec), static_cast<int32_t>(offset));
  }

  const RecordDesc& ReadVariantType() {
    std::span<const std::byte> raw = Name(kMaxName);
    std::string_view name(reinterpret_cast<const char*>(raw.data()), raw.size());
    // name points into the input, so it must be used up before anything more is read.
    const RecordDesc* desc = FindVariant(name);
    if (desc == nullptr) {
      std::string quoted;
      AppendQuoted(&quoted, name);
      Fail(fmt::format("unknown variant type {}", quoted));
    }
    return *desc;
  }

  // `depth` is the nesting of the container that holds this value.
  void Value(uint8_t tag, const TypeDesc& type, void* p, int depth) {
    switch (type.kind) {
      case Kind::kOptional:
      case Kind::kShared:
        if (tag == kTagNull) {
          type.Optional().reset(p);
        } else {
          // An optional adds nothing to the stream: the tag already read belongs to the element
          // itself, and the depth stays the same. ensure provides the storage the element is read
          // into.
          Value(tag, *type.elem, type.Optional().ensure(p), depth);
        }
        return;
      case Kind::kVariant: {
        auto& v = *static_cast<Variant*>(p);
        if (tag == kTagNull) {
          v.Reset();
          return;
        }
        Expect(tag, kTagVariant, type);
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        const RecordDesc& desc = ReadVariantType();
        // Filled on the side and moved into v at the end, so a failure inside leaves the variant
        // as it was.
        std::shared_ptr<void> data = desc.New();
        RecordBody(desc, data.get(), depth + 1);
        v = Variant(desc, std::move(data));
        return;
      }
      case Kind::kValue: Generic(tag, static_cast<record::Value*>(p), depth); return;
      case Kind::kBool:
        if (tag != kTagFalse && tag != kTagTrue) Mismatch(tag, type);
        *static_cast<bool*>(p) = tag == kTagTrue;
        return;
      case Kind::kInt8: Int<int8_t>(tag, type, p); return;
      case Kind::kInt16: Int<int16_t>(tag, type, p); return;
      case Kind::kInt32: Int<int32_t>(tag, type, p); return;
      case Kind::kInt64: Int<int64_t>(tag, type, p); return;
      case Kind::kUint8: Int<uint8_t>(tag, type, p); return;
      case Kind::kUint16: Int<uint16_t>(tag, type, p); return;
      case Kind::kUint32: Int<uint32_t>(tag, type, p); return;
      case Kind::kUint64: Int<uint64_t>(tag, type, p); return;
      case Kind::kFloat32:
        if (tag == kTagFloat32) {
          *static_cast<float*>(p) = ReadFloat32();
        } else if (tag == kTagFloat64) {
          double d = ReadFloat64();
          auto f = static_cast<float>(d);
          // The value must survive the trip to float and back: 0.5 does, 0.1 does not. A NaN
          // differs from itself, so it needs its own exception.
          if (static_cast<double>(f) != d && !std::isnan(d)) {
            Fail(fmt::format("float64 value {} is not exact as float32", d));
          }
          *static_cast<float*>(p) = f;
        } else {
          Mismatch(tag, type);
        }
        return;
      case Kind::kFloat64:
        if (tag == kTagFloat64) {
          *static_cast<double*>(p) = ReadFloat64();
        } else if (tag == kTagFloat32) {
          *static_cast<double*>(p) = ReadFloat32();
        } else {
          Mismatch(tag, type);
        }
        return;
      case Kind::kText:
        Expect(tag, kTagText, type);
        Blob(Length(kBinaryMaxLength), *static_cast<std::string*>(p));
        return;
      case Kind::kBytes: {
        Expect(tag, kTagBytes, type);
        uint64_t n = Length(kBinaryMaxLength);
        // Comparing descriptor addresses finds the two plain vector types, which are filled in
        // place. Other byte containers get the bytes through a temporary and their own assign.
        if (&type == &TypeOf<std::vector<std::byte>>()) {
          Blob(n, *static_cast<std::vector<std::byte>*>(p));
        } else if (&type == &TypeOf<std::vector<uint8_t>>()) {
          Blob(n, *static_cast<std::vector<uint8_t>*>(p));
        } else {
          std::vector<std::byte> tmp;
          Blob(n, tmp);
          type.Bytes().assign(p, tmp);
        }
        return;
      }
      case Kind::kTime:
        Expect(tag, kTagTime, type);
        *static_cast<Time*>(p) = ReadTime();
        return;
      case Kind::kDuration:
        Expect(tag, kTagDuration, type);
        *static_cast<Duration*>(p) = Duration(UnZigZag(in_.Uvarint()));
        return;
      case Kind::kRecord:
        Expect(tag, kTagRecord, type);
        RecordBody(type.Record(), p, depth + 1);
        return;
      case Kind::kList: {
        Expect(tag, kTagList, type);
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        const ListOps& ops = type.List();
        uint64_t n = Count(1);
        // Old elements go first, so the list is replaced rather than appended to. The reserve is
        // capped because an element can take one byte in the stream and far more in memory.
        ops.resize(p, 0);
        ops.reserve(p, static_cast<size_t>(std::min<uint64_t>(n, kReserveAhead)));
        for (uint64_t i = 0; i < n; ++i) {
          try {
            Value(ReadTag(), *type.elem, ops.append(p), depth + 1);
          } catch (Failure& failure) {
            failure.path.push_back(IndexSegment(i));
            throw;
          }
        }
        return;
      }
      case Kind::kMap: {
        Expect(tag, kTagMap, type);
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        const MapOps& ops = type.Map();
        uint64_t n = Count(2);
        ops.clear(p);
        std::string key;
        for (uint64_t i = 0; i < n; ++i) {
          // The key is copied because reading the value may move the input buffer. It is read
          // outside the try block, so a bad key is reported for the map itself.
          Blob(Length(kBinaryMaxLength), key);
          try {
            // Read as a step of its own: as an argument it could run after insert, and a bad tag
            // would then leave an entry behind.
            uint8_t elem_tag = ReadTag();
            Value(elem_tag, *type.elem, ops.insert(p, key), depth + 1);
          } catch (Failure& failure) {
            failure.path.push_back(KeySegment(key));
            throw;
          }
        }
        return;
      }
    }
    assert(false && "unhandled kind");
  }

  // Here the tag alone decides the type. Bytes, time, duration and plain record tags have no case,
  // so they end in Mismatch.
  void Generic(uint8_t tag, record::Value* out, int depth) {
    switch (tag) {
      case kTagNull: *out = record::Value(); return;
      case kTagFalse: *out = false; return;
      case kTagTrue: *out = true; return;
      case kTagUint: *out = in_.Uvarint(); return;
      case kTagInt: *out = UnZigZag(in_.Uvarint()); return;
      case kTagFloat32: *out = static_cast<double>(ReadFloat32()); return;
      case kTagFloat64: *out = ReadFloat64(); return;
      case kTagText: {
        std::string s;
        Blob(Length(kBinaryMaxLength), s);
        *out = std::move(s);
        return;
      }
      case kTagList: {
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        uint64_t n = Count(1);
        Array a;
        a.reserve(static_cast<size_t>(std::min<uint64_t>(n, kReserveAhead)));
        for (uint64_t i = 0; i < n; ++i) {
          try {
            Generic(ReadTag(), &a.emplace_back(), depth + 1);
          } catch (Failure& failure) {
            failure.path.push_back(IndexSegment(i));
            throw;
          }
        }
        *out = std::move(a);
        return;
      }
      case kTagMap: {
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        uint64_t n = Count(2);
        Object o;
        o.Reserve(static_cast<size_t>(std::min<uint64_t>(n, kReserveAhead)));
        // Keys are unique in an Object; a repeated key replaces the earlier
        // value, found by index rather than by a linear search.
        std::unordered_map<std::string, size_t> seen;
        for (uint64_t i = 0; i < n; ++i) {
          std::string key;
          Blob(Length(kBinaryMaxLength), key);
          record::Value member;
          try {
            Generic(ReadTag(), &member, depth + 1);
          } catch (Failure& failure) {
            failure.path.push_back(KeySegment(key));
            throw;
          }
          // The index is noted before the append, when it equals o.size(). For keys a, b, a the
          // indexes are 0 and 1; the third key finds 0, so a keeps its first place and takes the
          // last value.
          auto [it, fresh] = seen.emplace(key, o.size());
          if (fresh) {
            o.AppendUnique(std::move(key), std::move(member));
          } else {
            (o.begin() + static_cast<ptrdiff_t>(it->second))->second = std::move(member);
          }
        }
        *out = std::move(o);
        return;
      }
      case kTagVariant: {
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        const RecordDesc& desc = ReadVariantType();
        std::shared_ptr<void> data = desc.New();
        RecordBody(desc, data.get(), depth + 1);
        *out = record::Value(RecordRef{&desc, std::move(data)});
        return;
      }
      default: Mismatch(tag, TypeOf<record::Value>());
    }
  }

  // Walks a value that no field takes, with the same checks as reading it.
  void SkipValue(uint8_t tag, int depth) {
    switch (tag) {
      case kTagNull:
      case kTagFalse:
      case kTagTrue: return;
      case kTagUint:
      case kTagInt:
      case kTagDuration: in_.Uvarint(); return;
      case kTagFloat32: in_.Skip(4); return;
      case kTagFloat64: in_.Skip(8); return;
      case kTagText:
      case kTagBytes: in_.Skip(Length(kBinaryMaxLength)); return;
      case kTagTime: ReadTime(); return;
      case kTagRecord: SkipRecordBody(depth + 1); return;
      case kTagList: {
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        uint64_t n = Count(1);
        // No index is added to the path, so an error in a skipped list is reported at the unknown
        // field's name.
        for (uint64_t i = 0; i < n; ++i) SkipValue(ReadTag(), depth + 1);
        return;
      }
      case kTagMap: {
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        uint64_t n = Count(2);
        for (uint64_t i = 0; i < n; ++i) {
          in_.Skip(Length(kBinaryMaxLength));
          SkipValue(ReadTag(), depth + 1);
        }
        return;
      }
      case kTagVariant:
        // The type need not be registered any more: nothing is made of it.
        in_.Skip(Length(kMaxName));
        SkipRecordBody(depth + 1);
        return;
    }
    assert(false && "tag checked by ReadTag");
  }

  void SkipRecordBody(int depth) {
    if (depth > kBinaryMaxDepth) FailDepth();
    // The layout must stay in step with RecordBody: a count, then name, tag and value for each
    // field. Otherwise the fields after a skipped record would be read from the wrong place.
    uint64_t n = Count(2);
    for (uint64_t i = 0; i < n; ++i) {
      in_.Skip(Length(kMaxName));
      SkipValue(ReadTag(), depth);
    }
  }

  Input& in_;
};

// Reads the header from `next` (the next byte, or nullopt at the end) and
// returns the declared body length. Nothing at all reports core::ErrEOF(),
// a partial header core::ErrUnexpectedEOF().
template <class NextByte>
uint64_t ParseHeader(NextByte next) {
  uint8_t head[kHeaderSize];
  for (size_t i = 0; i < kHeaderSize; ++i) {
    std::optional<uint8_t> b = next();
    if (!b) FailHeader(i == 0 ? ErrEOF() : ErrUnexpectedEOF());
    head[i] = *b;
    // Compared as bytes arrive, so a foreign input shorter than the header is called wrong magic
    // rather than cut short.
    if (i < sizeof(kBinaryMagic) && std::byte{head[i]} != kBinaryMagic[i]) {
      FailHeader(New("wrong magic (not a binary record)"));
    }
  }
  if (head[4] != kBinaryVersion) {
    FailHeader(Errorf("unsupported version {} (this program reads version {})", head[4], kBinaryVersion));
  }
  uint64_t body = 0;
  for (int shift = 0;; shift += 7) {
    std::optional<uint8_t> b = next();
    if (!b) FailHeader(ErrUnexpectedEOF());
    if (shift == 63 && *b > 1) FailHeader(New("varint overflows 64 bits"));
    body |= static_cast<uint64_t>(*b & 0x7f) << shift;
    if (*b < 0x80) return body;
  }
}

void CheckConsumed(const Input& in) {
  if (uint64_t left = in.Remaining(); left > 0) {
    FailHeader(Errorf("{} bytes after the record", left));
  }
}

}  // namespace

void DecodeBinary(std::span<const std::byte> data, const RecordDesc& desc, void* record) {
  try {
    size_t pos = 0;
    uint64_t body = ParseHeader([&]() -> std::optional<uint8_t> {
      if (pos == data.size()) return std::nullopt;
      return static_cast<uint8_t>(data[pos++]);
    });
    uint64_t present = data.size() - pos;
    // Both directions are checked before decoding starts, so a wrong body length leaves the record
    // untouched.
    if (body > present) {
      FailHeader(Wrapf(ErrUnexpectedEOF(), "body has {} of {} bytes", present, body));
    }
    if (body < present) FailHeader(Errorf("{} bytes after the record", present - body));
    Input in(data.subspan(pos));
    Decoder(in).RecordBody(desc, record, 1);
    CheckConsumed(in);
  } catch (Failure& f) {
    throw MakeError(desc, f);
  }
}

void DecodeBinary(io::Reader& in, const RecordDesc& desc, void* record) {
  try {
    // Byte by byte: the header must not read past itself.
    uint64_t body = ParseHeader([&]() -> std::optional<uint8_t> {
      std::byte b{};
      if (in.Read({&b, 1}) == 0) return std::nullopt;
      return static_cast<uint8_t>(b);
    });
    // Bytes behind the body are neither read nor counted as an error here, unlike in the version
    // above, so records can follow one another in one stream.
    Input input(in, body);
    Decoder(input).RecordBody(desc, record, 1);
    CheckConsumed(input);
  } catch (Failure& f) {
    throw MakeError(desc, f);
  }
}

}  // namespace core::record
