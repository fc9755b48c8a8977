/*
 * Implements the lookups, number conversion and equality of Object and Value that are not inline
 * in the header. Object searches its member vector linearly, and Value builds on that for member
 * access and comparison. A missing key gives a null pointer, except in operator[], which creates
 * the member.
 */
#include "core/record/value.h"

namespace core::record {

namespace {

// Folds A to Z only and leaves other bytes as they are, so the result does not depend on the
// locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const Value* Object::FindFold(std::string_view key) const {
  // The exact match goes first: with members "id" and "ID", a search for "ID" must find the
  // second, not the first that folds to it.
  if (const Value* v = Find(key)) return v;
  for (const auto& m : members_) {
    if (EqualFold(m.first, key)) return &m.second;
  }
  return nullptr;
}

bool Object::Erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

std::string_view Value::TypeName() const {
  switch (GetType()) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kInt:
    case Type::kUint:
    case Type::kDouble: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
    case Type::kRecord: return "record";
  }
  return "?";
}

double Value::NumberAsDouble() const {
  switch (GetType()) {
    case Type::kInt: return static_cast<double>(AsInt());
    case Type::kUint: return static_cast<double>(AsUint());
    default: return AsDouble();
  }
}

Value& Value::operator[](std::string_view key) {
  // Only null is converted; on a number, say, AsObject below throws. The returned reference lasts
  // until the object gains or loses members.
  if (IsNull()) v_ = Object();
  Object& o = AsObject();
  if (Value* v = o.Find(key)) return *v;
  return o.AppendUnique(std::string(key), Value());
}

const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  return AsObject().Find(key);
}

bool Value::operator==(const Value& o) const {
  if (IsNumber() && o.IsNumber()) {
    if (IsDouble() || o.IsDouble()) return NumberAsDouble() == o.NumberAsDouble();
    if (IsInt() && o.IsInt()) return AsInt() == o.AsInt();
    if (IsUint() && o.IsUint()) return AsUint() == o.AsUint();
    int64_t i = IsInt() ? AsInt() : o.AsInt();
    uint64_t u = IsUint() ? AsUint() : o.AsUint();
    // The sign is tested before the cast, since -1 would turn into the largest uint64_t and equal
    // it.
    return i >= 0 && static_cast<uint64_t>(i) == u;
  }
  if (GetType() != o.GetType()) return false;
  switch (GetType()) {
    case Type::kNull: return true;
    case Type::kBool: return AsBool() == o.AsBool();
    case Type::kString: return AsString() == o.AsString();
    case Type::kArray: return AsArray() == o.AsArray();
    case Type::kObject: {
      const Object& a = AsObject();
      const Object& b = o.AsObject();
      if (a.size() != b.size()) return false;
      for (const auto& [k, v] : a) {
        // Looked up by key, so member order does not matter. With unique keys and equal sizes, one
        // direction is enough.
        const Value* w = b.Find(k);
        if (w == nullptr || !(*w == v)) return false;
      }
      return true;
    }
    case Type::kRecord: return AsRecord().ptr == o.AsRecord().ptr;
    default: return false;
  }
}

}  // namespace core::record
