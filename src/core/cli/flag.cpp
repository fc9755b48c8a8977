/*
 * Fills in the declarations that the parser and the usage text read later. Setters write into the
 * clause and return it, and the typed bindings all end in Bind, which pairs a Kind with an untyped
 * pointer; no bound field is written here. FlagSet looks a name up before it makes a clause, so
 * long names stay unique within a set.
 */
#include "core/cli/flag.h"

#include <cassert>
#include <cctype>
#include <utility>

#include "core/cli/store.h"

namespace core::cli {

using detail::Kind;

FlagClause::FlagClause(Literal name, Literal help) {
  decl_.name = name.View();
  decl_.help = help.View();
}

FlagClause& FlagClause::Short(char name) {
  // The cast matters where char is signed: isalnum is undefined for negative values other than
  // EOF.
  assert(std::isalnum(static_cast<unsigned char>(name)));
  short_ = name;
  return *this;
}

FlagClause& FlagClause::Hidden() {
  hidden_ = true;
  return *this;
}

FlagClause& FlagClause::Required() {
  decl_.required = true;
  return *this;
}

FlagClause& FlagClause::Default(std::string value) {
  decl_.default_text = std::move(value);
  // Default and DefaultFrom each drop what the other stored, so the later call wins and a
  // declaration never holds both a text and a maker.
  decl_.make_default = nullptr;
  decl_.has_default = true;
  return *this;
}

FlagClause& FlagClause::DefaultFrom(std::string (*make)()) {
  assert(make != nullptr);
  decl_.default_text.clear();
  decl_.make_default = make;
  decl_.has_default = true;
  return *this;
}

FlagClause& FlagClause::Enum(std::vector<std::string> allowed) {
  decl_.allowed = std::move(allowed);
  return *this;
}

FlagClause& FlagClause::Bind(Kind kind, void* target) {
  // Help and version flags have no field to write, so null is accepted for those two kinds. Kind
  // and target are set together because the pointer has lost its type and the kind is what tells
  // how to write through it.
  assert(target != nullptr || kind == Kind::kHelp || kind == Kind::kVersion);
  decl_.kind = kind;
  decl_.target = target;
  return *this;
}

FlagClause& FlagClause::Bool(bool* target) { return Bind(Kind::kBool, target); }
FlagClause& FlagClause::String(std::string* target) { return Bind(Kind::kString, target); }
FlagClause& FlagClause::Int(int* target) { return Bind(Kind::kInt, target); }
FlagClause& FlagClause::Int64(std::int64_t* target) { return Bind(Kind::kInt64, target); }
FlagClause& FlagClause::Float64(double* target) { return Bind(Kind::kFloat64, target); }
FlagClause& FlagClause::Strings(std::vector<std::string>* target) {
  return Bind(Kind::kStrings, target);
}
FlagClause& FlagClause::Int64s(std::vector<std::int64_t>* target) {
  return Bind(Kind::kInt64s, target);
}
FlagClause& FlagClause::Enum(std::string* target, std::vector<std::string> allowed) {
  Enum(std::move(allowed));
  return Bind(Kind::kString, target);
}

ArgClause::ArgClause(Literal name, Literal help) {
  decl_.name = name.View();
  decl_.help = help.View();
}

ArgClause& ArgClause::Required() {
  decl_.required = true;
  return *this;
}

ArgClause& ArgClause::Default(std::string value) {
  decl_.default_text = std::move(value);
  decl_.has_default = true;
  return *this;
}

ArgClause& ArgClause::Enum(std::vector<std::string> allowed) {
  decl_.allowed = std::move(allowed);
  return *this;
}

ArgClause& ArgClause::Bind(Kind kind, void* target) {
  assert(target != nullptr);
  decl_.kind = kind;
  decl_.target = target;
  return *this;
}

ArgClause& ArgClause::String(std::string* target) { return Bind(Kind::kString, target); }
ArgClause& ArgClause::Int(int* target) { return Bind(Kind::kInt, target); }
ArgClause& ArgClause::Int64(std::int64_t* target) { return Bind(Kind::kInt64, target); }
ArgClause& ArgClause::ExistingDir(std::string* target) {
  return Bind(Kind::kExistingDir, target);
}
ArgClause& ArgClause::Strings(std::vector<std::string>* target) {
  return Bind(Kind::kStrings, target);
}

FlagClause& FlagSet::Declare(Literal name, Literal help) {
  if (FlagClause* existing = FindLong(name.View())) {
    // Assigning a fresh clause also nulls next_, so the link is put back afterwards. With flags a,
    // b and c, declaring b again still leaves a, b, c; without this the list would end at b.
    FlagClause* next = existing->next_;
    *existing = FlagClause(name, help);
    existing->next_ = next;
    return *existing;
  }
  FlagClause* flag = store_->NewFlag(name, help);
  flags_.PushBack(flag);
  return *flag;
}

FlagClause* FlagSet::FindLong(std::string_view name) const {
  for (FlagClause& f : flags_) {
    if (f.Name() == name) return &f;
  }
  return nullptr;
}

FlagClause* FlagSet::FindShort(char name) const {
  // Flags without a short name hold 0, so a search for 0 would otherwise return the first of them.
  if (name == 0) return nullptr;
  for (FlagClause& f : flags_) {
    if (f.ShortName() == name) return &f;
  }
  return nullptr;
}

// Free also empties the list, so the set can take declarations again at once. References to the
// old flags must not be used afterwards: the store may rebuild those objects for any later flag.
void FlagSet::Clear() { store_->Free(flags_); }

}  // namespace core::cli
