/*
 * Lists, looks up, adds and removes the folders that games are installed into, as rows of the
 * database. Each handler takes one connection and uses it for its checks and its writes, and those
 * that return a location format it through Summary. Adding tests the folder on disk before a row
 * is saved, and removing checks for other locations and running downloads before anything is
 * deleted.
 */
#include "endpoints/install/locations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bolvind/errors.h"
#include "bolvind/request_context.h"
#include "core/error.h"
#include "core/random.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "endpoints/fetch/fetch.h"

namespace endpoints::install {

namespace {

std::shared_ptr<bolvind::InstallLocationSummary> Summary(bolvind::RequestContext& rc, orvane::Conn& conn,
                                                         const models::InstallLocation& location) {
  return std::make_shared<bolvind::InstallLocationSummary>(
      endpoints::fetch::FormatInstallLocation(conn, rc.Consumer, location));
}

// Runs a query that yields a single number; n stays 0 if no row arrives. With an empty id nothing
// is bound, so sql must then have no placeholder.
int64_t CountRows(orvane::Conn& conn, const orvane::RawSql& sql, const std::string& id) {
  int64_t n = 0;
  auto read = [&](orvane::Stmt& row) { n = row.ColumnInt64(0); };
  if (id.empty()) {
    models::ExecRaw(conn, sql, read);
  } else {
    models::ExecRaw(conn, sql, read, id);
  }
  return n;
}

// Removes the write-test file when the request ends, whatever happens.
struct RemoveOnExit {
  // Empty until the test file exists, so an earlier throw unlinks nothing.
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

bolvind::InstallLocationsListResult InstallLocationsList(bolvind::RequestContext& rc,
                                                         const bolvind::InstallLocationsListParams&) {
  database::Conn conn = rc.GetConn();
  std::vector<std::shared_ptr<models::InstallLocation>> rows;
  models::MustSelect(conn, &rows, orvane::Cond());
  bolvind::InstallLocationsListResult res;
  // The list is created only when there are rows, so with none it stays unset instead of being an
  // empty list. The loop below relies on this before it dereferences it.
  if (!rows.empty()) res.InstallLocations.emplace();
  for (const auto& l : rows) res.InstallLocations->push_back(Summary(rc, conn, *l));
  rc.PutConn(std::move(conn));
  return res;
}

bolvind::InstallLocationsGetByIDResult InstallLocationsGetByID(bolvind::RequestContext& rc,
                                                               const bolvind::InstallLocationsGetByIDParams& params) {
  if (params.ID.empty()) throw core::New("id must be set");
  database::Conn conn = rc.GetConn();
  auto location = models::InstallLocationByID(conn, params.ID);
  // An unknown id is an error here, while InstallLocationsRemove accepts it and does nothing.
  if (!location) throw core::New(fmt::format("install location ({}) not found", params.ID));
  bolvind::InstallLocationsGetByIDResult res;
  res.InstallLocation = Summary(rc, conn, *location);
  rc.PutConn(std::move(conn));
  return res;
}

bolvind::InstallLocationsAddResult InstallLocationsAdd(bolvind::RequestContext& rc,
                                                       const bolvind::InstallLocationsAddParams& params) {
  database::Conn conn = rc.GetConn();
  bool given = !params.ID.empty();
  std::string id = given ? params.ID : core::NewUUIDv4();
  if (params.Path.empty()) throw core::New("path must be set");
  if (given) {
    if (auto existing = models::InstallLocationByID(conn, id)) {
      // Paths are compared as plain text: "/games" and "/games/" count as different, and the
      // second would be refused under the id of the first. Repeating an identical add succeeds,
      // but its result carries no summary.
      if (existing->Path == params.Path) {
        rc.Consumer.Statf("({}) exists, and has same path ({}), doing nothing", id, params.Path);
        return {};
      }
      throw core::New(
          fmt::format("({}) exists but has path ({}) - we were passed ({})", id, existing->Path, params.Path));
    }
  }

  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(params.Path.c_str(), &st) != 0) throw core::ErrnoError("stat", params.Path);
  if (!S_ISDIR(st.st_mode)) throw core::New(fmt::format("({}) is not a directory", params.Path));

  RemoveOnExit test_file;
  // Both "/games" and "/games/" give "/games/.bolvin-test-file-" plus the process id. Calling
  // back() is valid because an empty path was refused above.
  std::string probe = params.Path + (params.Path.back() == '/' ? "" : "/") +
                      fmt::format(".bolvin-test-file-{}", ::getpid());
  // Creating a file tests write access directly, which the mode bits alone would not settle, for
  // example on a read-only mount. O_NOFOLLOW makes the open fail if that name is a symbolic link,
  // so no link target gets truncated.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    // Built first, because errno could change during the formatting below.
    core::Error err = core::ErrnoError("open", probe);
    throw core::New(
        fmt::format("Can't write to ({}) not adding as an install location: {}", params.Path, err.Message()));
  }
  ::close(fd);
  // Set only after the open succeeded; from here on the file is removed even if saving the
  // location throws.
  test_file.path = probe;

  models::InstallLocation location;
  location.ID = id;
  location.Path = params.Path;
  models::MustSave(conn, &location);

  bolvind::InstallLocationsAddResult res;
  res.InstallLocation = Summary(rc, conn, location);
  rc.PutConn(std::move(conn));
  return res;
}

bolvind::InstallLocationsRemoveResult InstallLocationsRemove(bolvind::RequestContext& rc,
                                                             const bolvind::InstallLocationsRemoveParams& params) {
  if (params.ID.empty()) throw core::New("id must be set");
  database::Conn conn = rc.GetConn();
  // Tested before the count, so an unknown id is a no-op even when just one location exists.
  if (!models::InstallLocationByID(conn, params.ID)) {
    rc.Consumer.Statf("Install location ({}) does not exist, doing nothing", params.ID);
    return {};
  }
  // The location is known to exist, so a count of 1 means it is the last one.
  if (CountRows(conn, "SELECT count(*) FROM install_locations", "") < 2) {
    throw core::New("Refusing to remove last install location");
  }
  // This number is only logged; caves do not prevent the removal, and their rows are deleted
  // below.
  int64_t caves = CountRows(conn, "SELECT count(*) FROM caves WHERE install_location_id = ?", params.ID);
  rc.Consumer.Statf("Found {} caves in install location", caves);
  // A download without finished_at counts as in progress, and a single one is enough to refuse.
  int64_t active = CountRows(
      conn, "SELECT count(*) FROM downloads WHERE finished_at IS NULL AND install_location_id = ?", params.ID);
  if (active > 0) {
    rc.Consumer.Errorf("There are {} downloads in progress, refusing to remove install location.", active);
    throw bolvind::NewError(bolvind::CodeLocationHasActiveDownloads);
  }
  rc.Consumer.Statf("No downloads in progress");
  // Rows that refer to the location go before the location itself, so none is left pointing at a
  // missing id if a later step fails. Only database rows are deleted; the files in the folder
  // stay.
  models::ExecRaw(conn, "DELETE FROM downloads WHERE install_location_id = ?", nullptr, params.ID);
  models::ExecRaw(conn, "DELETE FROM caves WHERE install_location_id = ?", nullptr, params.ID);
  models::ExecRaw(conn, "DELETE FROM install_locations WHERE id = ?", nullptr, params.ID);
  rc.PutConn(std::move(conn));
  return {};
}

}  // namespace endpoints::install
