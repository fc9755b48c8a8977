/*
 * Turns record descriptions into analysed shapes and derives SQL names from type and field names.
 * GetModelStruct drives the work: it parses each public field's tag, names its column, settles the
 * primary key, and only then lets AnalyseList and AnalyseRecord match key fields by name and store
 * a Relationship. Those two call GetModelStruct for the other type, so analysis recurses; a
 * thread-local map of unfinished shapes ends cycles through associations, and a mutex-guarded map
 * holds the finished ones. The mutex must not be held across that recursion.
 */
#include "core/scope_exit.h"
#include "core/packed_strings.h"
#include "orvane/model.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace orvane {

using core::record::FieldDesc;
using core::record::Kind;
using core::record::RecordDesc;
using core::record::TypeDesc;

namespace {

// ParseTagSetting accepts exactly these keys and joins them in this order into its error text, so
// reordering the list changes the message.
constexpr std::array<std::string_view, 8> kValidTagSettings = {
    "-",
    "squash",
    "primary_key",
    "foreign_key",
    "association_foreign_key",
    "many_to_many",
    "join_table_foreign_key",
    "association_join_table_foreign_key",
};

// EscapeIdentifier compares names with these entries exactly, so an entry has to be in lower case
// to match the names ToDBName produces.
constexpr auto kSqlKeywords = core::PackStrings([] {
  return std::to_array<std::string_view>({
    "abort", "action", "add", "after", "all", "alter", "analyze", "and", "as", "asc", "attach", "autoincrement",
    "before", "begin", "between", "by", "cascade", "case", "cast", "check", "collate", "column", "commit",
    "conflict", "constraint", "create", "cross", "current_date", "current_time", "current_timestamp", "database",
    "default", "deferrable", "deferred", "delete", "desc", "detach", "distinct", "drop", "each", "else", "end",
    "escape", "except", "exclusive", "exists", "explain", "fail", "for", "foreign", "from", "full", "glob",
    "group", "having", "if", "ignore", "immediate", "in", "index", "indexed", "initially", "inner", "insert",
    "instead", "intersect", "into", "is", "isnull", "join", "key", "left", "like", "limit", "match", "natural",
    "no", "not", "notnull", "null", "of", "offset", "on", "or", "order", "outer", "plan", "pragma", "primary",
    "query", "raise", "recursive", "references", "regexp", "reindex", "release", "rename", "replace", "restrict",
    "right", "rollback", "row", "savepoint", "select", "set", "table", "temp", "temporary", "then", "to",
    "transaction", "trigger", "union", "unique", "update", "using", "vacuum", "values", "view", "virtual", "when",
    "where", "with", "without",
  });
});

// The three helpers below treat ASCII letters only and ignore the locale; digits, underscores and
// bytes of multi-byte characters are neither upper nor lower and pass through Lower unchanged.
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Input made only of blanks gives an empty string: the first loop runs up to b, and the second
// then stops at once because b equals a.
std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

// The result has at least one element, which lets callers read element 0 unchecked. Empty pieces
// are kept: "primary_key;" split at ';' gives "primary_key" and "".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// A list setting: empty when absent or empty.
std::vector<std::string> SplitSetting(const TagSettingMap& m, const char* key) {
  // Returning early for an empty value matters because Split would give one empty key, and
  // DeriveKeys would then take the setting as present.
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return {};
  return Split(it->second, ',');
}

// Go's reflect.StructTag.Lookup over `key:"value" key2:"value2"`.
std::optional<std::string> LookupTag(std::string_view tag, std::string_view key) {
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    size_t name_start = i;
    while (i < tag.size() && tag[i] > ' ' && tag[i] != ':' && tag[i] != '"' && tag[i] != 0x7f) ++i;
    // A name must be followed directly by a colon and an opening quote. Anything else ends the
    // search, so pairs behind a malformed one are not found.
    if (i == name_start || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') return std::nullopt;
    std::string_view name = tag.substr(name_start, i - name_start);
    i += 2;
    std::string value;
    while (i < tag.size() && tag[i] != '"') {
      // The backslash is dropped and the next character is kept as it stands, so an escaped quote
      // becomes part of the value instead of ending it.
      if (tag[i] == '\\' && i + 1 < tag.size()) ++i;
      value += tag[i++];
    }
    // The text ran out before a closing quote, so the unfinished value is discarded even if its
    // name matches.
    if (i >= tag.size()) return std::nullopt;
    ++i;
    // The first pair with the wanted name wins; a later duplicate is not reached.
    if (name == key) return value;
  }
  return std::nullopt;
}

// --- pluraliser: uncountables, irregulars at the end of the name, then the
// regular endings (the last rule of the list that matches wins).

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  // Only s is folded to lower case, so suffix must already be in lower case or its capitals can
  // never match.
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (Lower(s[s.size() - suffix.size() + i]) != suffix[i]) return false;
  }
  return true;
}
bool EqualNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && EndsWithNoCase(a, b); }
bool IsVowel(char c) {
  c = Lower(c);
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

// The first matching rule returns, so the order carries meaning: a special ending must stand above
// the general one that would also match it. Gives nullopt when the name is empty or its last
// character is not an ASCII letter, as in "Item2", and Pluralize then keeps the name.
std::optional<std::string> PluralRule(std::string_view w) {
  // Drops the last n characters and appends add, keeping the case of what remains: cut(1, "ies")
  // turns "Category" into "Categories".
  auto cut = [&](size_t n, std::string_view add) { return std::string(w.substr(0, w.size() - n)) + std::string(add); };
  // Most specific rules first (the reverse of their definition order).
  if (EndsWithNoCase(w, "quiz")) return cut(0, "zes");
  if (EqualNoCase(w, "oxen")) return std::string(w);
  if (EqualNoCase(w, "ox")) return cut(0, "en");
  if (EqualNoCase(w, "mouse") || EqualNoCase(w, "louse")) return cut(4, "ice");
  // Has to precede the plain "x" rule below, which would turn "matrix" into "matrixes" instead of
  // "matrices".
  for (std::string_view stem : {"matr", "vert", "ind"}) {
    for (std::string_view end : {"ix", "ex"}) {
      if (EndsWithNoCase(w, std::string(stem) + std::string(end))) return cut(2, "ices");
    }
  }
  for (std::string_view end : {"x", "ch", "ss", "sh"}) {
    if (EndsWithNoCase(w, end)) return cut(0, "es");
  }
  if (w.size() >= 2 && Lower(w.back()) == 'y') {
    char before = Lower(w[w.size() - 2]);
    // A vowel before the y normally leaves the name to the final rule, so "Key" becomes "Keys".
    // The "quy" test is separate because u counts as a vowel there.
    if (EndsWithNoCase(w, "quy") || (!IsVowel(before) && before != 'y')) return cut(1, "ies");
  }
  if (EndsWithNoCase(w, "hive")) return cut(0, "s");
  // A double f is excluded, so "Knife" becomes "Knives" while "giraffe" falls through and just
  // gains an s.
  if (w.size() >= 3 && EndsWithNoCase(w, "fe") && Lower(w[w.size() - 3]) != 'f') return cut(2, "ves");
  if (w.size() >= 2 && Lower(w.back()) == 'f' && (Lower(w[w.size() - 2]) == 'l' || Lower(w[w.size() - 2]) == 'r')) {
    return cut(1, "ves");
  }
  // "Analysis" loses "sis" and gains "ses", giving "Analyses"; the general s rule further down
  // would leave it unchanged.
  if (EndsWithNoCase(w, "sis")) return cut(3, "ses");
  // Names ending in "ta" or "ia" count as plural already, which is why "ProfileData" stays as it
  // is.
  if (w.size() >= 2 && Lower(w.back()) == 'a' && (Lower(w[w.size() - 2]) == 't' || Lower(w[w.size() - 2]) == 'i')) {
    return std::string(w);
  }
  if (w.size() >= 3 && EndsWithNoCase(w, "um") && (Lower(w[w.size() - 3]) == 't' || Lower(w[w.size() - 3]) == 'i')) {
    return cut(2, "a");
  }
  if (EndsWithNoCase(w, "buffalo") || EndsWithNoCase(w, "tomato")) return cut(0, "es");
  if (EndsWithNoCase(w, "bus")) return cut(0, "es");
  // Must stay above the general s rule, which would return "Status" unchanged instead of
  // "Statuses".
  if (EndsWithNoCase(w, "alias") || EndsWithNoCase(w, "status")) return cut(0, "es");
  if (EndsWithNoCase(w, "octopi") || EndsWithNoCase(w, "viri")) return std::string(w);
  if (EndsWithNoCase(w, "octopus") || EndsWithNoCase(w, "virus")) return cut(2, "i");
  if (EqualNoCase(w, "axis") || EqualNoCase(w, "testis")) return cut(2, "es");
  if (EndsWithNoCase(w, "s")) return std::string(w);
  if (!w.empty() && (IsLower(Lower(w.back())))) return cut(0, "s");
  return std::nullopt;
}

// Both words must be in lower case: Pluralize compares against the singular that way and builds
// capitals by shifting letters of the plural from 'a' to 'A'.
struct Irregular {
  std::string_view singular, plural;
};
constexpr Irregular kIrregulars[] = {
    {"person", "people"}, {"man", "men"}, {"child", "children"}, {"sex", "sexes"}, {"move", "moves"},
};
// Compared with the whole name, not its ending: "Sheep" stays unchanged, but "GameInformation" is
// not covered and becomes "GameInformations".
constexpr std::string_view kUncountables[] = {"equipment", "information", "rice",  "money", "species",
                                              "series",    "fish",        "sheep", "jeans", "police"};

// --- the process-wide cache of analysed shapes

struct Cache {
  // Guards published. Readers take it shared for the lookup, and GetModelStruct takes it
  // exclusively just to insert.
  std::shared_mutex mu;
  // Keyed by the address of the description, so a type needs a single RecordDesc object to share
  // one shape. The unique_ptr keeps a shape at a fixed address when the map rehashes, so returned
  // references stay valid after the lock is released.
  std::unordered_map<const RecordDesc*, std::unique_ptr<ModelStruct>> published;
};
Cache& TheCache() {
  static Cache* c = new Cache();  // never destroyed: shapes live for the process
  return *c;
}
// Shapes whose analysis runs on this thread right now.
thread_local std::unordered_map<const RecordDesc*, ModelStruct*> t_in_progress;

// Accepts the declared name or the column name, so "OwnerID" and "owner_id" find the same field.
// The first field that matches in any of the three ways wins; nullptr if there is none.
const StructField* GetForeignField(std::string_view key, const std::vector<StructField>& fields) {
  std::string d = ToDBName(key);
  for (const StructField& f : fields) {
    if (f.Name == key || f.DBName == key || f.DBName == d) return &f;
  }
  return nullptr;
}

// Unlike GetForeignField, an exact match beats a converted one wherever it stands, and among
// fields matching only through ToDBName the last one wins.
const StructField* FieldByName(std::string_view name, const std::vector<StructField>& fields) {
  std::string d = ToDBName(name);
  const StructField* last = nullptr;
  for (const StructField& f : fields) {
    if (f.Name == name || f.DBName == name) return &f;
    if (f.DBName == d) last = &f;
  }
  return last;
}

}  // namespace

// With several primary fields, a field that answers to "id" is preferred, and it is looked up
// among all fields, not just the primary ones. Otherwise the first primary field in declaration
// order is used; nullptr if there is none.
const StructField* PrimaryFieldOf(const ModelStruct& ms) {
  if (ms.PrimaryFields.empty()) return nullptr;
  if (ms.PrimaryFields.size() > 1) {
    if (const StructField* f = FieldByName("id", ms.StructFields)) return f;
  }
  return ms.PrimaryFields.front();
}

namespace {

std::string PrimaryKeyOf(const ModelStruct& ms) {
  const StructField* f = PrimaryFieldOf(ms);
  return f ? f->DBName : std::string();
}

using OnError = std::function<void(const core::Error&)>;

// Holds references only, so it is built in the call to DeriveKeys and must not be kept beyond it.
struct Side {
  const std::string& prefix;
  const ModelStruct& ms;
};

// Completes K and A from one side's keys; false after recording an error.
bool DeriveKeys(std::vector<std::string>& k, std::vector<std::string>& a, const Side& side, const OnError& on_error) {
  // Neither list was given, so every primary field is used: prefix "Game" with primary field ID
  // gives the key "GameID" in k and "ID" in a.
  if (k.empty() && a.empty()) {
    for (const StructField* p : side.ms.PrimaryFields) {
      k.push_back(side.prefix + p->Name);
      a.push_back(p->Name);
    }
  } else if (k.empty()) {
    // The loop appends to a, so it walks a copy; iterating over a itself would leave the iterators
    // invalid once it grows.
    std::vector<std::string> given = a;
    for (const std::string& entry : given) {
      if (const StructField* f = GetForeignField(entry, side.ms.StructFields)) {
        k.push_back(side.prefix + f->Name);
        a.push_back(f->Name);
      }
    }
  } else if (a.empty()) {
    for (const std::string& key : k) {
      // "GameID" with prefix "Game" leaves "ID", which is kept only if the side really has such a
      // field.
      if (key.starts_with(side.prefix)) {
        std::string rest = key.substr(side.prefix.size());
        if (GetForeignField(rest, side.ms.StructFields)) a.push_back(rest);
      }
    }
    // A single key without the prefix, such as "OwnerID" on a side named "Profile", is paired with
    // that side's primary key.
    if (a.empty() && k.size() == 1) a.push_back(PrimaryKeyOf(side.ms));
  } else if (k.size() != a.size()) {
    // The callback is optional, and calling an empty std::function would throw, hence the test.
    // Returning false makes the caller leave the field without a relationship.
    if (on_error) on_error(core::New("invalid foreign keys, should have same length"));
    return false;
  }
  return true;
}

// Pairs K (found among fk_side) with A (found among assoc_side).
Relationship Pair(const std::vector<std::string>& k, const std::vector<std::string>& a, const ModelStruct& fk_side,
                  const ModelStruct& assoc_side) {
  Relationship rel;
  // A pair is dropped whole when either name is unknown, which keeps the four lists equally long
  // and matched by index. An empty result tells the caller that this kind of association does not
  // fit.
  for (size_t i = 0; i < k.size() && i < a.size(); ++i) {
    const StructField* t = GetForeignField(k[i], fk_side.StructFields);
    if (t == nullptr) continue;
    const StructField* o = GetForeignField(a[i], assoc_side.StructFields);
    if (o == nullptr) continue;
    rel.ForeignFieldNames.push_back(t->Name);
    rel.ForeignDBNames.push_back(t->DBName);
    rel.AssociationForeignFieldNames.push_back(o->Name);
    rel.AssociationForeignDBNames.push_back(o->DBName);
  }
  return rel;
}

// Gives a list of records its relationship: many_to_many when that setting has a value, otherwise
// has_many if the target type holds a key matching the owner. If no pair is found the field keeps
// a null Relationship and no error is reported.
void AnalyseList(const ModelStruct& owner, StructField& field, const RecordDesc& target_type,
                 const OnError& on_error) {
  const ModelStruct& target = GetModelStruct(target_type, on_error);
  const std::string& owner_name = owner.ModelType->Name();
  std::vector<std::string> k = SplitSetting(field.TagSettings, "foreign_key");
  std::vector<std::string> a = SplitSetting(field.TagSettings, "association_foreign_key");
  auto m2m = field.TagSettings.find("many_to_many");
  if (m2m != field.TagSettings.end() && !m2m->second.empty()) {
    auto rel = std::make_shared<Relationship>();
    rel->Kind = "many_to_many";
    std::vector<std::string> j = SplitSetting(field.TagSettings, "join_table_foreign_key");
    if (k.empty()) {
      for (const StructField* p : owner.PrimaryFields) k.push_back(p->DBName);
    }
    // j is read at the position of the key in k, so an unknown key skips its own join column
    // without shifting the rest. Without a given name the column is built from the owner: Game
    // with key "id" gives "game_id".
    for (size_t i = 0; i < k.size(); ++i) {
      if (const StructField* f = GetForeignField(k[i], owner.StructFields)) {
        // For many_to_many the field-name lists hold column names of the two tables, and the
        // DB-name lists hold columns of the join table; Setup relies on this.
        rel->ForeignFieldNames.push_back(f->DBName);
        rel->ForeignDBNames.push_back(i < j.size() ? j[i] : ToDBName(owner_name) + "_" + f->DBName);
      }
    }
    std::vector<std::string> aj = SplitSetting(field.TagSettings, "association_join_table_foreign_key");
    if (a.empty()) {
      for (const StructField* p : target.PrimaryFields) a.push_back(p->DBName);
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (const StructField* g = FieldByName(a[i], target.StructFields)) {
        rel->AssociationForeignFieldNames.push_back(g->DBName);
        rel->AssociationForeignDBNames.push_back(i < aj.size() ? aj[i]
                                                               : ToDBName(target_type.Name()) + "_" + g->DBName);
      }
    }
    auto handler = std::make_shared<JoinTableHandler>();
    // Setup reads the key lists from rel, so it has to run after both loops have filled them.
    handler->Setup(*rel, m2m->second, owner.ModelType, &target_type);
    rel->JoinTableHandler = std::move(handler);
    field.Relationship = std::move(rel);
    return;
  }
  if (!DeriveKeys(k, a, Side{owner_name, owner}, on_error)) return;
  // The foreign key is searched in the target and the key it refers to in the owner: Profile looks
  // for "ProfileID" in the listed type and pairs it with its own "ID".
  Relationship rel = Pair(k, a, target, owner);
  if (rel.ForeignFieldNames.empty()) return;
  rel.Kind = "has_many";
  field.Relationship = std::make_shared<Relationship>(std::move(rel));
}

// Tries has_one first, with the key in the target, and belongs_to second, with the key in the
// owner. Where both would fit, has_one wins. If neither fits, the field keeps a null Relationship.
void AnalyseRecord(const ModelStruct& owner, StructField& field, const RecordDesc& target_type,
                   const OnError& on_error) {
  const ModelStruct& target = GetModelStruct(target_type, on_error);
  const std::vector<std::string> given_k = SplitSetting(field.TagSettings, "foreign_key");
  const std::vector<std::string> given_a = SplitSetting(field.TagSettings, "association_foreign_key");
  {
    // DeriveKeys fills the lists it is given, so each attempt starts from fresh copies of the
    // settings; leftovers of the first would distort the second.
    std::vector<std::string> k = given_k, a = given_a;
    if (!DeriveKeys(k, a, Side{owner.ModelType->Name(), owner}, on_error)) return;
    Relationship rel = Pair(k, a, target, owner);
    if (!rel.ForeignFieldNames.empty()) {
      rel.Kind = "has_one";
      field.Relationship = std::make_shared<Relationship>(std::move(rel));
      return;
    }
  }
  std::vector<std::string> k = given_k, a = given_a;
  // The prefix is now the field's name, not a type name: a field User whose type has primary key
  // ID leads to the owner's "UserID".
  if (!DeriveKeys(k, a, Side{field.Name, target}, on_error)) return;
  Relationship rel = Pair(k, a, owner, target);
  if (rel.ForeignFieldNames.empty()) return;
  rel.Kind = "belongs_to";
  field.Relationship = std::make_shared<Relationship>(std::move(rel));
}

bool IsPublic(const std::string& name) { return !name.empty() && IsUpper(name[0]); }

}  // namespace

// Expects the lists as AnalyseList fills them for many_to_many, with the DB-name lists at least as
// long as the field-name lists they are indexed by. Source and Destination are replaced, so a
// repeated call does not pile up keys.
void JoinTableHandler::Setup(const orvane::Relationship& rel, std::string table, const RecordDesc* owner,
                             const RecordDesc* target) {
  TableName = std::move(table);
  Source = JoinTableSource{owner, {}};
  for (size_t i = 0; i < rel.ForeignFieldNames.size(); ++i) {
    Source.ForeignKeys.push_back({rel.ForeignDBNames[i], rel.ForeignFieldNames[i]});
  }
  Destination = JoinTableSource{target, {}};
  for (size_t i = 0; i < rel.AssociationForeignFieldNames.size(); ++i) {
    Destination.ForeignKeys.push_back({rel.AssociationForeignDBNames[i], rel.AssociationForeignFieldNames[i]});
  }
}

// Looks among the published shapes, then among those this thread is still analysing, and only then
// builds a new one. In the second case the caller gets an unfinished shape: its fields and primary
// key are set, but its associations may not be. A cached shape does not report its errors to
// on_error again.
const ModelStruct& GetModelStruct(const RecordDesc& type, const OnError& on_error) {
  Cache& cache = TheCache();
  {
    std::shared_lock lock(cache.mu);
    auto it = cache.published.find(&type);
    if (it != cache.published.end()) return *it->second;
  }
  if (auto it = t_in_progress.find(&type); it != t_in_progress.end()) return *it->second;

  auto ms = std::make_unique<ModelStruct>();
  ms->ModelType = &type;
  ms->TableName = TableName(type);
  // Keeps an index rather than a pointer, because StructFields may reallocate while the loop below
  // is still adding fields.
  struct Postponed {
    size_t index;
    const RecordDesc* target;
    bool list;
  };
  std::vector<Postponed> postponed;
  for (const FieldDesc& f : type.Fields()) {
    if (!IsPublic(f.Name())) continue;
    StructField sf;
    sf.Name = f.Name();
    sf.Names = {f.Name()};
    sf.TagSettings = ParseTagSetting(type.Name(), f.Name(), f.TagText());
    sf.Struct = &f;
    sf.DBName = ToDBName(f.Name());
    const TypeDesc& base = f.Type().Base();
    // The order of the tests sets the precedence: "-" beats "squash", and either one keeps
    // "primary_key" on the same field from taking effect.
    if (sf.TagSettings.contains("-")) {
      sf.IsIgnored = true;
    } else if (sf.TagSettings.contains("squash")) {
      sf.IsSquashed = true;
      // Copies the inner fields, so the outer shape owns its own set.
      if (base.kind == Kind::kRecord) sf.SquashedFields = GetModelStruct(base.Record(), on_error).StructFields;
    } else {
      sf.IsPrimaryKey = sf.TagSettings.contains("primary_key");
      if (base.kind == Kind::kList) {
        const TypeDesc& elem = base.elem->Base();
        if (elem.kind == Kind::kRecord) {
          postponed.push_back({ms->StructFields.size(), &elem.Record(), true});
        } else {
          sf.IsNormal = true;
        }
      } else if (base.kind == Kind::kRecord) {
        postponed.push_back({ms->StructFields.size(), &base.Record(), false});
      } else {
        sf.IsNormal = true;  // times and scalars; unsupported kinds are refused by table creation
      }
    }
    ms->StructFields.push_back(std::move(sf));
  }
  // From here on StructFields must not grow or shrink: PrimaryFields and StructFieldsByName point
  // into it. Moving the unique_ptr later leaves these pointers valid.
  for (const StructField& sf : ms->StructFields) {
    if (sf.IsPrimaryKey) ms->PrimaryFields.push_back(&sf);
  }
  // Without a tagged key, the first field whose column is "id" becomes the primary key; if there
  // is none, PrimaryFields stays empty.
  if (ms->PrimaryFields.empty()) {
    for (StructField& sf : ms->StructFields) {
      if (sf.Name == "id" || sf.DBName == "id") {
        sf.IsPrimaryKey = true;
        ms->PrimaryFields.push_back(&sf);
        break;
      }
    }
  }
  for (const StructField& sf : ms->StructFields) ms->StructFieldsByName.emplace(sf.Name, &sf);

  // Associations last, with the shape visible to this thread's analysis so
  // that a type leading back to it finds it instead of recursing.
  t_in_progress[&type] = ms.get();
  // Also runs when a nested analysis throws; otherwise the map would keep a pointer to a destroyed
  // shape.
  core::ScopeExit done([t = &type] { t_in_progress.erase(t); });
  for (auto it = postponed.rbegin(); it != postponed.rend(); ++it) {
    StructField& sf = ms->StructFields[it->index];
    if (it->list) {
      AnalyseList(*ms, sf, *it->target, on_error);
    } else {
      AnalyseRecord(*ms, sf, *it->target, on_error);
    }
  }

  // Locked only now because the nested calls above lock the same mutex, and a shared_mutex cannot
  // be taken twice by one thread.
  std::unique_lock lock(cache.mu);
  auto pos = cache.published.emplace(&type, std::move(ms)).first;
  return *pos->second;  // when another thread won, its equal shape is the one kept
}

// A tag without an orvane entry gives an empty map. Keys are trimmed and values are not; if a key
// is repeated, the last value stays.
TagSettingMap ParseTagSetting(std::string_view type_name, std::string_view field_name, std::string_view tag_text) {
  TagSettingMap out;
  std::optional<std::string> value = LookupTag(tag_text, "orvane");
  if (!value) return out;
  for (const std::string& part : Split(*value, ';')) {
    std::vector<std::string> pieces = Split(part, ':');
    std::string key = Trim(pieces[0]);
    // An empty part is refused too, so a trailing ';' makes the whole tag invalid.
    if (std::find(kValidTagSettings.begin(), kValidTagSettings.end(), key) == kValidTagSettings.end()) {
      throw core::Errorf("invalid tag setting \"{}\" for field {} of type {} - valid tag settings are {}", key,
                         field_name, type_name, fmt::join(kValidTagSettings, ", "));
    }
    std::string v;
    if (pieces.size() == 1) {
      // A bare setting gets its own name as value.
      v = key;
    } else {
      v = pieces[1];
      // Puts back the colons Split removed, so "foreign_key:a:b" yields the value "a:b".
      for (size_t i = 2; i < pieces.size(); ++i) v += ":" + pieces[i];
    }
    out[key] = std::move(v);
  }
  return out;
}

std::string ToDBName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i > 0 && IsUpper(c)) {
      bool next_lower = i + 1 < name.size() && IsLower(name[i + 1]);
      bool prev_lower = IsLower(name[i - 1]);
      if (next_lower || prev_lower) out += '_';
    }
    out += Lower(c);
  }
  return out;
}

std::string FromDBName(std::string_view name) {
  std::string out;
  for (std::string piece : Split(name, '_')) {
    if (!piece.empty() && IsLower(piece[0])) piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
    // Only "id" gets its capitals back, so this does not fully reverse ToDBName: "api_key" becomes
    // "ApiKey", not "APIKey".
    if (piece == "Id") piece = "ID";
    out += piece;
  }
  return out;
}

// Checks whole-name uncountables, then irregular endings, then PluralRule, and returns the name
// unchanged if nothing applies.
std::string Pluralize(std::string_view name) {
  for (std::string_view u : kUncountables) {
    if (EqualNoCase(name, u)) return std::string(name);
  }
  for (const Irregular& ir : kIrregulars) {
    if (!EndsWithNoCase(name, ir.singular)) continue;
    std::string_view tail = name.substr(name.size() - ir.singular.size());
    std::string head(name.substr(0, name.size() - ir.singular.size()));
    // Upper, Title and lower case forms of the pair.
    std::string plural(ir.plural);
    // The ending's case picks the plural's: "Salesman" ends in "man" and gets "men", "Person" gets
    // "People". Other mixtures such as "mAN" are left to the later rules.
    bool all_upper = std::all_of(tail.begin(), tail.end(), IsUpper);
    bool title = IsUpper(tail[0]) && std::all_of(tail.begin() + 1, tail.end(), IsLower);
    bool lower = std::all_of(tail.begin(), tail.end(), IsLower);
    if (all_upper) {
      for (char& c : plural) c = static_cast<char>(c - 'a' + 'A');
    } else if (title) {
      plural[0] = static_cast<char>(plural[0] - 'a' + 'A');
    } else if (!lower) {
      continue;
    }
    return head + plural;
  }
  if (auto p = PluralRule(name)) return *p;
  return std::string(name);
}

// The plural is formed first, on the declared spelling: "InstallLocation" becomes
// "InstallLocations" and then "install_locations".
std::string TableName(const RecordDesc& type) { return ToDBName(Pluralize(type.Name())); }

std::string EscapeIdentifier(std::string_view name) {
  // Built once on first use, which the language makes thread-safe, and never freed. It holds
  // views, so the text behind them has to live as long.
  static const auto* keywords = new std::unordered_set<std::string_view>(kSqlKeywords.begin(), kSqlKeywords.end());
  if (keywords->contains(name)) return fmt::format("\"{}\"", name);
  return std::string(name);
}

}  // namespace orvane
