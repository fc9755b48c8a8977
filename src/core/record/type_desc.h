// Type descriptions: the kind of a field type and the type-erased operations
// on values of container kinds (lists, maps, optional and shared values,
// bytes). One TypeDesc per C++ type, built on first use (TypeOf<T>() in
// type_of.h). Included by record.h; include that.
//
// Thread safety: immutable once built.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace core::record {

class RecordDesc;

// The value kind of a field (or of a list element, map value, ...).
enum class Kind : uint8_t {
  kBool,
  kInt8, kInt16, kInt32, kInt64,
  kUint8, kUint16, kUint32, kUint64,
  kFloat32, kFloat64,
  kText,      // std::string
  kBytes,     // std::vector<std::byte> / std::vector<uint8_t>; base64 in JSON
  kTime,      // core::Time; RFC 3339 with nanoseconds in JSON
  kDuration,  // core::Duration; integer nanoseconds in JSON
  kRecord,    // a described record, by value
  kList,      // std::vector<T>
  kMap,       // std::map<std::string, T>
  kOptional,  // std::optional<T>
  kShared,    // std::shared_ptr<T>
  kVariant,   // Variant
  kValue,     // Value (any JSON value)
};

// "int64", "text", "record", ...
std::string_view KindName(Kind kind);
bool IsSignedInt(Kind kind);    // kInt8..kInt64 and kDuration is not one
bool IsUnsignedInt(Kind kind);  // kUint8..kUint64
bool IsFloat(Kind kind);        // kFloat32, kFloat64

// --- type-erased operations; `p` always points at an object of the type ---

struct ListOps {
  size_t (*size)(const void* list);
  const void* (*at)(const void* list, size_t index);  // REQUIRES: index < size
  void* (*at_mut)(void* list, size_t index);          // REQUIRES: index < size
  void* (*append)(void* list);  // appends a default element and returns it
  void (*resize)(void* list, size_t n);
  void (*reserve)(void* list, size_t n);
};

struct MapOps {
  size_t (*size)(const void* map);
  // Visits the entries in ascending key order.
  void (*for_each)(const void* map, void* ctx,
                   void (*visit)(void* ctx, const std::string& key, const void* value));
  void (*for_each_mut)(void* map, void* ctx,
                       void (*visit)(void* ctx, const std::string& key, void* value));
  // The value under key: the existing one, or a new default one.
  void* (*insert)(void* map, std::string_view key);
  const void* (*find)(const void* map, std::string_view key);  // nullptr when absent
  void (*clear)(void* map);
};

// For std::optional<T> and std::shared_ptr<T>.
struct OptionalOps {
  bool (*has)(const void* p);
  const void* (*get)(const void* p);  // the held value, nullptr when absent
  void* (*get_mut)(void* p);          // the held value, nullptr when absent
  void* (*ensure)(void* p);           // the held value, made default when absent
  void (*reset)(void* p);             // makes it absent
  // std::shared_ptr<T> only (nullptr for std::optional): shares ownership of
  // the held value / sets the pointer from one to an object of the element
  // type (`value` must be null or point at an element-type object: the
  // type-erased pointer cannot be checked).
  std::shared_ptr<void> (*get_shared)(const void* p);
  void (*set_shared)(void* p, std::shared_ptr<void> value);
};

struct BytesOps {
  std::span<const std::byte> (*view)(const void* p);
  void (*assign)(void* p, std::span<const std::byte> bytes);
};

// The description of one C++ type that a field can have. One object per type
// (TypeOf<T>()), so two TypeDescs are the same type exactly when their
// addresses are equal.
struct TypeDesc {
  Kind kind;
  const TypeDesc* elem;               // kList, kMap, kOptional, kShared: element type
  const RecordDesc& (*describe)();    // kRecord: the record's description
  const void* ops;                    // ListOps, MapOps, OptionalOps or BytesOps

  const RecordDesc& Record() const { assert(kind == Kind::kRecord); return describe(); }
  const ListOps& List() const { assert(kind == Kind::kList); return *static_cast<const ListOps*>(ops); }
  const MapOps& Map() const { assert(kind == Kind::kMap); return *static_cast<const MapOps*>(ops); }
  const OptionalOps& Optional() const {
    assert(kind == Kind::kOptional || kind == Kind::kShared);
    return *static_cast<const OptionalOps*>(ops);
  }
  const BytesOps& Bytes() const { assert(kind == Kind::kBytes); return *static_cast<const BytesOps*>(ops); }

  // The type under any optional/shared wrappers (itself when it is none).
  const TypeDesc& Base() const {
    const TypeDesc* t = this;
    while (t->kind == Kind::kOptional || t->kind == Kind::kShared) t = t->elem;
    return *t;
  }
};

// A readable name of a type for messages: "int64", "string", "[]Build",
// "map[string]string", "*Game" (shared), "?int64" (optional), "time", ...
std::string TypeName(const TypeDesc& type);

}  // namespace core::record
