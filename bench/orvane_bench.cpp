// The object mapper against hand-written prepared statements over the raw
// SQLite API: 10,000 games with their game-uploads, uploads and builds
// saved in one savepoint, then read back with every association attached.
// Prints both times and their ratio (one run each, after a warm-up).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/record/describe.h"
#include "orvane/orvane.h"

namespace bench {

// Builds one set of linked rows in memory and pushes it through two functions that do the same
// job, one through the mapper and one through bare SQLite calls. Each function opens its own
// in-memory database, creates the tables, writes the rows, reads them back, reattaches the linked
// records and returns how many rows came back with game, upload and build all present. The main
// function runs both once untimed, then once timed, and compares the counts with the number of
// rows made before it prints a ratio. The input records are shared between the runs through
// pointers, not cloned.
struct Build {
  int64_t ID = 0;
  int64_t Version = 0;
  std::string State;
  std::optional<core::Time> CreatedAt;
};
VESTORIA_RECORD_DECL(Build);
struct Upload {
  int64_t ID = 0;
  std::string Filename;
  int64_t Size = 0;
  int64_t BuildID = 0;
  // The type is written with its full namespace because the member has the same name, which inside
  // this struct would otherwise hide the type.
  std::shared_ptr<::bench::Build> Build;
  std::optional<core::Time> CreatedAt;
};
VESTORIA_RECORD_DECL(Upload);
struct Game {
  int64_t ID = 0;
  std::string Title;
  std::string URL;
  bool CanBeBought = false;
  std::optional<core::Time> CreatedAt;
};
VESTORIA_RECORD_DECL(Game);
// Joins one game to one upload. The two ids are the stored key, while the pointers hold the linked
// records and stay null until something attaches them.
struct GameUpload {
  int64_t GameID = 0;
  std::shared_ptr<::bench::Game> Game;
  int64_t UploadID = 0;
  std::shared_ptr<::bench::Upload> Upload;
  int64_t Position = 0;
};
VESTORIA_RECORD_DECL(GameUpload);

VESTORIA_RECORD(Build) {
  FIELD(ID);
  FIELD(Version);
  FIELD(State);
  FIELD(CreatedAt);
}
VESTORIA_RECORD(Upload) {
  FIELD(ID);
  FIELD(Filename);
  FIELD(Size);
  FIELD(BuildID);
  FIELD(Build);
  FIELD(CreatedAt);
}
VESTORIA_RECORD(Game) {
  FIELD(ID);
  FIELD(Title);
  FIELD(URL);
  FIELD(CanBeBought);
  FIELD(CreatedAt);
}
VESTORIA_RECORD(GameUpload) {
  // GameID and UploadID both carry the key tag, which matches the two-column PRIMARY KEY that
  // RunRaw gives its game_uploads table.
  FIELD(GameID).Tag(R"(orvane:"primary_key")");
  FIELD(Game);
  FIELD(UploadID).Tag(R"(orvane:"primary_key")");
  FIELD(Upload);
  FIELD(Position);
}

constexpr int kGames = 10000;

// Fills the links but leaves GameID, UploadID and the upload's BuildID at 0, so a writer has to
// take those keys from the linked records. The id ranges do not overlap: row 1 has game 1, upload
// 100001 and build 200001, so a key looked up in the wrong table finds nothing.
std::vector<std::shared_ptr<GameUpload>> MakeRows() {
  std::vector<std::shared_ptr<GameUpload>> rows;
  // One timestamp serves all rows. Its nanosecond part is 123456789, so the fraction is not zero
  // when it is formatted.
  core::Time t = core::Time::FromUnixNano(1700000000123456789);
  for (int i = 1; i <= kGames; ++i) {
    auto gu = std::make_shared<GameUpload>();
    gu->Position = i;
    // The values are matched to fields by position, so reordering the fields of Game means
    // reordering them here too.
    gu->Game = std::make_shared<Game>(Game{i, "game " + std::to_string(i), "https://example.org/" + std::to_string(i),
                                           i % 2 == 0, t});
    gu->Upload = std::make_shared<Upload>();
    gu->Upload->ID = 100000 + i;
    gu->Upload->Filename = "file-" + std::to_string(i) + ".zip";
    gu->Upload->Size = i * 1000;
    gu->Upload->CreatedAt = t;
    gu->Upload->Build = std::make_shared<Build>(Build{200000 + i, i, "completed", t});
    rows.push_back(gu);
  }
  return rows;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A step that succeeds reports a row or the end of the statement rather than OK, so all three
// codes pass. Any other code prints the connection's last error and ends the process with status
// 1.
void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

void Exec(sqlite3* db, const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }

size_t RunMapper(const std::vector<std::shared_ptr<GameUpload>>& input) {
  auto ctx = orvane::Context::NewOf<Game, Upload, Build, GameUpload>();
  auto conn = orvane::Conn::Open(":memory:");
  ctx->AutoMigrate(*conn);
  // Copies the vector of pointers only; the records behind them are the ones the caller and RunRaw
  // use.
  auto rows = input;
  ctx->Save(*conn, rows, orvane::Assoc("Game"), orvane::Assoc("Upload", orvane::Assoc("Build")));
  std::vector<std::shared_ptr<GameUpload>> back;
  ctx->Select(*conn, &back, orvane::Cond());
  // Names the same tree of associations as the save, with Build nested under Upload, because the
  // count below needs all three links.
  ctx->Preload(*conn, back, orvane::Assoc("Game"), orvane::Assoc("Upload", orvane::Assoc("Build")));
  size_t n = 0;
  // The test adds 1 for a fully linked row and 0 otherwise. Upload is checked before its Build is
  // reached, so a missing upload is not dereferenced.
  for (const auto& r : back) n += r->Upload && r->Upload->Build && r->Game;
  return n;
}

// The same rows with prepared statements, bound and stepped by hand.
size_t RunRaw(const std::vector<std::shared_ptr<GameUpload>>& rows) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(":memory:", &db), db);
  Exec(db, "CREATE TABLE games (id INTEGER NOT NULL, title TEXT, url TEXT, can_be_bought BOOLEAN, "
           "created_at DATETIME, PRIMARY KEY (id))");
  Exec(db, "CREATE TABLE uploads (id INTEGER NOT NULL, filename TEXT, size INTEGER, build_id INTEGER, "
           "created_at DATETIME, PRIMARY KEY (id))");
  Exec(db, "CREATE TABLE builds (id INTEGER NOT NULL, version INTEGER, state TEXT, created_at DATETIME, "
           "PRIMARY KEY (id))");
  Exec(db, "CREATE TABLE game_uploads (game_id INTEGER NOT NULL, upload_id INTEGER NOT NULL, position INTEGER, "
           "PRIMARY KEY (game_id, upload_id))");
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db);
    return s;
  };
  // The database is new and the keys are distinct, so in this run each row takes the insert path
  // and the conflict clause does not fire.
  sqlite3_stmt* game = prepare("INSERT INTO games (id,title,url,can_be_bought,created_at) VALUES (?,?,?,?,?) "
                               "ON CONFLICT(id) DO UPDATE SET title=excluded.title,url=excluded.url,"
                               "can_be_bought=excluded.can_be_bought,created_at=excluded.created_at");
  sqlite3_stmt* upload = prepare("INSERT INTO uploads (id,filename,size,build_id,created_at) VALUES (?,?,?,?,?) "
                                 "ON CONFLICT(id) DO UPDATE SET filename=excluded.filename,size=excluded.size,"
                                 "build_id=excluded.build_id,created_at=excluded.created_at");
  sqlite3_stmt* build = prepare("INSERT INTO builds (id,version,state,created_at) VALUES (?,?,?,?) "
                                "ON CONFLICT(id) DO UPDATE SET version=excluded.version,state=excluded.state,"
                                "created_at=excluded.created_at");
  sqlite3_stmt* gu = prepare("INSERT INTO game_uploads (game_id,upload_id,position) VALUES (?,?,?) "
                             "ON CONFLICT(game_id,upload_id) DO UPDATE SET position=excluded.position");
  auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. The formatted times are temporaries
    // that are gone before the statement is stepped, so binding without a copy would leave a
    // dangling pointer.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  auto step = [&](sqlite3_stmt* s) {
    Check(sqlite3_step(s), db);
    // A statement must be reset before new values can be bound for the next row.
    sqlite3_reset(s);
  };
  // With no transaction open, the savepoint starts one, and releasing it commits. The 40,000
  // inserts, four per row, therefore share one commit instead of having one each.
  Exec(db, "SAVEPOINT raw");
  for (const auto& r : rows) {
    const Game& g = *r->Game;
    sqlite3_bind_int64(game, 1, g.ID);
    text(game, 2, g.Title);
    text(game, 3, g.URL);
    sqlite3_bind_int(game, 4, g.CanBeBought ? 1 : 0);
    text(game, 5, g.CreatedAt->Format3339Nano());
    step(game);
    const Upload& u = *r->Upload;
    sqlite3_bind_int64(upload, 1, u.ID);
    text(upload, 2, u.Filename);
    sqlite3_bind_int64(upload, 3, u.Size);
    // Takes the key from the linked build, since MakeRows does not set BuildID.
    sqlite3_bind_int64(upload, 4, u.Build->ID);
    text(upload, 5, u.CreatedAt->Format3339Nano());
    step(upload);
    const Build& b = *u.Build;
    sqlite3_bind_int64(build, 1, b.ID);
    sqlite3_bind_int64(build, 2, b.Version);
    text(build, 3, b.State);
    text(build, 4, b.CreatedAt->Format3339Nano());
    step(build);
    sqlite3_bind_int64(gu, 1, g.ID);
    sqlite3_bind_int64(gu, 2, u.ID);
    sqlite3_bind_int64(gu, 3, r->Position);
    step(gu);
  }
  Exec(db, "RELEASE raw");

  auto col_text = [](sqlite3_stmt* s, int i) {
    // The text is fetched before its byte count, so the count describes the UTF-8 form just
    // returned. Columns count from 0 here, while bound parameters above count from 1.
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
  };
  auto col_time = [&](sqlite3_stmt* s, int i) -> std::optional<core::Time> {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return core::Time::TryParse3339(col_text(s, i));
  };
  std::vector<std::shared_ptr<GameUpload>> back;
  sqlite3_stmt* sel = prepare("SELECT game_id, upload_id, position FROM game_uploads");
  while (sqlite3_step(sel) == SQLITE_ROW) {
    auto r = std::make_shared<GameUpload>();
    r->GameID = sqlite3_column_int64(sel, 0);
    r->UploadID = sqlite3_column_int64(sel, 1);
    r->Position = sqlite3_column_int64(sel, 2);
    back.push_back(r);
  }
  std::unordered_map<int64_t, std::shared_ptr<Game>> games;
  sqlite3_stmt* gs = prepare("SELECT id, title, url, can_be_bought, created_at FROM games");
  while (sqlite3_step(gs) == SQLITE_ROW) {
    auto g = std::make_shared<Game>();
    g->ID = sqlite3_column_int64(gs, 0);
    g->Title = col_text(gs, 1);
    g->URL = col_text(gs, 2);
    g->CanBeBought = sqlite3_column_int64(gs, 3) == 1;
    g->CreatedAt = col_time(gs, 4);
    games[g->ID] = g;
  }
  // Builds are loaded before uploads so that each upload can be linked as soon as it is read.
  std::unordered_map<int64_t, std::shared_ptr<Build>> builds;
  sqlite3_stmt* bs = prepare("SELECT id, version, state, created_at FROM builds");
  while (sqlite3_step(bs) == SQLITE_ROW) {
    auto b = std::make_shared<Build>();
    b->ID = sqlite3_column_int64(bs, 0);
    b->Version = sqlite3_column_int64(bs, 1);
    b->State = col_text(bs, 2);
    b->CreatedAt = col_time(bs, 3);
    builds[b->ID] = b;
  }
  std::unordered_map<int64_t, std::shared_ptr<Upload>> uploads;
  sqlite3_stmt* us = prepare("SELECT id, filename, size, build_id, created_at FROM uploads");
  while (sqlite3_step(us) == SQLITE_ROW) {
    auto u = std::make_shared<Upload>();
    u->ID = sqlite3_column_int64(us, 0);
    u->Filename = col_text(us, 1);
    u->Size = sqlite3_column_int64(us, 2);
    u->BuildID = sqlite3_column_int64(us, 3);
    u->CreatedAt = col_time(us, 4);
    if (auto it = builds.find(u->BuildID); it != builds.end()) u->Build = it->second;
    uploads[u->ID] = u;
  }
  size_t n = 0;
  for (const auto& r : back) {
    // An id with no match leaves the pointer null, and the row then drops out of the count.
    if (auto it = games.find(r->GameID); it != games.end()) r->Game = it->second;
    if (auto it = uploads.find(r->UploadID); it != uploads.end()) r->Upload = it->second;
    n += r->Upload && r->Upload->Build && r->Game;
  }
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  for (sqlite3_stmt* s : {game, upload, build, gu, sel, gs, bs, us}) sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

}  // namespace bench

int main() {
  auto rows = bench::MakeRows();
  bench::RunMapper(rows);  // warm-up: model analysis, allocator
  bench::RunRaw(rows);
  // Both timed spans include opening the database, creating tables and preparing statements or
  // models, not just the saving and loading.
  auto t0 = std::chrono::steady_clock::now();
  size_t a = bench::RunMapper(rows);
  auto t1 = std::chrono::steady_clock::now();
  size_t b = bench::RunRaw(rows);
  auto t2 = std::chrono::steady_clock::now();
  // A run that lost rows or links did less work, so its time is not reported.
  if (a != static_cast<size_t>(bench::kGames) || b != static_cast<size_t>(bench::kGames)) {
    std::fprintf(stderr, "wrong result: mapper %zu, raw %zu rows\n", a, b);
    return 1;
  }
  double m = bench::Seconds(t1 - t0), r = bench::Seconds(t2 - t1);
  std::printf("save+preload of %d games with game-uploads, uploads, builds\n", bench::kGames);
  // The ratio is mapper time over raw time: 300 ms against 100 ms prints 3.00x, and a value above
  // 1 means the mapper was slower.
  std::printf("  orvane  %8.1f ms\n  raw     %8.1f ms\n  ratio   %8.2fx\n", m * 1e3, r * 1e3, m / r);
  return 0;
}
