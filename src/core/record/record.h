// Run-time descriptions of plain record structs.
//
// A record is a struct with public fields. It is described once, next to its
// struct, and the description drives every generic codec (JSON, the binary
// checkpoint form, the SQLite mapper, params validation) without templates in
// those codecs:
//
//   // game.h
//   struct Game {
//     int64_t ID = 0;
//     std::string Title;
//     std::optional<core::Time> CreatedAt;
//     std::vector<std::shared_ptr<Upload>> Uploads;
//   };
//   VESTORIA_RECORD_DECL(Game);
//
//   // game.cpp
//   #include "core/record/describe.h"
//   VESTORIA_RECORD(Game) {
//     FIELD(ID).Json("id").Tag(R"(orvane:"primary_key")");
//     FIELD(Title).OmitEmpty();                 // JSON name "title"
//     FIELD(CreatedAt).Tag(R"(json:"createdAt,omitempty")");
//     FIELD(Uploads).Rules("required");
//   }
//
//   const RecordDesc& d = Describe<Game>();     // built on first use
//   for (const FieldDesc& f : d.Fields()) { ... f.Ptr(&game) ... }
//
// A field named like its type needs the type qualified (`vestapi::User User;`),
// or GCC refuses the declaration for changing the meaning of the name.
//
// Field types and their kinds: bool; int8..int64, uint8..uint64 (any width of
// the standard integer types); float, double; std::string (text; string
// enumerations are text too); std::vector<std::byte> or std::vector<uint8_t>
// (bytes); core::Time; core::Duration; a described record (nested by value);
// std::vector<T> (list; [] when empty, never null); std::map<std::string, T>
// (map, keys kept sorted);
// std::optional<T> (optional: an absent value is JSON null; use
// std::optional<std::vector<T>> for a list that tells null from empty);
// std::shared_ptr<T> (shared reference, usually to a record); Variant (a
// registered record type chosen at run time, {kind, value} in JSON); Value
// (any JSON value, see value.h).
//
// Descriptions live for the whole process and are never destroyed. Describe<T>
// and every accessor here are thread-safe (descriptions are immutable after
// their first build, which a function-local static guards).
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/record/type_desc.h"
#include "core/time.h"

namespace core::record {

class RecordBuilderBase;
class FieldBuilder;
class Value;
class Variant;

// Validation rules of one field ("required", "oneof=a b c").
struct Rules {
  bool required = false;
  std::vector<std::string> one_of;  // empty: no "one of" rule
  bool Empty() const { return !required && one_of.empty(); }
};

// One field of a record, in declaration order.
class FieldDesc {
 public:
  // The field's name as declared ("InstalledAt").
  const std::string& Name() const { return name_; }
  // Its JSON member name: given explicitly, else Name() with the first letter
  // in lower case ("installedAt").
  const std::string& JsonName() const { return json_name_; }
  bool JsonNameGiven() const { return json_name_given_; }
  // The JSON name quoted and escaped, ready to write ("\"installedAt\"").
  const std::string& QuotedJsonName() const { return quoted_json_name_; }

  const TypeDesc& Type() const { return *type_; }
  Kind GetKind() const { return type_->kind; }

  // The raw Go-style tag text (`orvane:"primary_key" json:"id,omitempty"`).
  const std::string& TagText() const { return tag_; }
  // The value of `key` in the tag text, unquoted; nullopt when the key is absent.
  std::optional<std::string> Tag(std::string_view key) const;

  bool OmitEmpty() const { return omit_empty_; }  // left out of JSON when empty
  bool Secret() const { return secret_; }         // masked by redacted writers
  bool Embedded() const { return embedded_; }     // a record whose fields JSON flattens in
  bool SkipJSON() const { return skip_json_; }    // not in JSON at all
  const Rules& GetRules() const { return rules_; }

  // The field inside an instance of its record.
  void* Ptr(void* record) const { return static_cast<char*>(record) + offset_; }
  const void* Ptr(const void* record) const { return static_cast<const char*>(record) + offset_; }
  size_t Offset() const { return offset_; }

  // Typed access. REQUIRES: F is the field's declared type.
  template <class F>
  F& Get(void* record) const;
  template <class F>
  const F& Get(const void* record) const;

 private:
  friend class RecordBuilderBase;
  friend class FieldBuilder;
  friend class RecordDesc;
  std::string name_;
  std::string json_name_;
  std::string quoted_json_name_;
  std::string tag_;
  const TypeDesc* type_ = nullptr;
  size_t offset_ = 0;
  Rules rules_;
  bool json_name_given_ = false;
  bool omit_empty_ = false;
  bool secret_ = false;
  bool embedded_ = false;
  bool skip_json_ = false;
};

// A field as JSON sees it: embedded records are flattened, so the field may
// sit inside an embedded record; Ptr adds up the offsets.
struct JsonField {
  const FieldDesc* field;
  size_t offset;  // from the start of the outer record
  void* Ptr(void* record) const { return static_cast<char*>(record) + offset; }
  const void* Ptr(const void* record) const { return static_cast<const char*>(record) + offset; }
};

namespace detail {
struct RecordIndex;  // lookup tables, private to record.cpp
struct RuleScan;     // private to validate.cpp
struct InstanceOps {
  void* (*make)();
  void (*destroy)(void*);
  void (*reset)(void*);
  void (*copy)(void* dst, const void* src);
};
}  // namespace detail

// The description of one record type. Immutable; lives for the whole process.
class RecordDesc {
 public:
  // The type's name as declared, without namespaces ("Game").
  const std::string& Name() const { return name_; }
  std::span<const FieldDesc> Fields() const { return fields_; }
  // The field declared under `name` (exact match); nullptr when none.
  const FieldDesc* Field(std::string_view name) const;

  // The JSON view: fields in declaration order, embedded records flattened
  // (an outer name hides an inner one), fields skipped for JSON left out.
  std::span<const JsonField> JsonFields() const { return json_fields_; }
  // The JSON field whose JSON name is `name` exactly, else the first whose
  // JSON name equals it without regard to ASCII case; nullptr when none.
  const JsonField* FindJson(std::string_view name) const;
  // The same lookup for decoders reading members one after another: the
  // JSON field at index *hint is tried first (members usually come in
  // declaration order), and *hint is set past the field found.
  const JsonField* FindJson(std::string_view name, size_t* hint) const;

  // True when some field of this record has validation rules (nested records
  // are not looked at).
  bool HasRules() const { return has_rules_; }

  // A new default-constructed instance.
  std::shared_ptr<void> New() const;
  // The same with one owner, in one allocation.
  struct Deleter {
    const RecordDesc* desc;
    void operator()(void* instance) const { desc->ops_.destroy(instance); }
  };
  std::unique_ptr<void, Deleter> Make() const { return {ops_.make(), Deleter{this}}; }
  // Assigns a default-constructed value to *instance.
  void Reset(void* instance) const { ops_.reset(instance); }
  // *dst = *src (a deep copy as the C++ type copies).
  void Copy(void* dst, const void* src) const { ops_.copy(dst, src); }
  size_t Size() const { return size_; }

  // The field-type description of this record (kind kRecord), for generic
  // code that walks types (hooks, codecs).
  const TypeDesc& Type() const { return *type_; }

  // Descriptions are compared by identity.
  bool operator==(const RecordDesc& o) const { return this == &o; }

  RecordDesc(const RecordDesc&) = delete;
  RecordDesc& operator=(const RecordDesc&) = delete;

 private:
  friend class RecordBuilderBase;
  friend class FieldBuilder;
  RecordDesc() = default;
  std::string name_;
  std::vector<FieldDesc> fields_;
  std::vector<JsonField> json_fields_;
  const detail::RecordIndex* index_ = nullptr;
  const TypeDesc* type_ = nullptr;
  detail::InstanceOps ops_{};
  size_t size_ = 0;
  bool has_rules_ = false;
  // Whether validation can find anything in an instance, worked out on the
  // first Validate (validate.cpp).
  friend struct detail::RuleScan;
  mutable std::atomic<uint8_t> rules_below_{0};
};

// T is a described record: VESTORIA_RECORD_DECL(T) is visible (found by ADL).
template <class T>
concept Described = requires(const T* p) {
  { DescribeRecord(p) } -> std::same_as<const RecordDesc&>;
};

// The description of T, built on first use. Thread-safe.
template <Described T>
const RecordDesc& Describe() {
  return DescribeRecord(static_cast<const T*>(nullptr));
}

// Declares the description of `Type`; put it after the struct, in the
// struct's namespace. Define it in a .cpp with VESTORIA_RECORD (describe.h).
#define VESTORIA_RECORD_DECL(Type) const ::core::record::RecordDesc& DescribeRecord(const Type*)

// --- generic helpers over descriptions ---

// Go's omitempty test: false, 0, "", empty bytes/list/map, an absent optional
// or shared value (an optional list or map also when present but empty), an
// empty Variant, a null Value. Times, durations other than 0, and records are
// never empty (as in Go, where a struct is never omitted).
bool IsEmpty(const TypeDesc& type, const void* value);

}  // namespace core::record

#include "core/record/type_of.h"  // IWYU pragma: export
#include "core/record/variant.h"  // IWYU pragma: export
