/*
 * Tracks how fresh fetched objects are and runs the named reads and writes over stored records. A
 * FetchTarget carries a type, an id and a time to live; IsStale reads the matching FetchInfo row
 * and compares its age with that time, and MarkAllFresh writes such rows after a fetch. The
 * lookups go through the two templates in the anonymous namespace, which turn a condition into one
 * record or a list. Functions that need the current time read the clock once or take it as a
 * parameter, so that values stamped or judged together agree.
 */
#include "database/models/queries.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/random.h"
#include "database/models/models.h"

namespace models {
namespace {

using orvane::Assoc;
using orvane::SqlValue;

constexpr core::Duration kThirtyMinutes = core::kMinute * 30;
constexpr core::Duration kTwoHours = core::kHour * 2;

// Keys per IN list, as the mapper's preload pages them.
constexpr size_t kKeysPerStatement = 900;

// Both integer and text ids work, because SqlValue wraps either. The record handed out is newly
// allocated, so two lookups of one id give separate objects that don't see each other's changes.
template <class T, class Id>
std::shared_ptr<T> ByID(orvane::Conn& conn, const Id& id) {
  auto record = std::make_shared<T>();
  if (!MustSelectOne(conn, record.get(), orvane::Eq({{"id", SqlValue(id)}}))) return nullptr;
  return record;
}

template <class T>
std::vector<std::shared_ptr<T>> MustSelectWhere(orvane::Conn& conn, const orvane::Cond& cond,
                                                const orvane::Search& search = {}) {
  std::vector<std::shared_ptr<T>> out;
  MustSelect(conn, &out, cond, search);
  return out;
}

// StringID stays empty here, which is what makes GetInfo, Key and MarkAllFresh use the number. An
// id of 0 counts as unset and fails Validate.
FetchTarget NumericTarget(std::string type, int64_t id, core::Duration ttl) {
  FetchTarget t;
  t.Type = std::move(type);
  t.ID = id;
  t.TTL = ttl;
  return t;
}

// An empty id leaves both StringID and ID unset, so the target is built without complaint but
// Validate throws on it.
FetchTarget TextTarget(std::string type, std::string_view id, core::Duration ttl) {
  FetchTarget t;
  t.Type = std::move(type);
  t.StringID = std::string(id);
  t.TTL = ttl;
  return t;
}

}  // namespace

// --- FetchTarget

void FetchTarget::Validate() const {
  if (Type.empty()) throw core::New("FetchTarget.Type must be non-empty");
  if (StringID.empty() && ID == 0) throw core::New("FetchTarget.StringID or FetchTarget.ID must be set");
  if (TTL.Nanoseconds() == 0) throw core::New("FetchTarget.TTL must be non-zero");
}

std::shared_ptr<FetchInfo> FetchTarget::GetInfo(orvane::Conn& conn) const {
  // Text wins when both ids are set. Key and MarkAllFresh choose in the same order; if they
  // differed, a target could be marked under one row and looked up under another.
  if (!StringID.empty()) return GetFetchInfoString(conn, Type, StringID);
  return GetFetchInfo(conn, Type, ID);
}

bool FetchTarget::IsStale(orvane::Conn& conn) const { return IsStale(conn, core::Time::Now()); }

bool FetchTarget::IsStale(orvane::Conn& conn, const core::Time& now) const {
  // Runs before the query because GetInfo does not validate: a target without an id would
  // otherwise look up object "0" and be reported as never fetched.
  Validate();
  auto info = GetInfo(conn);
  // A row without a fetch time counts as never fetched, the same as no row.
  if (!info || !info->FetchedAt) return true;
  // Strictly greater, so an age equal to TTL is still fresh: with 30 minutes, a copy fetched at
  // 12:00 is fresh at 12:30:00 and stale just after. A fetch time in the future gives a negative
  // age, hence fresh.
  return now.Sub(*info->FetchedAt) > TTL;
}

bool FetchTarget::MustIsStale(orvane::Conn& conn) const {
  return MustCall([&] { return IsStale(conn); });
}

std::string FetchTarget::Key() const {
  if (!StringID.empty()) return fmt::format("{}-{}", Type, StringID);
  return fmt::format("{}-{}", Type, ID);
}

FetchTarget FetchTargetForCollection(int64_t id) { return NumericTarget("collection", id, kThirtyMinutes); }
FetchTarget FetchTargetForCollectionGames(int64_t id) { return NumericTarget("collection_games", id, kTwoHours); }
FetchTarget FetchTargetForGame(std::string_view id) { return TextTarget("game", id, kThirtyMinutes); }
FetchTarget FetchTargetForGameUploads(std::string_view id) { return TextTarget("game_uploads", id, kThirtyMinutes); }
FetchTarget FetchTargetForProfileCollections(int64_t id) {
  return NumericTarget("profile_collections", id, kThirtyMinutes);
}
FetchTarget FetchTargetForProfileGames(int64_t id) { return NumericTarget("profile_games", id, kThirtyMinutes); }
FetchTarget FetchTargetForProfileOwnedKeys(int64_t id) {
  return NumericTarget("profile_owned_keys", id, kThirtyMinutes);
}
FetchTarget FetchTargetForShards(int64_t game_id, int64_t build_file_id) {
  // Two numbers have to fit one id, so they are joined as text: game 12 and file 34 give the id
  // "12-34" and the Key "shard-12-34".
  return TextTarget("shard", fmt::format("{}-{}", game_id, build_file_id), kThirtyMinutes);
}
FetchTarget FetchTargetForUser(int64_t id) { return NumericTarget("user", id, kTwoHours); }

std::shared_ptr<FetchInfo> GetFetchInfoString(orvane::Conn& conn, std::string_view type, std::string_view id) {
  auto info = std::make_shared<FetchInfo>();
  if (!SelectOne(conn, info.get(), orvane::Eq({{"object_type", SqlValue(type)}, {"object_id", SqlValue(id)}}))) {
    return nullptr;
  }
  return info;
}

std::shared_ptr<FetchInfo> GetFetchInfo(orvane::Conn& conn, std::string_view type, int64_t id) {
  // Object ids are matched as text, so the number 42 and the string "42" name the same row.
  // MarkAllFresh converts numbers the same way, which keeps its rows findable here.
  return GetFetchInfoString(conn, type, std::to_string(id));
}

void MarkAllFresh(orvane::Conn& conn, const std::vector<FetchTarget>& targets) {
  MarkAllFresh(conn, targets, core::Time::Now());
}

void MarkAllFresh(orvane::Conn& conn, const std::vector<FetchTarget>& targets, const core::Time& now) {
  std::vector<std::shared_ptr<FetchInfo>> infos;
  infos.reserve(targets.size());
  for (const FetchTarget& t : targets) {
    // Throws while the rows are still only in memory; the single Save comes after the loop, so one
    // bad target means none is written.
    t.Validate();
    auto info = std::make_shared<FetchInfo>();
    info->ObjectType = t.Type;
    info->ObjectID = t.StringID.empty() ? std::to_string(t.ID) : t.StringID;
    info->FetchedAt = now;
    infos.push_back(std::move(info));
  }
  if (infos.empty()) return;
  Save(conn, infos);
}

void MustMarkAllFresh(orvane::Conn& conn, const std::vector<FetchTarget>& targets) {
  MustCall([&] { MarkAllFresh(conn, targets); });
}

// --- lookups

std::vector<std::shared_ptr<vestapi::DownloadKey>> DownloadKeysByGameID(orvane::Conn& conn, int64_t game_id) {
  return MustSelectWhere<vestapi::DownloadKey>(conn, orvane::Eq({{"game_id", game_id}}));
}

std::vector<std::shared_ptr<vestapi::ECDSAKey>> ECDSAKeysByOrg(orvane::Conn& conn, int64_t org_id) {
  auto keys = MustSelectWhere<vestapi::ECDSAKey>(conn, orvane::Eq({{"org_id", org_id}}));
  // A secret that did not open reads as empty: such a key is unusable here.
  std::erase_if(keys, [](const std::shared_ptr<vestapi::ECDSAKey>& k) { return !k || k->D.empty(); });
  return keys;
}

std::vector<std::shared_ptr<Profile>> AllProfiles(orvane::Conn& conn) {
  return MustSelectWhere<Profile>(conn, orvane::Cond());
}

std::vector<std::shared_ptr<ProfileGame>> ProfileGamesByGameID(orvane::Conn& conn, int64_t game_id) {
  return MustSelectWhere<ProfileGame>(conn, orvane::Eq({{"game_id", game_id}}));
}

std::vector<std::shared_ptr<Shard>> ShardsForFile(orvane::Conn& conn, int64_t file_id) {
  return MustSelectWhere<Shard>(conn, orvane::Eq({{"file_id", file_id}}));
}

std::vector<std::shared_ptr<OculusCave>> OculusCavesByDevice(orvane::Conn& conn, std::string_view device_id) {
  auto caves = MustSelectWhere<OculusCave>(conn, orvane::Eq({{"device_id", SqlValue(device_id)}}));
  // Ordered as times, not as stored text: text order is wrong across zone
  // offsets and fraction lengths. Never-installed rows come last.
  std::stable_sort(caves.begin(), caves.end(), [](const auto& a, const auto& b) {
    // With one time missing, the dated cave goes first; with both missing, neither precedes the
    // other, as the sort requires, and stable_sort keeps their query order.
    if (!a->InstalledAt || !b->InstalledAt) return a->InstalledAt.has_value() && !b->InstalledAt.has_value();
    return a->InstalledAt->Sub(*b->InstalledAt).Nanoseconds() > 0;
  });
  return caves;
}

std::shared_ptr<vestapi::Game> GameByUUID(orvane::Conn& conn, std::string_view uuid) {
  auto game = std::make_shared<vestapi::Game>();
  if (MustSelectOne(conn, game.get(), orvane::Eq({{"uuid", SqlValue(uuid)}}))) return game;
  // Tried only after the uuid lookup finds nothing, so a game matching by uuid wins over another
  // matching by content_ownership_uuid.
  if (MustSelectOne(conn, game.get(), orvane::Eq({{"content_ownership_uuid", SqlValue(uuid)}}))) return game;
  return nullptr;
}

void MustPreloadGamesSales(orvane::Conn& conn, const std::vector<std::shared_ptr<vestapi::Game>>& games) {
  MustPreloadGamesSales(conn, games, core::Time::Now());
}

void MustPreloadGamesSales(orvane::Conn& conn, const std::vector<std::shared_ptr<vestapi::Game>>& games,
                           const core::Time& now) {
  std::vector<SqlValue> keys;
  std::map<int64_t, vestapi::Game*> by_id;
  for (const auto& g : games) {
    if (!g) continue;
    // Each id is queried once, while the map keeps the last record with that id. The raw pointers
    // are borrowed from games, which holds the records for the whole call.
    if (by_id.find(g->ID) == by_id.end()) keys.emplace_back(g->ID);
    by_id[g->ID] = g.get();
  }
  if (keys.empty()) return;
  // The dates are compared here, as times: stored text does not order
  // correctly across zone offsets and fraction lengths.
  std::map<int64_t, std::shared_ptr<vestapi::Sale>> best;
  // 2000 ids make pages of 900, 900 and 200. Ids are unique, so all sales of one game arrive in
  // one page, and ordering by rate within a page is enough to find its best.
  for (size_t start = 0; start < keys.size(); start += kKeysPerStatement) {
    size_t end = std::min(keys.size(), start + kKeysPerStatement);
    std::vector<std::shared_ptr<vestapi::Sale>> sales;
    MustSelect(conn, &sales, orvane::In("sales.game_id", {keys.begin() + long(start), keys.begin() + long(end)}),
               orvane::Search().OrderBy("sales.rate DESC"));
    for (auto& sale : sales) {
      // Both bounds are exclusive: a sale that starts or ends exactly at now is not running.
      bool running = sale->StartDate.Sub(now).Nanoseconds() < 0 && sale->EndDate.Sub(now).Nanoseconds() > 0;
      if (!running) continue;
      // Later sales of the game leave the entry alone. With rates 50 (ended), 30 and 20 running,
      // the 50 is skipped above, 30 is stored and 20 is ignored.
      best.try_emplace(sale->GameID, sale);  // the first is the best rate
    }
  }
  for (auto& [game_id, sale] : best) {
    auto it = by_id.find(game_id);
    if (it != by_id.end()) it->second->Sale = sale;
  }
}

void MustPreloadGameSales(orvane::Conn& conn, const std::shared_ptr<vestapi::Game>& game) {
  // A null game is skipped by the callee, which then has no keys and returns without a query.
  MustPreloadGamesSales(conn, {game});
}

std::shared_ptr<vestapi::Collection> CollectionByID(orvane::Conn& conn, int64_t id) {
  return ByID<vestapi::Collection>(conn, id);
}
std::shared_ptr<vestapi::Game> GameByID(orvane::Conn& conn, int64_t id) { return ByID<vestapi::Game>(conn, id); }
std::shared_ptr<vestapi::User> UserByID(orvane::Conn& conn, int64_t id) { return ByID<vestapi::User>(conn, id); }
std::shared_ptr<Profile> ProfileByID(orvane::Conn& conn, int64_t id) { return ByID<Profile>(conn, id); }
std::shared_ptr<OculusCave> OculusCaveByID(orvane::Conn& conn, std::string_view id) {
  return ByID<OculusCave>(conn, id);
}

// --- headsets

void NewOculusCave(orvane::Conn& conn, const OculusCave& fields) {
  // Works on a copy, so the caller's record keeps its own ID and times and does not learn the new
  // ID.
  OculusCave cave = fields;
  cave.ID = MustCall([] { return core::NewUUIDv4(); });
  core::Time now = core::Time::Now();
  cave.InstalledAt = now;
  cave.LastTouchedAt = now;
  MustSave(conn, &cave);
}

void OculusCave::Save(orvane::Conn& conn) {
  // Set on the object itself before the save, so the new time stays in memory even if the save
  // throws.
  LastTouchedAt = core::Time::Now();
  ::models::MustSave(conn, this);
}

std::shared_ptr<OculusDevice> OculusDeviceBySerialNumber(orvane::Conn& conn, std::string_view serial) {
  auto device = std::make_shared<OculusDevice>();
  if (!MustSelectOne(conn, device.get(), orvane::Eq({{"serial_number", SqlValue(serial)}}))) return nullptr;
  // This lookup also writes: finding a device counts as seeing it, so each successful call costs a
  // save.
  device->LastSeenAt = core::Time::Now();
  MustSave(conn, device);
  return device;
}

std::shared_ptr<OculusDevice> NewOculusDevice(orvane::Conn& conn, std::string_view serial) {
  auto device = std::make_shared<OculusDevice>();
  device->ID = MustCall([] { return core::NewUUIDv4(); });
  device->SerialNumber = std::string(serial);
  device->FirstSeenAt = core::Time::Now();
  // Copied rather than read from the clock again, so a new device has two equal times.
  device->LastSeenAt = device->FirstSeenAt;
  MustSave(conn, device);
  return device;
}

// --- profiles

void Profile::UpdateFromUser(std::shared_ptr<vestapi::User> user) {
  // A null user leaves the two flags as they were, yet User is still cleared and LastConnected
  // still set below.
  if (user) {
    Developer = user->Developer;
    PressUser = user->PressUser;
  }
  // The move comes after the flags are copied, since it leaves the parameter null. All of this
  // changes memory only; Save stores it.
  User = std::move(user);
  LastConnected = core::Time::Now();
}

void Profile::Save(orvane::Conn& conn) { ::models::MustSave(conn, this, Assoc("User")); }

}  // namespace models
