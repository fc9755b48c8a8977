// Private to the orvane .cpp files: value conversion, flattened column
// lists, the association tree and the Context's representation.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane/orvane.h"

namespace orvane {

// The field that PrimaryKey names: nullptr without primary fields; with
// several, the one found for "id", else the first.
const StructField* PrimaryFieldOf(const ModelStruct& ms);

namespace detail {

using core::record::FieldDesc;
using core::record::Kind;
using core::record::RecordDesc;
using core::record::TypeDesc;

struct SqlValueHash {
  size_t operator()(const SqlValue& v) const;
};

// The SQL value of a field value (optional values: NULL when absent).
// Throws core::Error for kinds the mapper cannot store.
SqlValue DBValue(const TypeDesc& t, const void* p);
// Writes a key value into a field (foreign keys set by Save). Throws
// core::Error when the value does not fit the field's kind.
void SetValue(const TypeDesc& t, void* p, const SqlValue& v);
// Key values as text for the associated data of secrets ("5", "a,b").
std::string KeyText(const std::vector<SqlValue>& keys);

// The field `name` of `type`; fails when there is none.
const FieldDesc& MustField(const RecordDesc& type, const std::string& name);

// One stored column of a model, squashed records expanded in place.
struct Column {
  const StructField* field;
  size_t offset;  // of the field from the start of the outer record
  std::string escaped;
  const TypeDesc& Type() const { return field->Struct->Type(); }
  void* Ptr(void* record) const { return static_cast<char*>(record) + offset; }
  const void* Ptr(const void* record) const { return static_cast<const char*>(record) + offset; }
};

// What the statements of one model need, computed once.
struct ModelInfo {
  const ModelStruct* ms = nullptr;
  std::vector<Column> columns;
  std::vector<size_t> keys;          // indexes into columns, key order
  std::vector<RawSql> select_columns;  // "table.col"
  std::string select_head;             // "SELECT <select_columns> FROM table"
  std::string upsert_sql;
  std::vector<size_t> upsert_order;  // columns in the order of upsert_sql's "?"
  bool has_secret = false;
};

// Follows the optional/shared wrappers: the value's address, nullptr when absent.
const void* Deref(const TypeDesc*& t, const void* p);

// The list under a field (std::vector or std::optional<std::vector>): its
// type, and the element type; nullptr when the field is no list.
const TypeDesc* ListType(const TypeDesc& t);

// The record type of a list of records or of shared records (either
// possibly inside std::optional); nullptr for other types.
const RecordDesc* ListRecord(const TypeDesc& t);
// Appends one record filled by `fill` to the list at p (type t as for
// ListRecord; an optional list becomes present). When fill throws nothing
// stays appended.
void AppendRecord(const TypeDesc& t, void* p, const RecordDesc& desc, const std::function<void(void*)>& fill);
// Appends a shared record. REQUIRES: the list's elements are std::shared_ptr.
void AppendShared(const TypeDesc& t, void* p, std::shared_ptr<void> record);

// One node of the association tree.
struct JoinRec {
  SqlValue dest;
  const void* row = nullptr;  // the whole row, for join tables that are models
};
struct ManyToMany {
  const ModelInfo* model = nullptr;
  std::string JoinTable;
  std::string SourceName, SourceAssocName, SourceDBName, SourceAssocDBName;
  std::string DestinName, DestinAssocName, DestinDBName, DestinAssocDBName;
  std::unordered_map<SqlValue, std::vector<JoinRec>, SqlValueHash> Values;
  std::vector<SqlValue> order;  // source values in first-seen order
  std::vector<JoinRec>& Group(const SqlValue& source);
};
struct RecordInfo {
  const AssocField* Field = nullptr;
  const RecordDesc* Type = nullptr;
  const ModelInfo* Model = nullptr;
  std::vector<RecordInfo*> Children;
  std::shared_ptr<const Relationship> Rel;
  std::unique_ptr<ManyToMany> M2M;
};
struct RecordInfoMap {
  std::vector<std::unique_ptr<RecordInfo>> all;
  std::unordered_map<const RecordDesc*, RecordInfo*> by_type;  // last walked wins
};

}  // namespace detail

struct Context::Rep {
  std::vector<const ModelStruct*> models;
  std::unordered_map<const core::record::RecordDesc*, const ModelStruct*> by_type;
  std::unordered_map<std::string, const ModelStruct*> by_table;
  LogFn log;
  std::atomic<bool> log_on{false};
  mutable std::mutex err_mu;
  std::optional<core::Error> last_error;
  mutable std::shared_mutex info_mu;
  mutable std::unordered_map<const ModelStruct*, std::unique_ptr<detail::ModelInfo>> infos;

  const detail::ModelInfo& Info(const ModelStruct& ms) const;
  const ModelStruct& Registered(const core::record::RecordDesc& type) const;  // throws when unknown
  void AddError(const core::Error& e);

  void Run(Conn& conn, const std::string& sql, const ResultFn& fn, const std::vector<SqlValue>& args) const;
  // Reads the row into the record; checks the column count first.
  void Scan(Stmt& row, const detail::ModelInfo& info, void* record) const;
  // The upsert of one record (secret columns sealed).
  void Upsert(Conn& conn, const detail::ModelInfo& info, const void* record) const;
  // Runs fn inside a savepoint: released on success, rolled back on a throw.
  void InSavepoint(Conn& conn, const std::function<void()>& fn) const;
  // SELECT of the model's columns; calls `add` with each new record.
  void SelectRows(Conn& conn, const detail::ModelInfo& info, const Cond& cond, const Search& search,
                  const std::function<void(std::shared_ptr<void>)>& add) const;
  std::vector<std::shared_ptr<void>> FetchPagedByPK(Conn& conn, const std::string& column,
                                                    const std::vector<SqlValue>& keys, const detail::ModelInfo& info,
                                                    const Search& search) const;
  detail::RecordInfo* WalkType(detail::RecordInfoMap& map, const AssocField& field,
                               const core::record::RecordDesc& type) const;
  std::unique_ptr<detail::ManyToMany> NewManyToMany(const std::string& table,
                                                    const std::vector<JoinTableForeignKey>& source,
                                                    const std::vector<JoinTableForeignKey>& dest) const;
};

}  // namespace orvane
