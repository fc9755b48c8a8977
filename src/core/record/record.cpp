/*
 * Builds run-time descriptions of record structs and answers lookups over them, and keeps a
 * process-wide registry that maps variant names to descriptions and back. A builder appends fields
 * with AddField, FieldBuilder calls adjust them through tags, names and rules, and Finish then
 * derives the JSON view and the lookup tables and gives up the description. Settings have to be
 * made before Finish, because the tables hold views and pointers into the finished fields. Variant
 * lookups first run the registrar, if one is set, and then read the registry under a shared lock.
 * Variant objects rest on those lookups: one can be built only from a registered description and a
 * non-null instance.
 */
#include "core/record/record.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/error.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "core/record/value.h"

namespace core::record {

namespace detail {

// Lookup tables of a description, built once by Finish.
struct RecordIndex {
  // The keys view the name_ strings inside RecordDesc::fields_, so that vector must not grow or
  // move once the index is built; a short name stored inline in its std::string would move along
  // with it.
  std::unordered_map<std::string_view, size_t> by_name;    // declared name -> field index
  // For a flattened field the key views a string owned by the embedded record's description, not
  // by this one.
  std::unordered_map<std::string_view, size_t> by_json;    // JSON name -> json field index
  // Owns its keys, since the lower-cased text is a temporary that no description stores.
  std::unordered_map<std::string, size_t> by_folded_json;  // lower-cased JSON name -> first json field
  bool unique_json = false;                                 // no two json fields share a JSON name
};

}  // namespace detail

namespace {

// Folds only A to Z and leaves other bytes alone, so the result depends on no locale and UTF-8
// sequences pass through unchanged.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Unquotes a Go string literal as struct tags use them ("..." with
// backslash escapes). Returns nullopt when it is malformed.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last character has nothing to escape, so the literal counts as malformed.
    if (++i >= q.size()) return std::nullopt;
    switch (q[i]) {
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      // An escape outside this list rejects the whole literal instead of being copied through.
      default: return std::nullopt;
    }
  }
  return out;
}

// Go's reflect.StructTag.Lookup.
std::optional<std::string> LookupTag(std::string_view tag, std::string_view key) {
  // Each round consumes one key:"value" pair. For `json:"id" validate:"required"` the name scan
  // stops at i = 4, five characters are dropped so that the tag starts at the opening quote, and
  // the value scan stops at i = 3, which makes qvalue the four characters "id" with its quotes. A
  // malformed pair ends the search, so keys after it are not found; of repeated keys the first one
  // decides.
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
           tag[i] != 0x7f) {
      ++i;
    }
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      // Steps over the escaped character so that \" does not end the value. After a trailing
      // backslash i can pass the end, which the size check below catches.
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    std::string_view qvalue = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    if (name == key) return Unquote(qvalue);
  }
  return std::nullopt;
}

std::string QuoteName(std::string_view name) {
  std::string out;
  AppendQuoted(&out, name);
  return out;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kBool: return "bool";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kText: return "text";
    case Kind::kBytes: return "bytes";
    case Kind::kTime: return "time";
    case Kind::kDuration: return "duration";
    case Kind::kRecord: return "record";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kOptional: return "optional";
    case Kind::kShared: return "shared";
    case Kind::kVariant: return "variant";
    case Kind::kValue: return "value";
  }
  // Reached only for a number that is not one of the enumerators; the switch has no default.
  return "?";
}

// The range tests here and in IsUnsignedInt depend on the order of Kind: the integer widths of
// each signedness must stay together, with the 8-bit one first and the 64-bit one last.
bool IsSignedInt(Kind kind) { return kind >= Kind::kInt8 && kind <= Kind::kInt64; }
bool IsUnsignedInt(Kind kind) { return kind >= Kind::kUint8 && kind <= Kind::kUint64; }
bool IsFloat(Kind kind) { return kind == Kind::kFloat32 || kind == Kind::kFloat64; }

// Spells a type recursively in a Go-like notation: a list of shared Game records gives "[]*Game"
// and an optional text gives "?string". Text and bytes differ here from their KindName.
std::string TypeName(const TypeDesc& type) {
  switch (type.kind) {
    case Kind::kText: return "string";
    case Kind::kBytes: return "[]byte";
    case Kind::kRecord: return type.Record().Name();
    case Kind::kList: return "[]" + TypeName(*type.elem);
    case Kind::kMap: return "map[string]" + TypeName(*type.elem);
    case Kind::kOptional: return "?" + TypeName(*type.elem);
    case Kind::kShared: return "*" + TypeName(*type.elem);
    case Kind::kValue: return "any";
    default: return std::string(KindName(type.kind));
  }
}

std::optional<std::string> FieldDesc::Tag(std::string_view key) const { return LookupTag(tag_, key); }

const FieldDesc* RecordDesc::Field(std::string_view name) const {
  auto it = index_->by_name.find(name);
  return it == index_->by_name.end() ? nullptr : &fields_[it->second];
}

// An exact match wins over a case-insensitive one, so the folded table is consulted only after
// by_json fails. With fields "id" and "ID", looking up "ID" finds the second, while "Id" finds
// whichever comes first in the view.
const JsonField* RecordDesc::FindJson(std::string_view name) const {
  auto it = index_->by_json.find(name);
  if (it != index_->by_json.end()) return &json_fields_[it->second];
  auto f = index_->by_folded_json.find(AsciiLower(name));
  return f == index_->by_folded_json.end() ? nullptr : &json_fields_[f->second];
}

// When members arrive in order this costs one string comparison each: with *hint = 2 and a match
// at field 2, the hint becomes 3. A name that is not found leaves the hint alone, so an unknown
// member does not lose the place. A hint past the end just falls through to the index.
const JsonField* RecordDesc::FindJson(std::string_view name, size_t* hint) const {
  size_t h = *hint;
  // With unique names an exact match at the guess is what the index finds.
  if (h < json_fields_.size() && index_->unique_json && json_fields_[h].field->JsonName() == name) {
    *hint = h + 1;
    return &json_fields_[h];
  }
  const JsonField* f = FindJson(name);
  if (f != nullptr) *hint = static_cast<size_t>(f - json_fields_.data()) + 1;
  return f;
}

// The destroy function has to be passed along, because a shared_ptr made from a bare void* would
// not know which destructor to run.
std::shared_ptr<void> RecordDesc::New() const { return std::shared_ptr<void>(ops_.make(), ops_.destroy); }

// --- building ---

RecordBuilderBase::RecordBuilderBase(std::string_view type_name, size_t size, detail::InstanceOps ops,
                                     const TypeDesc& type)
    : desc_(new RecordDesc()) {
  Name(type_name);
  desc_->type_ = &type;
  desc_->size_ = size;
  desc_->ops_ = ops;
}

RecordBuilderBase::~RecordBuilderBase() = default;

// Keeps what follows the last "::", so "vestapi::User" becomes "User", and drops leading spaces.
void RecordBuilderBase::Name(std::string_view name) {
  size_t colon = name.rfind("::");
  if (colon != std::string_view::npos) name.remove_prefix(colon + 2);
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  desc_->name_ = std::string(name);
}

FieldBuilder RecordBuilderBase::AddField(std::string_view name, size_t offset, const TypeDesc& type) {
  FieldDesc f;
  f.name_ = std::string(name);
  // The default JSON name changes just the first letter, so "Title" becomes "title" but "ID"
  // becomes "iD"; such names need Json or a json tag.
  f.json_name_ = f.name_;
  if (!f.json_name_.empty() && f.json_name_[0] >= 'A' && f.json_name_[0] <= 'Z') {
    f.json_name_[0] = static_cast<char>(f.json_name_[0] - 'A' + 'a');
  }
  f.type_ = &type;
  f.offset_ = offset;
  desc_->fields_.push_back(std::move(f));
  // Hands out an index, not a pointer, because a later AddField may reallocate fields_.
  return FieldBuilder(this, desc_->fields_.size() - 1);
}

// Must come after the last field setting. From here on fields_ stays as it is, which keeps the
// views in the index and the field pointers in the JSON view valid.
const RecordDesc& RecordBuilderBase::Finish() {
  RecordDesc& d = *desc_;
  auto* index = new detail::RecordIndex();
  for (size_t i = 0; i < d.fields_.size(); ++i) {
    FieldDesc& f = d.fields_[i];
    // Done here and not in Json, since the name may be replaced several times before the
    // description is finished.
    f.quoted_json_name_ = QuoteName(f.json_name_);
    if (!f.rules_.Empty()) d.has_rules_ = true;
    index->by_name.emplace(f.name_, i);
  }
  // The JSON view: outer fields first claim their names, then embedded
  // records add the fields whose names are still free (Go: the shallower
  // field wins).
  std::vector<JsonField> view;
  // Filled in a pass of its own so that an outer field hides an embedded one even when the
  // embedded record is declared earlier. Outer fields are not checked against each other, so two
  // with the same JSON name both reach the view.
  std::vector<std::string_view> taken;
  for (const FieldDesc& f : d.fields_) {
    if (!f.skip_json_ && !f.embedded_) taken.push_back(f.json_name_);
  }
  for (const FieldDesc& f : d.fields_) {
    if (f.skip_json_) continue;
    if (!f.embedded_) {
      view.push_back({&f, f.offset_});
      continue;
    }
    if (f.type_->kind != Kind::kRecord) {
      throw Errorf("record: embedded field {}.{} is not a record", d.name_, f.name_);
    }
    // The inner view is already flattened, so deeper embedding needs no recursion here, and the
    // offsets add up: a field at 8 in a record embedded at 16 is found at 24. Between two embedded
    // records with the same free name, the one declared first wins.
    for (const JsonField& inner : f.type_->Record().JsonFields()) {
      std::string_view n = inner.field->JsonName();
      if (std::find(taken.begin(), taken.end(), n) != taken.end()) continue;
      taken.push_back(n);
      view.push_back({inner.field, f.offset_ + inner.offset});
    }
  }
  d.json_fields_ = std::move(view);
  for (size_t i = 0; i < d.json_fields_.size(); ++i) {
    const FieldDesc& f = *d.json_fields_[i].field;
    index->by_json.emplace(f.JsonName(), i);
    index->by_folded_json.emplace(AsciiLower(f.JsonName()), i);  // keeps the first
  }
  // emplace drops repeated names, so the sizes are equal only when no name occurs twice. The
  // hinted FindJson needs this, as a guess could otherwise return a later duplicate than the index
  // does.
  index->unique_json = index->by_json.size() == d.json_fields_.size();
  d.index_ = index;
  // Ownership leaves the builder here. With desc_ null, neither the builder nor a FieldBuilder
  // made from it may be used again.
  RecordDesc* out = desc_;
  desc_ = nullptr;
  return *out;
}

// Looks the field up anew on each call, which keeps a FieldBuilder usable after more fields have
// been added.
FieldDesc& FieldBuilder::Target() { return owner_->desc_->fields_[index_]; }

FieldBuilder& FieldBuilder::Json(std::string_view name) {
  FieldDesc& f = Target();
  f.json_name_ = std::string(name);
  f.json_name_given_ = true;
  return *this;
}

FieldBuilder& FieldBuilder::OmitEmpty(bool on) {
  Target().omit_empty_ = on;
  return *this;
}

FieldBuilder& FieldBuilder::Secret(bool on) {
  Target().secret_ = on;
  return *this;
}

FieldBuilder& FieldBuilder::Embed(bool on) {
  Target().embedded_ = on;
  return *this;
}

FieldBuilder& FieldBuilder::NoJSON(bool on) {
  Target().skip_json_ = on;
  return *this;
}

// Applies the json and validate keys at once and stores the raw text for other readers. It sets
// flags but does not clear them, and a later Json call still replaces the name taken from the tag.
FieldBuilder& FieldBuilder::Tag(std::string_view tag_text) {
  FieldDesc& f = Target();
  f.tag_ = std::string(tag_text);
  if (auto json = LookupTag(tag_text, "json")) {
    std::string_view v = *json;
    if (v == "-") {
      f.skip_json_ = true;
    } else {
      size_t comma = v.find(',');
      std::string_view name = v.substr(0, comma);
      // An empty name, as in ",omitempty", keeps the current JSON name. For "id,omitempty" the
      // name is "id" and the loop then sees "omitempty"; other options are ignored.
      if (!name.empty()) Json(name);
      while (comma != std::string_view::npos) {
        v.remove_prefix(comma + 1);
        comma = v.find(',');
        if (v.substr(0, comma) == "omitempty") f.omit_empty_ = true;
      }
    }
  }
  if (auto rules = LookupTag(tag_text, "validate")) Rules(*rules);
  return *this;
}

// Adds to the rules already set, except that a oneof replaces the earlier value list.
// "required,oneof=a b" sets required and then one_of to {a, b}. Commas are split first, so a oneof
// value cannot contain one; values are separated by spaces, and repeated spaces yield no empty
// value.
FieldBuilder& FieldBuilder::Rules(std::string_view rules) {
  FieldDesc& f = Target();
  while (!rules.empty()) {
    size_t comma = rules.find(',');
    std::string_view rule = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    if (rule.empty()) continue;
    if (rule == "required") {
      f.rules_.required = true;
    } else if (rule.starts_with("oneof=")) {
      std::string_view values = rule.substr(6);
      f.rules_.one_of.clear();
      while (!values.empty()) {
        size_t sp = values.find(' ');
        std::string_view v = values.substr(0, sp);
        if (!v.empty()) f.rules_.one_of.emplace_back(v);
        values = sp == std::string_view::npos ? std::string_view() : values.substr(sp + 1);
      }
    } else {
      throw Errorf("record: unknown validation rule \"{}\" for field {}", rule, f.name_);
    }
  }
  return *this;
}

FieldBuilder& FieldBuilder::Required(bool on) {
  Target().rules_.required = on;
  return *this;
}

FieldBuilder& FieldBuilder::OneOf(std::initializer_list<std::string_view> values) {
  FieldDesc& f = Target();
  f.rules_.one_of.assign(values.begin(), values.end());
  return *this;
}

// --- variants ---

namespace {

struct VariantRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, const RecordDesc*> by_name;
  // Points at the key strings inside by_name. Rehashing an unordered_map does not move its
  // elements and nothing is erased, so VariantName can return such a pointer after releasing the
  // lock.
  std::unordered_map<const RecordDesc*, const std::string*> by_desc;
};

VariantRegistry& Registry() {
  static VariantRegistry* r = new VariantRegistry();  // never destroyed: read until _exit
  return *r;
}

// Describing every checkpoint type costs more than the rest of start-up, so
// the registrar set by main runs on the first lookup instead.
std::atomic<void (*)()> registrar{nullptr};
std::atomic<bool> registered{false};
std::mutex registrar_mu;
// Set while this thread runs the registrar, so that a lookup made from within it goes straight to
// the registry instead of locking registrar_mu a second time.
thread_local bool in_registrar = false;

void EnsureRegistered() {
  if (registered.load(std::memory_order_acquire) || in_registrar) return;
  void (*fn)() = registrar.load(std::memory_order_acquire);
  // Leaves registered false, so a registrar set later still runs on the next lookup.
  if (fn == nullptr) return;
  std::lock_guard lock(registrar_mu);
  // Another thread may have finished the registration while this one waited for the mutex.
  if (registered.load(std::memory_order_relaxed)) return;
  in_registrar = true;
  try {
    fn();
  } catch (...) {
    // registered stays false after a failure, so the next lookup runs the registrar again;
    // RegisterVariant accepts the pairs that were already entered.
    in_registrar = false;
    throw;
  }
  in_registrar = false;
  // Stored only after fn returns, so other threads keep waiting on the mutex until the
  // registration is complete.
  registered.store(true, std::memory_order_release);
}

}  // namespace

// Has no effect on lookups once a registrar has completed, because EnsureRegistered then returns
// before reading this pointer.
void SetVariantRegistrar(void (*fn)()) { registrar.store(fn, std::memory_order_release); }

// Keeps names and descriptions one to one. Repeating the same pair does nothing, while a second
// description for a name, or a second name for a description, throws before either map is changed.
void RegisterVariant(std::string_view name, const RecordDesc& desc) {
  VariantRegistry& r = Registry();
  std::unique_lock lock(r.mu);
  auto named = r.by_name.find(std::string(name));
  auto typed = r.by_desc.find(&desc);
  if (named != r.by_name.end() && named->second == &desc) return;
  if (named != r.by_name.end()) {
    throw Errorf("record: variant name \"{}\" is already registered for {}", name, named->second->Name());
  }
  if (typed != r.by_desc.end()) {
    throw Errorf("record: {} is already registered as variant \"{}\"", desc.Name(), *typed->second);
  }
  auto [it, inserted] = r.by_name.emplace(std::string(name), &desc);
  r.by_desc.emplace(&desc, &it->first);
}

const RecordDesc* FindVariant(std::string_view name) {
  EnsureRegistered();
  VariantRegistry& r = Registry();
  std::shared_lock lock(r.mu);
  auto it = r.by_name.find(std::string(name));
  return it == r.by_name.end() ? nullptr : it->second;
}

const std::string* VariantName(const RecordDesc& desc) {
  EnsureRegistered();
  VariantRegistry& r = Registry();
  std::shared_lock lock(r.mu);
  auto it = r.by_desc.find(&desc);
  return it == r.by_desc.end() ? nullptr : it->second;
}

// Looking up the name may run the registrar first. The name is kept as a pointer into the
// registry, not as a copy.
Variant::Variant(const RecordDesc& desc, std::shared_ptr<void> value)
    : desc_(&desc), name_(VariantName(desc)), value_(std::move(value)) {
  if (name_ == nullptr) throw Errorf("record: {} is not a registered variant type", desc.Name());
  if (value_ == nullptr) throw Errorf("record: variant {} without a value", desc.Name());
}

Variant Variant::Make(std::string_view kind) {
  const RecordDesc* desc = FindVariant(kind);
  if (desc == nullptr) throw Errorf("record: unknown variant kind \"{}\"", kind);
  return Variant(*desc, desc->New());
}

Variant Variant::Clone() const {
  // An empty Variant has no description to copy with, and the checking constructor would reject
  // it.
  if (Empty()) return Variant();
  std::shared_ptr<void> copy = desc_->New();
  desc_->Copy(copy.get(), value_.get());
  return Variant(*desc_, std::move(copy));
}

// --- emptiness ---

bool IsEmpty(const TypeDesc& type, const void* p) {
  // p must point at a value of exactly the type described, as the casts below check nothing. A
  // float compares equal to 0 for negative zero too, so that counts as empty, while NaN does not.
  switch (type.kind) {
    case Kind::kBool: return !*static_cast<const bool*>(p);
    case Kind::kInt8: return *static_cast<const int8_t*>(p) == 0;
    case Kind::kInt16: return *static_cast<const int16_t*>(p) == 0;
    case Kind::kInt32: return *static_cast<const int32_t*>(p) == 0;
    case Kind::kInt64: return *static_cast<const int64_t*>(p) == 0;
    case Kind::kUint8: return *static_cast<const uint8_t*>(p) == 0;
    case Kind::kUint16: return *static_cast<const uint16_t*>(p) == 0;
    case Kind::kUint32: return *static_cast<const uint32_t*>(p) == 0;
    case Kind::kUint64: return *static_cast<const uint64_t*>(p) == 0;
    case Kind::kFloat32: return *static_cast<const float*>(p) == 0;
    case Kind::kFloat64: return *static_cast<const double*>(p) == 0;
    case Kind::kText: return static_cast<const std::string*>(p)->empty();
    case Kind::kBytes: return type.Bytes().view(p).empty();
    case Kind::kTime: return false;
    case Kind::kDuration: return static_cast<const Duration*>(p)->Nanoseconds() == 0;
    case Kind::kRecord: return false;
    case Kind::kList: return type.List().size(p) == 0;
    case Kind::kMap: return type.Map().size(p) == 0;
    case Kind::kOptional: {
      const void* held = type.Optional().get(p);
      if (held == nullptr) return true;
      Kind k = type.elem->kind;
      // Only a held list, map or bytes value is looked into: an optional holding an empty vector
      // is empty, but one holding 0 or "" is not.
      return (k == Kind::kList || k == Kind::kMap || k == Kind::kBytes) && IsEmpty(*type.elem, held);
    }
    // Tests presence alone, so a pointer to an empty list is not empty, unlike an optional holding
    // one.
    case Kind::kShared: return !type.Optional().has(p);
    case Kind::kVariant: return static_cast<const Variant*>(p)->Empty();
    case Kind::kValue: return static_cast<const Value*>(p)->IsNull();
  }
  return false;
}

}  // namespace core::record
