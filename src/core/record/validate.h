// Validation of records by their fields' rules ("required", "oneof=a b c"),
// as the daemon's params records need.
//
//   Validate(params);   // throws core::Error "caveId: cannot be blank; prereqsDir: cannot be blank."
//
// For each field with rules, in order, the first failing rule gives the
// field's message:
// - required: "cannot be blank" when the value is empty: "", 0, false, an
//   absent optional/shared value (or a present one holding an empty value),
//   an empty list, map or bytes, a zero time, an empty Variant, a null or
//   empty Value. A record (by value or present reference) is never blank.
// - one of: "must be a valid value" when the value is not empty and not one
//   of the listed values (numbers compare by their decimal text).
// When a field's rules pass (or it has none) and its value holds records
// (a nested record, a present reference, a list or map of them) whose types
// have rules, those are validated too and their failures belong to the
// field: "filters: (classification: must be a valid value.)"; list elements
// and map values are keyed by index or key: "items: (0: (name: cannot be
// blank.).)".
//
// The message lists the failed fields by JSON name in ascending byte order,
// each as "key: message", joined by "; " and ended by ".".
//
// Thread safety: reentrant.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/record/record.h"

namespace core::record {

// Payload of a validation failure: message per JSON key; a nested failure
// has its own errors and an empty message.
struct ValidationErrors {
  struct Entry {
    std::string message;
    std::shared_ptr<const ValidationErrors> nested;
  };
  std::map<std::string, Entry> fields;
  // "key: message; key2: (nested.)."
  std::string Text() const;
};

// Succeeds quietly, or throws core::Error with the text above and a
// ValidationErrors payload (core::As<ValidationErrors>).
void Validate(const RecordDesc& desc, const void* record);
template <Described T>
void Validate(const T& record) {
  Validate(Describe<T>(), &record);
}

}  // namespace core::record
