// Variants: record types chosen at run time, known by a registered name
// ({kind, value} in JSON, the type name in the binary form). The registry is
// filled by explicit calls: main hands over its registrar, which runs once,
// on the first lookup.
// Included by record.h; include that.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/record/record.h"

namespace core::record {

// Makes `fn` (which calls RegisterVariant for every variant type of the
// program) run once, before the first FindVariant or VariantName answers;
// lookups made from inside `fn` do not wait for it. An exception thrown by
// `fn` reaches that first lookup, and the next lookup runs `fn` again.
// Thread-safe; main calls it once at start-up.
void SetVariantRegistrar(void (*fn)());

// Throws core::Error when the name is taken by another type or the type is
// registered under another name. Thread-safe.
void RegisterVariant(std::string_view name, const RecordDesc& desc);
template <Described T>
void RegisterVariant(std::string_view name) {
  RegisterVariant(name, Describe<T>());
}
// The description registered under `name`; nullptr when none. Thread-safe.
const RecordDesc* FindVariant(std::string_view name);
// The name `desc` is registered under; nullptr when it is not registered.
// The string lives for the whole process. Thread-safe.
const std::string* VariantName(const RecordDesc& desc);

// A record of a registered variant type, or nothing (JSON null). Copies share
// the held record (like a shared_ptr); Clone makes a deep copy. Not
// thread-safe for concurrent mutation of the held record.
class Variant {
 public:
  Variant() = default;

  // Holds a copy of / a reference to `value`. Throws core::Error
  // "record: X is not a registered variant type" when T is not registered.
  template <Described T>
  static Variant Of(T value) {
    return Of(std::make_shared<T>(std::move(value)));
  }
  template <Described T>
  static Variant Of(std::shared_ptr<T> value) {
    return Variant(Describe<T>(), std::static_pointer_cast<void>(std::move(value)));
  }
  // A new default instance of the type registered under `kind`. Throws
  // core::Error "record: unknown variant kind \"...\"" when none is.
  static Variant Make(std::string_view kind);
  // Holds `value`, an instance of the registered type `desc`. Throws as Of.
  Variant(const RecordDesc& desc, std::shared_ptr<void> value);

  bool Empty() const { return value_ == nullptr; }
  explicit operator bool() const { return value_ != nullptr; }
  // The registered name ("" when empty).
  std::string_view Kind() const { return name_ ? std::string_view(*name_) : std::string_view(); }
  // The held record's description; nullptr when empty.
  const RecordDesc* Desc() const { return desc_; }
  void* Data() const { return value_.get(); }
  // The held record when it is a T; nullptr otherwise.
  template <Described T>
  T* As() const {
    return desc_ == &Describe<T>() ? static_cast<T*>(value_.get()) : nullptr;
  }
  Variant Clone() const;
  void Reset() { *this = Variant(); }

 private:
  const RecordDesc* desc_ = nullptr;
  const std::string* name_ = nullptr;
  std::shared_ptr<void> value_;
};

}  // namespace core::record
