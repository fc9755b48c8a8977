/*
 * Stores and queries downloads, caves, install locations and pending uninstalls over one database
 * connection passed in by the caller. Lookups by id share one template that yields null for a
 * missing row, and related records are attached by separate preload calls. Some changes go through
 * a loaded record and its Save, others are single UPDATE statements that touch only the named
 * columns. Downloads are mostly retired by a discarded flag, which the list queries filter out.
 */
#include "database/models/caves.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/io/path.h"
#include "core/record/json.h"
#include "database/models/models.h"

namespace models {
namespace {

using orvane::Assoc;
using orvane::SqlValue;

// Also serves pending uninstalls, whose id is the cave's id.
orvane::Cond IDIs(std::string_view id) { return orvane::Eq({{"id", SqlValue(id)}}); }

orvane::Cond NotDiscarded() { return orvane::Expr("NOT discarded"); }

template <class T>
std::shared_ptr<T> ByID(orvane::Conn& conn, std::string_view id) {
  auto record = std::make_shared<T>();
  if (!MustSelectOne(conn, record.get(), IDIs(id))) return nullptr;
  return record;
}

enum class Extreme { kMin, kMax };

// An empty table gives 0 through coalesce. Discarded downloads count too, as the query has no
// filter.
int64_t DownloadExtremePosition(orvane::Conn& conn, Extreme which) {
  int64_t position = 0;
  const orvane::RawSql sql = which == Extreme::kMin
                                 ? orvane::RawSql("SELECT coalesce(min(position), 0) AS position FROM downloads")
                                 : orvane::RawSql("SELECT coalesce(max(position), 0) AS position FROM downloads");
  MustExecRaw(conn, sql, [&](orvane::Stmt& row) { position = row.ColumnInt64(0); });
  return position;
}

}  // namespace

// --- Download

void Download::Preload(orvane::Conn& conn) {
  // Unlike a cave, a download has no install location in its list of associations.
  MustPreload(conn, this, Assoc("Game"), Assoc("Upload"), Assoc("Build"));
}

void Download::Save(orvane::Conn& conn) { ::models::MustSave(conn, this); }

// --- Cave

void Cave::Preload(orvane::Conn& conn) {
  MustPreload(conn, this, Assoc("Game"), Assoc("Upload"), Assoc("Build"), Assoc("InstallLocation"));
}

void Cave::Save(orvane::Conn& conn) { ::models::MustSave(conn, this); }

// The install location is not among the associations passed on, though Preload does load it.
void Cave::SaveWithAssocs(orvane::Conn& conn) {
  ::models::MustSave(conn, this, Assoc("Game"), Assoc("Upload"), Assoc("Build"));
}

void Cave::Delete(orvane::Conn& conn) { ::models::MustDelete<Cave>(conn, IDIs(ID)); }

void Cave::Touch() { LastTouchedAt = core::Time::Now(); }

void Cave::UpdateInstallTime() { InstalledAt = core::Time::Now(); }

// Changes only the object in memory; the caller has to save it. Division drops part seconds, so
// 90.9 s adds 90.
void Cave::RecordPlayTime(core::Duration played) {
  SecondsRun += played.Nanoseconds() / core::kSecond.Nanoseconds();
  Touch();
}

// Adds to the stored total inside the database instead of writing the value in memory, so a stale
// object can't overwrite time added meanwhile. A null total counts as 0: null plus 90 gives 90.
// Returns false when the cave has no row; SecondsRun then stays as it was, but LastTouchedAt has
// already changed.
bool Cave::SavePlayTime(orvane::Conn& conn, core::Duration played) {
  const int64_t seconds = played.Nanoseconds() / core::kSecond.Nanoseconds();
  Touch();
  bool found = false;
  MustExecRaw(conn,
              "UPDATE caves SET seconds_run = coalesce(seconds_run, 0) + ?, last_touched_at = ?\n"
              "  WHERE id = ? RETURNING seconds_run",
              [&](orvane::Stmt& row) {
                found = true;
                // Takes over the total the database now holds, which may include time this object
                // never saw.
                SecondsRun = row.ColumnInt64(0);
              },
              seconds, *LastTouchedAt, ID);
  return found;
}

// Writes the one column, leaving other unsaved changes of the object out of the database.
// RETURNING yields a row only if the id exists, which is how a missing cave is noticed.
bool Cave::SaveTouch(orvane::Conn& conn) {
  Touch();
  bool found = false;
  MustExecRaw(conn, "UPDATE caves SET last_touched_at = ? WHERE id = ? RETURNING id",
              [&](orvane::Stmt&) { found = true; }, *LastTouchedAt, ID);
  return found;
}

// Loads on first use and reuses the pointer after that. The result can still be null when the
// lookup finds no location.
std::shared_ptr<InstallLocation> Cave::GetInstallLocation(orvane::Conn& conn) {
  if (!InstallLocation) MustPreload(conn, this, Assoc("InstallLocation"));
  return InstallLocation;
}

// A custom folder wins and needs no database access. Otherwise the folder name is joined to the
// location's path, and a missing location raises a Panic rather than giving a wrong path.
std::string Cave::GetInstallFolder(orvane::Conn& conn) {
  if (!CustomInstallFolder.empty()) return CustomInstallFolder;
  auto location = GetInstallLocation(conn);
  if (!location) {
    throw core::Panic(core::Errorf("cave {}: install location {:?} does not exist", ID, InstallLocationID));
  }
  return location->GetInstallFolder(InstallFolderName);
}

void Cave::SetVerdict(const fennic::Verdict& verdict) {
  MustCall([&] { MarshalVerdict(verdict, &Verdict); });
}

std::shared_ptr<fennic::Verdict> Cave::GetVerdict() const {
  try {
    return UnmarshalVerdict(Verdict);
  } catch (const core::Error&) {
    return nullptr;  // an empty or damaged verdict is no verdict
  }
}

// --- InstallLocation

std::string InstallLocation::GetInstallFolder(std::string_view folder_name) const {
  return core::io::JoinPath(Path, folder_name);
}

// Each download gets its own folder below the location: path "/games" and id "abc" give
// "/games/downloads/abc".
std::string InstallLocation::GetStagingFolder(std::string_view download_id) const {
  return core::io::JoinPath(core::io::JoinPath(Path, "downloads"), download_id);
}

// --- queries

std::shared_ptr<Cave> CaveByID(orvane::Conn& conn, std::string_view id) { return ByID<Cave>(conn, id); }

std::vector<std::shared_ptr<Cave>> CavesByBuildID(orvane::Conn& conn, int64_t build_id) {
  std::vector<std::shared_ptr<Cave>> caves;
  Select(conn, &caves, orvane::Eq({{"build_id", build_id}}));
  return caves;
}

void PreloadCaves(orvane::Conn& conn, const std::shared_ptr<Cave>& cave) {
  if (cave) cave->Preload(conn);
}

void PreloadCaves(orvane::Conn& conn, std::vector<std::shared_ptr<Cave>>& caves) {
  if (caves.empty()) return;  // nothing to look up, nor to describe the look-ups for
  MustPreload(conn, caves, Assoc("Game"), Assoc("Upload"), Assoc("Build"), Assoc("InstallLocation"));
}

std::shared_ptr<Download> DownloadByID(orvane::Conn& conn, std::string_view id) {
  return ByID<Download>(conn, id);
}

// Lowest position first, which is the queue order that BackOfQueue changes.
std::vector<std::shared_ptr<Download>> AllDownloads(orvane::Conn& conn) {
  std::vector<std::shared_ptr<Download>> downloads;
  MustSelect(conn, &downloads, NotDiscarded(), orvane::Search().OrderBy("position ASC"));
  return downloads;
}

std::vector<std::shared_ptr<Download>> DownloadsByCaveID(orvane::Conn& conn, std::string_view cave_id) {
  std::vector<std::shared_ptr<Download>> downloads;
  Select(conn, &downloads, orvane::And({orvane::Eq({{"cave_id", SqlValue(cave_id)}}), NotDiscarded()}));
  return downloads;
}

void PreloadDownloads(orvane::Conn& conn, const std::shared_ptr<Download>& download) {
  if (download) download->Preload(conn);
}

void PreloadDownloads(orvane::Conn& conn, std::vector<std::shared_ptr<Download>>& downloads) {
  MustPreload(conn, downloads, Assoc("Game"), Assoc("Upload"), Assoc("Build"));
}

int64_t DownloadMaxPosition(orvane::Conn& conn) { return DownloadExtremePosition(conn, Extreme::kMax); }
int64_t DownloadMinPosition(orvane::Conn& conn) { return DownloadExtremePosition(conn, Extreme::kMin); }

// The row itself is left out of the maximum. With positions 1, 2 and 3, moving the first gives 4,
// while moving the last keeps it at 3; a lone download gets 1. The same statement sets with_delay.
void BackOfQueue(orvane::Conn& conn, std::string_view download_id) {
  MustExecRaw(conn,
              "UPDATE downloads\n"
              "  SET position = (SELECT 1+COALESCE(MAX(position), 0) FROM downloads WHERE id != ?),\n"
              "      with_delay = true\n"
              "  WHERE id = ?",
              nullptr, download_id, download_id);
}

void SetDownloadFromServer(orvane::Conn& conn, std::string_view download_id) {
  MustExecRaw(conn, "UPDATE downloads SET from_server = true WHERE id = ?", nullptr, download_id);
}

// Spares keep_id, so one download of the cave can survive the others.
void DiscardDownloadsByCaveID(orvane::Conn& conn, std::string_view cave_id, std::string_view keep_id) {
  auto cond = orvane::And(
      {orvane::Eq({{"cave_id", SqlValue(cave_id)}}), NotDiscarded(), orvane::Expr("id != ?", keep_id)});
  // Each round saves one row as discarded, which takes it out of the condition; the loop ends when
  // no row matches. Without that save the same row would be found forever.
  for (;;) {
    // A new object for each round, so no field carries over from the previous row.
    Download download;
    if (!MustSelectOne(conn, &download, cond)) return;
    download.Discarded = true;
    download.Save(conn);
  }
}

// Works like the loop above, one row at a time, for downloads of any cave that have a finish time.
void DiscardCompleteDownloads(orvane::Conn& conn) {
  auto cond = orvane::And({orvane::Expr("finished_at IS NOT NULL"), NotDiscarded()});
  for (;;) {
    Download download;
    if (!MustSelectOne(conn, &download, cond)) return;
    download.Discarded = true;
    download.Save(conn);
  }
}

// The empty condition selects every row, oldest start first.
std::vector<std::shared_ptr<PendingUninstall>> AllPendingUninstalls(orvane::Conn& conn) {
  std::vector<std::shared_ptr<PendingUninstall>> rows;
  MustSelect(conn, &rows, orvane::Cond(), orvane::Search().OrderBy("started_at ASC"));
  return rows;
}

void DeletePendingUninstall(orvane::Conn& conn, std::string_view cave_id) {
  MustDelete<PendingUninstall>(conn, IDIs(cave_id));
}

std::shared_ptr<InstallLocation> InstallLocationByID(orvane::Conn& conn, std::string_view id) {
  return ByID<InstallLocation>(conn, id);
}

// The output is assigned only after the conversion has succeeded, so a failure in ToJSON leaves
// the old text in place.
void MarshalVerdict(const fennic::Verdict& verdict, JSON* out) {
  core::Wrapped("marshalling verdict", [&] { *out = core::record::ToJSON(verdict); });
}

// Throws on text that does not decode; GetVerdict turns that core::Error into null, while direct
// callers have to handle it.
std::shared_ptr<fennic::Verdict> UnmarshalVerdict(std::string_view text) {
  auto verdict = std::make_shared<fennic::Verdict>();
  core::Wrapped("unmarshalling verdict", [&] { core::record::DecodeJSON(text, verdict.get()); });
  return verdict;
}

}  // namespace models
