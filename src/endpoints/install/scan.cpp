// Install.Locations.Scan: finds installs that the database does not know
// (a legacy front-end's cave files, install receipts and legacy receipts in
// the game folders), gathers a cave and a receipt for each and stores them
// once the client confirms.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bolvind/messages/locations.h"
#include "bolvind/request_context.h"
#include "cmd/operate/access.h"
#include "cmd/operate/operate.h"
#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/io/read_back.h"
#include "core/random.h"
#include "core/record/json.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "endpoints/install/locations.h"
#include "installer/bfs/receipt.h"
#include "manager/manager.h"
#include "vaska/runtime.h"
#include "vestapi/client.h"
#include "webrig/progress/format.h"

namespace endpoints::install {

namespace {

using core::record::Value;

// One install as a record describes it, before any check. Zero or empty text means that the field
// was missing or had the wrong type, and ImportLegacyCave decides which gaps are fatal. DoEntry
// also fills one in by hand from a current receipt, so both sources take the same import path.
struct LegacyCave {
  std::string id;
  int64_t gameId = 0;
  int64_t uploadId = 0;
  int64_t buildId = 0;
  double lastTouched = 0;
  double secondsRun = 0;
  std::optional<Value> installedAt;  // a number or a text
  int64_t pathScheme = 0;
  std::string installLocation;
  std::string installFolder;
};

// A candidate found in the collecting phase. An unset file list means that the source had none,
// which differs from a list that is present but empty; it is passed on unchanged to the new
// receipt.
struct Task {
  std::shared_ptr<LegacyCave> cave;  // null when a legacy receipt had none
  std::optional<std::vector<std::string>> files;
};

// The two halves of an import, held in memory until the client confirms: the cave goes to the
// database, the receipt to the game folder.
struct ImportedCave {
  std::shared_ptr<models::Cave> cave;
  installer::bfs::Receipt receipt;
};

struct ExistingCave {
  std::string id;
  std::string installLocationID;
  std::string installFolderName;
};

// Missing and non-numeric values give 0, which the importer reads as "not set". A fraction is cut
// off, so 12.7 gives 12.
int64_t IntOf(const Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  return v->IsInt() ? v->AsInt() : int64_t(v->NumberAsDouble());
}

std::string TextOf(const Value* v) { return v != nullptr && v->IsString() ? v->AsString() : std::string(); }

LegacyCave DecodeLegacyCave(const Value& v) {
  // Only a value that is not an object is an error. Single fields of the wrong type fall back to
  // their defaults, so one odd field does not lose the whole record.
  if (!v.IsObject()) throw core::New("legacy cave: not an object");
  LegacyCave c;
  c.id = TextOf(v.Find("id"));
  c.gameId = IntOf(v.Find("gameId"));
  c.uploadId = IntOf(v.Find("uploadId"));
  c.buildId = IntOf(v.Find("buildId"));
  if (const Value* t = v.Find("lastTouched"); t != nullptr && t->IsNumber()) c.lastTouched = t->NumberAsDouble();
  if (const Value* s = v.Find("secondsRun"); s != nullptr && s->IsNumber()) c.secondsRun = s->NumberAsDouble();
  // Kept in its raw form because number and text are read differently later. A null or any other
  // type leaves it unset, which leads to the file time fallback in ImportLegacyCave.
  if (const Value* at = v.Find("installedAt"); at != nullptr && (at->IsNumber() || at->IsString())) {
    c.installedAt = *at;
  }
  c.pathScheme = IntOf(v.Find("pathScheme"));
  c.installLocation = TextOf(v.Find("installLocation"));
  c.installFolder = TextOf(v.Find("installFolder"));
  return c;
}

// The whole of `file`, up to the size bound of a receipt: a record is
// small, and a file that is not one may be of any size.
std::string ReadRecord(core::io::OsFile& file) {
  std::vector<std::byte> b = core::io::ReadBounded(file, int64_t(installer::bfs::kMaxReceiptSize));
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A record file of the legacy market folder: a regular file only, so that
// a FIFO or a device there is refused, not waited on or read forever.
std::string ReadWholeFile(const std::string& path) {
  core::io::OsFile file = core::io::OpenRegular(path);
  return ReadRecord(file);
}

// A file of the game folder's ".vestoria", opened beneath the game folder:
// a link that leads out of it is refused, and so is anything but a regular
// file.
core::io::OsFile OpenDotFile(const std::string& folder, std::string_view name) {
  core::io::Root root = core::io::Root::Open(folder);
  return core::io::OpenRegularBeneath(root, fmt::format("{}/{}", installer::bfs::kDotVestoria, name));
}

// Lists every entry but "." and "..", plain files and hidden names included, so callers must cope
// with entries that are not game folders. Throws when the folder cannot be opened.
std::vector<std::string> ListNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) throw core::ErrnoError("open", folder);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the order of tasks, and so which of two duplicates
  // wins, the same on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// Adds a slash only when needed: "/games" and "/games/" with "hop" both give "/games/hop". It does
// not check b, so names from a record go through IsPlainName first.
std::string Join(const std::string& a, const std::string& b) {
  if (!a.empty() && a.back() == '/') return a + b;
  return a + "/" + b;
}

// A folder name from a record must stay one entry inside its location.
bool IsPlainName(const std::string& name) {
  // "hop" passes, while "..", "a/b" and the empty name do not. A NUL is refused because system
  // calls stop reading at it and would act on a shorter path than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Milliseconds since the epoch become whole seconds: 1999 gives second 1.
core::Time FromJSTimestamp(double millis) { return core::Time::FromUnix(int64_t(std::trunc(millis / 1000))); }

// Runs `fn`; whatever it throws comes back as an error.
template <class F>
std::optional<core::Error> Guard(F&& fn) {
  // Lets a loop log one bad entry and go on with the next. It catches everything, not just
  // core::Error, so a standard library exception does not end the scan either.
  try {
    fn();
    return std::nullopt;
  } catch (...) {
    return core::FromCurrentException();
  }
}

// Works in two phases: DoMarket and DoInstallLocations only collect tasks from the disk, then
// ImportLegacyCave checks each against the service and fills imported_. Saving is left to the
// caller, after the client's consent. The request context and the connection are held by reference
// and must outlive the scan.
class ScanContext {
 public:
  ScanContext(bolvind::RequestContext& rc, orvane::Conn& conn, std::string market)
      : rc_(rc), conn_(conn), legacyMarketPath_(std::move(market)) {}

  void Do() {
    // Locations and known caves are loaded before collecting, since the duplicate check and the
    // lookup by ID rest on them.
    models::MustSelect(conn_, &installLocations_, orvane::Cond());
    models::MustExecRaw(
        conn_, "SELECT id, install_location_id, install_folder_name FROM caves",
        [&](orvane::Stmt& row) {
          existingCaves_.push_back(ExistingCave{row.ColumnIsNull(0) ? "" : row.ColumnText(0),
                                                row.ColumnIsNull(1) ? "" : row.ColumnText(1),
                                                row.ColumnIsNull(2) ? "" : row.ColumnText(2)});
        });
    // The market goes first on purpose of order: when a folder has both a market record and a
    // receipt, the market task is imported first, with its run time and last use, and the later
    // task is then dropped by HasCaveAtLoc.
    if (!legacyMarketPath_.empty()) DoMarket();
    DoInstallLocations();
    if (tasks_.empty()) return;

    auto start = core::Time::Now();
    rc_.Consumer.Opf("Scanning {} entries", tasks_.size());
    rc_.StartProgress();
    for (size_t i = 0; i < tasks_.size(); ++i) {
      // Progress is reported before each task, so four tasks give 0, 0.25, 0.5 and 0.75;
      // EndProgress closes it.
      rc_.Consumer.Progress(double(i) / double(tasks_.size()));
      // An exception, for example from a failed service call, costs just this entry and becomes a
      // warning.
      if (auto err = Guard([&] { ImportLegacyCave(tasks_[i]); })) rc_.Consumer.Warn(err->Message());
    }
    rc_.EndProgress();
    rc_.Consumer.Statf("Scanned {} entries in {}", numScanned_, core::Time::Now().Sub(start).String());
    rc_.Consumer.Statf("Found {} caves to import", imported_.size());
    for (const auto& [id, ic] : imported_) {
      rc_.Consumer.Infof("- {}", cmd::operate::GameToString(ic.cave->Game.get()));
      cmd::operate::LogUpload(&rc_.Consumer, ic.cave->Upload.get(), ic.cave->Build.get());
      rc_.Consumer.Infof("  {} @ {}", webrig::progress::FormatBytes(ic.cave->InstalledSize), FolderOf(*ic.cave));
      rc_.Consumer.Infof("");
    }
  }

  std::map<std::string, ImportedCave>& Imported() { return imported_; }

  std::string FolderOf(const models::Cave& cave) const {
    const models::InstallLocation* loc = LocationByID(cave.InstallLocationID);
    // Caves in imported_ have a location that was looked up before they were stored, so they get
    // the full path. The bare folder name is the answer for an unknown location.
    return loc != nullptr ? Join(loc->Path, cave.InstallFolderName) : cave.InstallFolderName;
  }

 private:
  // The pointer stays valid as long as installLocations_ is left alone, which holds after the load
  // at the start of Do.
  const models::InstallLocation* LocationByID(const std::string& id) const {
    for (const auto& l : installLocations_) {
      if (l->ID == id) return l.get();
    }
    return nullptr;
  }

  // Compares by place, not by cave ID, because a cave built from a current receipt gets a new ID
  // on each scan. The second loop matters in the import phase, when an earlier task may have
  // claimed the same folder.
  bool HasCaveAtLoc(const std::string& location_id, const std::string& folder) const {
    for (const auto& e : existingCaves_) {
      if (e.installLocationID == location_id && e.installFolderName == folder) return true;
    }
    for (const auto& [id, ic] : imported_) {
      if (ic.cave->InstallLocationID == location_id && ic.cave->InstallFolderName == folder) return true;
    }
    return false;
  }

  void DoMarket() {
    std::string caves_path = Join(legacyMarketPath_, "caves");
    std::vector<std::string> names;
    try {
      names = ListNames(caves_path);
    } catch (const core::Error& e) {
      // A missing caves folder is no error: the scan goes on with the install locations.
      rc_.Consumer.Infof("Could not list caves path, skipping: {}", e.Message());
      return;
    }
    for (const auto& name : names) {
      auto err = Guard([&] {
        Value v = core::record::ParseJSON(ReadWholeFile(Join(caves_path, name)));
        auto cave = std::make_shared<LegacyCave>(DecodeLegacyCave(v));
        if (imported_.count(cave->id) == 0) tasks_.push_back(Task{cave, std::nullopt});
      });
      if (err) rc_.Consumer.Errorf("While handling entry {}: {}", name, err->Message());
    }
  }

  void DoInstallLocations() {
    for (const auto& loc : installLocations_) {
      rc_.Consumer.Opf("Scanning install location {}...", loc->Path);
      std::vector<std::string> names;
      try {
        names = ListNames(loc->Path);
      } catch (const core::Error& e) {
        rc_.Consumer.Warnf("Could not process install location {}: {:+}", loc->Path, e);
        rc_.Consumer.Warnf("Skipping...");
        // A location that cannot be read, such as one on an absent drive, does not keep the others
        // from being scanned.
        continue;
      }
      for (const auto& name : names) {
        auto err = Guard([&] { DoEntry(*loc, name); });
        if (err) rc_.Consumer.Errorf("While handling entry {}: {}", name, err->Message());
      }
    }
  }

  void DoEntry(const models::InstallLocation& loc, const std::string& name) {
    // "downloads" holds the staging folders of queued jobs, not games. Known installs are left out
    // here too, before any of their files are opened.
    if (name == "downloads" || HasCaveAtLoc(loc.ID, name)) return;
    std::string folder = Join(loc.Path, name);
    struct stat st {};
    // lstat only asks whether the entry exists and does not follow a link; OpenDotFile deals with
    // where a link leads. Plain files in the location drop out here as well, since nothing can lie
    // beneath them.
    if (::lstat(Join(folder, ".vestoria").c_str(), &st) != 0) return;

    std::shared_ptr<installer::bfs::Receipt> receipt;
    try {
      receipt = installer::bfs::ReadReceipt(folder);
    } catch (const core::Error& e) {
      // The receipt stays null after a failed read, so the entry still has a chance through its
      // legacy receipt.
      rc_.Consumer.Warnf("While reading receipt in ({}): {}", folder, e.Message());
    }
    std::string legacy_path = Join(Join(folder, ".vestoria"), "receipt.json");
    std::string legacy_text;
    try {
      core::io::OsFile legacy = OpenDotFile(folder, "receipt.json");
      legacy_text = ReadRecord(legacy);
    } catch (const core::Error& e) {
      // Missing is usual; anything else (a FIFO, a device, a huge file)
      // is said, and the entry is skipped unless the receipt stands.
      if (!core::IsNotExist(e)) {
        rc_.Consumer.Warnf("While reading legacy receipt in ({}): {}", folder, e.Message());
        if (!receipt) return;
      }
    }

    if (receipt) {
      // The time of the receipt file serves as the install time. If it cannot be opened, the
      // exception ends this entry and is logged by DoInstallLocations.
      core::Time mtime = OpenDotFile(folder, "receipt.json.gz").Stat().ModTime();
      if (!receipt->Game || !receipt->Upload) throw core::New("receipt lacks game or upload");
      auto cave = std::make_shared<LegacyCave>();
      // No cave ID is taken from the receipt, so a new one is made for the import.
      cave->id = core::NewUUIDv4();
      cave->gameId = receipt->Game->ID;
      cave->uploadId = receipt->Upload->ID;
      cave->buildId = receipt->Build ? receipt->Build->ID : 0;
      // Written as UTC text in whole seconds, which ImportLegacyCave parses back in its text
      // branch.
      cave->installedAt = Value(core::Time::FromUnix(mtime.Unix()).UTC().Format3339());
      // The one scheme that ImportLegacyCave accepts: a location ID plus a folder name.
      cave->pathScheme = 2;
      cave->installLocation = loc.ID;
      cave->installFolder = name;
      tasks_.push_back(Task{cave, receipt->Files});
      return;
    }

    rc_.Consumer.Infof("Reading legacy tovik recept from {}", legacy_path);
    std::shared_ptr<LegacyCave> cave;
    std::optional<std::vector<std::string>> files;
    try {
      Value v = core::record::ParseJSON(legacy_text);
      if (!v.IsObject()) throw core::New("legacy receipt: not an object");
      // Without a cave object the task is still queued with a null cave; the importer counts it,
      // logs it and skips it.
      if (const Value* c = v.Find("cave"); c != nullptr && !c->IsNull()) {
        cave = std::make_shared<LegacyCave>(DecodeLegacyCave(*c));
      }
      if (const Value* f = v.Find("files"); f != nullptr && f->IsArray()) {
        // An empty array still yields a present list. Entries that are not text are dropped, so
        // ["a", 3, "b"] gives a and b.
        files.emplace();
        for (const auto& p : f->AsArray()) {
          if (p.IsString()) files->push_back(p.AsString());
        }
      }
    } catch (const core::Error& e) {
      rc_.Consumer.Errorf("Could not unmarshal legacy tovik receipt: {}", e.Message());
      rc_.Consumer.Errorf("Skipping...");
      return;
    }
    if (cave && imported_.count(cave->id) != 0) return;
    // The record may carry a location ID that this database does not use. The folder was found
    // under loc, so that ID is the right one, and without the change LocationByID could find
    // nothing.
    if (cave && cave->installLocation != loc.ID) {
      rc_.Consumer.Infof("Mapping found location ID from ({}) to existing ({})", cave->installLocation, loc.ID);
      cave->installLocation = loc.ID;
    }
    tasks_.push_back(Task{cave, std::move(files)});
  }

  // Runs the cheap checks on the record first, then the disk, then the service, and configures
  // last. A logged return or an exception before the end leaves imported_ untouched, so no
  // half-filled cave can reach the caller.
  void ImportLegacyCave(const Task& task) {
    numScanned_++;
    const auto& lc = task.cave;
    if (!lc) return rc_.Consumer.Errorf("Nil cave, skipping...");
    if (lc->id.empty()) return rc_.Consumer.Errorf("No cave ID, skipping...");
    if (imported_.count(lc->id) != 0) return;
    if (lc->uploadId == 0) return rc_.Consumer.Errorf("No upload ID, skipping...");
    if (lc->installLocation.empty()) return rc_.Consumer.Errorf("No install location, skipping...");
    if (lc->installFolder.empty()) return rc_.Consumer.Errorf("No folder, skipping...");
    if (lc->pathScheme != 2) return rc_.Consumer.Errorf("Unsupported path scheme, skipping...");
    // A record's folder name is outside input: it must name one entry of
    // its location, never a path out of it.
    if (!IsPlainName(lc->installFolder)) {
      return rc_.Consumer.Errorf("Invalid install folder ({}), skipping...", lc->installFolder);
    }
    // Asked again although DoEntry has asked already: market tasks were not checked before, and an
    // earlier task may have imported this folder since.
    if (HasCaveAtLoc(lc->installLocation, lc->installFolder)) return;
    const models::InstallLocation* loc = LocationByID(lc->installLocation);
    if (loc == nullptr) {
      return rc_.Consumer.Errorf("Cave refers to non-existent install location ({}), skipping", lc->installLocation);
    }
    std::string folder = Join(loc->Path, lc->installFolder);
    struct stat st {};
    // Checked before the service is contacted, so a record whose folder is gone costs no requests.
    if (::stat(folder.c_str(), &st) != 0) {
      return rc_.Consumer.Errorf("Skipping: {}", core::ErrnoError("stat", folder).Message());
    }
    rc_.Consumer.Infof("Item ({})", folder);

    // The key and the credentials belong to this game, and all three service calls below use them.
    cmd::operate::GameAccess access = cmd::operate::AccessForGameID(conn_, lc->gameId);
    auto client = rc_.Client(access.APIKey);
    std::shared_ptr<vestapi::Game> game;
    std::vector<std::shared_ptr<vestapi::Upload>> uploads;
    // Both answers are required. A failure gets this text as context and leaves the function, to
    // be logged as a warning in Do.
    core::Wrapped("fetching game and uploads", [&] {
      game = client->GetGame({std::to_string(lc->gameId), access.Credentials}).Game;
      uploads = client->ListGameUploads({std::to_string(lc->gameId), access.Credentials}).Uploads;
    });
    std::shared_ptr<vestapi::Upload> upload;
    // The upload must still be in the game's list as this account sees it. Null entries are passed
    // over.
    for (const auto& u : uploads) {
      if (u && u->ID == lc->uploadId) {
        upload = u;
        break;
      }
    }
    if (!upload) return rc_.Consumer.Errorf("Could not find upload {} on server, skipping...", lc->uploadId);

    std::shared_ptr<vestapi::Build> build;
    if (lc->buildId != 0) {
      try {
        // A build that cannot be fetched is tolerated, unlike a missing upload: the cave is stored
        // with no build and BuildID 0.
        build = client->GetBuild({lc->buildId, access.Credentials}).Build;
      } catch (const core::Error& e) {
        rc_.Consumer.Warnf("Could not find build {}: {}", lc->buildId, e.Message());
        rc_.Consumer.Warnf("...an update will automatically be queued");
      }
    }

    std::optional<core::Time> last_touched;
    // Zero means the record had no such time; converting it would claim a last use in 1970.
    if (lc->lastTouched != 0) last_touched = FromJSTimestamp(lc->lastTouched);
    std::optional<core::Time> installed_at;
    // Numbers are taken as JavaScript milliseconds and text as an RFC 3339 date. A text that does
    // not parse leaves the time unset; the file time is used just when the record had neither
    // form.
    if (lc->installedAt && lc->installedAt->IsNumber()) {
      rc_.Consumer.Infof("Reading installed at from timestamp {}", core::record::ToJSON(*lc->installedAt));
      installed_at = FromJSTimestamp(lc->installedAt->NumberAsDouble());
    } else if (lc->installedAt && lc->installedAt->IsString()) {
      rc_.Consumer.Infof("Reading installed at from date {}", lc->installedAt->AsString());
      if (auto t = core::Time::TryParse3339(lc->installedAt->AsString())) installed_at = t->UTC();
    } else {
      rc_.Consumer.Warnf("Unable to get installed at timestamp, going with legacy receipt mtime");
      try {
        installed_at = OpenDotFile(folder, "receipt.json").Stat().ModTime().UTC();
      } catch (const core::Error&) {
        // No receipt to date it by: the cave goes without an install time.
      }
    }

    auto cave = std::make_shared<models::Cave>();
    cave->ID = lc->id;
    cave->InstallLocationID = loc->ID;
    cave->InstallFolderName = lc->installFolder;
    cave->Game = game;
    cave->GameID = game ? game->ID : lc->gameId;
    cave->Upload = upload;
    cave->UploadID = upload->ID;
    cave->Build = build;
    cave->BuildID = build ? build->ID : 0;
    cave->SecondsRun = int64_t(std::trunc(lc->secondsRun));
    cave->LastTouchedAt = last_touched;
    cave->InstalledAt = installed_at;

    const vaska::Runtime& runtime = vaska::CurrentRuntime();
    rc_.Consumer.Opf("Configuring cave for {}", runtime.String());
    // Looks at the files in the folder to find what can be launched and the total size. If it
    // throws, the cave is not imported.
    fennic::Verdict verdict =
        core::Wrapped("configuring cave", [&] { return manager::Configure(&rc_.Consumer, folder, runtime); });
    cmd::operate::CandidateList candidates = verdict.Candidates.value_or(cmd::operate::CandidateList{});
    candidates = cmd::operate::FilterCandidates(nullptr, runtime, folder, candidates);
    candidates = cmd::operate::FilterSetupExes(nullptr, folder, candidates);
    // An empty list is stored as no list at all. Filtering has to be finished before SetVerdict,
    // which is handed the result.
    verdict.Candidates = candidates.empty() ? std::nullopt : std::optional(candidates);
    cave->SetVerdict(verdict);
    cave->InstalledSize = verdict.TotalSize;

    ImportedCave ic;
    ic.cave = cave;
    ic.receipt.Game = game;
    ic.receipt.Upload = upload;
    ic.receipt.Build = build;
    // The receipt is rebuilt from the service's present data; only the file list comes from the
    // old record, and it is unset for market caves.
    ic.receipt.Files = task.files;
    // The key is read from cave, not from ic, because ic is moved from in the same call.
    imported_.emplace(cave->ID, std::move(ic));
    // Sent for each game as it is found, so the client can show results before it is asked to
    // confirm.
    bolvind::messages::InstallLocationsScanYield.Notify(rc_, {game});
  }

  bolvind::RequestContext& rc_;
  orvane::Conn& conn_;
  std::string legacyMarketPath_;
  // Keyed by cave ID, which rejects a second record of the same cave and fixes the order of the
  // summary and of the saves.
  std::map<std::string, ImportedCave> imported_;
  std::vector<ExistingCave> existingCaves_;
  std::vector<std::shared_ptr<models::InstallLocation>> installLocations_;
  int64_t numScanned_ = 0;
  // Filled completely before the import loop starts; the loop only reads it.
  std::vector<Task> tasks_;
};

}  // namespace

// Scans, asks the client once for the whole set, then saves each cave and its receipt. Failures of
// single entries are logged and show up just in the counts; a failed scan or question ends the
// request with an error.
bolvind::InstallLocationsScanResult InstallLocationsScan(bolvind::RequestContext& rc,
                                                         const bolvind::InstallLocationsScanParams& params) {
  database::Conn conn = rc.GetConn();
  ScanContext scan(rc, conn, params.LegacyMarketPath);
  core::Wrapped("scanning install locations", [&] { scan.Do(); });
  auto& imported = scan.Imported();
  bolvind::InstallLocationsScanResult res;
  // Set before the question, so the count is also returned when the client declines.
  res.NumFoundItems = int64_t(imported.size());
  if (imported.empty()) {
    rc.Consumer.Infof("No items found");
    return res;
  }
  bolvind::InstallLocationsScanConfirmImportResult answer = core::Wrapped("asking to confirm import", [&] {
    return bolvind::messages::InstallLocationsScanConfirmImport.Call(rc, {res.NumFoundItems});
  });
  if (!answer.Confirm) {
    rc.Consumer.Infof("Not importing anything by user's request");
    return res;
  }
  for (auto& [id, ic] : imported) {
    // Each cave is saved on its own, so one failure does not stop the rest: with three found and
    // one failing, NumFoundItems is 3 and NumImportedItems is 2. The binding is named again in the
    // capture because not every compiler lets a lambda capture a structured binding directly.
    if (auto err = Guard([&, &ic = ic] { ic.cave->SaveWithAssocs(conn); })) {
      rc.Consumer.Errorf("Could not import: {}", err->Message());
    } else {
      res.NumImportedItems++;
    }
    // Comes after the count, so a receipt that cannot be written is logged but does not undo the
    // import or lower the number.
    if (auto err = Guard([&, &ic = ic] { ic.receipt.WriteReceipt(scan.FolderOf(*ic.cave)); })) {
      rc.Consumer.Errorf("Could not write receipt: {}", err->Message());
    }
  }
  // Given back after the last save, since the scan and the saves share this one connection.
  rc.PutConn(std::move(conn));
  return res;
}

}  // namespace endpoints::install
