// Records to generic values (the members the writer would write).
#include <cmath>

#include "core/record/json.h"
#include "core/record/text_impl.h"

namespace core::record {

namespace {

// Declared ahead because the two converters call each other: a record's fields go through
// TypedValue, which comes back here for a nested record or the record held by a variant.
Value RecordValue(const RecordDesc& desc, const void* rec, bool names);

// `names`: field names for members without an explicit JSON name.
Value TypedValue(const TypeDesc& type, const void* p, bool names) {
  switch (type.kind) {
    case Kind::kBool: return *static_cast<const bool*>(p);
    case Kind::kInt8: return *static_cast<const int8_t*>(p);
    case Kind::kInt16: return *static_cast<const int16_t*>(p);
    case Kind::kInt32: return *static_cast<const int32_t*>(p);
    case Kind::kInt64: return *static_cast<const int64_t*>(p);
    case Kind::kUint8: return *static_cast<const uint8_t*>(p);
    case Kind::kUint16: return *static_cast<const uint16_t*>(p);
    case Kind::kUint32: return *static_cast<const uint32_t*>(p);
    case Kind::kUint64: return *static_cast<const uint64_t*>(p);
    // Widening to double is exact but shows the float's rounding: a stored 0.1f becomes about
    // 0.10000000149.
    case Kind::kFloat32: return static_cast<double>(*static_cast<const float*>(p));
    case Kind::kFloat64: return *static_cast<const double*>(p);
    case Kind::kText: return *static_cast<const std::string*>(p);
    case Kind::kBytes: {
      std::span<const std::byte> b = type.Bytes().view(p);
      // The string gets its full encoded length first, since Base64Encode receives only a bare
      // pointer and cannot grow it.
      std::string s(detail::Base64EncodedSize(b.size()), '\0');
      detail::Base64Encode(b, s.data());
      return s;
    }
    case Kind::kTime: return static_cast<const Time*>(p)->Format3339Nano();
    case Kind::kDuration: return static_cast<const Duration*>(p)->Nanoseconds();
    case Kind::kRecord: return RecordValue(type.Record(), p, names);
    case Kind::kList: {
      const ListOps& ops = type.List();
      Array a;
      a.reserve(ops.size(p));
      for (size_t i = 0, n = ops.size(p); i < n; ++i) a.push_back(TypedValue(*type.elem, ops.at(p, i), names));
      return a;
    }
    case Kind::kMap: {
      // The callback given to for_each captures nothing, so the element type, the naming flag and
      // the object being built reach it through the void pointer.
      struct Ctx {
        const TypeDesc* elem;
        bool names;
        Object o;
      } ctx{type.elem, names, {}};
      type.Map().for_each(p, &ctx, [](void* c, const std::string& key, const void* value) {
        auto& x = *static_cast<Ctx*>(c);
        x.o.AppendUnique(key, TypedValue(*x.elem, value, x.names));
      });
      // The explicit move is needed because ctx.o is a member, not a local variable; a plain
      // return would copy the whole object.
      return std::move(ctx.o);
    }
    case Kind::kOptional:
    case Kind::kShared: {
      const void* held = type.Optional().get(p);
      // The held value is converted without a wrapper, so an empty optional and one that holds a
      // null value both come out as null.
      return held == nullptr ? Value() : TypedValue(*type.elem, held, names);
    }
    case Kind::kVariant: {
      const auto& v = *static_cast<const Variant*>(p);
      // An empty variant has a null Desc(), so this return must come before the dereference below.
      if (v.Empty()) return Value();
      Object o;
      o.AppendUnique("kind", std::string(v.Kind()));
      o.AppendUnique("value", RecordValue(*v.Desc(), v.Data(), names));
      return o;
    }
    case Kind::kValue: return *static_cast<const Value*>(p);
  }
  return Value();
}

Value RecordValue(const RecordDesc& desc, const void* rec, bool names) {
  Object o;
  // An upper bound: fields skipped by the omit-empty test leave part of it unused.
  o.Reserve(desc.JsonFields().size());
  for (const JsonField& jf : desc.JsonFields()) {
    const FieldDesc& f = *jf.field;
    const void* p = jf.Ptr(rec);
    // An omitted field leaves no key at all, unlike an empty optional without OmitEmpty, which is
    // written as null.
    if (f.OmitEmpty() && IsEmpty(f.Type(), p)) continue;
    o.AppendUnique(names && !f.JsonNameGiven() ? f.Name() : f.JsonName(), TypedValue(f.Type(), p, names));
  }
  return o;
}

}  // namespace

Value ToValue(const RecordDesc& desc, const void* record) { return RecordValue(desc, record, false); }
Value ToValue(const TypeDesc& type, const void* value) { return TypedValue(type, value, false); }
// Only field_names is taken from the options; it is passed down unchanged, so nested records
// follow the same naming.
Value ToValue(const RecordDesc& desc, const void* record, const WriteOptions& options) {
  return RecordValue(desc, record, options.field_names);
}
Value ToValue(const TypeDesc& type, const void* value, const WriteOptions& options) {
  return TypedValue(type, value, options.field_names);
}

}  // namespace core::record
