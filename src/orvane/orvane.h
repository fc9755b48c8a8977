// orvane: the object mapper that stores described records (core/record) in
// SQLite tables without a hand-written schema.
//
//   auto ctx = orvane::Context::New({&Describe<Game>(), &Describe<Cave>()});
//   auto conn = orvane::Conn::Open(path);
//   ctx->AutoMigrate(*conn);
//   ctx->Save(*conn, caves, orvane::Assoc("Game"));            // one savepoint
//   std::vector<std::shared_ptr<Cave>> found;
//   ctx->Select(*conn, &found, orvane::Eq({{"game_id", id}}));
//   ctx->Preload(*conn, found, orvane::Assoc("Game"));
//
// Errors are thrown as core::Error with the mapper's messages. Records are
// held as std::shared_ptr<T> (single associations, the elements of lists);
// a has-many field is std::vector<std::shared_ptr<T>> or
// std::optional<std::vector<std::shared_ptr<T>>> (the latter tells the null
// list of an owner without children from an empty one).
//
// Thread safety: a Context is built once, configured (SetLog) before it is
// shared, and then only read; every method may
// run on many threads at once, each with its own Conn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/record/record.h"
#include "orvane/builder.h"
#include "orvane/model.h"
#include "orvane/sql.h"

namespace orvane {

enum AssocMode : int { AssocModeAppend = 0, AssocModeReplace = 1 };

// One association to save or preload, by the name of the record field that
// holds it, with nested associations of the associated records. `search`
// applies to the statements that preload it (Save ignores it).
struct AssocField {
  std::string name;
  orvane::Search search;
  AssocMode mode = AssocModeAppend;
  std::vector<AssocField> children;
};

// Append mode: rows are added or updated, nothing is removed.
template <class... C>
AssocField Assoc(std::string name, C... children) {
  return AssocField{std::move(name), {}, AssocModeAppend, {std::move(children)...}};
}
// Replace mode: the parent's stored rows of the association that were not
// passed are deleted (all of them for an empty list).
template <class... C>
AssocField AssocReplace(std::string name, C... children) {
  return AssocField{std::move(name), {}, AssocModeReplace, {std::move(children)...}};
}

struct OmitRootMarker {};
// Save writes only the associations of the records passed, not the records.
inline OmitRootMarker OmitRoot() { return {}; }

// A parameter of Save: an association or the omit-root marker.
class SaveParam {
 public:
  SaveParam(AssocField f) : v_(std::move(f)) {}  // NOLINT: implicit on purpose
  SaveParam(OmitRootMarker m) : v_(m) {}         // NOLINT
  const std::variant<AssocField, OmitRootMarker>& Get() const { return v_; }

 private:
  std::variant<AssocField, OmitRootMarker> v_;
};

// Encrypts the values of secret fields (FieldDesc::Secret) at rest. Each
// connection carries its own (Conn::SetSecretCodec); the mapper calls it in
// its value conversion, so statements, debug logs and the file hold only what
// Seal returns, and refuses to save a secret over a connection without one. `key` is the row's primary key as text
// (several key columns joined by ","). Implementations are thread-safe.
class SecretCodec {
 public:
  virtual ~SecretCodec() = default;
  // The stored text for `plain`. Throws core::Error when sealing fails.
  virtual std::string Seal(std::string_view table, std::string_view column, std::string_view key,
                           std::string_view plain) const = 0;
  // The plain value of stored text: a clear value left by an older file is
  // returned as it is (the next save seals it); nullopt when sealed text
  // does not open (wrong key, tampered), which the mapper reads as "".
  virtual std::optional<std::string> Open(std::string_view table, std::string_view column, std::string_view key,
                                          std::string_view stored) const = 0;
};

// Counters that AutoMigrateEx adds to; the caller owns the record.
struct AutoMigrateStats {
  int64_t NumCreated = 0;
  int64_t NumMigrated = 0;
  int64_t NumCurrent = 0;
};

// One row of "PRAGMA table_info".
struct PragmaTableInfoRow {
  int64_t ColumnID = 0;
  std::string Name;
  std::string Type;
  bool NotNull = false;
  bool PrimaryKey = false;
};

// Receives one debug line per statement when logging is on.
using LogFn = std::function<void(std::string_view line)>;

class Context {
 public:
  // Registers the models in order (each analysed, entered by type and by
  // table name). Throws core::Error on an invalid tag setting.
  // REQUIRES: no nullptr among `models`.
  static std::unique_ptr<Context> New(std::vector<const core::record::RecordDesc*> models, LogFn log = nullptr);
  template <core::record::Described... M>
  static std::unique_ptr<Context> NewOf(LogFn log = nullptr) {
    return New({&core::record::Describe<M>()...}, std::move(log));
  }
  ~Context();

  // Logs every statement with its duration and arguments to the LogFn.
  void SetLog(bool on);
  bool Log() const;
  // The last association-analysis error, if any.
  std::optional<core::Error> LastError() const;
  // The analysed registered model of a type / table; nullptr when unknown.
  const ModelStruct* Registered(const core::record::RecordDesc& type) const;
  const ModelStruct* RegisteredTable(std::string_view table) const;

  // --- migration: creates missing tables, rebuilds changed ones (one
  // savepoint per table, only shared columns copied), leaves current ones.
  void AutoMigrate(Conn& conn);
  void AutoMigrateEx(Conn& conn, AutoMigrateStats* stats);
  std::vector<PragmaTableInfoRow> PragmaTableInfo(Conn& conn, std::string_view table);

  // --- reads. `results` is a std::vector of std::shared_ptr<T> or of T, T
  // a registered model; rows are appended.
  template <class L>
  void Select(Conn& conn, L* results, const Cond& cond, const Search& search = {}) {
    SelectErased(conn, results, core::record::TypeOf<L>(), cond, search);
  }
  // The first matching row into *result; false (record untouched) when none.
  template <class T>
  bool SelectOne(Conn& conn, T* result, const Cond& cond) {
    return SelectOneErased(conn, result, core::record::TypeOf<T>(), cond);
  }
  // Rows of the model's table matching `cond` (the model need not be registered).
  int64_t Count(Conn& conn, const core::record::RecordDesc& model, const Cond& cond);
  template <core::record::Described T>
  int64_t Count(Conn& conn, const Cond& cond) { return Count(conn, core::record::Describe<T>(), cond); }
  // Deletes matching rows; the empty condition is refused (pass Expr("1")).
  void Delete(Conn& conn, const core::record::RecordDesc& model, const Cond& cond);
  template <core::record::Described T>
  void Delete(Conn& conn, const Cond& cond) { Delete(conn, core::record::Describe<T>(), cond); }

  // Fills the named associations of `records` (std::shared_ptr<T> or a
  // std::vector of them), 900 keys a statement, depth first; one loaded
  // record is shared by all its owners.
  template <class V, class... A>
    requires(!std::is_pointer_v<V>)
  void Preload(Conn& conn, V& records, A&&... assocs) {
    PreloadErased(conn, &records, core::record::TypeOf<V>(), false, {AssocField(std::forward<A>(assocs))...});
  }
  template <core::record::Described T, class... A>
  void Preload(Conn& conn, T* record, A&&... assocs) {
    PreloadErased(conn, record, core::record::TypeOf<T>(), true, {AssocField(std::forward<A>(assocs))...});
  }

  // Upserts the records (std::shared_ptr<T>, a std::vector of them, or a T*)
  // and the named associations inside one savepoint; all or nothing.
  template <class V, class... P>
    requires(!std::is_pointer_v<V>)
  void Save(Conn& conn, V& value, P&&... params) {
    SaveErased(conn, &value, core::record::TypeOf<V>(), false, {SaveParam(std::forward<P>(params))...});
  }
  template <core::record::Described T, class... P>
  void Save(Conn& conn, T* record, P&&... params) {
    SaveErased(conn, record, core::record::TypeOf<T>(), true, {SaveParam(std::forward<P>(params))...});
  }

  // --- statements
  void Exec(Conn& conn, const SelectStatement& stmt, const ResultFn& fn = nullptr);
  void Exec(Conn& conn, const DeleteStatement& stmt, const ResultFn& fn = nullptr);
  // The statement with the search's groups, orders, limit and offset (not
  // its joins) appended.
  void ExecWithSearch(Conn& conn, const SelectStatement& stmt, const Search& search, const ResultFn& fn);
  // Runs `sql` with positional arguments; `fn` per row (may be empty).
  template <class... A>
  void ExecRaw(Conn& conn, const RawSql& sql, const ResultFn& fn, A&&... args) {
    ExecArgs(conn, sql, fn, std::vector<SqlValue>{SqlValue(std::forward<A>(args))...});
  }
  void ExecArgs(Conn& conn, const RawSql& sql, const ResultFn& fn, const std::vector<SqlValue>& args);

  // A row callback that appends one record per row to *target (a
  // std::vector of records or of std::shared_ptr to records, which need not
  // be registered). Throws core::Error from the callback when the row has
  // fewer columns than the record's fields need.
  template <class L>
  ResultFn IntoRowsScanner(L* target) {
    return IntoRowsScannerErased(target, core::record::TypeOf<L>());
  }

  struct Rep;  // private to the implementation

 private:
  Context();
  void SelectErased(Conn& conn, void* list, const core::record::TypeDesc& type, const Cond& cond,
                    const Search& search);
  bool SelectOneErased(Conn& conn, void* record, const core::record::TypeDesc& type, const Cond& cond);
  void PreloadErased(Conn& conn, void* value, const core::record::TypeDesc& type, bool is_ref,
                     std::vector<AssocField> assocs);
  void SaveErased(Conn& conn, void* value, const core::record::TypeDesc& type, bool is_ref,
                  std::vector<SaveParam> params);
  ResultFn IntoRowsScannerErased(void* target, const core::record::TypeDesc& type);
  std::unique_ptr<Rep> rep_;
};

}  // namespace orvane
