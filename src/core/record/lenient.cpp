// The lenient (weakly typed) decoder of web-API replies.
#include "core/record/lenient.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/record/path_impl.h"
#include "core/record/text_impl.h"

namespace core::record {

namespace {

// Integer text as Go's strconv.ParseInt/ParseUint with base 0 take it
// (sign for signed targets, 0x hexadecimal, leading 0 octal), range-checked
// against `bits`. False on bad syntax or overflow.
bool ParseIntText(std::string_view s, bool is_signed, int bits, int64_t* out_signed, uint64_t* out_unsigned) {
  bool negative = false;
  // For an unsigned target the sign is left in place, and from_chars then rejects it, which is how
  // "-1" fails for a uint32 field. Only one sign is taken off, so "--5" fails as well.
  if (is_signed && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  // "0x1f" is cut to "1f" in base 16 and gives 31; "017" is cut to "17" in base 8 and gives 15. A
  // lone "0" is too short for either branch and stays decimal, and "08" fails because 8 is no
  // octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // Catches "0x" with no digits behind it.
  if (s.empty()) return false;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // from_chars stops quietly at the first character it cannot use, so the end pointer must be
  // checked too: "1.5" would otherwise pass as 1. A magnitude beyond 64 bits is reported through
  // ec.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (is_signed) {
    // For 8 bits the limit is 128: "-128" has magnitude 128 and passes, "128" does not.
    uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
    if (negative ? mag > limit : mag >= limit) return false;
    *out_signed = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  } else {
    // A shift by 64 would be undefined, so full-width targets skip this test; from_chars has
    // already refused anything larger.
    if (bits < 64 && mag >= (uint64_t{1} << bits)) return false;
    *out_unsigned = mag;
  }
  return true;
}

// Spellings are matched exactly, so "tRUE" fails. Empty text counts as false, whereas the integer
// and float parsers refuse it.
bool ParseBoolText(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False" || s.empty()) {
    *out = false;
    return true;
  }
  return false;
}

bool ParseFloatText(std::string_view s, int bits, double* out) {
  // from_chars takes a leading minus but no plus, so the plus is removed here. Without the second
  // test "+-5" would then be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return false;
  }
  if (s.empty()) return false;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  // Refuses finite text that a float cannot hold, such as "1e39". An infinity written out as text
  // is not finite and gets past this test.
  if (bits == 32 && std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return false;
  *out = d;
  return true;
}

// The default covers the 64-bit integers and also durations, which are parsed as signed 64-bit
// counts.
int Bits(Kind k) {
  switch (k) {
    case Kind::kInt8:
    case Kind::kUint8: return 8;
    case Kind::kInt16:
    case Kind::kUint16: return 16;
    case Kind::kInt32:
    case Kind::kUint32: return 32;
    default: return 64;
  }
}

template <class I>
void Store(void* p, uint64_t bits) {
  *static_cast<I*>(p) = static_cast<I>(bits);  // wraps to the width
}

// The value travels as a 64-bit pattern so that one path serves signed and unsigned fields: -1
// arrives as all ones and ends up as -1 in an int8 and as 255 in a uint8.
void StoreInt(Kind k, void* p, uint64_t v) {
  switch (k) {
    case Kind::kInt8: Store<int8_t>(p, v); return;
    case Kind::kInt16: Store<int16_t>(p, v); return;
    case Kind::kInt32: Store<int32_t>(p, v); return;
    case Kind::kInt64: Store<int64_t>(p, v); return;
    case Kind::kUint8: Store<uint8_t>(p, v); return;
    case Kind::kUint16: Store<uint16_t>(p, v); return;
    case Kind::kUint32: Store<uint32_t>(p, v); return;
    case Kind::kUint64: Store<uint64_t>(p, v); return;
    case Kind::kDuration: *static_cast<Duration*>(p) = Duration(static_cast<int64_t>(v)); return;
    default: return;
  }
}

// Walks a generic value and a type description side by side. Typed runs the hooks and opens the
// wrappers, Base picks the conversion for the kind, and the conversions for records, lists and
// maps call Typed again for what they contain, which carries the hooks down to any depth. It keeps
// only a reference to the options, so they must outlive it.
class Lenient {
 public:
  explicit Lenient(const LenientOptions& opt) : opt_(opt) {}

  // Never returns, which is why the default branches of the conversions need no break. The path is
  // turned into text only here and for a failing hook, so a successful decode does not pay for it.
  [[noreturn]] static void Fail(const detail::Path& path, std::string_view what) {
    throw Errorf("decoding {}: {}", path.Text(), what);
  }
  [[noreturn]] static void Unconvertible(const detail::Path& path, const TypeDesc& type, const Value& v) {
    Fail(path, fmt::format("expected type {}, got unconvertible type {}", TypeName(type), v.TypeName()));
  }

  void Typed(Value& v, const TypeDesc& target, void* p, const FieldDesc* field, const detail::Path& path) {
    // Comes before the hooks, so they are not called for a member that arrives as null, and the
    // target keeps what it had.
    if (v.IsNull()) return;
    const TypeDesc& base = target.Base();
    if (!opt_.hooks.empty()) {
      HookTarget ht{base, field};
      for (const DecodeHook& hook : opt_.hooks) {
        try {
          hook(ht, v);
        } catch (const Error& e) {
          // Adds the path to a core::Error from a hook; an exception of another type passes
          // through unchanged.
          throw Wrapf(e, "decoding {}", path.Text());
        }
      }
      // A hook may have turned the value into null. This has to be tested before the loop below,
      // which would otherwise make an absent optional present.
      if (v.IsNull()) return;
    }
    // Make the optional/shared wrappers present, then fill what they hold.
    const TypeDesc* t = &target;
    // Each round moves p from the wrapper to the object inside it, so p ends up pointing at an
    // object of the base type, however deeply the wrappers are nested.
    while (t->kind == Kind::kOptional || t->kind == Kind::kShared) {
      p = t->Optional().ensure(p);
      t = t->elem;
    }
    Base(v, base, p, path);
  }

 private:
  // Expects a type without wrappers and runs no hooks; a caller that needs either must go through
  // Typed.
  void Base(Value& v, const TypeDesc& type, void* p, const detail::Path& path) {
    Kind k = type.kind;
    switch (k) {
      case Kind::kBool:
        Bool(v, type, p, path);
        return;
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
      case Kind::kUint64:
      case Kind::kDuration:
        Int(v, type, p, path);
        return;
      case Kind::kFloat32:
      case Kind::kFloat64:
        Float(v, type, p, path);
        return;
      case Kind::kText:
        Text(v, type, p, path);
        return;
      case Kind::kBytes:
        Bytes(v, type, p, path);
        return;
      case Kind::kTime:
        TimeValue(v, p, path);
        return;
      case Kind::kRecord:
        if (!v.IsObject()) Fail(path, fmt::format("expected a map, got {}", v.TypeName()));
        Record(v.AsObject(), type.Record(), p, path);
        return;
      case Kind::kList:
        List(v, type, p, path);
        return;
      case Kind::kMap:
        Map(v, type, p, path);
        return;
      case Kind::kOptional:
      case Kind::kShared:
        Typed(v, type, p, nullptr, path);  // not reached: Typed looks through wrappers
        return;
      case Kind::kVariant:
        VariantValue(v, p, path);
        return;
      case Kind::kValue:
        *static_cast<Value*>(p) = v;
        return;
    }
  }

  static void Bool(Value& v, const TypeDesc& type, void* p, const detail::Path& path) {
    bool b = false;
    switch (v.GetType()) {
      case Value::Type::kBool: b = v.AsBool(); break;
      case Value::Type::kInt: b = v.AsInt() != 0; break;
      case Value::Type::kUint: b = v.AsUint() != 0; break;
      case Value::Type::kDouble: b = v.AsDouble() != 0; break;
      case Value::Type::kString:
        if (!ParseBoolText(v.AsString(), &b)) Fail(path, fmt::format("cannot parse '{}' as bool", v.AsString()));
        break;
      default: Unconvertible(path, type, v);
    }
    *static_cast<bool*>(p) = b;
  }

  // Every integer kind and durations: numbers wrap to the width, text is
  // range-checked.
  static void Int(Value& v, const TypeDesc& type, void* p, const detail::Path& path) {
    Kind k = type.kind;
    bool is_signed = IsSignedInt(k) || k == Kind::kDuration;
    uint64_t bits = 0;
    switch (v.GetType()) {
      case Value::Type::kBool: bits = v.AsBool() ? 1 : 0; break;
      case Value::Type::kInt: bits = static_cast<uint64_t>(v.AsInt()); break;
      case Value::Type::kUint: bits = v.AsUint(); break;
      case Value::Type::kDouble: {
        double d = std::trunc(v.AsDouble());
        if (d < 0) {
          if (d < -9223372036854775808.0) Fail(path, "number out of range");
          // Goes through int64_t because converting a negative double directly to an unsigned type
          // is undefined. For a uint64 field -1.5 is truncated to -1, whose bits read as
          // 18446744073709551615.
          bits = static_cast<uint64_t>(static_cast<int64_t>(d));
        } else {
          // The limits are 2^63 and 2^64, which a double holds exactly, while the largest integers
          // just below them it cannot; hence >= and not a comparison with the maximum. Narrow
          // fields get no check of their own, so 300 wraps to 44 in an int8.
          if (d >= (is_signed ? 9223372036854775808.0 : 18446744073709551616.0)) Fail(path, "number out of range");
          bits = static_cast<uint64_t>(d);
        }
        break;
      }
      case Value::Type::kString: {
        int64_t s = 0;
        uint64_t u = 0;
        // Text is held to the field's own width, unlike a number: "300" fails for an int8 where
        // 300 wraps.
        if (!ParseIntText(v.AsString(), is_signed, Bits(k), &s, &u)) {
          Fail(path, fmt::format("cannot parse '{}' as {}", v.AsString(), is_signed ? "int" : "uint"));
        }
        bits = is_signed ? static_cast<uint64_t>(s) : u;
        break;
      }
      default: Unconvertible(path, type, v);
    }
    StoreInt(k, p, bits);
  }

  static void Float(Value& v, const TypeDesc& type, void* p, const detail::Path& path) {
    Kind k = type.kind;
    double d = 0;
    switch (v.GetType()) {
      case Value::Type::kBool: d = v.AsBool() ? 1 : 0; break;
      case Value::Type::kInt:
      case Value::Type::kUint:
      case Value::Type::kDouble: d = v.NumberAsDouble(); break;
      case Value::Type::kString:
        if (!ParseFloatText(v.AsString(), k == Kind::kFloat32 ? 32 : 64, &d)) {
          Fail(path, fmt::format("cannot parse '{}' as float", v.AsString()));
        }
        break;
      default: Unconvertible(path, type, v);
    }
    if (k == Kind::kFloat32) {
      *static_cast<float*>(p) = static_cast<float>(d);
    } else {
      *static_cast<double*>(p) = d;
    }
  }

  static void Text(Value& v, const TypeDesc& type, void* p, const detail::Path& path) {
    auto& s = *static_cast<std::string*>(p);
    switch (v.GetType()) {
      case Value::Type::kString: s = v.AsString(); break;
      case Value::Type::kBool: s = v.AsBool() ? "1" : "0"; break;
      case Value::Type::kInt: s = std::to_string(v.AsInt()); break;
      case Value::Type::kUint: s = std::to_string(v.AsUint()); break;
      case Value::Type::kDouble: {
        double d = v.AsDouble();
        // Infinity and NaN have no plain decimal form, so they are refused and not turned into
        // words.
        if (!std::isfinite(d)) Unconvertible(path, type, v);
        // Without an exponent the largest double takes 309 digits and the smallest ones nearly 330
        // characters, so a usual short number buffer would not do.
        char buf[400];
        s.assign(buf, detail::FormatFixedFloat(buf, d));
        break;
      }
      default: Unconvertible(path, type, v);
    }
  }

  // Base64 text, or a list of byte values.
  void Bytes(Value& v, const TypeDesc& type, void* p, const detail::Path& path) {
    if (v.IsString()) {
      auto bytes = detail::Base64Decode(v.AsString());
      if (!bytes) Fail(path, "illegal base64 data");
      type.Bytes().assign(p, *bytes);
      return;
    }
    if (!v.IsArray()) Unconvertible(path, type, v);
    std::vector<std::byte> bytes;
    Array& a = v.AsArray();
    for (size_t i = 0; i < a.size(); ++i) {
      // Starts at 0 for each element, so a null in the array becomes a zero byte and not a repeat
      // of the one before. Decoding through Typed brings hooks, weak typing and wrapping to the
      // elements.
      uint8_t b = 0;
      Typed(a[i], TypeOf<uint8_t>(), &b, nullptr, detail::Path::Index(&path, i));
      bytes.push_back(static_cast<std::byte>(b));
    }
    type.Bytes().assign(p, bytes);
  }

  static void TimeValue(Value& v, void* p, const detail::Path& path) {
    if (!v.IsString()) Fail(path, fmt::format("cannot decode {} as a time: expected RFC 3339 text", v.TypeName()));
    std::optional<Time> t = Time::TryParse3339(v.AsString());
    if (!t) Fail(path, fmt::format("cannot parse \"{}\" as an RFC 3339 time", v.AsString()));
    *static_cast<Time*>(p) = *t;
  }

  void List(Value& v, const TypeDesc& type, void* p, const detail::Path& path) {
    const ListOps& ops = type.List();
    if (v.IsArray()) {
      Array& a = v.AsArray();
      // The array replaces the old elements and is not added to them.
      ops.resize(p, 0);
      ops.reserve(p, a.size());
      for (size_t i = 0; i < a.size(); ++i) {
        // The element is appended before it is decoded, so a null still takes a place in the list
        // with its default value.
        Typed(a[i], *type.elem, ops.append(p), nullptr, detail::Path::Index(&path, i));
      }
      return;
    }
    ops.resize(p, 0);
    if (v.IsObject() && v.AsObject().empty()) return;  // an empty map fills an empty list
    // A non-empty object also lands here as the single element. For a list of text {"a":1}
    // therefore fails at index 0, not at the list itself.
    Typed(v, *type.elem, ops.append(p), nullptr, detail::Path::Index(&path, 0));  // one value, a list of one
  }

  void Map(Value& v, const TypeDesc& type, void* p, const detail::Path& path) {
    const MapOps& ops = type.Map();
    if (v.IsObject()) {
      // The map is not emptied first, unlike a list, so entries it already holds under other keys
      // remain. This is also what lets an array of maps merge.
      for (auto& [key, mv] : v.AsObject()) {
        Typed(mv, *type.elem, ops.insert(p, key), nullptr, detail::Path::Key(&path, key));
      }
      return;
    }
    if (v.IsArray()) {  // an empty list is an empty map; a list of maps merges
      Array& a = v.AsArray();
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].IsNull()) continue;
        if (!a[i].IsObject()) {
          Fail(detail::Path::Index(&path, i), fmt::format("expected a map, got {}", a[i].TypeName()));
        }
        // Calls Base with the same map each time, so [{"a":1},{"b":"2"}] fills one map with a and
        // b. The hooks have seen the whole array but are not run for each inner map, only for the
        // values in it.
        Base(a[i], type, p, detail::Path::Index(&path, i));
      }
      return;
    }
    Fail(path, fmt::format("expected a map, got {}", v.TypeName()));
  }

  // {"kind": registered name, "value": the record}.
  void VariantValue(Value& v, void* p, const detail::Path& path) {
    if (!v.IsObject()) Fail(path, fmt::format("expected a map, got {}", v.TypeName()));
    Object& o = v.AsObject();
    const Value* kind = o.FindFold("kind");
    if (kind == nullptr || !kind->IsString()) Fail(path, "variant without kind");
    const RecordDesc* desc = FindVariant(kind->AsString());
    if (desc == nullptr) Fail(path, fmt::format("unknown variant kind \"{}\"", kind->AsString()));
    // A missing or null value leaves this fresh record with its defaults. The target is assigned
    // only after the record has been decoded, so a failure leaves the old variant in place.
    std::shared_ptr<void> held = desc->New();
    if (Value* value = const_cast<Value*>(o.FindFold("value")); value != nullptr && !value->IsNull()) {
      if (!value->IsObject()) Fail(path, fmt::format("expected a map, got {}", value->TypeName()));
      // Goes straight to Record, so hooks run for the fields of the held record but not for the
      // record as a whole.
      Record(value->AsObject(), *desc, held.get(), detail::Path::Field(&path, "value"));
    }
    *static_cast<Variant*>(p) = Variant(*desc, std::move(held));
  }

  void Record(Object& o, const RecordDesc& desc, void* rec, const detail::Path& path) {
    // Goes through the described fields, not the members of the object, so fields are filled in
    // the description's order whatever the input order, and unknown members are never looked at.
    for (const JsonField& jf : desc.JsonFields()) {
      const std::string& name = jf.field->JsonName();
      Value* m = o.Find(name);
      // Tried only after the exact lookup failed, so a case variant cannot displace an exact
      // match. The cast is needed because hooks may rewrite the member in place.
      if (m == nullptr) m = const_cast<Value*>(o.FindFold(name));
      if (m == nullptr) continue;
      // The one call that passes a field description, which is how a hook tells a record field
      // from an element or a map value.
      Typed(*m, jf.field->Type(), jf.Ptr(rec), jf.field, detail::Path::Field(&path, name));
    }
  }

  const LenientOptions& opt_;
};

}  // namespace

// The record's name starts each error path, as in "decoding Build.files[0].state". A null at the
// top returns without touching the record.
void DecodeLenient(Value& data, const RecordDesc& desc, void* record, const LenientOptions& options) {
  Lenient(options).Typed(data, desc.Type(), record, nullptr, detail::Path::Root(desc.Name()));
}

void DecodeLenient(Value& data, const TypeDesc& type, void* target, const LenientOptions& options) {
  std::string name = TypeName(type);
  Lenient(options).Typed(data, type, target, nullptr, detail::Path::Root(name));
}

}  // namespace core::record
