// Strict decoding of generic values into records (Go's encoding/json rules).
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/record/json.h"
#include "core/record/json_impl.h"
#include "core/record/path_impl.h"
#include "core/record/text_impl.h"

namespace core::record {

namespace {

// Text of a number for Mismatch. A double already carries the word "number" (1.5 gives "number
// 1.5"), an integer comes as bare digits (-1 gives "-1"), so Mismatch adds the word for integers
// alone.
std::string ValueText(const Value& v) {
  switch (v.GetType()) {
    case Value::Type::kInt: return std::to_string(v.AsInt());
    case Value::Type::kUint: return std::to_string(v.AsUint());
    case Value::Type::kDouble: {
      double d = v.AsDouble();
      // AppendFloat requires a finite value, so NaN and the infinities get no digits.
      if (!std::isfinite(d)) return "number";
      std::string s = "number ";
      AppendFloat(&s, d, 64);
      return s;
    }
    default: return std::string(v.TypeName());
  }
}

// Walks a value and the description of its target in step: Typed handles one value and calls
// Record for objects, which calls Typed for each matched member. Targets are written as the walk
// goes, so a throw leaves the fields before the fault filled. A path node is made from the address
// of its parent, which lives in the caller's frame for the length of the call.
class Strict {
 public:
  // Never returns, so the checks below need no else branch. The path becomes text here, on
  // failure, and costs nothing of that kind on a decode that succeeds.
  [[noreturn]] void Mismatch(const Value& v, const TypeDesc& type, const detail::Path& path) {
    std::string what = v.IsNumber() ? (v.IsDouble() ? ValueText(v) : "number " + ValueText(v)) : std::string(v.TypeName());
    throw Errorf("json: cannot decode {} into {} of type {}", what, path.Text(), TypeName(type));
  }

  // Stores an integer after checking it against the range of I. The check comes before the write,
  // so a refused number leaves *p as it was.
  template <class I>
  void Int(const Value& v, const TypeDesc& type, void* p, const detail::Path& path) {
    if (v.IsInt()) {
      int64_t i = v.AsInt();
      if constexpr (std::is_signed_v<I>) {
        if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) Mismatch(v, type, path);
      } else {
        // The sign is tested before the cast: -1 cast to uint64_t is 18446744073709551615, which
        // would pass the upper check for a uint64 field.
        if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<I>::max()) Mismatch(v, type, path);
      }
      *static_cast<I*>(p) = static_cast<I>(i);
      return;
    }
    // An unsigned value needs just the upper check. 18446744073709551615 fits a uint64 field and
    // is refused for an int64 one.
    if (v.IsUint()) {
      uint64_t u = v.AsUint();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) Mismatch(v, type, path);
      *static_cast<I*>(p) = static_cast<I>(u);
      return;
    }
    // Doubles end here even when they are whole: 1e2 is parsed as a double and refused as "number
    // 100".
    Mismatch(v, type, path);
  }

  void Typed(const Value& v, const TypeDesc& type, void* p, const detail::Path& path) {
    // Null is settled before the switch, so no case below has to expect it.
    if (v.IsNull()) {
      Null(type, p);
      return;
    }
    switch (type.kind) {
      case Kind::kBool:
        if (!v.IsBool()) Mismatch(v, type, path);
        *static_cast<bool*>(p) = v.AsBool();
        return;
      case Kind::kInt8: Int<int8_t>(v, type, p, path); return;
      case Kind::kInt16: Int<int16_t>(v, type, p, path); return;
      case Kind::kInt32: Int<int32_t>(v, type, p, path); return;
      case Kind::kInt64: Int<int64_t>(v, type, p, path); return;
      case Kind::kUint8: Int<uint8_t>(v, type, p, path); return;
      case Kind::kUint16: Int<uint16_t>(v, type, p, path); return;
      case Kind::kUint32: Int<uint32_t>(v, type, p, path); return;
      case Kind::kUint64: Int<uint64_t>(v, type, p, path); return;
      case Kind::kDuration: {
        int64_t ns = 0;
        // Read into a local first, because the target is a Duration and not an int64_t. Passing
        // the field's own type keeps its name in the message.
        Int<int64_t>(v, type, &ns, path);
        *static_cast<Duration*>(p) = Duration(ns);
        return;
      }
      case Kind::kFloat32: {
        if (!v.IsNumber()) Mismatch(v, type, path);
        double d = v.NumberAsDouble();
        // Checked before the cast, as converting a double outside float's range is undefined. 1e39
        // is refused; 0.1 passes and is rounded to the nearest float.
        if (std::fabs(d) > std::numeric_limits<float>::max()) Mismatch(v, type, path);
        *static_cast<float*>(p) = static_cast<float>(d);
        return;
      }
      case Kind::kFloat64:
        if (!v.IsNumber()) Mismatch(v, type, path);
        *static_cast<double*>(p) = v.NumberAsDouble();
        return;
      case Kind::kText:
        if (!v.IsString()) Mismatch(v, type, path);
        *static_cast<std::string*>(p) = v.AsString();
        return;
      case Kind::kBytes: {
        if (!v.IsString()) Mismatch(v, type, path);
        auto bytes = detail::Base64Decode(v.AsString());
        // Thrown before assign, so bad base64 leaves the old bytes in place.
        if (!bytes) throw Errorf("json: illegal base64 data in {}", path.Text());
        type.Bytes().assign(p, *bytes);
        return;
      }
      case Kind::kTime: {
        if (!v.IsString()) Mismatch(v, type, path);
        std::optional<Time> t = Time::TryParse3339(v.AsString());
        if (!t) throw Errorf("json: cannot decode \"{}\" into {}: not an RFC 3339 time", v.AsString(), path.Text());
        *static_cast<Time*>(p) = *t;
        return;
      }
      case Kind::kRecord:
        if (!v.IsObject()) Mismatch(v, type, path);
        // Filled in place: fields that the object does not name keep what they held.
        Record(v.AsObject(), type.Record(), p, path);
        return;
      case Kind::kList: {
        if (!v.IsArray()) Mismatch(v, type, path);
        const Array& a = v.AsArray();
        const ListOps& ops = type.List();
        // A list is replaced, not merged: old elements go first, then each new one is appended and
        // decoded in its place before the next append.
        ops.resize(p, 0);
        ops.reserve(p, a.size());
        for (size_t i = 0; i < a.size(); ++i) {
          void* elem = ops.append(p);
          Typed(a[i], *type.elem, elem, detail::Path::Index(&path, i));
        }
        return;
      }
      case Kind::kMap: {
        if (!v.IsObject()) Mismatch(v, type, path);
        const MapOps& ops = type.Map();
        // Unlike a list, a map is not emptied first, so keys it held that the object does not name
        // stay.
        for (const auto& [k, mv] : v.AsObject()) {
          Typed(mv, *type.elem, ops.insert(p, k), detail::Path::Key(&path, k));
        }
        return;
      }
      case Kind::kOptional:
      case Kind::kShared:
        // The path is passed on unchanged, so an optional or shared wrapper does not show in
        // messages. A shared object that exists already is filled through the pointer, and its
        // other holders see the change.
        Typed(v, *type.elem, type.Optional().ensure(p), path);
        return;
      case Kind::kVariant: {
        if (!v.IsObject()) Mismatch(v, type, path);
        const Object& o = v.AsObject();
        // The kind is read first wherever it stands in the object, since it decides which record
        // description reads the value.
        const Value* kind = o.FindFold("kind");
        if (kind == nullptr || !kind->IsString()) throw Errorf("json: variant without kind in {}", path.Text());
        const RecordDesc* desc = FindVariant(kind->AsString());
        if (desc == nullptr) throw Errorf("json: unknown variant kind \"{}\" in {}", kind->AsString(), path.Text());
        // A new record is filled and stored in the variant last, so a fault inside it leaves the
        // old variant, and the old contents are never merged in.
        std::shared_ptr<void> held = desc->New();
        // A missing or null value is no fault: the variant then holds a new record of that kind.
        if (const Value* value = o.FindFold("value"); value != nullptr && !value->IsNull()) {
          if (!value->IsObject()) Mismatch(*value, TypeOf<Variant>(), detail::Path::Field(&path, "value"));
          Record(value->AsObject(), *desc, held.get(), detail::Path::Field(&path, "value"));
        }
        *static_cast<Variant*>(p) = Variant(*desc, std::move(held));
        return;
      }
      case Kind::kValue:
        *static_cast<Value*>(p) = v;
        return;
    }
  }

  // Go: null clears pointers, slices, maps and interfaces; other kinds keep
  // their value.
  static void Null(const TypeDesc& type, void* p) {
    // Needs no path, since null cannot fail. A null list element was appended before this runs, so
    // [null] still gives a list of one.
    switch (type.kind) {
      case Kind::kOptional:
      case Kind::kShared: type.Optional().reset(p); return;
      case Kind::kList: type.List().resize(p, 0); return;
      case Kind::kMap: type.Map().clear(p); return;
      case Kind::kBytes: type.Bytes().assign(p, {}); return;
      case Kind::kVariant: static_cast<Variant*>(p)->Reset(); return;
      case Kind::kValue: *static_cast<Value*>(p) = Value(); return;
      default: return;
    }
  }

  void Record(const Object& o, const RecordDesc& desc, void* rec, const detail::Path& path) {
    // Members apply in the object's order, so of two spellings of one field the later overwrites.
    // The path takes the field's JSON name rather than the key as written, so messages read the
    // same for any spelling.
    for (const auto& [k, v] : o) {
      const JsonField* jf = desc.FindJson(k);
      if (jf == nullptr) continue;
      Typed(v, jf->field->Type(), jf->Ptr(rec), detail::Path::Field(&path, jf->field->JsonName()));
    }
  }
};

}  // namespace

// Way in for the direct text decoder, which uses it for variants it has buffered as a Value. It
// passes an empty root, because on failure it drops the message and the whole text is decoded
// again.
void detail::DecodeTyped(const Value& value, const TypeDesc& type, void* target, const Path& path) {
  Strict().Typed(value, type, target, path);
}

void Decode(const Value& value, const RecordDesc& desc, void* record) {
  detail::Path root = detail::Path::Root(desc.Name());
  // Checked before the object test, which would refuse null.
  if (value.IsNull()) return;
  if (!value.IsObject()) {
    throw Errorf("json: cannot decode {} into {}", value.TypeName(), desc.Name());
  }
  Strict().Record(value.AsObject(), desc, record, root);
}

// Null goes through Typed here, so it clears a list or map target, whereas the record form above
// leaves its target untouched.
void Decode(const Value& value, const TypeDesc& type, void* target) {
  std::string name = TypeName(type);
  Strict().Typed(value, type, target, detail::Path::Root(name));
}

}  // namespace core::record
