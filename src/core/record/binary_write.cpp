/*
 * Turns a described record into a compact tagged byte stream, returned as a vector or sent to a
 * writer. Both entry points walk the record twice with the same Encoder: first into a counter,
 * because the header carries the body length, then into the real sink. The record must therefore
 * not change during the call. Typed fields go through Value, values whose type is known only at
 * run time go through Generic, and both nest through RecordBody. A Failure gathers its path while
 * unwinding and is converted to the public error at the entry point.
 */
#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record/binary.h"
#include "core/record/binary_impl.h"
#include "core/record/json.h"
#include "core/record/value.h"

namespace core::record {

namespace {

using namespace binary_impl;  // NOLINT: the codec's own private names

// The nanoseconds within the second of t (0..999999999).
uint64_t SubSecond(const Time& t) {
  // The unsigned cast relies on Unix() rounding down; a negative difference would turn into a huge
  // count.
  return static_cast<uint64_t>(t.Sub(Time::FromUnix(t.Unix())).Nanoseconds());
}

// ---------------------------------------------------------------------------
// Encoding. One walk serves both passes: a counting sink sizes the body for
// the header, then a real sink writes it.

struct CountSink {
  uint64_t n = 0;
  void Byte(uint8_t) { ++n; }
  void Raw(const void*, size_t size) { n += size; }
};

// Appends to a vector it does not own, which must outlive the sink.
struct VectorSink {
  std::vector<std::byte>* out;
  void Byte(uint8_t b) { out->push_back(std::byte{b}); }
  void Raw(const void* p, size_t size) {
    const auto* first = static_cast<const std::byte*>(p);
    out->insert(out->end(), first, first + size);
  }
};

// Gathers small pieces into one buffer to keep down the number of Write calls. There is no flush
// on destruction, so the user must call Flush after the last byte.
class WriterSink {
 public:
  // The total includes the header, so it is never zero; an empty buffer would leave Byte without a
  // slot and Raw looping forever.
  WriterSink(io::Writer& w, uint64_t total) : w_(w), buf_(std::min<uint64_t>(total, kWriteBuffer)) {}
  void Byte(uint8_t b) {
    if (len_ == buf_.size()) Flush();
    buf_[len_++] = std::byte{b};
  }
  void Raw(const void* p, size_t size) {
    const auto* bytes = static_cast<const std::byte*>(p);
    // Large blocks skip the copy. What is already buffered must go out first, or the bytes would
    // arrive out of order.
    if (size >= kDirectWrite) {
      Flush();
      w_.Write({bytes, size});
      return;
    }
    // A piece may straddle the buffer end: with 8 slots, 6 of them used, 5 bytes are split into 2,
    // a flush, then 3.
    while (size > 0) {
      if (len_ == buf_.size()) Flush();
      size_t n = std::min(size, buf_.size() - len_);
      std::memcpy(buf_.data() + len_, bytes, n);
      len_ += n;
      bytes += n;
      size -= n;
    }
  }
  void Flush() {
    if (len_ > 0) w_.Write({buf_.data(), len_});
    len_ = 0;
  }

 private:
  io::Writer& w_;
  std::vector<std::byte> buf_;
  size_t len_ = 0;
};

template <class Sink>
class Encoder {
 public:
  explicit Encoder(Sink& sink) : sink_(sink) {}

  // Writes the field count, then each name and value in description order. No tag is written here;
  // callers add one for nested records, while the outermost body has none and starts at depth 1.
  void RecordBody(const RecordDesc& desc, const void* record, int depth) {
    if (depth > kBinaryMaxDepth) FailDepth();
    std::span<const FieldDesc> fields = desc.Fields();
    Uvarint(fields.size());
    for (const FieldDesc& f : fields) {
      try {
        Name(f.Name(), kMaxName);
        Value(f.Type(), f.Ptr(record), depth);
      } catch (Failure& failure) {
        // Segments are added from the inside out, so a failure at index 2 of field "a" yields the
        // index first and the field second.
        failure.path.push_back(FieldSegment(f.Name()));
        throw;
      }
    }
  }

  // Seven bits per byte, lowest group first, with the high bit meaning more follow: 300 becomes AC
  // 02. A full 64-bit value needs ten bytes, hence the buffer size.
  void Uvarint(uint64_t v) {
    uint8_t buf[10];
    size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(v);
    sink_.Raw(buf, n);
  }

 private:
  void Svarint(int64_t v) { Uvarint(ZigZag(v)); }

  void Name(std::string_view name, uint64_t limit) {
    CheckLimit(name.size(), limit);
    Uvarint(name.size());
    sink_.Raw(name.data(), name.size());
  }

  // The length is checked before the tag goes out, so an oversized blob adds nothing to the sink.
  void Blob(uint8_t tag, const void* p, size_t size) {
    CheckLimit(size, kBinaryMaxLength);
    sink_.Byte(tag);
    Uvarint(size);
    sink_.Raw(p, size);
  }

  // Shifting puts the lowest byte first whatever the host's byte order: 1.0f (3F800000) is stored
  // as 00 00 80 3F after the tag.
  void Float32(float f) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    uint8_t b[5] = {kTagFloat32};
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<uint8_t>(bits >> (8 * i));
    sink_.Raw(b, sizeof(b));
  }

  void Float64(double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    uint8_t b[9] = {kTagFloat64};
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(bits >> (8 * i));
    sink_.Raw(b, sizeof(b));
  }

  void Signed(int64_t v) {
    sink_.Byte(kTagInt);
    Svarint(v);
  }
  void Unsigned(uint64_t v) {
    sink_.Byte(kTagUint);
    Uvarint(v);
  }

  // The pointer must refer to a live T; the switch on the kind is what guarantees the match.
  template <class T>
  static T Load(const void* p) {
    return *static_cast<const T*>(p);
  }

  // Carries the encoder's state through the untyped context pointer of for_each.
  struct MapVisit {
    Encoder* self;
    const TypeDesc* elem;
    int depth;
  };
  // Static so that it can be passed as a plain function pointer. A Failure thrown here travels out
  // through for_each.
  static void VisitEntry(void* ctx, const std::string& key, const void* value) {
    auto* v = static_cast<MapVisit*>(ctx);
    try {
      v->self->Name(key, kBinaryMaxLength);
      v->self->Value(*v->elem, value, v->depth);
    } catch (Failure& failure) {
      failure.path.push_back(KeySegment(key));
      throw;
    }
  }

  // `depth` is the nesting of the container that holds this value.
  void Value(const TypeDesc& type, const void* p, int depth) {
    switch (type.kind) {
      case Kind::kBool: sink_.Byte(Load<bool>(p) ? kTagTrue : kTagFalse); return;
      // All signed widths share one tag and are widened first, so the stream does not record the
      // field's width; the unsigned ones work likewise.
      case Kind::kInt8: Signed(Load<int8_t>(p)); return;
      case Kind::kInt16: Signed(Load<int16_t>(p)); return;
      case Kind::kInt32: Signed(Load<int32_t>(p)); return;
      case Kind::kInt64: Signed(Load<int64_t>(p)); return;
      case Kind::kUint8: Unsigned(Load<uint8_t>(p)); return;
      case Kind::kUint16: Unsigned(Load<uint16_t>(p)); return;
      case Kind::kUint32: Unsigned(Load<uint32_t>(p)); return;
      case Kind::kUint64: Unsigned(Load<uint64_t>(p)); return;
      case Kind::kFloat32: Float32(Load<float>(p)); return;
      case Kind::kFloat64: Float64(Load<double>(p)); return;
      case Kind::kText: {
        const auto& s = *static_cast<const std::string*>(p);
        Blob(kTagText, s.data(), s.size());
        return;
      }
      case Kind::kBytes: {
        std::span<const std::byte> b = type.Bytes().view(p);
        Blob(kTagBytes, b.data(), b.size());
        return;
      }
      case Kind::kTime: {
        const Time& t = *static_cast<const Time*>(p);
        sink_.Byte(kTagTime);
        Svarint(t.Unix());
        Uvarint(SubSecond(t));
        Svarint(t.Offset());
        return;
      }
      case Kind::kDuration:
        sink_.Byte(kTagDuration);
        Svarint(static_cast<const Duration*>(p)->Nanoseconds());
        return;
      case Kind::kRecord:
        sink_.Byte(kTagRecord);
        RecordBody(type.Record(), p, depth + 1);
        return;
      case Kind::kList: {
        // Depth equal to the maximum is still allowed. Records skip this test here because
        // RecordBody makes it.
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        const ListOps& ops = type.List();
        size_t n = ops.size(p);
        sink_.Byte(kTagList);
        Uvarint(n);
        for (size_t i = 0; i < n; ++i) {
          try {
            Value(*type.elem, ops.at(p, i), depth + 1);
          } catch (Failure& failure) {
            failure.path.push_back(IndexSegment(i));
            throw;
          }
        }
        return;
      }
      case Kind::kMap: {
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        const MapOps& ops = type.Map();
        sink_.Byte(kTagMap);
        // The count precedes the entries, so for_each must visit exactly this many.
        Uvarint(ops.size(p));
        MapVisit visit{this, type.elem, depth + 1};
        ops.for_each(p, &visit, &VisitEntry);
        return;
      }
      case Kind::kOptional:
      case Kind::kShared: {
        // A held value is written bare and at the same depth: an optional holding 5 gives the same
        // bytes as a plain 5.
        const void* held = type.Optional().get(p);
        if (held == nullptr) {
          sink_.Byte(kTagNull);
        } else {
          Value(*type.elem, held, depth);
        }
        return;
      }
      case Kind::kVariant: {
        const Variant& v = *static_cast<const Variant*>(p);
        if (v.Empty()) {
          sink_.Byte(kTagNull);
          return;
        }
        VariantValue(v.Kind(), *v.Desc(), v.Data(), depth);
        return;
      }
      case Kind::kValue: Generic(*static_cast<const record::Value*>(p), depth); return;
    }
    assert(false && "unhandled kind");
  }

  void VariantValue(std::string_view name, const RecordDesc& desc, const void* data, int depth) {
    sink_.Byte(kTagVariant);
    Name(name, kMaxName);
    RecordBody(desc, data, depth + 1);
  }

  // Mirrors Value for dynamic data, using the same tags, so an array here looks just like a typed
  // list.
  void Generic(const record::Value& v, int depth) {
    using T = record::Value::Type;
    switch (v.GetType()) {
      case T::kNull: sink_.Byte(kTagNull); return;
      case T::kBool: sink_.Byte(v.AsBool() ? kTagTrue : kTagFalse); return;
      case T::kInt: Signed(v.AsInt()); return;
      case T::kUint: Unsigned(v.AsUint()); return;
      case T::kDouble: Float64(v.AsDouble()); return;
      case T::kString: Blob(kTagText, v.AsString().data(), v.AsString().size()); return;
      case T::kArray: {
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        const Array& a = v.AsArray();
        sink_.Byte(kTagList);
        Uvarint(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
          try {
            Generic(a[i], depth + 1);
          } catch (Failure& failure) {
            failure.path.push_back(IndexSegment(i));
            throw;
          }
        }
        return;
      }
      case T::kObject: {
        if (depth + 1 > kBinaryMaxDepth) FailDepth();
        const Object& o = v.AsObject();
        sink_.Byte(kTagMap);
        Uvarint(o.size());
        for (const auto& [key, member] : o) {
          try {
            Name(key, kBinaryMaxLength);
            Generic(member, depth + 1);
          } catch (Failure& failure) {
            failure.path.push_back(KeySegment(key));
            throw;
          }
        }
        return;
      }
      // A reference lacking either pointer becomes null, and a registered type is written as a
      // variant under its name.
      case T::kRecord: {
        const RecordRef& ref = v.AsRecord();
        if (ref.ptr == nullptr || ref.desc == nullptr) {
          sink_.Byte(kTagNull);
        } else if (const std::string* name = VariantName(*ref.desc)) {
          VariantValue(*name, *ref.desc, ref.ptr.get(), depth);
        } else {
          // Not registered, so it could not be made again when read: keep
          // what its JSON would say.
          Generic(ToValue(*ref.desc, ref.ptr.get()), depth);
        }
        return;
      }
    }
    assert(false && "unhandled value type");
  }

  Sink& sink_;
};

// Runs the complete encoding without output, so depth and length checks are made before a real
// sink sees any byte.
uint64_t BodySize(const RecordDesc& desc, const void* record) {
  CountSink count;
  Encoder<CountSink>(count).RecordBody(desc, record, 1);
  return count.n;
}

// The length counts only the body, not the header or itself.
template <class Sink>
void WriteHeader(Sink& sink, uint64_t body) {
  sink.Raw(kBinaryMagic, sizeof(kBinaryMagic));
  sink.Byte(kBinaryVersion);
  Encoder<Sink>(sink).Uvarint(body);
}

}  // namespace

std::vector<std::byte> EncodeBinary(const RecordDesc& desc, const void* record) {
  try {
    uint64_t body = BodySize(desc, record);
    std::vector<std::byte> out;
    // Reserves the exact final size, so appending never reallocates; a body of 300 bytes needs two
    // length bytes.
    out.reserve(static_cast<size_t>(kHeaderSize + UvarintSize(body) + body));
    VectorSink sink{&out};
    WriteHeader(sink, body);
    Encoder<VectorSink>(sink).RecordBody(desc, record, 1);
    // Holds only if both passes produced the same number of bytes.
    assert(out.size() == kHeaderSize + UvarintSize(body) + body);
    return out;
  } catch (Failure& f) {
    // Only Failure is converted; other exceptions, such as bad_alloc, pass through unchanged.
    throw MakeError(desc, f);
  }
}

void EncodeBinary(io::Writer& out, const RecordDesc& desc, const void* record) {
  try {
    // Sizing comes before the sink exists, so a record that fails here leaves the writer
    // untouched. An error from the writer itself can come after part of the stream was sent.
    uint64_t body = BodySize(desc, record);
    WriterSink sink(out, kHeaderSize + UvarintSize(body) + body);
    WriteHeader(sink, body);
    Encoder<WriterSink>(sink).RecordBody(desc, record, 1);
    // Sends the buffered tail; without it the end of the stream, or all of a small record, would
    // be lost.
    sink.Flush();
  } catch (Failure& f) {
    throw MakeError(desc, f);
  }
}

}  // namespace core::record
