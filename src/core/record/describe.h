// Writing record descriptions. Include this only in the .cpp files that
// define descriptions (it defines the short FIELD macro).
//
//   VESTORIA_RECORD(Cave) {
//     FIELD(ID).Json("id");
//     FIELD(InstalledAt).OmitEmpty();
//     FIELD(Verdict).Tag(R"(json:"verdict,omitempty" orvane:"-")");
//     FIELD(Platforms).Tag(R"(orvane:"squash")");
//     FIELD(APIKey).Secret().Rules("required");
//   }
//
// FIELD(m) adds the member m of the record under the field name "m", with the
// JSON name "m" first letter lowered. Tag text is kept raw for the mapper and
// also read here: `json:"name,omitempty"` (or `json:"-"`) sets the JSON name,
// omit-when-empty and skipping; `validate:"required,oneof=a b"` sets rules.
// Explicit calls made after Tag override what the tag said.
//
// VESTORIA_RECORD must be used in a .cpp file, in the namespace of the type
// (where VESTORIA_RECORD_DECL declared it); the type may be qualified by
// enclosing classes (Outer::Inner).
//
// Thread safety: a description is built once, on first use, under a function-
// local static guard, and only read afterwards.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "core/record/record.h"

namespace core::record {

// Chained settings of the field just added. Only valid inside the body of
// VESTORIA_RECORD.
class FieldBuilder {
 public:
  // An explicit JSON member name.
  FieldBuilder& Json(std::string_view name);
  FieldBuilder& OmitEmpty(bool on = true);
  // Raw Go-style tag text; see the top of this file for what is read from it.
  FieldBuilder& Tag(std::string_view tag_text);
  // Masked by the redacted JSON writer (logs, dumps); written normally otherwise.
  FieldBuilder& Secret(bool on = true);
  // The field is a record whose fields JSON writes and reads as the outer
  // record's own (Go's embedded struct).
  FieldBuilder& Embed(bool on = true);
  // Not written or read as JSON at all.
  FieldBuilder& NoJSON(bool on = true);
  // Validation rules in "required,oneof=a b c" form; throws core::Error on an
  // unknown rule.
  FieldBuilder& Rules(std::string_view rules);
  FieldBuilder& Required(bool on = true);
  FieldBuilder& OneOf(std::initializer_list<std::string_view> values);

 private:
  friend class RecordBuilderBase;
  FieldBuilder(RecordBuilderBase* owner, size_t index) : owner_(owner), index_(index) {}
  FieldDesc& Target();
  RecordBuilderBase* owner_;
  size_t index_;
};

// The non-template part of building (record.cpp).
class RecordBuilderBase {
 public:
  RecordBuilderBase(const RecordBuilderBase&) = delete;
  RecordBuilderBase& operator=(const RecordBuilderBase&) = delete;
  // Overrides the type name taken from the macro argument.
  void Name(std::string_view name);

 protected:
  RecordBuilderBase(std::string_view type_name, size_t size, detail::InstanceOps ops, const TypeDesc& type);
  ~RecordBuilderBase();
  FieldBuilder AddField(std::string_view name, size_t offset, const TypeDesc& type);
  // Computes the JSON view and lookup tables; the description is never freed.
  const RecordDesc& Finish();

 private:
  friend class FieldBuilder;
  RecordDesc* desc_;
};

template <class T>
class RecordBuilder : public RecordBuilderBase {
 public:
  using Record = T;

  template <class F>
  FieldBuilder Field(std::string_view name, F T::*member) {
    const T& s = *sample_;
    size_t offset = static_cast<size_t>(reinterpret_cast<const char*>(&(s.*member)) -
                                        reinterpret_cast<const char*>(&s));
    return AddField(name, offset, TypeOf<F>());
  }

  static const RecordDesc& Build(std::string_view type_name, void (*body)(RecordBuilder&)) {
    RecordBuilder b(type_name);
    body(b);
    return b.Finish();
  }

 private:
  explicit RecordBuilder(std::string_view type_name)
      : RecordBuilderBase(type_name, sizeof(T), Ops(), TypeOf<T>()), sample_(std::make_unique<T>()) {}
  static void* Make() { return new T(); }
  static void Destroy(void* p) { delete static_cast<T*>(p); }
  static void Reset(void* p) { *static_cast<T*>(p) = T(); }
  static void Copy(void* dst, const void* src) { *static_cast<T*>(dst) = *static_cast<const T*>(src); }
  // Computed, not constant data: see type_of.h.
  static detail::InstanceOps Ops() {
    return {detail::Computed(&Make), detail::Computed(&Destroy), detail::Computed(&Reset), detail::Computed(&Copy)};
  }
  std::unique_ptr<T> sample_;
};

}  // namespace core::record

#define VESTORIA_RECORD_CAT2_(a, b) a##b
#define VESTORIA_RECORD_CAT_(a, b) VESTORIA_RECORD_CAT2_(a, b)
#define VESTORIA_RECORD_IMPL_(Type, Body)                                                    \
  static void Body(::core::record::RecordBuilder<Type>& d);                                   \
  const ::core::record::RecordDesc& DescribeRecord(const Type*) {                            \
    static const ::core::record::RecordDesc& desc =                                          \
        ::core::record::RecordBuilder<Type>::Build(#Type, &Body);                            \
    return desc;                                                                             \
  }                                                                                          \
  static void Body([[maybe_unused]] ::core::record::RecordBuilder<Type>& d)

// Defines the description of Type; the braces that follow are its body.
#define VESTORIA_RECORD(Type) \
  VESTORIA_RECORD_IMPL_(Type, VESTORIA_RECORD_CAT_(vestoria_record_body_, __COUNTER__))

// Adds the member `member` of the record being described.
#define FIELD(member) d.Field(#member, &std::remove_reference_t<decltype(d)>::Record::member)
