#include "cavelocks/cavelocks.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"

namespace cavelocks {
namespace {

struct Entry {
  uint64_t hold_id = 0;
  core::CancelFunc cancel;
};

struct Table {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> caves;
  uint64_t next_hold_id = 1;
};

// Never destroyed: holders may release from threads still running at exit.
Table& Locks() {
  static Table* table = new Table();
  return *table;
}

// REQUIRES: table.mu held and no entry for cave_id.
Hold Enter(Table& table, std::string_view cave_id) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  uint64_t hold_id = table.next_hold_id++;
  table.caves.emplace(std::string(cave_id), Entry{hold_id, cancel});
  std::string id(cave_id);
  UnlockFunc unlock = [id = std::move(id), hold_id] {
    Table& t = Locks();
    core::CancelFunc to_cancel;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      auto it = t.caves.find(id);
      if (it == t.caves.end() || it->second.hold_id != hold_id) return;
      to_cancel = std::move(it->second.cancel);
      t.caves.erase(it);
    }
    // Outside the map's lock: the context runs its AfterFunc callbacks on
    // this thread, and a holder's callback may well call back in here.
    to_cancel();
  };
  return Hold{ctx.Done(), std::move(unlock)};
}

}  // namespace

std::optional<Hold> Lock(std::string_view cave_id) {
  Table& table = Locks();
  std::lock_guard<std::mutex> lock(table.mu);
  if (table.caves.find(cave_id) != table.caves.end()) return std::nullopt;
  return Enter(table, cave_id);
}

Hold ForceLock(std::string_view cave_id) {
  Table& table = Locks();
  core::CancelFunc old_cancel;
  Hold hold;
  {
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.caves.find(cave_id);
    if (it != table.caves.end()) {
      old_cancel = std::move(it->second.cancel);
      table.caves.erase(it);
    }
    hold = Enter(table, cave_id);
  }
  // The old holder's watchers run from its cancel; fired after the map's
  // lock is released so they may take or probe locks themselves.
  if (old_cancel) old_cancel();
  return hold;
}

}  // namespace cavelocks
