/*
 * Keeps the fields in a vector and finds them by a linear scan that folds ASCII case. Add and Set
 * both look the name up before appending, so a name has at most one Field, and lookups can stop at
 * the first match.
 */
#include "webrig/timeout/header.h"

#include <algorithm>

namespace webrig::timeout {

// Folds A to Z by hand, so the locale plays no part; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The pointer goes into fields_: adding or erasing a field can invalidate it.
Header::Field* Header::Find(std::string_view name) {
  for (Field& f : fields_) {
    if (EqualFold(f.Name, name)) return &f;
  }
  return nullptr;
}

const Header::Field* Header::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.Name, name)) return &f;
  }
  return nullptr;
}

void Header::Add(std::string_view name, std::string_view value) {
  if (Field* f = Find(name)) {
    f->Values.emplace_back(value);
    return;
  }
  fields_.push_back(Field{std::string(name), {std::string(value)}});
}

void Header::Set(std::string_view name, std::string_view value) {
  if (Field* f = Find(name)) {
    // The field keeps its place and its first spelling.
    f->Values.assign(1, std::string(value));
    return;
  }
  fields_.push_back(Field{std::string(name), {std::string(value)}});
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.Name, name); });
}

std::string Header::Get(std::string_view name) const {
  const Field* f = Find(name);
  // An absent name and an empty value look the same here; Has tells them apart.
  return f != nullptr && !f->Values.empty() ? f->Values.front() : std::string();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  const Field* f = Find(name);
  return f != nullptr ? f->Values : std::vector<std::string>();
}

bool Header::Has(std::string_view name) const { return Find(name) != nullptr; }

}  // namespace webrig::timeout
