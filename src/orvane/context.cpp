/*
 * Turns model descriptions into ready SQL, runs statements, and moves values between record memory
 * and SQLite rows. Context::New resolves each model and has Info build its ModelInfo, which
 * flattens nested fields into columns and caches the select head and the upsert text. Scan and
 * Upsert walk those columns by offset: one writes a row into a record, the other binds a record as
 * arguments. Both hand secret text to the connection's codec with a key made from the primary key
 * values. Statements go through Run, which adds optional logging. The info cache and the last
 * error each have their own mutex.
 */
#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "orvane/orvane_impl.h"

namespace orvane {

using core::record::FieldDesc;
using core::record::Kind;
using core::record::RecordDesc;
using core::record::TypeDesc;

namespace detail {

// Byte arrays hash by type and length alone. Equal arrays still agree, as a hash must, and
// different ones of the same length are told apart only by comparison.
size_t SqlValueHash::operator()(const SqlValue& v) const {
  const auto& r = v.Get();
  size_t h = std::hash<size_t>()(r.index());
  switch (r.index()) {
    case 1: return h ^ std::hash<int64_t>()(std::get<1>(r));
    case 2: return h ^ std::hash<double>()(std::get<2>(r));
    case 3: return h ^ std::hash<std::string>()(std::get<3>(r));
    case 4: return h ^ std::get<4>(r).size();
    default: return h;
  }
}

// Walks through nested optional and shared wrappers, moving t along with p so that both describe
// the same value on return. At an empty wrapper p becomes null while t has already moved to the
// wrapped type, so callers test the pointer first.
const void* Deref(const TypeDesc*& t, const void* p) {
  while (p != nullptr && (t->kind == Kind::kOptional || t->kind == Kind::kShared)) {
    p = t->Optional().get(p);
    t = t->elem;
  }
  return p;
}

const TypeDesc* ListType(const TypeDesc& t) {
  if (t.kind == Kind::kList) return &t;
  if (t.kind == Kind::kOptional && t.elem->kind == Kind::kList) return t.elem;
  return nullptr;
}

template <class T>
T Load(const void* p) {
  return *static_cast<const T*>(p);
}

SqlValue DBValue(const TypeDesc& type, const void* p) {
  const TypeDesc* t = &type;
  p = Deref(t, p);
  if (p == nullptr) return SqlValue();
  switch (t->kind) {
    case Kind::kBool: return SqlValue(Load<bool>(p));
    case Kind::kInt8: return SqlValue(Load<int8_t>(p));
    case Kind::kInt16: return SqlValue(Load<int16_t>(p));
    case Kind::kInt32: return SqlValue(Load<int32_t>(p));
    case Kind::kInt64: return SqlValue(Load<int64_t>(p));
    case Kind::kUint8: return SqlValue(Load<uint8_t>(p));
    case Kind::kUint16: return SqlValue(Load<uint16_t>(p));
    case Kind::kUint32: return SqlValue(Load<uint32_t>(p));
    // SQLite integers are signed 64-bit. A value above the signed maximum turns negative, 2^64-1
    // into -1, and SetInt casts it back to the same unsigned value.
    case Kind::kUint64: return SqlValue(static_cast<int64_t>(Load<uint64_t>(p)));
    case Kind::kFloat32: return SqlValue(Load<float>(p));
    case Kind::kFloat64: return SqlValue(Load<double>(p));
    case Kind::kText: return SqlValue(Load<std::string>(p));
    case Kind::kTime: return SqlValue(Load<core::Time>(p));
    case Kind::kDuration: return SqlValue(Load<core::Duration>(p).Nanoseconds());
    case Kind::kBytes: {
      auto v = t->Bytes().view(p);
      return SqlValue(std::vector<std::byte>(v.begin(), v.end()));
    }
    default: throw core::Errorf("orvane: cannot store a value of type {}", core::record::TypeName(type));
  }
}

namespace {

template <class T>
void StoreInt(void* p, int64_t v) {
  *static_cast<T*>(p) = static_cast<T>(v);
}

// Writes an integer into any integer kind; false for other kinds.
bool SetInt(Kind k, void* p, int64_t v) {
  // The value is narrowed without a range check, so 300 written to a kUint8 field becomes 44.
  // Nothing is written when the result is false, which lets SetValue go on to try other kinds.
  switch (k) {
    case Kind::kInt8: StoreInt<int8_t>(p, v); return true;
    case Kind::kInt16: StoreInt<int16_t>(p, v); return true;
    case Kind::kInt32: StoreInt<int32_t>(p, v); return true;
    case Kind::kInt64: StoreInt<int64_t>(p, v); return true;
    case Kind::kUint8: StoreInt<uint8_t>(p, v); return true;
    case Kind::kUint16: StoreInt<uint16_t>(p, v); return true;
    case Kind::kUint32: StoreInt<uint32_t>(p, v); return true;
    case Kind::kUint64: StoreInt<uint64_t>(p, v); return true;
    case Kind::kDuration: *static_cast<core::Duration*>(p) = core::Duration(v); return true;
    default: return false;
  }
}

}  // namespace

void SetValue(const TypeDesc& type, void* p, const SqlValue& v) {
  const TypeDesc* t = &type;
  if (t->kind == Kind::kOptional || t->kind == Kind::kShared) {
    if (v.IsNull()) {
      t->Optional().reset(p);
      return;
    }
    SetValue(*t->elem, t->Optional().ensure(p), v);
    return;
  }
  const auto& r = v.Get();
  // A plain field cannot hold NULL, so integers become 0 and text becomes empty. Other plain kinds
  // fall through to the throw at the end.
  if (v.IsNull()) {
    if (SetInt(t->kind, p, 0)) return;
    if (t->kind == Kind::kText) {
      static_cast<std::string*>(p)->clear();
      return;
    }
  } else if (const int64_t* i = std::get_if<int64_t>(&r)) {
    if (SetInt(t->kind, p, *i)) return;
    if (t->kind == Kind::kBool) {
      *static_cast<bool*>(p) = *i == 1;
      return;
    }
  } else if (const std::string* s = std::get_if<std::string>(&r)) {
    if (t->kind == Kind::kText) {
      *static_cast<std::string*>(p) = *s;
      return;
    }
  }
  throw core::Errorf("orvane: cannot set a {} field from {}", core::record::TypeName(type), v.DebugString());
}

// Joins key values with commas, text bare and NULL as nothing: "a" and 7 give a,7 while NULL and 7
// give ,7. Scan and Upsert both pass the result to the codec, so a change of format here would
// give Open another key than Seal got for rows already stored.
std::string KeyText(const std::vector<SqlValue>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    const auto& r = keys[i].Get();
    if (const std::string* s = std::get_if<std::string>(&r)) {
      out += *s;
    } else if (const int64_t* n = std::get_if<int64_t>(&r)) {
      out += std::to_string(*n);
    } else if (!keys[i].IsNull()) {
      out += keys[i].DebugString();
    }
  }
  return out;
}

const RecordDesc* ListRecord(const TypeDesc& t) {
  const TypeDesc* list = ListType(t);
  if (list == nullptr) return nullptr;
  const TypeDesc* elem = list->elem;
  if (elem->kind == Kind::kShared) elem = elem->elem;
  return elem->kind == Kind::kRecord ? &elem->Record() : nullptr;
}

// Adds one record to the list and lets fill write it. A shared record is filled before it is
// appended, so a throw leaves the list length alone. An optional list is created first and stays
// present even when fill fails.
void AppendRecord(const TypeDesc& t, void* p, const RecordDesc& desc, const std::function<void(void*)>& fill) {
  const TypeDesc* list = &t;
  if (t.kind == Kind::kOptional) {
    p = t.Optional().ensure(p);
    list = t.elem;
  }
  const core::record::ListOps& ops = list->List();
  if (list->elem->kind == Kind::kShared) {
    std::shared_ptr<void> inst = desc.New();
    try {
      fill(inst.get());
    } catch (...) {
      inst.reset();
      throw;
    }
    list->elem->Optional().set_shared(ops.append(p), std::move(inst));
    return;
  }
  // Here the element lives inside the list, so it must be appended before it can be filled; n is
  // the length the handler cuts back to.
  size_t n = ops.size(p);
  void* slot = ops.append(p);
  try {
    fill(slot);
  } catch (...) {
    ops.resize(p, n);
    throw;
  }
}

// Adds a record that already exists, and the list element becomes one of its owners. The elements
// must be shared pointers, which only the assert checks, so a build without asserts relies on the
// caller.
void AppendShared(const TypeDesc& t, void* p, std::shared_ptr<void> record) {
  const TypeDesc* list = &t;
  if (t.kind == Kind::kOptional) {
    p = t.Optional().ensure(p);
    list = t.elem;
  }
  assert(list->elem->kind == Kind::kShared);
  list->elem->Optional().set_shared(list->List().append(p), std::move(record));
}

// Finds or creates the group for source. Only a new source enters order, so sources 5, 3, 5 leave
// it as 5, 3 and groups can be walked in first-seen order.
std::vector<JoinRec>& ManyToMany::Group(const SqlValue& source) {
  auto [it, inserted] = Values.try_emplace(source);
  if (inserted) order.push_back(source);
  return it->second;
}

namespace {

// Walks the fields depth first and adds up offsets, so each column can be reached from the outer
// record: a squashed struct at 16 with a field at 8 gives 24. Fields neither squashed nor normal
// get no column. Each Column points into the field list, so the ModelStruct must outlive info.
void Flatten(const std::vector<StructField>& fields, size_t base, ModelInfo* info) {
  for (const StructField& sf : fields) {
    if (sf.IsSquashed) {
      Flatten(sf.SquashedFields, base + sf.Struct->Offset(), info);
    } else if (sf.IsNormal) {
      if (sf.IsPrimaryKey && &fields == &info->ms->StructFields) info->keys.push_back(info->columns.size());
      if (sf.Struct->Secret()) info->has_secret = true;
      info->columns.push_back(Column{&sf, base + sf.Struct->Offset(), EscapeIdentifier(sf.DBName)});
    }
  }
}

}  // namespace

}  // namespace detail

using detail::Column;
using detail::ModelInfo;

// Looks up under the shared lock and builds without holding any, so readers are not held up. Two
// threads may build the same entry; emplace keeps the first and both get a reference to it.
// Entries are held by pointer, so a reference stays good when the cache grows.
const ModelInfo& Context::Rep::Info(const ModelStruct& ms) const {
  {
    std::shared_lock lock(info_mu);
    auto it = infos.find(&ms);
    if (it != infos.end()) return *it->second;
  }
  auto info = std::make_unique<ModelInfo>();
  info->ms = &ms;
  detail::Flatten(ms.StructFields, 0, info.get());
  // Keys in PrimaryFields order (only top-level fields are keys).
  std::vector<size_t> keys;
  for (const StructField* p : ms.PrimaryFields) {
    for (size_t i = 0; i < info->columns.size(); ++i) {
      if (info->columns[i].field == p) keys.push_back(i);
    }
  }
  info->keys = std::move(keys);
  std::string table = EscapeIdentifier(ms.TableName);
  for (const Column& c : info->columns) info->select_columns.push_back(RawSql::Trusted(table + "." + c.escaped));
  info->select_head = RenderSelect(info->select_columns, RawSql::Trusted(ms.TableName), {}, Cond()).sql;

  // Upsert arguments follow the escaped names in ascending order, not field order. With columns b
  // (the key) and a, order is 1, 0 and the text reads (a,b) Values (?,?) ON CONFLICT(b) DO UPDATE
  // SET a=excluded.a. If upsert_order and the names got out of step, values would bind to the
  // wrong columns.
  std::vector<size_t> order(info->columns.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return info->columns[a].escaped < info->columns[b].escaped; });
  std::string names, marks;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) {
      names += ',';
      marks += ',';
    }
    names += info->columns[order[i]].escaped;
    marks += '?';
  }
  std::string sql = fmt::format("INSERT INTO {} ({}) Values ({})", ms.TableName, names, marks);
  std::vector<std::string> key_names, sets;
  for (size_t k : info->keys) key_names.push_back(info->columns[k].field->DBName);
  for (size_t i = 0; i < info->columns.size(); ++i) {
    // Key columns are left out of SET because they already match on a conflict. A model made of
    // keys alone has nothing to update and gets DO NOTHING.
    if (std::find(info->keys.begin(), info->keys.end(), i) != info->keys.end()) continue;
    sets.push_back(fmt::format("{0}=excluded.{0}", info->columns[i].escaped));
  }
  if (!sets.empty()) {
    sql = fmt::format("{} ON CONFLICT({}) DO UPDATE SET {}", sql, fmt::join(key_names, ","), fmt::join(sets, ","));
  } else {
    sql += " ON CONFLICT DO NOTHING";
  }
  info->upsert_sql = std::move(sql);
  info->upsert_order = std::move(order);

  std::unique_lock lock(info_mu);
  auto pos = infos.emplace(&ms, std::move(info)).first;
  return *pos->second;
}

const ModelStruct& Context::Rep::Registered(const RecordDesc& type) const {
  auto it = by_type.find(&type);
  if (it == by_type.end()) throw core::Errorf("{} is not a model known to this orvane context", type.Name());
  return *it->second;
}

void Context::Rep::AddError(const core::Error& e) {
  std::lock_guard lock(err_mu);
  last_error = e;
}

// With logging off, exceptions pass through untouched. With logging on, a failure is held back
// until the statement and its duration are logged, and then leaves as a core::Error whatever type
// it had.
void Context::Rep::Run(Conn& conn, const std::string& sql, const ResultFn& fn,
                       const std::vector<SqlValue>& args) const {
  if (!log_on.load(std::memory_order_relaxed) || !log) {
    conn.Run(sql, fn, args);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  std::optional<core::Error> failure;
  try {
    conn.Run(sql, fn, args);
  } catch (...) {
    failure = core::FromCurrentException();
  }
  core::Duration took(std::chrono::steady_clock::now() - start);
  std::string shown;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) shown += ' ';
    // As Go prints a list of values: text bare, NULL as <nil>.
    if (const std::string* s = std::get_if<std::string>(&args[i].Get())) {
      shown += *s;
    } else if (args[i].IsNull()) {
      shown += "<nil>";
    } else {
      shown += args[i].DebugString();
    }
  }
  log(fmt::format("[{}] {} [{}]", took.String(), sql, shown));
  if (failure) {
    log(fmt::format("error: {:+}", *failure));
    throw *failure;
  }
}

// Reads columns by position, so a select must list them in the order of info.columns, as
// select_head does. Extra columns are ignored; too few throw before the record is touched.
void Context::Rep::Scan(Stmt& row, const ModelInfo& info, void* record) const {
  const ModelStruct& ms = *info.ms;
  int have = row.ColumnCount();
  if (have < static_cast<int>(info.columns.size())) {
    throw core::Errorf("scanning {}: the row has {} columns, the fields need {}", ms.ModelType->Name(), have,
                       info.columns.size());
  }
  for (size_t i = 0; i < info.columns.size(); ++i) {
    const Column& c = info.columns[i];
    int col = static_cast<int>(i);
    const TypeDesc* t = &c.Type();
    void* p = c.Ptr(record);
    bool ref = t->kind == Kind::kOptional || t->kind == Kind::kShared;
    if (ref) {
      if (row.ColumnIsNull(col)) {
        t->Optional().reset(p);
        continue;
      }
    }
    const TypeDesc* base = ref ? t->elem : t;
    Kind k = base->kind;
    bool known = k == Kind::kBool || k == Kind::kText || k == Kind::kTime || k == Kind::kFloat32 ||
                 k == Kind::kFloat64 || core::record::IsSignedInt(k) || core::record::IsUnsignedInt(k) ||
                 k == Kind::kDuration;
    if (!known) {
      throw core::Errorf("For model {}, unknown kind {} for field {}", ms.ModelType->Name(),
                         core::record::KindName(t->kind), c.field->Name);
    }
    if (ref) p = t->Optional().ensure(p);
    switch (k) {
      case Kind::kBool: *static_cast<bool*>(p) = row.ColumnInt64(col) == 1; break;
      case Kind::kFloat32: *static_cast<float*>(p) = static_cast<float>(row.ColumnDouble(col)); break;
      case Kind::kFloat64: *static_cast<double*>(p) = row.ColumnDouble(col); break;
      case Kind::kText: *static_cast<std::string*>(p) = row.ColumnText(col); break;
      case Kind::kTime:
        if (auto tm = row.ColumnTime(col)) *static_cast<core::Time*>(p) = *tm;
        break;
      default: detail::SetInt(k, p, row.ColumnInt64(col)); break;
    }
  }
  const SecretCodec* codec = row.Connection() != nullptr ? row.Connection()->Codec() : nullptr;
  // Secrets are opened in a second pass because the codec needs the key columns, which may come
  // after the secret ones. Without a codec the stored text stays as it is; text for which Open
  // gives no value becomes empty.
  if (info.has_secret && codec) {
    std::vector<SqlValue> keys;
    for (size_t k : info.keys) keys.push_back(detail::DBValue(info.columns[k].Type(), info.columns[k].Ptr(record)));
    std::string key = detail::KeyText(keys);
    for (const Column& c : info.columns) {
      if (!c.field->Struct->Secret()) continue;
      const TypeDesc* t = &c.Type();
      void* p = const_cast<void*>(detail::Deref(t, c.Ptr(record)));
      if (p == nullptr || t->kind != Kind::kText) continue;
      auto* s = static_cast<std::string*>(p);
      if (s->empty()) continue;
      *s = codec->Open(ms.TableName, c.field->DBName, key, *s).value_or(std::string());
    }
  }
}

void Context::Rep::Upsert(Conn& conn, const ModelInfo& info, const void* record) const {
  std::vector<SqlValue> args;
  args.reserve(info.columns.size());
  std::string key;
  const SecretCodec* codec = conn.Codec();
  // The key text comes from the same columns as in Scan, so that what is sealed here can be opened
  // there.
  if (info.has_secret && codec) {
    std::vector<SqlValue> keys;
    for (size_t k : info.keys) keys.push_back(detail::DBValue(info.columns[k].Type(), info.columns[k].Ptr(record)));
    key = detail::KeyText(keys);
  }
  for (size_t i : info.upsert_order) {
    const Column& c = info.columns[i];
    SqlValue v = detail::DBValue(c.Type(), c.Ptr(record));
    if (c.field->Struct->Secret()) {
      if (const std::string* s = std::get_if<std::string>(&v.Get()); s && !s->empty()) {
        // Never store a secret in clear for want of a key.
        if (codec == nullptr) {
          throw core::Errorf("sealing {}.{}: no key for secret columns on this connection", info.ms->TableName,
                             c.field->DBName);
        }
        v = SqlValue(codec->Seal(info.ms->TableName, c.field->DBName, key, *s));
      }
    }
    args.push_back(std::move(v));
  }
  Run(conn, info.upsert_sql, nullptr, args);
}

// Runs fn so that its SQL on conn takes effect as a whole or not at all. ROLLBACK TO undoes the
// work but leaves the savepoint open, so RELEASE must follow it. Nested calls can share one name
// because SQLite picks the innermost match.
void Context::Rep::InSavepoint(Conn& conn, const std::function<void()>& fn) const {
  Run(conn, "SAVEPOINT orvane", nullptr, {});
  try {
    fn();
  } catch (...) {
    core::Error cause = core::FromCurrentException();
    try {
      Run(conn, "ROLLBACK TO orvane", nullptr, {});
      Run(conn, "RELEASE orvane", nullptr, {});
    } catch (...) {
      core::Error second = core::FromCurrentException();
      throw core::Errorf("rolling back savepoint failed: {} (after: {})", second, cause);
    }
    throw;
  }
  Run(conn, "RELEASE orvane", nullptr, {});
}

// --- Context

Context::Context() : rep_(std::make_unique<Rep>()) {}
Context::~Context() = default;

std::unique_ptr<Context> Context::New(std::vector<const RecordDesc*> models, LogFn log) {
  std::unique_ptr<Context> ctx(new Context());
  Rep& r = *ctx->rep_;
  r.log = std::move(log);
  if (const char* env = std::getenv("VESTORIA_SQL_DEBUG"); env != nullptr && *env != '\0' && r.log) {
    r.log_on = true;
  }
  for (const RecordDesc* m : models) {
    assert(m != nullptr);
    const ModelStruct& ms = GetModelStruct(*m, [&r](const core::Error& e) { r.AddError(e); });
    r.models.push_back(&ms);
    r.by_type[m] = &ms;
    // A later model with the same table name replaces the earlier one here, while models keeps
    // both; AutoMigrateEx uses that difference to skip the earlier one.
    r.by_table[ms.TableName] = &ms;
    r.Info(ms);
  }
  return ctx;
}

void Context::SetLog(bool on) { rep_->log_on = on; }
bool Context::Log() const { return rep_->log_on; }
std::optional<core::Error> Context::LastError() const {
  std::lock_guard lock(rep_->err_mu);
  return rep_->last_error;
}
const ModelStruct* Context::Registered(const RecordDesc& type) const {
  auto it = rep_->by_type.find(&type);
  return it == rep_->by_type.end() ? nullptr : it->second;
}
const ModelStruct* Context::RegisteredTable(std::string_view table) const {
  auto it = rep_->by_table.find(std::string(table));
  return it == rep_->by_table.end() ? nullptr : it->second;
}

void Context::ExecArgs(Conn& conn, const RawSql& sql, const ResultFn& fn, const std::vector<SqlValue>& args) {
  rep_->Run(conn, sql.Text(), fn, args);
}

void Context::Exec(Conn& conn, const SelectStatement& stmt, const ResultFn& fn) {
  Rendered r = stmt.Render();  // a rendering error carries its stack
  rep_->Run(conn, r.sql, fn, r.args);
}

void Context::Exec(Conn& conn, const DeleteStatement& stmt, const ResultFn& fn) {
  Rendered r = stmt.Render();  // a rendering error carries its stack
  rep_->Run(conn, r.sql, fn, r.args);
}

// Only the tail is added to the statement. Joins held by search are not read here, so they take
// part only if the caller has put them into stmt.joins.
void Context::ExecWithSearch(Conn& conn, const SelectStatement& stmt, const Search& search, const ResultFn& fn) {
  Rendered r = stmt.Render();
  rep_->Run(conn, search.Apply(std::move(r.sql)), fn, r.args);
}

// A wrong target type is reported by the returned function, so a query without rows raises
// nothing. The function keeps raw pointers to the context's Rep, the target and the type, and all
// of these must outlive it.
ResultFn Context::IntoRowsScannerErased(void* target, const TypeDesc& type) {
  const RecordDesc* desc = detail::ListRecord(type);
  if (desc == nullptr) {
    std::string name = core::record::TypeName(type);
    return [name](Stmt&) { throw core::Errorf("ScanIntoRows expects a slice, got a {}", name); };
  }
  const ModelInfo* info = &rep_->Info(GetModelStruct(*desc, [this](const core::Error& e) { rep_->AddError(e); }));
  const Rep* rep = rep_.get();
  const TypeDesc* t = &type;
  return [rep, info, desc, target, t](Stmt& row) {
    detail::AppendRecord(*t, target, *desc, [&](void* record) { rep->Scan(row, *info, record); });
  };
}

}  // namespace orvane
