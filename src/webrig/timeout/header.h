// Header: the fields of an HTTP request or response. Names compare without
// regard to case; a name may carry several values, kept in the order they
// were added; fields keep the order of their first appearance.
//
// Thread safety: a value type; one writer at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webrig::timeout {

class Header {
 public:
  struct Field {
    std::string Name;  // as first added (or as the server sent it)
    std::vector<std::string> Values;
  };

  // Appends `value` to the values of `name`.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Removes `name` and its values; nothing when absent.
  void Del(std::string_view name);

  // The first value of `name`; empty when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order; empty when absent.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

  bool operator==(const Header&) const = default;

 private:
  Field* Find(std::string_view name);
  const Field* Find(std::string_view name) const;

  std::vector<Field> fields_;
};

// True when a and b are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace webrig::timeout
