#include "cavelocks/cavelocks.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"

namespace cavelocks {
namespace {

enum class Kind { kReader, kChange, kLaunch };

struct Entry {
  uint64_t hold_id = 0;
  core::CancelFunc cancel;
  core::Signal lost;
  Kind kind = Kind::kReader;
  std::string activity;
  int shares = 1;  // launches sharing the hold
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

// One share of the hold `hold_id` of the cave `id`; runs once, however
// often it is called (copies of the function share that).
UnlockFunc Share(std::string id, uint64_t hold_id) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [id = std::move(id), hold_id, done] {
    if (done->exchange(true)) return;
    Table& t = Locks();
    core::CancelFunc to_cancel;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      auto it = t.caves.find(id);
      if (it == t.caves.end() || it->second.hold_id != hold_id) return;
      if (--it->second.shares > 0) return;
      to_cancel = std::move(it->second.cancel);
      t.caves.erase(it);
    }
    // Outside the map's lock: the context runs its AfterFunc callbacks on
    // this thread, and a holder's callback may well call back in here.
    to_cancel();
  };
}

// REQUIRES: table.mu held and no entry for cave_id.
Hold Enter(Table& table, std::string_view cave_id, Kind kind, std::string_view activity) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  uint64_t hold_id = table.next_hold_id++;
  table.caves.emplace(std::string(cave_id), Entry{hold_id, cancel, ctx.Done(), kind, std::string(activity), 1});
  return Hold{ctx.Done(), Share(std::string(cave_id), hold_id)};
}

void Describe(const Entry& e, Holder* holder) {
  if (holder == nullptr) return;
  holder->activity = e.activity;
  holder->launch = e.kind == Kind::kLaunch;
}

}  // namespace

std::optional<Hold> Lock(std::string_view cave_id) {
  Table& table = Locks();
  std::lock_guard<std::mutex> lock(table.mu);
  if (table.caves.find(cave_id) != table.caves.end()) return std::nullopt;
  return Enter(table, cave_id, Kind::kReader, "a transfer to a peer");
}

std::optional<Hold> LockToChange(std::string_view cave_id, std::string_view activity, Holder* holder) {
  Table& table = Locks();
  std::lock_guard<std::mutex> lock(table.mu);
  if (auto it = table.caves.find(cave_id); it != table.caves.end()) {
    Describe(it->second, holder);
    return std::nullopt;
  }
  return Enter(table, cave_id, Kind::kChange, activity);
}

std::optional<Hold> LockToLaunch(std::string_view cave_id, Holder* holder) {
  Table& table = Locks();
  core::CancelFunc old_cancel;
  std::optional<Hold> hold;
  {
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.caves.find(cave_id);
    if (it != table.caves.end()) {
      Entry& e = it->second;
      if (e.kind == Kind::kChange) {
        Describe(e, holder);
        return std::nullopt;
      }
      if (e.kind == Kind::kLaunch) {
        ++e.shares;
        return Hold{e.lost, Share(std::string(cave_id), e.hold_id)};
      }
      old_cancel = std::move(e.cancel);
      table.caves.erase(it);
    }
    hold = Enter(table, cave_id, Kind::kLaunch, "a launch");
  }
  // The reader's watchers run from its cancel, after the map's lock is
  // released, so they may take or probe locks themselves.
  if (old_cancel) old_cancel();
  return hold;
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
    hold = Enter(table, cave_id, Kind::kReader, "a transfer to a peer");
  }
  // The old holder's watchers run from its cancel; fired after the map's
  // lock is released so they may take or probe locks themselves.
  if (old_cancel) old_cancel();
  return hold;
}

}  // namespace cavelocks
