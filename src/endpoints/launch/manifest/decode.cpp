/*
 * Walks a generic tree and a record description side by side and writes matching values straight
 * into the record's memory. Record pairs members with fields, Field dispatches on the field's kind
 * and recurses into lists, maps and nested records, and both carry the place text used in
 * messages. Problems gather in the Decoder while the walk goes on, so Throw must come last. The
 * error carries a payload from which OnlyUnknownKeys tells harmless extras from values that did
 * not fit.
 */
#include "endpoints/launch/manifest/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace endpoints::launch::manifest {

namespace {

using core::record::FieldDesc;
using core::record::Kind;
using core::record::RecordDesc;
using core::record::TypeDesc;
using core::record::Value;

// What a DecodeTree error carries, so callers can tell its kinds apart.
struct DecodeProblems {
  bool only_unknown_keys = true;
};

// Folds only A to Z, byte by byte, so "PATH" equals "Path" while bytes outside ASCII must match
// exactly.
bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The tree's own word for a value's type.
std::string_view TreeTypeName(const Value& v) {
  switch (v.GetType()) {
    case Value::Type::kNull: return "null";
    case Value::Type::kBool: return "boolean";
    case Value::Type::kInt:
    case Value::Type::kUint: return "integer";
    case Value::Type::kDouble: return "float";
    case Value::Type::kString: return "string";
    case Value::Type::kArray: return "array";
    case Value::Type::kObject: return "table";
    // The TOML conversion in manifest.cpp makes a record only for dates and times kept as such,
    // hence the name.
    case Value::Type::kRecord: return "date-time";
  }
  return "unknown";
}

std::string Join(std::string_view place, std::string_view name) {
  if (place.empty()) return std::string(name);
  return fmt::format("{}.{}", place, name);
}

class Decoder {
 public:
  explicit Decoder(const DecodeOptions& options) : options_(options) {}

  void Record(const Value& v, const RecordDesc& desc, void* record, const std::string& place) {
    const core::record::Object& obj = v.AsObject();
    // Marks members by their position in the object, and is indexed by the same iteration order in
    // both loops below.
    std::vector<bool> known(obj.size(), false);
    for (const FieldDesc& f : desc.Fields()) {
      const Value* exact = nullptr;
      const Value* folded = nullptr;
      size_t i = 0;
      for (const auto& [key, member] : obj) {
        if (key == f.Name()) {
          exact = &member;
          known[i] = true;
        } else if (FoldEqual(key, f.Name())) {
          // The first folded match is kept, but an exact one wins wherever it stands. For field
          // "Path", members "PATH" and "Path" give the value of "Path"; both are marked known, so
          // neither is reported.
          if (folded == nullptr) folded = &member;
          known[i] = true;
        }
        ++i;
      }
      const Value* chosen = exact != nullptr ? exact : folded;
      // A field without a member is left untouched and keeps the value the caller's record had.
      if (chosen != nullptr) Field(*chosen, f.Type(), f.Ptr(record), Join(place, f.Name()));
    }
    if (!options_.ReportUnknownKeys) return;
    std::vector<std::string> unknown;
    size_t i = 0;
    for (const auto& member : obj) {
      if (!known[i++]) unknown.push_back(member.first);
    }
    if (unknown.empty()) return;
    std::sort(unknown.begin(), unknown.end());
    problems_.push_back(fmt::format("'{}' has invalid keys: {}", place, fmt::join(unknown, ", ")));
  }

  void Field(const Value& v, const TypeDesc& type, void* p, const std::string& place) {
    switch (type.kind) {
      case Kind::kOptional:
      case Kind::kShared:
        // Null empties the optional. Anything else first makes sure that an element exists, then
        // decodes into it under the same place, so the wrapper never shows in messages.
        if (v.IsNull()) {
          type.Optional().reset(p);
          return;
        }
        Field(v, *type.elem, type.Optional().ensure(p), place);
        return;
      case Kind::kBool:
        if (!v.IsBool()) return Mismatch(v, type, place);
        *static_cast<bool*>(p) = v.AsBool();
        return;
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
      case Kind::kUint64:
        return Integer(v, type, p, place);
      case Kind::kFloat32:
      case Kind::kFloat64:
        // An integer is refused too: a float field takes 1.0 but not 1.
        if (!v.IsDouble()) return Mismatch(v, type, place);
        if (type.kind == Kind::kFloat32) {
          *static_cast<float*>(p) = float(v.AsDouble());
        } else {
          *static_cast<double*>(p) = v.AsDouble();
        }
        return;
      case Kind::kText:
        if (!v.IsString()) return Mismatch(v, type, place);
        *static_cast<std::string*>(p) = v.AsString();
        return;
      case Kind::kList: {
        if (!v.IsArray()) return Mismatch(v, type, place);
        const core::record::Array& items = v.AsArray();
        // The list gets its full size before any element is decoded, so a bad element leaves its
        // slot in place and later ones keep their index.
        type.List().resize(p, items.size());
        for (size_t i = 0; i < items.size(); ++i) {
          Field(items[i], *type.elem, type.List().at_mut(p, i), fmt::format("{}[{}]", place, i));
        }
        return;
      }
      case Kind::kMap: {
        if (!v.IsObject()) return Mismatch(v, type, place);
        for (const auto& [key, member] : v.AsObject()) {
          Field(member, *type.elem, type.Map().insert(p, key), fmt::format("{}[{}]", place, key));
        }
        return;
      }
      case Kind::kRecord:
        if (!v.IsObject()) return Mismatch(v, type, place);
        Record(v, type.Record(), p, place);
        return;
      case Kind::kValue:
        *static_cast<Value*>(p) = v;
        return;
      default:
        problems_.push_back(fmt::format("'{}': unsupported field type '{}'", place, core::record::TypeName(type)));
        only_unknown_ = false;
        return;
    }
  }

  void Throw() const {
    if (problems_.empty()) return;
    std::vector<std::string> lines;
    lines.reserve(problems_.size());
    for (const std::string& p : problems_) lines.push_back("* " + p);
    // Lines sort as plain text, so a problem at "Actions[10]" comes before one at "Actions[2]".
    std::sort(lines.begin(), lines.end());
    throw core::Errorf("{} error(s) decoding:\n\n{}", problems_.size(), fmt::join(lines, "\n"))
        .WithPayload(DecodeProblems{only_unknown_});
  }

 private:
  void Mismatch(const Value& v, const TypeDesc& type, const std::string& place) {
    problems_.push_back(
        fmt::format("'{}' expected type '{}', got '{}'", place, core::record::TypeName(type), TreeTypeName(v)));
    only_unknown_ = false;
  }

  // Checks the range of T before the cast, since a cast would quietly change a number that does
  // not fit. For uint8_t, 300 is above 255 and -1 is below 0; both are reported and the field
  // stays as it was. The message prints the number from v, in its original integer form.
  template <class T>
  void Store(void* p, long double x, const Value& v, const TypeDesc& type, const std::string& place) {
    if (x < static_cast<long double>(std::numeric_limits<T>::min()) ||
        x > static_cast<long double>(std::numeric_limits<T>::max())) {
      problems_.push_back(fmt::format("'{}' cannot hold {} (type '{}')", place, v.IsInt() ? fmt::to_string(v.AsInt())
                                                                                       : fmt::to_string(v.AsUint()),
                                      core::record::TypeName(type)));
      only_unknown_ = false;
      return;
    }
    *static_cast<T*>(p) = static_cast<T>(x);
  }

  void Integer(const Value& v, const TypeDesc& type, void* p, const std::string& place) {
    if (!v.IsInt() && !v.IsUint()) return Mismatch(v, type, place);
    // Signed and unsigned sources are brought to one type, so Store can compare either with the
    // limits of any target without sign conversion.
    const long double x = v.IsInt() ? static_cast<long double>(v.AsInt()) : static_cast<long double>(v.AsUint());
    switch (type.kind) {
      case Kind::kInt8: return Store<int8_t>(p, x, v, type, place);
      case Kind::kInt16: return Store<int16_t>(p, x, v, type, place);
      case Kind::kInt32: return Store<int32_t>(p, x, v, type, place);
      case Kind::kInt64: return Store<int64_t>(p, x, v, type, place);
      case Kind::kUint8: return Store<uint8_t>(p, x, v, type, place);
      case Kind::kUint16: return Store<uint16_t>(p, x, v, type, place);
      case Kind::kUint32: return Store<uint32_t>(p, x, v, type, place);
      // Field sends only the eight integer kinds here, so the default is kUint64.
      default: return Store<uint64_t>(p, x, v, type, place);
    }
  }

  // A reference, so the options must outlive the Decoder; DecodeTree keeps it within one call.
  const DecodeOptions& options_;
  std::vector<std::string> problems_;
  // Turns false at the first problem other than unknown keys and never turns back.
  bool only_unknown_ = true;
};

}  // namespace

void DecodeTree(const Value& tree, const RecordDesc& desc, void* record, const DecodeOptions& options) {
  Decoder d(options);
  // This error has no DecodeProblems payload, so OnlyUnknownKeys returns false for it.
  if (!tree.IsObject()) throw core::Errorf("expected a table, got '{}'", TreeTypeName(tree));
  // The top place is empty, which makes Join return bare field names there.
  d.Record(tree, desc, record, "");
  d.Throw();
}

bool OnlyUnknownKeys(const core::Error& err) {
  // Errors from elsewhere carry no such payload and also give false.
  const DecodeProblems* p = core::As<DecodeProblems>(err);
  return p != nullptr && p->only_unknown_keys;
}

}  // namespace endpoints::launch::manifest
