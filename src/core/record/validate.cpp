/*
 * Checks a record against the rules of its fields and throws one Error that covers all the
 * failures found. Validate first asks RuleScan whether the record type can lead to rules at all;
 * the answer is cached in the RecordDesc. If so, ValidateRecord walks the fields, using IsBlank
 * and ScalarText for a field's own rules and Nested for what the field holds, and Nested calls
 * ValidateRecord back for the records it reaches. The result is a tree of ValidationErrors in
 * which a null pointer means no failure, so no error object is made until a rule fails.
 */
#include "core/record/validate.h"

#include <fmt/core.h>

#include <cmath>

#include "core/error.h"
#include "core/record/text_impl.h"
#include "core/record/value.h"

namespace core::record {

namespace {

using ErrorsPtr = std::shared_ptr<ValidationErrors>;

// "required": the value is blank.
bool IsBlank(const TypeDesc& type, const void* p) {
  switch (type.kind) {
    case Kind::kTime: return static_cast<const Time*>(p)->IsZero();
    case Kind::kRecord: return false;
    case Kind::kOptional:
    case Kind::kShared: {
      const void* held = type.Optional().get(p);
      // Presence alone is not enough: a std::optional<int64_t> holding 0 is blank, while a present
      // record reaches the kRecord case and is not.
      return held == nullptr || IsBlank(*type.elem, held);
    }
    case Kind::kValue: {
      const Value& v = *static_cast<const Value*>(p);
      switch (v.GetType()) {
        case Value::Type::kNull: return true;
        case Value::Type::kBool: return !v.AsBool();
        case Value::Type::kInt:
        case Value::Type::kUint:
        // Compared as a double so that 0.5 is not truncated to a blank 0.
        case Value::Type::kDouble: return v.NumberAsDouble() == 0;
        case Value::Type::kString: return v.AsString().empty();
        case Value::Type::kArray: return v.AsArray().empty();
        case Value::Type::kObject: return v.AsObject().empty();
        case Value::Type::kRecord: return v.AsRecord().ptr == nullptr;
      }
      return false;
    }
    default: return IsEmpty(type, p);
  }
}

// The value as text for "one of"; nullopt for kinds that cannot be listed.
std::optional<std::string> ScalarText(const TypeDesc& type, const void* p) {
  switch (type.kind) {
    case Kind::kText: return *static_cast<const std::string*>(p);
    case Kind::kBool: return *static_cast<const bool*>(p) ? "true" : "false";
    // to_string promotes the 8-bit integer to int, so the value 65 gives "65" and not the
    // character.
    case Kind::kInt8: return std::to_string(*static_cast<const int8_t*>(p));
    case Kind::kInt16: return std::to_string(*static_cast<const int16_t*>(p));
    case Kind::kInt32: return std::to_string(*static_cast<const int32_t*>(p));
    case Kind::kInt64: return std::to_string(*static_cast<const int64_t*>(p));
    case Kind::kUint8: return std::to_string(*static_cast<const uint8_t*>(p));
    case Kind::kUint16: return std::to_string(*static_cast<const uint16_t*>(p));
    case Kind::kUint32: return std::to_string(*static_cast<const uint32_t*>(p));
    case Kind::kUint64: return std::to_string(*static_cast<const uint64_t*>(p));
    case Kind::kFloat32:
    case Kind::kFloat64: {
      double d = type.kind == Kind::kFloat32 ? *static_cast<const float*>(p) : *static_cast<const double*>(p);
      // NaN and the infinities have no JSON number text, so they match no listed value.
      if (!std::isfinite(d)) return std::nullopt;
      std::string s;
      char buf[64];
      s.assign(buf, detail::FormatJSONFloat(buf, d, type.kind == Kind::kFloat32 ? 32 : 64));
      return s;
    }
    case Kind::kOptional:
    case Kind::kShared: {
      const void* held = type.Optional().get(p);
      return held == nullptr ? std::nullopt : ScalarText(*type.elem, held);
    }
    default: return std::nullopt;
  }
}

ErrorsPtr ValidateRecord(const RecordDesc& desc, const void* rec);

// Validation of records held by a value: nested, referenced, listed, mapped.
ErrorsPtr Nested(const TypeDesc& type, const void* p) {
  switch (type.kind) {
    case Kind::kRecord: return ValidateRecord(type.Record(), p);
    case Kind::kOptional:
    case Kind::kShared: {
      const void* held = type.Optional().get(p);
      return held == nullptr ? nullptr : Nested(*type.elem, held);
    }
    case Kind::kVariant: {
      const auto& v = *static_cast<const Variant*>(p);
      return v.Empty() ? nullptr : ValidateRecord(*v.Desc(), v.Data());
    }
    case Kind::kList: {
      Kind ek = type.elem->Base().kind;
      // Leaves before the loop when the elements can hold no record, as in a long list of
      // integers. Base() is asked because the elem kind of a list of std::shared_ptr records is
      // kShared, which would be dropped here.
      if (ek != Kind::kRecord && ek != Kind::kList && ek != Kind::kMap && ek != Kind::kVariant) return nullptr;
      ErrorsPtr errs;
      const ListOps& ops = type.List();
      for (size_t i = 0, n = ops.size(p); i < n; ++i) {
        if (ErrorsPtr e = Nested(*type.elem, ops.at(p, i))) {
          if (!errs) errs = std::make_shared<ValidationErrors>();
          // The index becomes a text key in a sorted map, so element 10 is reported before element
          // 2.
          errs->fields[std::to_string(i)] = {"", std::move(e)};
        }
      }
      return errs;
    }
    case Kind::kMap: {
      Kind ek = type.elem->Base().kind;
      if (ek != Kind::kRecord && ek != Kind::kList && ek != Kind::kMap && ek != Kind::kVariant) return nullptr;
      struct Ctx {
        const TypeDesc* elem;
        ErrorsPtr errs;
      } ctx{type.elem, nullptr};
      // for_each takes a plain function pointer, so the lambda captures nothing and collects its
      // errors through Ctx.
      type.Map().for_each(p, &ctx, [](void* c, const std::string& key, const void* value) {
        auto& x = *static_cast<Ctx*>(c);
        if (ErrorsPtr e = Nested(*x.elem, value)) {
          if (!x.errs) x.errs = std::make_shared<ValidationErrors>();
          x.errs->fields[key] = {"", std::move(e)};
        }
      });
      return ctx.errs;
    }
    // This includes kValue: a record carried inside a Value is not validated. RuleScan::Reaches
    // leaves it out as well, and the two must stay in step.
    default: return nullptr;
  }
}

ErrorsPtr ValidateRecord(const RecordDesc& desc, const void* rec) {
  ErrorsPtr errs;
  auto add = [&](const std::string& key, ValidationErrors::Entry entry) {
    if (!errs) errs = std::make_shared<ValidationErrors>();
    // emplace keeps an entry that is already there, so if an embedded record and its outer record
    // fail under the same key, the first failure stands.
    errs->fields.emplace(key, std::move(entry));
  };
  for (const FieldDesc& f : desc.Fields()) {
    const void* p = f.Ptr(rec);
    const Rules& rules = f.GetRules();
    const char* message = nullptr;
    // A blank value that is not required passes the one-of rule untested, which is how an optional
    // choice is left unset.
    if (rules.required && IsBlank(f.Type(), p)) {
      message = "cannot be blank";
    } else if (!rules.one_of.empty() && !IsBlank(f.Type(), p)) {
      std::optional<std::string> text = ScalarText(f.Type(), p);
      bool found = false;
      if (text) {
        for (const std::string& v : rules.one_of) found = found || v == *text;
      }
      if (!found) message = "must be a valid value";
    }
    if (message != nullptr) {
      add(f.JsonName(), {message, nullptr});
      // A field that broke its own rule is not searched further, so it has one entry, either a
      // message or nested errors.
      continue;
    }
    ErrorsPtr nested = Nested(f.Type(), p);
    if (!nested) continue;
    if (f.Embedded()) {  // an embedded record's fields are the outer record's own
      for (auto& [k, e] : nested->fields) add(k, e);
    } else {
      add(f.JsonName(), {"", std::move(nested)});
    }
  }
  return errs;
}

}  // namespace

std::string ValidationErrors::Text() const {
  std::string out;
  for (const auto& [key, e] : fields) {
    if (!out.empty()) out += "; ";
    out += key;
    out += ": ";
    if (e.nested) {
      out += '(';
      out += e.nested->Text();
      out += ')';
    } else {
      out += e.message;
    }
  }
  // Nested texts end with their own full stop, inside the parentheses: "a: (b: cannot be blank.)."
  // Without any fields the text is just ".".
  out += '.';
  return out;
}

// Whether an instance of a record can break a rule: some field of it, or of
// a record it holds, has rules. Most params records have none, and
// validating them would walk every field for nothing.
struct detail::RuleScan {
  enum : uint8_t { kUnknown = 0, kNone = 1, kSome = 2, kScanning = 3 };

  static bool Some(const RecordDesc& desc) {
    // Relaxed order is enough: the byte publishes no other data, and threads that scan the same
    // type at once merely repeat work.
    uint8_t known = desc.rules_below_.load(std::memory_order_relaxed);
    if (known == kNone || known == kSome) return known == kSome;
    // Another thread may also see this state during a first scan. Answering true errs towards
    // validating: a rule-free record that holds a list of itself is cached as kSome and walked for
    // nothing, but no rule is missed.
    if (known == kScanning) return true;  // a record that holds itself: assume rules
    desc.rules_below_.store(kScanning, std::memory_order_relaxed);
    bool some = desc.HasRules();
    for (const FieldDesc& f : desc.Fields()) {
      if (some) break;
      some = Reaches(f.Type());
    }
    desc.rules_below_.store(some ? kSome : kNone, std::memory_order_relaxed);
    return some;
  }

  // Whether a value of `type` may hold a record with rules (a variant may
  // hold any record).
  static bool Reaches(const TypeDesc& type) {
    const TypeDesc& t = type.Base();
    switch (t.kind) {
      case Kind::kRecord: return Some(t.Record());
      case Kind::kVariant: return true;
      case Kind::kList:
      case Kind::kMap: return Reaches(*t.elem);
      default: return false;
    }
  }
};

void Validate(const RecordDesc& desc, const void* record) {
  if (!detail::RuleScan::Some(desc)) return;
  ErrorsPtr errs = ValidateRecord(desc, record);
  if (!errs) return;
  ValidationErrors payload = *errs;
  // The text is built before the payload is moved from, since the object of a member call is
  // evaluated before its arguments.
  throw Error(payload.Text()).WithPayload(std::move(payload));
}

}  // namespace core::record
