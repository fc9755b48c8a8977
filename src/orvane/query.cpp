// Select, count, delete, the paged key fetch and the association tree.
#include <functional>

#include <fmt/format.h>

#include "core/error.h"
#include "orvane/orvane_impl.h"

namespace orvane {

using core::record::Kind;
using core::record::RecordDesc;
using core::record::TypeDesc;
using detail::ModelInfo;

// Builds a new record for every row and hands it over through add, so the caller decides where it
// is kept. FetchPagedByPK uses this for each of its pages.
void Context::Rep::SelectRows(Conn& conn, const ModelInfo& info, const Cond& cond, const Search& search,
                              const std::function<void(std::shared_ptr<void>)>& add) const {
  Rendered r = RenderSelect(info.select_head, search.Joins(), cond);
  const RecordDesc& desc = *info.ms->ModelType;
  // Only the SQL text is moved out of r; its arguments are still needed as the last parameter of
  // Run.
  Run(conn, search.Apply(std::move(r.sql)),
      [&](Stmt& row) {
        std::shared_ptr<void> inst = desc.New();
        Scan(row, info, inst.get());
        add(std::move(inst));
      },
      r.args);
}

void Context::SelectErased(Conn& conn, void* list, const TypeDesc& type, const Cond& cond, const Search& search) {
  // ListRecord runs first, but its null result is judged only after the list check. That way a
  // value that is no list and a list of an unknown model get different messages.
  const RecordDesc* desc = detail::ListRecord(type);
  if (detail::ListType(type) == nullptr) {
    throw core::Errorf("Select expects results to be a *[]Model, but it got a {}", core::record::TypeName(type));
  }
  if (desc == nullptr) {
    throw core::Errorf("{} is not a model known to this orvane context",
                       core::record::TypeName(*detail::ListType(type)->elem));
  }
  const ModelInfo& info = rep_->Info(rep_->Registered(*desc));
  Rendered r = RenderSelect(info.select_head, search.Joins(), cond);
  // Callables passed by reference: a std::function holding one of these
  // lambdas would allocate per call, the inner one per row.
  auto append = [&](Stmt& row) {
    // The row is scanned straight into the record that AppendRecord supplies, with no temporary in
    // between. Both lambdas capture locals by reference and are passed with std::ref, so they must
    // not be kept beyond this call.
    auto fill = [&](void* record) { rep_->Scan(row, info, record); };
    detail::AppendRecord(type, list, *desc, std::ref(fill));
  };
  rep_->Run(conn, search.Apply(std::move(r.sql)), std::ref(append), r.args);
}

// Returns whether a row matched. Without a match the callback does not run and the record stays as
// it was passed.
bool Context::SelectOneErased(Conn& conn, void* record, const TypeDesc& type, const Cond& cond) {
  if (type.kind != Kind::kRecord) {
    throw core::Errorf("SelectOne expects results to be a *Model, but it got a {}", core::record::TypeName(type));
  }
  const ModelInfo& info = rep_->Info(rep_->Registered(type.Record()));
  Rendered r = RenderSelect(info.select_head, {}, cond);
  bool found = false;
  rep_->Run(conn, Search().Limit(1).Apply(std::move(r.sql)),
            [&](Stmt& row) {
              // Scan into a copy so a failing row leaves the record as passed.
              std::shared_ptr<void> inst = type.Record().New();
              // Starting from the caller's values means that a field Scan does not write keeps its
              // old content when the copy goes back.
              type.Record().Copy(inst.get(), record);
              rep_->Scan(row, info, inst.get());
              type.Record().Copy(record, inst.get());
              found = true;
            },
            r.args);
  return found;
}

int64_t Context::Count(Conn& conn, const RecordDesc& model, const Cond& cond) {
  // Errors found while the model is examined are passed on to the context through AddError.
  const ModelStruct& ms = GetModelStruct(model, [this](const core::Error& e) { rep_->AddError(e); });
  SelectStatement stmt{{"count(*)"}, RawSql::Trusted(ms.TableName), {}, cond};
  Rendered r = stmt.Render();
  int64_t n = 0;
  rep_->Run(conn, r.sql, [&](Stmt& row) { n = row.ColumnInt64(0); }, r.args);
  return n;
}

void Context::Delete(Conn& conn, const RecordDesc& model, const Cond& cond) {
  const ModelStruct& ms = rep_->Registered(model);
  // An empty condition would render a DELETE without a filter, so it is refused before a statement
  // is built. Emptying a table takes an explicit condition that is true for every row.
  if (cond.Empty()) {
    throw core::Errorf("refusing to blindly delete all {} without an explicit Expr(\"1\") clause", model.Name());
  }
  Exec(conn, DeleteStatement{RawSql::Trusted(ms.TableName), cond});
}

// Runs one SELECT with an IN list per page of keys and joins the results in page order. The column
// need not be a primary key: Preload passes foreign key columns for has_one and has_many. No keys
// means no query and an empty result. The search is applied to each page separately, so an
// ordering or a limit in it holds within a page, not across the whole result.
std::vector<std::shared_ptr<void>> Context::Rep::FetchPagedByPK(Conn& conn, const std::string& column,
                                                                const std::vector<SqlValue>& keys,
                                                                const ModelInfo& info, const Search& search) const {
  constexpr size_t kPage = 900;  // stays below SQLite's default limit of 999 parameters
  std::vector<std::shared_ptr<void>> out;
  // A column name cannot be bound as a parameter, so it is escaped and placed in the SQL text.
  RawSql col = RawSql::Trusted(EscapeIdentifier(column));
  for (size_t start = 0; start < keys.size(); start += kPage) {
    // The last page takes what is left: 2000 keys give pages of 900, 900 and 200. Keys are not
    // deduplicated, so a key that falls into two pages brings its rows back twice.
    size_t n = std::min(kPage, keys.size() - start);
    std::vector<SqlValue> page(keys.begin() + static_cast<ptrdiff_t>(start),
                               keys.begin() + static_cast<ptrdiff_t>(start + n));
    std::vector<std::shared_ptr<void>> fresh;
    core::Wrapped("performing page fetch", [&] {
      SelectRows(conn, info, In(col, std::move(page)), search,
                 [&](std::shared_ptr<void> r) { fresh.push_back(std::move(r)); });
    });
    out.insert(out.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  }
  return out;
}

// --- the association tree

namespace {

// The shared record type under a single (std::shared_ptr) or list field.
const RecordDesc* RefRecord(const TypeDesc& t, bool* is_list) {
  // Starting with the field's own type lets one check at the end serve both shapes. A single
  // shared pointer is tested directly, a list by its element.
  const TypeDesc* elem = &t;
  *is_list = false;
  if (const TypeDesc* list = detail::ListType(t)) {
    *is_list = true;
    elem = list->elem;
  }
  // Records held by value, alone or in a list, give null here, and WalkType turns that into an
  // error.
  if (elem->kind != Kind::kShared || elem->elem->kind != Kind::kRecord) return nullptr;
  return &elem->elem->Record();
}

}  // namespace

// Builds one node per requested association, depth first, and returns the node for this field. The
// recursion follows the field tree rather than the type graph, so a model that refers to itself
// ends where the caller's nesting ends. Nodes store the addresses of field and type, which must
// outlive the map.
detail::RecordInfo* Context::Rep::WalkType(detail::RecordInfoMap& map, const AssocField& field,
                                           const RecordDesc& type) const {
  auto it = by_type.find(&type);
  if (it == by_type.end()) {
    throw core::Errorf("WalkType expects a *Model but {} is not a registered model type", type.Name());
  }
  auto owned = std::make_unique<detail::RecordInfo>();
  detail::RecordInfo* info = owned.get();
  // The map takes ownership before the recursion adds more nodes. The raw pointer stays valid when
  // the vector grows, because only the unique_ptrs move.
  map.all.push_back(std::move(owned));
  info->Field = &field;
  info->Type = &type;
  info->Model = &Info(*it->second);
  const ModelStruct& ms = *it->second;
  for (const AssocField& child : field.children) {
    auto sf_it = ms.StructFieldsByName.find(child.name);
    if (sf_it == ms.StructFieldsByName.end()) throw core::Errorf("No field '{}' in {}", child.name, type.Name());
    const StructField& sf = *sf_it->second;
    if (!sf.Relationship) throw core::Errorf("{}.{} does not describe a relationship", type.Name(), sf.Name);
    bool is_list = false;
    const RecordDesc* target = RefRecord(sf.Struct->Type(), &is_list);
    if (target == nullptr) {
      throw core::Errorf("visitField expects a Slice of Ptr, or a Ptr, but got {}",
                         core::record::TypeName(sf.Struct->Type()));
    }
    // The recursive call would reject an unregistered type too, but its message could not name the
    // field that led there.
    if (!by_type.contains(target)) {
      throw core::Errorf("{}.{} is not an explicitly listed model ({})", type.Name(), sf.Name, target->Name());
    }
    detail::RecordInfo* ci = nullptr;
    core::Wrapped("walking type of child", [&] { ci = WalkType(map, child, *target); });
    // The relationship is known only from the parent's field, so the parent sets it once the child
    // node exists. The root node never gets one.
    ci->Rel = sf.Relationship;
    if (sf.Relationship->Kind == "many_to_many") {
      // A dynamic_cast of a null pointer gives null, so this test covers both an absent handler
      // and one of another type. The message then tells the two apart.
      auto* handler = dynamic_cast<const JoinTableHandler*>(sf.Relationship->JoinTableHandler.get());
      if (handler == nullptr) {
        throw core::Errorf(
            "Expected sf.Relationship.JoinTableHandler to be the default JoinTableHandler type, but it's {}",
            sf.Relationship->JoinTableHandler ? "another type" : "nil");
      }
      core::Wrapped("creating ManyToMany relation", [&] {
        ci->M2M = NewManyToMany(handler->TableName, handler->SourceForeignKeys(), handler->DestinationForeignKeys());
      });
    }
    // Children keep the order in which the caller listed them, and the later walks follow it.
    info->Children.push_back(ci);
  }
  // Set after the children are done, so when a type occurs more than once the node finished last
  // is the one found here. For a type nested under itself that is the outermost node.
  map.by_type[&type] = info;
  return info;
}

// Describes a join table by one source and one destination column; composite keys on either side
// are refused. The join table must itself be a listed model, because WriteJoins may upsert whole
// records of it. WalkType calls this with the handler's keys, Saver::WriteRows with two key
// columns of an ordinary model.
std::unique_ptr<detail::ManyToMany> Context::Rep::NewManyToMany(const std::string& table,
                                                               const std::vector<JoinTableForeignKey>& source,
                                                               const std::vector<JoinTableForeignKey>& dest) const {
  auto it = by_table.find(table);
  if (it == by_table.end()) {
    throw core::Errorf("Could not find model struct for {}: list it explicitly in Models", table);
  }
  if (source.size() != 1) {
    throw core::Errorf("For join table {}, expected 1 source foreign keys but got {}", table, source.size());
  }
  if (dest.size() != 1) {
    throw core::Errorf("For join table {}, expected 1 destination foreign keys but got {}", table, dest.size());
  }
  auto m = std::make_unique<detail::ManyToMany>();
  m->model = &Info(*it->second);
  m->JoinTable = table;
  m->SourceDBName = source[0].DBName;
  m->SourceName = FromDBName(m->SourceDBName);
  m->SourceAssocDBName = source[0].AssociationDBName;
  m->SourceAssocName = FromDBName(m->SourceAssocDBName);
  m->DestinDBName = dest[0].DBName;
  m->DestinName = FromDBName(m->DestinDBName);
  m->DestinAssocDBName = dest[0].AssociationDBName;
  m->DestinAssocName = FromDBName(m->DestinAssocDBName);
  return m;
}

}  // namespace orvane
