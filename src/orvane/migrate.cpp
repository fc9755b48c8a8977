// Table creation and the rebuild of tables whose columns changed.
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "orvane/orvane_impl.h"

namespace orvane {

using core::record::Kind;
using core::record::TypeDesc;

namespace {

// The column type of a field; one optional/shared wrapper is looked through.
std::optional<std::string_view> ColumnType(const TypeDesc& type) {
  const TypeDesc* t = &type;
  if (t->kind == Kind::kOptional || t->kind == Kind::kShared) t = t->elem;
  Kind k = t->kind;
  if (k == Kind::kBool) return "BOOLEAN";
  if (core::record::IsSignedInt(k) || core::record::IsUnsignedInt(k) || k == Kind::kDuration) return "INTEGER";
  if (core::record::IsFloat(k)) return "REAL";
  if (k == Kind::kText) return "TEXT";
  if (k == Kind::kTime) return "DATETIME";
  return std::nullopt;
}

void CheckTableName(std::string_view name) {
  bool ok = !name.empty();
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok) throw core::Errorf("invalid table name \"{}\"", name);
}

}  // namespace

std::vector<PragmaTableInfoRow> Context::PragmaTableInfo(Conn& conn, std::string_view table) {
  CheckTableName(table);
  std::vector<PragmaTableInfoRow> rows;
  rep_->Run(conn, fmt::format("PRAGMA table_info({})", EscapeIdentifier(table)),
            [&](Stmt& row) {
              rows.push_back(PragmaTableInfoRow{row.ColumnInt64(0), row.ColumnText(1), row.ColumnText(2),
                                                row.ColumnInt64(3) == 1, row.ColumnInt64(5) == 1});
            },
            {});
  return rows;
}

namespace {

// Collects all column definitions before running any SQL, so an unsupported type or a missing key
// throws with no table created.
void CreateTable(const Context::Rep& rep, Conn& conn, const detail::ModelInfo& info) {
  const ModelStruct& ms = *info.ms;
  std::vector<std::string> defs;
  std::vector<std::string> keys;
  for (const detail::Column& c : info.columns) {
    auto type = ColumnType(c.Type());
    if (!type) {
      throw core::Errorf("Unsupported model field type: {} (in model {})", core::record::TypeName(c.Type()),
                         ms.ModelType->Name());
    }
    // SQLite lets most primary key columns hold NULL unless told otherwise, hence the explicit NOT
    // NULL.
    defs.push_back(fmt::format("{} {}{}", c.escaped, *type, c.field->IsPrimaryKey ? " NOT NULL" : ""));
    if (c.field->IsPrimaryKey) keys.push_back(c.field->DBName);
  }
  if (keys.empty()) throw core::Errorf("Model {} has no primary keys", ms.ModelType->Name());
  defs.push_back(fmt::format("PRIMARY KEY ({})", fmt::join(keys, ", ")));
  rep.Run(conn, fmt::format("CREATE TABLE {} ({})", EscapeIdentifier(ms.TableName), fmt::join(defs, ", ")),
          nullptr, {});
}

void DropTable(const Context::Rep& rep, Conn& conn, const std::string& name) {
  rep.Run(conn, fmt::format("DROP TABLE {}", EscapeIdentifier(name)), nullptr, {});
}

}  // namespace

void Context::AutoMigrate(Conn& conn) {
  AutoMigrateStats stats;
  AutoMigrateEx(conn, &stats);
}

void Context::AutoMigrateEx(Conn& conn, AutoMigrateStats* stats) {
  for (const ModelStruct* ms : rep_->models) {
    const detail::ModelInfo& info = rep_->Info(*ms);
    if (rep_->by_table.at(ms->TableName) != ms) continue;  // a later model took this table name
    std::vector<PragmaTableInfoRow> old = PragmaTableInfo(conn, ms->TableName);
    // SQLite answers table_info for an unknown table with no rows, so an empty result means the
    // table has to be created.
    if (old.empty()) {
      ++stats->NumCreated;
      CreateTable(*rep_, conn, info);
      continue;
    }
    // The old table is dropped midway, so the rebuild runs in a savepoint: an error in a later
    // step brings back the table and its rows.
    rep_->InSavepoint(conn, [&] {
      rep_->Run(conn, "PRAGMA foreign_keys = 0", nullptr, {});
      std::unordered_set<std::string> old_names;
      for (const PragmaTableInfoRow& r : old) old_names.insert(r.Name);
      bool missing = false;
      std::vector<std::string> shared;
      for (const detail::Column& c : info.columns) {
        if (old_names.contains(c.field->DBName)) {
          shared.push_back(c.escaped);
        } else {
          missing = true;
        }
      }
      // Names alone decide, not column types. With none missing and equal counts, both sets are
      // the same. An old table with id, a, b against a model with id, a has none missing, but 2
      // differs from 3, so it is rebuilt without b.
      if (!missing && info.columns.size() == old_names.size()) {
        ++stats->NumCurrent;
        return;
      }
      ++stats->NumMigrated;
      int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      // The time in nanoseconds makes a clash with another table's name unlikely.
      std::string temp = fmt::format("__orvane_migrate__{}__{}__", ms->TableName, now);
      // CREATE TABLE AS copies rows and column names but no keys, so this copy only holds the data
      // until CreateTable has made the final table.
      rep_->Run(conn, fmt::format("CREATE TABLE {} AS SELECT * FROM {}", temp, ms->TableName), nullptr, {});
      DropTable(*rep_, conn, ms->TableName);
      CreateTable(*rep_, conn, info);
      if (!shared.empty()) {
        // One list serves both sides, which pairs columns by name whatever their order. Old
        // columns outside it are lost with temp; added non-key columns hold NULL, since
        // CreateTable sets no defaults.
        std::string list = fmt::format("{}", fmt::join(shared, ","));
        rep_->Run(conn, fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", ms->TableName, list, list, temp),
                  nullptr, {});
      }
      DropTable(*rep_, conn, temp);
      rep_->Run(conn, "PRAGMA foreign_keys = 1", nullptr, {});
    });
  }
}

}  // namespace orvane
