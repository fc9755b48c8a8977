// A generic JSON value: null, bool, integer, number, text, array, object, or
// a described record held by reference (so that a message map can carry a
// command's result record without converting it).
//
//   Value msg = Value::Object();
//   msg["type"] = "log";
//   msg["time"] = int64_t{1700000000};
//   msg["value"] = Value::FromRecord(result);     // copies the record
//   std::string line = ToJSON(msg);              // keys sorted (json.h)
//
// Objects keep their members in insertion order (parsing keeps the order of
// the text); writers sort the keys, as Go writes a map. Keys are unique: Set
// replaces, and parsing keeps the last of duplicate members.
//
// Thread safety: a value type; concurrent reads are fine, writes need the
// usual external synchronisation. A held record is shared between copies.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/record/record.h"

namespace core::record {

class Value;

// The members of a JSON object, in insertion order.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  Object() = default;

  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // Defined below Value: clang instantiates the vector eagerly.
  size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // The member named exactly `key`; nullptr when none.
  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;
  // The member whose name equals `key` exactly, else the first one equal
  // without regard to ASCII case; nullptr when none.
  const Value* FindFold(std::string_view key) const;
  // Sets `key` to `value` (replacing an existing member in place); returns it.
  Value& Set(std::string_view key, Value value);
  // Removes `key`; true when it was there.
  bool Erase(std::string_view key);
  // Appends without looking for an existing member: a key already there is
  // then held twice. Callers pass new keys, or remove the repeats themselves
  // (the JSON parser appends every member, then keeps the last of each key).
  Value& AppendUnique(std::string key, Value value);
  void Reserve(size_t n);

 private:
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

// A described record held by a Value: a shared (possibly non-owning) pointer
// and its description.
struct RecordRef {
  const RecordDesc* desc = nullptr;
  std::shared_ptr<const void> ptr;
};

class Value {
 public:
  enum class Type : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject, kRecord };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit on purpose
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Value(double d) : v_(d) {}                          // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}      // NOLINT
  Value(std::string s) : v_(std::move(s)) {}          // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}   // NOLINT
  Value(const char* s) : v_(std::string(s)) {}        // NOLINT
  Value(Array a) : v_(std::move(a)) {}                // NOLINT
  Value(Object o) : v_(std::move(o)) {}               // NOLINT
  Value(RecordRef r) : v_(std::move(r)) {}            // NOLINT

  static Value MakeObject() { return Value(Object()); }
  static Value MakeArray() { return Value(Array()); }
  // A record copied into the value.
  template <Described T>
  static Value FromRecord(T record) {
    return Value(RecordRef{&Describe<T>(), std::make_shared<const T>(std::move(record))});
  }
  // A shared record.
  template <Described T>
  static Value FromRecord(std::shared_ptr<const T> record) {
    return Value(RecordRef{&Describe<T>(), std::move(record)});
  }
  // A record borrowed, not owned: `record` must outlive every copy.
  template <Described T>
  static Value Borrow(const T& record) {
    return Value(RecordRef{&Describe<T>(), std::shared_ptr<const void>(std::shared_ptr<const void>(), &record)});
  }

  Type GetType() const { return static_cast<Type>(v_.index()); }
  // "null", "bool", "number" (int, uint and double), "string", "array",
  // "object", "record".
  std::string_view TypeName() const;

  bool IsNull() const { return GetType() == Type::kNull; }
  bool IsBool() const { return GetType() == Type::kBool; }
  bool IsInt() const { return GetType() == Type::kInt; }
  bool IsUint() const { return GetType() == Type::kUint; }
  bool IsDouble() const { return GetType() == Type::kDouble; }
  bool IsNumber() const { return IsInt() || IsUint() || IsDouble(); }
  bool IsString() const { return GetType() == Type::kString; }
  bool IsArray() const { return GetType() == Type::kArray; }
  bool IsObject() const { return GetType() == Type::kObject; }
  bool IsRecord() const { return GetType() == Type::kRecord; }

  // Accessors. REQUIRES: the value has that type (std::get throws otherwise).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  // Any number as a double (int and uint converted).
  double NumberAsDouble() const;
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }
  const RecordRef& AsRecord() const { return std::get<RecordRef>(v_); }

  // Object member access: a null value becomes an empty object first; the
  // member is created as null when missing. REQUIRES: null or object.
  Value& operator[](std::string_view key);
  // The member `key` of an object; nullptr for a missing member or a value
  // that is no object.
  const Value* Find(std::string_view key) const;

  // Structural equality; numbers compare by value across int/uint/double;
  // records compare by identity of the held pointer.
  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object, RecordRef> v_;
};

// --- Object members (need the complete Value) ---
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline void Object::Reserve(size_t n) { members_.reserve(n); }

inline Value* Object::Find(std::string_view key) {
  for (auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}
inline const Value* Object::Find(std::string_view key) const {
  return const_cast<Object*>(this)->Find(key);
}
inline Value& Object::Set(std::string_view key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
    return *v;
  }
  return members_.emplace_back(std::string(key), std::move(value)).second;
}
inline Value& Object::AppendUnique(std::string key, Value value) {
  return members_.emplace_back(std::move(key), std::move(value)).second;
}

}  // namespace core::record
