// Save: upserts records and their named associations in one savepoint.
#include <unordered_set>

#include <fmt/format.h>

#include "core/error.h"
#include "orvane/orvane_impl.h"

namespace orvane {

using core::record::FieldDesc;
using core::record::Kind;
using core::record::RecordDesc;
using core::record::TypeDesc;
using detail::Column;
using detail::ManyToMany;
using detail::ModelInfo;
using detail::RecordInfo;
using detail::SqlValueHash;

namespace {

using ValueSet = std::unordered_set<SqlValue, SqlValueHash>;

// Finds the column by its database name with a linear scan. An unknown name throws rather than
// giving an empty value that could end up in a join row.
SqlValue ColumnValue(const ModelInfo& m, const std::string& db_name, const void* record) {
  for (const Column& c : m.columns) {
    if (c.field->DBName == db_name) return detail::DBValue(c.Type(), c.Ptr(record));
  }
  throw core::Errorf("no column {} in {}", db_name, m.ms->TableName);
}

// Reads the first primary key only. The model must have at least one, since keys[0] is used as an
// index into columns without a check; callers test the key count beforehand.
SqlValue KeyValue(const ModelInfo& m, const void* record) {
  const Column& c = m.columns[m.keys[0]];
  return detail::DBValue(c.Type(), c.Ptr(record));
}

// Reads the selected key column as the kind of `like`.
SqlValue ReadKey(Stmt& row, const SqlValue& like, const char* what) {
  // The result must have the same kind as the values it is compared with. The callers look it up
  // in a set built from in-memory keys to decide which stored rows to delete.
  if (std::holds_alternative<int64_t>(like.Get())) return SqlValue(row.ColumnInt64(0));
  if (std::holds_alternative<std::string>(like.Get())) return SqlValue(row.ColumnText(0));
  throw core::Errorf("Unsupported primary key for {}: {}", what, like.DebugString());
}

// Works in two phases. The walk copies keys between linked records and collects what to write;
// WriteRows and WriteJoins then send it. Keys are copied before any record is upserted, so they
// must already be set in the records passed in. Reconcile is the exception, as it deletes rows
// during the walk.
struct Saver {
  const Context::Rep& rep;
  Conn& conn;
  // An unordered_map has no stable order, so this vector decides the order in which types are
  // written.
  std::vector<const RecordDesc*> order;  // types in first-seen order
  std::unordered_map<const RecordDesc*, std::vector<const void*>> entities;
  // Parents whose two-key has-many rows are replaced, by child type.
  std::unordered_map<const RecordDesc*, std::vector<SqlValue>> replace_parents;

  // Stores the pointer, not a copy, so a foreign key set on the record later in the walk is still
  // written. A record reached twice is listed twice.
  void Persist(const RecordDesc* type, const void* record) {
    auto [it, inserted] = entities.try_emplace(type);
    if (inserted) order.push_back(type);
    it->second.push_back(record);
  }

  // Splits a field into single records for Visit and prepares the handling of rows that Replace
  // should remove. At the root, parent and pinfo are null and info has no relationship.
  void WalkValue(void* parent, const RecordInfo* pinfo, const TypeDesc& t, void* p, RecordInfo& info, bool persist) {
    if (const TypeDesc* list = detail::ListType(t)) {
      // A null list counts as empty but does not return early, because in Replace mode it still
      // has to clear the parent's stored rows.
      void* lp = t.kind == Kind::kOptional ? t.Optional().get_mut(p) : p;
      const std::string kind = info.Rel ? info.Rel->Kind : std::string();
      size_t child_keys = info.Model->keys.size();
      bool replace = info.Field->mode == AssocModeReplace;
      // Creates the parent's group even if the list is empty. WriteJoins goes through groups, so
      // without this a replaced empty list would leave its old join rows in place.
      if (kind == "many_to_many") info.M2M->Group(ColumnValue(*pinfo->Model, info.M2M->SourceAssocDBName, parent));
      // Children with two primary keys are replaced later, in WriteRows, which needs the parent's
      // key even when no child is left. Children with one key go through Reconcile below.
      if (kind == "has_many" && child_keys == 2 && replace && !pinfo->Model->keys.empty()) {
        replace_parents[info.Type].push_back(KeyValue(*pinfo->Model, parent));
      }
      std::vector<void*> children;
      size_t n = lp ? list->List().size(lp) : 0;
      for (size_t i = 0; i < n; ++i) {
        void* c = list->elem->Optional().get_mut(list->List().at_mut(lp, i));
        // Null elements are skipped here, whereas a null single record makes Visit throw.
        if (c == nullptr) continue;
        children.push_back(c);
        core::Wrapped("walking slice of children", [&] { Visit(parent, pinfo, c, info, persist); });
      }
      if (kind == "has_many" && replace && child_keys == 1) Reconcile(parent, *pinfo, children, info);
      return;
    }
    void* c = t.kind == Kind::kRecord ? p : t.Optional().get_mut(p);
    core::Wrapped("walking single child", [&] { Visit(parent, pinfo, c, info, persist); });
  }

  // Links the child to its parent, queues it and then descends into its own associations. The link
  // is written to the records in memory, not to the database.
  void Visit(void* parent, const RecordInfo* pinfo, void* child, RecordInfo& info, bool persist) {
    if (child == nullptr) throw core::Errorf("expected a struct, but got with {}", "nil");
    if (persist && pinfo != nullptr) {
      const Relationship& rel = *info.Rel;
      const std::string& ptype = pinfo->Type->Name();
      const std::string& ctype = info.Type->Name();
      if (rel.Kind == "has_one" || rel.Kind == "has_many" || rel.Kind == "belongs_to") {
        bool belongs = rel.Kind == "belongs_to";
        // This is the side whose primary key is copied: the child for belongs_to, otherwise the
        // parent. A parent with key 5 that has many children puts 5 into each child's foreign
        // field; with belongs_to the child's key goes into the parent.
        const ModelInfo& keyed = belongs ? *info.Model : *pinfo->Model;
        if (keyed.keys.size() != 1) {
          throw core::Errorf("Since {} {} {}, we expected one primary key in {}, but found {}", ptype, rel.Kind,
                             ctype, belongs ? ctype : ptype, keyed.keys.size());
        }
        if (rel.ForeignFieldNames.size() != 1) {
          throw core::Errorf("Since {} {} {}, we expected one foreign field in {}, but found {}", ptype, rel.Kind,
                             ctype, belongs ? ptype : ctype, rel.ForeignFieldNames.size());
        }
        if (belongs) {
          const FieldDesc& f = detail::MustField(*pinfo->Type, rel.ForeignFieldNames[0]);
          detail::SetValue(f.Type(), f.Ptr(parent), KeyValue(keyed, child));
        } else {
          const FieldDesc& f = detail::MustField(*info.Type, rel.ForeignFieldNames[0]);
          detail::SetValue(f.Type(), f.Ptr(child), KeyValue(keyed, parent));
        }
      } else if (rel.Kind == "many_to_many") {
        SqlValue src = ColumnValue(*pinfo->Model, info.M2M->SourceAssocDBName, parent);
        SqlValue dst = ColumnValue(*info.Model, info.M2M->DestinAssocDBName, child);
        // The null row tells WriteJoins that only the pair of keys is known, so it inserts two
        // columns instead of upserting a record.
        info.M2M->Group(src).push_back(detail::JoinRec{std::move(dst), nullptr});
      }
    }
    // Queued before the children, so a type first met as a parent comes before the types found
    // beneath it.
    if (persist) Persist(info.Type, child);
    for (RecordInfo* ci : info.Children) {
      const FieldDesc& f = detail::MustField(*info.Type, ci->Field->name);
      // An unset single association is left alone: nothing is written and the foreign key does not
      // change. Lists pass this test and are handled in WalkValue even when empty.
      if (f.Type().kind == Kind::kShared && !f.Type().Optional().has(f.Ptr(child))) continue;
      core::Wrapped("walking child entities to be saved", [&] {
        // Persisting is switched on here whatever this call was given, so omitting the root leaves
        // out the root records only.
        WalkValue(child, &info, f.Type(), f.Ptr(child), *ci, true);
      });
    }
  }

  // Deletes the parent's stored children that the list no longer holds.
  void Reconcile(void* parent, const RecordInfo& pinfo, const std::vector<void*>& children, const RecordInfo& info) {
    const std::string& ptype = pinfo.Type->Name();
    const std::string& ctype = info.Type->Name();
    if (pinfo.Model->keys.empty()) {
      throw core::Errorf("Can't save {} has_many {}: parent has no primary keys", ptype, ctype);
    }
    if (info.Model->keys.empty()) {
      throw core::Errorf("Can't save {} has_many {}: value has no primary keys", ptype, ctype);
    }
    SqlValue parent_key = KeyValue(*pinfo.Model, parent);
    const Column& key = info.Model->columns[info.Model->keys[0]];
    Kind k = key.Type().Base().kind;
    // Serves only as a sample that tells ReadKey how to read the key column. Signed and unsigned
    // keys are both read as int64_t.
    SqlValue like;
    if (core::record::IsSignedInt(k) || core::record::IsUnsignedInt(k)) {
      like = SqlValue(int64_t{0});
    } else if (k == Kind::kText) {
      like = SqlValue("");
    } else {
      throw core::Errorf("Unsupported primary key for has_many: {}", core::record::TypeName(key.Type()));
    }
    ValueSet keep;
    for (void* c : children) keep.insert(KeyValue(*info.Model, c));
    std::string table = EscapeIdentifier(info.Model->ms->TableName);
    std::string fk = EscapeIdentifier(info.Rel->ForeignDBNames[0]);
    std::vector<SqlValue> stale;
    // Stale keys are gathered first and deleted once the query is done, so the table does not
    // change while it is being read. With 1, 2 and 3 stored and 2 and 3 in the list, only 1 is
    // deleted.
    rep.Run(conn, fmt::format("SELECT {} FROM {} WHERE {} = ?", key.escaped, table, fk),
            [&](Stmt& row) {
              SqlValue v = ReadKey(row, like, "has_many");
              if (!keep.contains(v)) stale.push_back(std::move(v));
            },
            {parent_key});
    // The parent's key is part of the condition, so a row that belongs to another parent is not
    // touched.
    std::string del = fmt::format("DELETE FROM {} WHERE {} = ? AND {} = ?", table, fk, key.escaped);
    for (const SqlValue& v : stale) rep.Run(conn, del, nullptr, {parent_key, v});
  }

  // Writes the collected records of one type. One primary key means plain upserts. With two keys
  // the table is treated as a join table, grouped by one key column and written through
  // WriteJoins; any other count throws.
  void WriteRows(const RecordDesc* type, const RecordInfo& info, const std::vector<const void*>& rows) {
    // An empty list writes nothing, unless it replaces a parent's rows.
    if (rows.empty() && !replace_parents.contains(type)) return;
    const ModelInfo& m = *info.Model;
    if (m.keys.size() == 1) {
      core::Wrapped("upserting DB records", [&] {
        for (const void* r : rows) rep.Upsert(conn, m, r);
      });
      return;
    }
    if (m.keys.size() != 2) {
      throw core::Errorf("Have {} primary keys for {}, don't know what to do", m.keys.size(), type->Name());
    }
    const Column& k0 = m.columns[m.keys[0]];
    const Column& k1 = m.columns[m.keys[1]];
    const Column* src = &k0;
    const Column* dst = &k1;
    AssocMode mode = info.Field->mode;
    bool replace_has_many = info.Rel && info.Rel->Kind == "has_many" && mode == AssocModeReplace;
    if (replace_has_many) {
      // When a has_many is replaced, the source must be the column that refers to the parent,
      // because stale rows are looked up by source.
      if (k1.field->DBName == info.Rel->ForeignDBNames[0]) std::swap(src, dst);
    } else {
      ValueSet a, b;
      for (const void* r : rows) {
        a.insert(detail::DBValue(k0.Type(), k0.Ptr(r)));
        b.insert(detail::DBValue(k1.Type(), k1.Ptr(r)));
      }
      // Otherwise the key with fewer distinct values becomes the source, and a tie keeps the first
      // key. Rows (7,1), (8,1) and (9,1) give three values against one, so the columns swap and
      // all rows form one group. In Replace mode this choice also decides which stored rows count
      // as stale.
      if (b.size() < a.size()) std::swap(src, dst);
    }
    // NewManyToMany wants association names, but WriteJoins uses only the table and the two column
    // names, so a placeholder is enough.
    const std::string blank = "<AssociationDBName left blank intentionally>";
    std::unique_ptr<ManyToMany> m2m = core::Wrapped("creating ManyToMany relationship", [&] {
      return rep.NewManyToMany(m.ms->TableName, {{src->field->DBName, blank}}, {{dst->field->DBName, blank}});
    });
    if (replace_has_many) {
      // Parents are registered before the rows, so one whose list is now empty still gets a group
      // and has its old rows deleted.
      for (const SqlValue& p : replace_parents[type]) m2m->Group(p);
    }
    for (const void* r : rows) {
      // Passing the record along makes WriteJoins upsert the full row, including columns beyond
      // the two keys.
      m2m->Group(detail::DBValue(src->Type(), src->Ptr(r)))
          .push_back(detail::JoinRec{detail::DBValue(dst->Type(), dst->Ptr(r)), r});
    }
    core::Wrapped("saving joins", [&] { WriteJoins(mode, *m2m); });
  }

  // For each source it writes the listed rows and then, in Replace mode only, deletes the stored
  // rows whose destination is not in the list. Append mode leaves them alone.
  void WriteJoins(AssocMode mode, const ManyToMany& m2m) {
    std::string table = EscapeIdentifier(m2m.JoinTable);
    std::string src = EscapeIdentifier(m2m.SourceDBName);
    std::string dst = EscapeIdentifier(m2m.DestinDBName);
    for (const SqlValue& source : m2m.order) {
      const std::vector<detail::JoinRec>& list = m2m.Values.at(source);
      for (const detail::JoinRec& rec : list) {
        if (rec.row != nullptr) {
          rep.Upsert(conn, *m2m.model, rec.row);
        } else {
          // A pair that is already stored is left as it is, so saving the same association again
          // is not an error.
          rep.Run(conn, fmt::format("INSERT INTO {} ({}, {}) VALUES (?, ?) ON CONFLICT DO NOTHING", table, src, dst),
                  nullptr, {source, rec.dest});
        }
      }
      if (mode != AssocModeReplace) continue;
      // With nothing to keep, one DELETE covers the source. The code below also needs a first
      // element to learn the kind of the destination key.
      if (list.empty()) {
        rep.Run(conn, fmt::format("DELETE FROM {} WHERE {} = ?", table, src), nullptr, {source});
        continue;
      }
      ValueSet keep;
      for (const detail::JoinRec& rec : list) keep.insert(rec.dest);
      std::vector<SqlValue> stale;
      rep.Run(conn, fmt::format("SELECT {} FROM {} WHERE {} = ?", dst, table, src),
              [&](Stmt& row) {
                SqlValue v = ReadKey(row, list.front().dest, "join table");
                if (!keep.contains(v)) stale.push_back(std::move(v));
              },
              {source});
      std::string del = fmt::format("DELETE FROM {} WHERE {} = ? AND {} = ?", table, src, dst);
      for (const SqlValue& v : stale) rep.Run(conn, del, nullptr, {source, v});
    }
  }
};

}  // namespace

// Splits the parameters into associations and the option to leave out the root, finds the record
// type from the shape of the value, then walks and writes everything inside one savepoint.
void Context::SaveErased(Conn& conn, void* value, const TypeDesc& type, bool is_ref, std::vector<SaveParam> params) {
  std::vector<AssocField> assocs;
  bool omit_root = false;
  for (const SaveParam& p : params) {
    if (const AssocField* f = std::get_if<AssocField>(&p.Get())) {
      assocs.push_back(*f);
    } else {
      omit_root = true;
    }
  }
  const RecordDesc* desc = nullptr;
  if (is_ref && type.kind == Kind::kRecord) {
    desc = &type.Record();
  } else if (!is_ref && type.kind == Kind::kShared && type.elem->kind == Kind::kRecord) {
    desc = &type.elem->Record();
  } else if (const TypeDesc* list = detail::ListType(type);
             !is_ref && list && list->elem->kind == Kind::kShared && list->elem->elem->kind == Kind::kRecord) {
    desc = &list->elem->elem->Record();
  } else {
    throw core::Errorf("Save expects a []*Model or a *Model, but it was passed a {} instead",
                       core::record::TypeName(type));
  }
  rep_->InSavepoint(conn, [&] {
    // Tree nodes point to this field and its children, so it must stay alive until the joins are
    // written. Its append mode applies to the root records themselves.
    AssocField root{"<root>", {}, AssocModeAppend, std::move(assocs)};
    detail::RecordInfoMap map;
    RecordInfo* info = nullptr;
    core::Wrapped("walking records to be saved", [&] { info = rep_->WalkType(map, root, *desc); });
    Saver s{*rep_, conn, {}, {}, {}};
    core::Wrapped("walking all records to be persisted", [&] {
      s.WalkValue(nullptr, nullptr, type, value, *info, !omit_root);
    });
    // A type whose replaced lists were all empty has no records and so no place in the order. It
    // is added here with an empty list so that WriteRows still runs and clears the parents' old
    // rows.
    for (const auto& entry : s.replace_parents) {
      if (s.entities.try_emplace(entry.first).second) s.order.push_back(entry.first);
    }
    core::Wrapped("saving rows", [&] {
      for (const RecordDesc* t : s.order) s.WriteRows(t, *map.by_type.at(t), s.entities[t]);
    });
    core::Wrapped("saving joins", [&] {
      // Join rows come last, after the records on both sides have been upserted, so they do not
      // refer to rows that this save has yet to write.
      for (const auto& [t, ri] : map.by_type) {
        if (ri->M2M) s.WriteJoins(ri->Field->mode, *ri->M2M);
      }
    });
  });
}

}  // namespace orvane
