// The analysed shape of a record type: columns, primary key, squashed
// records and associations, derived from the record description
// (core/record) and the `orvane:"..."` settings of its tag text; and the
// naming rules of tables and columns.
//
// Thread safety: GetModelStruct may be called from any thread. A shape is
// analysed once per process; while it is being analysed only its own
// analysis sees it (that breaks recursion through associations), and it is
// published to other threads complete. Published shapes are immutable and
// live for the whole process.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record/record.h"

namespace orvane {

// Setting key -> value ("primary_key" -> "primary_key", "foreign_key" -> "owner_id").
using TagSettingMap = std::map<std::string, std::string>;

struct JoinTableForeignKey {
  std::string DBName;             // the join-table column
  std::string AssociationDBName;  // the key column it refers to
};

struct JoinTableSource {
  const core::record::RecordDesc* ModelType = nullptr;
  std::vector<JoinTableForeignKey> ForeignKeys;
};

class Relationship;

// The join table of a many-to-many association.
class JoinTableHandlerInterface {
 public:
  virtual ~JoinTableHandlerInterface() = default;
  virtual std::vector<JoinTableForeignKey> DestinationForeignKeys() const = 0;
  virtual void Setup(const orvane::Relationship& rel, std::string table, const core::record::RecordDesc* owner,
                     const core::record::RecordDesc* target) = 0;
  virtual std::vector<JoinTableForeignKey> SourceForeignKeys() const = 0;
  virtual std::string Table() const = 0;
};

// The one implementation; Save insists on it.
class JoinTableHandler final : public JoinTableHandlerInterface {
 public:
  std::vector<JoinTableForeignKey> DestinationForeignKeys() const override { return Destination.ForeignKeys; }
  void Setup(const orvane::Relationship& rel, std::string table, const core::record::RecordDesc* owner,
             const core::record::RecordDesc* target) override;
  std::vector<JoinTableForeignKey> SourceForeignKeys() const override { return Source.ForeignKeys; }
  std::string Table() const override { return TableName; }

  std::string TableName;
  JoinTableSource Source;
  JoinTableSource Destination;
};

// How an association field connects two record types.
class Relationship {
 public:
  std::string Kind;  // "has_one", "belongs_to", "has_many", "many_to_many"
  std::vector<std::string> ForeignFieldNames;
  std::vector<std::string> ForeignDBNames;
  std::vector<std::string> AssociationForeignFieldNames;
  std::vector<std::string> AssociationForeignDBNames;
  std::shared_ptr<JoinTableHandlerInterface> JoinTableHandler;  // many-to-many only
};

// One analysed top-level field (or a field of a squashed record).
struct StructField {
  std::string DBName;              // ToDBName(Name)
  std::string Name;                // as declared
  std::vector<std::string> Names;  // {Name}
  bool IsPrimaryKey = false;
  bool IsNormal = false;    // a column
  bool IsSquashed = false;  // a record whose columns belong to the outer table
  bool IsIgnored = false;   // tagged "-"
  std::vector<StructField> SquashedFields;
  TagSettingMap TagSettings;
  const core::record::FieldDesc* Struct = nullptr;
  std::shared_ptr<const orvane::Relationship> Relationship;  // association fields only
};

struct ModelStruct {
  std::vector<const StructField*> PrimaryFields;  // into StructFields, field order
  std::vector<StructField> StructFields;          // every field, declaration order
  std::map<std::string, const StructField*> StructFieldsByName;
  const core::record::RecordDesc* ModelType = nullptr;
  std::string TableName;
};

// The analysed shape of `type`, from the process-wide cache or analysed now.
// Throws core::Error "invalid tag setting %q for field %s of type %v - valid
// tag settings are %s" for an unknown tag setting (a defect of the record
// declaration); other analysis errors go to `on_error` when given (the
// "invalid foreign keys, should have same length" of an association).
// The result lives for the whole process.
const ModelStruct& GetModelStruct(const core::record::RecordDesc& type,
                                  const std::function<void(const core::Error&)>& on_error = nullptr);
template <core::record::Described T>
const ModelStruct& GetModelStruct() {
  return GetModelStruct(core::record::Describe<T>());
}

// Snake case: "InstalledAt" -> "installed_at", "GameID" -> "game_id",
// "APIKey" -> "api_key", "ECDSAKeys" -> "ecdsa_keys".
std::string ToDBName(std::string_view name);
// "profile_id" -> "ProfileID".
std::string FromDBName(std::string_view name);
// The English plural of a type name ("FetchInfo" -> "FetchInfos",
// "GameEmbedData" unchanged, "Person" -> "People").
std::string Pluralize(std::string_view name);
// ToDBName(Pluralize(type name)).
std::string TableName(const core::record::RecordDesc& type);
// The name in double quotes when it is exactly one of the 124 SQL keywords
// (case-sensitive), else unchanged.
std::string EscapeIdentifier(std::string_view name);

// The parsed `orvane` settings of a tag text. Throws core::Error as above.
TagSettingMap ParseTagSetting(std::string_view type_name, std::string_view field_name, std::string_view tag_text);

}  // namespace orvane
