// Preload: fills association fields of loaded records, one paged fetch per
// association and level, depth first.
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.h"
#include "orvane/orvane_impl.h"

namespace orvane {

using core::record::FieldDesc;
using core::record::Kind;
using core::record::RecordDesc;
using core::record::TypeDesc;
using detail::RecordInfo;
using detail::SqlValueHash;

namespace detail {

// Turns a missing field into an exception, so callers can bind the result to a reference without a
// null check. The association walks for preloading and saving both resolve their key fields
// through it.
const FieldDesc& MustField(const RecordDesc& type, const std::string& name) {
  const FieldDesc* f = type.Field(name);
  if (f == nullptr) throw core::Errorf("No field '{}' in {}", name, type.Name());
  return *f;
}

}  // namespace detail

namespace {

// Handles one level of the tree. For each child association it collects one key per owner, fetches
// the matching records, attaches them to the owners and then calls itself with the fetched records
// as the new owners. Each pointer in owners must address a record of node.Type.
void Walk(const Context::Rep& rep, Conn& conn, const std::vector<void*>& owners, const RecordInfo& node) {
  for (const RecordInfo* child : node.Children) {
    const Relationship& rel = *child->Rel;
    const std::string& kind = rel.Kind;
    // WalkType also accepts many_to_many, so this check is where such an association stops when
    // preloading.
    if (kind != "has_one" && kind != "has_many" && kind != "belongs_to") {
      throw core::Errorf("Preload doesn't know how to handle {} relationships", kind);
    }
    if (rel.ForeignFieldNames.empty() || rel.AssociationForeignFieldNames.empty()) {
      throw core::Errorf("{}.{} has no key pair to preload by", node.Type->Name(), child->Field->name);
    }
    bool belongs = kind == "belongs_to";
    // With belongs_to the owner stores the foreign key, so its foreign field is matched against
    // the child's associated field. With has_one and has_many the roles swap: the owner's
    // associated field is matched against the child's foreign field. Only the first key pair takes
    // part.
    const FieldDesc& owner_key = detail::MustField(*node.Type, belongs ? rel.ForeignFieldNames[0]
                                                               : rel.AssociationForeignFieldNames[0]);
    const FieldDesc& child_key = detail::MustField(*child->Type, belongs ? rel.AssociationForeignFieldNames[0]
                                                                 : rel.ForeignFieldNames[0]);
    const std::string& column = belongs ? rel.AssociationForeignDBNames[0] : rel.ForeignDBNames[0];
    const FieldDesc& target = detail::MustField(*node.Type, child->Field->name);

    std::vector<SqlValue> keys;
    keys.reserve(owners.size());
    // keys[i] belongs to owners[i], and both branches below depend on that pairing. Equal keys are
    // kept, as when several owners belong to the same record.
    for (void* o : owners) keys.push_back(detail::DBValue(owner_key.Type(), owner_key.Ptr(o)));

    std::vector<std::shared_ptr<void>> fetched;
    try {
      fetched = rep.FetchPagedByPK(conn, column, keys, *child->Model, child->Field->search);
    } catch (const core::Error& e) {
      throw core::Wrap(e, fmt::format("fetching {} records (paginated)", kind));
    }

    if (kind == "has_many") {
      const TypeDesc* list = detail::ListType(target.Type());
      if (list == nullptr || list->elem->kind != Kind::kShared) {
        throw core::Errorf("{}.{} must be a list of std::shared_ptr to be preloaded", node.Type->Name(),
                           target.Name());
      }
      std::unordered_map<SqlValue, void*, SqlValueHash> by_key;
      for (size_t i = 0; i < owners.size(); ++i) {
        by_key[keys[i]] = owners[i];
        // Old contents are dropped before anything is appended, so preloading twice does not
        // double the list. An owner without children ends up with a null optional or an empty
        // list.
        void* field = target.Ptr(owners[i]);
        if (target.Type().kind == Kind::kOptional) {
          target.Type().Optional().reset(field);  // the null list
        } else {
          list->List().resize(field, 0);
        }
      }
      for (const std::shared_ptr<void>& c : fetched) {
        auto it = by_key.find(detail::DBValue(child_key.Type(), child_key.Ptr(c.get())));
        if (it != by_key.end()) detail::AppendShared(target.Type(), target.Ptr(it->second), c);
      }
    } else {
      if (target.Type().kind != Kind::kShared) {
        throw core::Errorf("{}.{} must be a std::shared_ptr to be preloaded", node.Type->Name(), target.Name());
      }
      // The map points into fetched, which must not grow or shrink until the owners are filled. If
      // several records share a key, the one fetched last wins, and owners with equal keys receive
      // the same record.
      std::unordered_map<SqlValue, const std::shared_ptr<void>*, SqlValueHash> by_key;
      for (const std::shared_ptr<void>& c : fetched) {
        by_key[detail::DBValue(child_key.Type(), child_key.Ptr(c.get()))] = &c;
      }
      for (size_t i = 0; i < owners.size(); ++i) {
        auto it = by_key.find(keys[i]);
        if (it != by_key.end()) target.Type().Optional().set_shared(target.Ptr(owners[i]), *it->second);
      }
    }

    std::vector<void*> next;
    next.reserve(fetched.size());
    // These are bare pointers; fetched keeps the records alive while the recursion uses them.
    for (const std::shared_ptr<void>& c : fetched) next.push_back(c.get());
    // The recursion also runs without records when deeper associations were asked for. No query is
    // sent then, but unsupported kinds and missing fields are still reported whatever the data.
    if (!next.empty() || !child->Children.empty()) Walk(rep, conn, next, *child);
  }
}

}  // namespace

// Reduces the accepted shapes to one vector of record pointers and one descriptor, then builds the
// association tree and walks it.
void Context::PreloadErased(Conn& conn, void* value, const TypeDesc& type, bool is_ref,
                            std::vector<AssocField> assocs) {
  if (assocs.empty()) throw core::New("Cannot preload 0 assocs");
  std::vector<void*> owners;
  const RecordDesc* desc = nullptr;
  auto refuse = [&] {
    return core::Errorf("Preload expects a []*Model or *Model, but it was passed a {} instead",
                        core::record::TypeName(type));
  };
  if (const TypeDesc* list = detail::ListType(type); list != nullptr && !is_ref) {
    void* lp = value;
    if (type.kind == Kind::kOptional) {
      lp = type.Optional().get_mut(value);
      // A null list, like an empty one below, ends the call before the element type or the
      // association names are checked.
      if (lp == nullptr) return;
    }
    const core::record::ListOps& ops = list->List();
    size_t n = ops.size(lp);
    if (n == 0) return;
    if (list->elem->kind != Kind::kShared || list->elem->elem->kind != Kind::kRecord) throw refuse();
    desc = &list->elem->elem->Record();
    for (size_t i = 0; i < n; ++i) {
      void* rec = list->elem->Optional().get_mut(ops.at_mut(lp, i));
      if (rec == nullptr) throw core::Errorf("Preload: the record at index {} is null", i);
      owners.push_back(rec);
    }
  } else if (is_ref && type.kind == Kind::kRecord) {
    desc = &type.Record();
    owners.push_back(value);
  } else if (!is_ref && type.kind == Kind::kShared && type.elem->kind == Kind::kRecord) {
    desc = &type.elem->Record();
    void* rec = type.Optional().get_mut(value);
    if (rec == nullptr) throw core::New("Preload: the record is null");
    owners.push_back(rec);
  } else {
    throw refuse();
  }

  // The synthetic root lets WalkType treat the caller's associations like any nested level. Tree
  // nodes keep pointers to these fields and map owns the nodes, so both must live until Walk
  // returns.
  AssocField root{desc->Name(), {}, AssocModeAppend, std::move(assocs)};
  detail::RecordInfoMap map;
  RecordInfo* info = nullptr;
  core::Wrapped("waking type tree", [&] { info = rep_->WalkType(map, root, *desc); });
  Walk(*rep_, conn, owners, *info);
}

}  // namespace orvane
