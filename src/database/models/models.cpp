/*
 * Builds the one mapper context from the list of stored record types and passes statements on to
 * it. The context is made on first use and takes its log callback and its log switch from the same
 * cached environment check. Plain wrappers let the mapper's error through, while their Must twins
 * call them inside MustCall, so both run the same statement and differ only in the exception type.
 */
#include "database/models/models.h"

#include <cstdlib>
#include <string>

#include "core/log.h"
#include "database/models/records.h"
#include "database/models/caves.h"
#include "quarn/state/consumer.h"
#include "vestapi/records.h"

namespace models {
namespace {

using core::record::Describe;

// Read once, on first use (no work at start-up).
bool LogSql() {
  static const bool log = [] {
    const char* env = std::getenv("VESTORIA_SQL_DEBUG");
    // The null check must come first, since a string_view cannot be built from a null pointer. The
    // match is exact, so "true" and "11" leave logging off.
    return env != nullptr && std::string_view(env) == "1";
  }();
  return log;
}

const quarn::state::Consumer& DbConsumer() {
  // Never deleted, because the context's log callback uses it and that context also lives until
  // exit.
  static const quarn::state::Consumer* consumer = [] {
    auto* c = new quarn::state::Consumer();
    if (LogSql()) {
      c->OnMessage = [](std::string_view level, std::string_view message) {
        core::log::Printf("[orvane] [{}] {}", level, message);
      };
    }
    return c;
  }();
  return *consumer;
}

}  // namespace

// The context is built from this list alone, so a new stored record type must be added here before
// the mapper can handle it.
const std::vector<const core::record::RecordDesc*>& Models() {
  static const std::vector<const core::record::RecordDesc*> models = {
      &Describe<Profile>(),
      &Describe<ProfileCollection>(),
      &Describe<vestapi::DownloadKey>(),
      &Describe<vestapi::Collection>(),
      &Describe<vestapi::CollectionGame>(),
      &Describe<ProfileGame>(),
      &Describe<vestapi::Game>(),
      &Describe<vestapi::User>(),
      &Describe<Download>(),
      &Describe<Cave>(),
      &Describe<vestapi::GameEmbedData>(),
      &Describe<vestapi::Sale>(),
      &Describe<InstallLocation>(),
      &Describe<vestapi::Upload>(),
      &Describe<vestapi::Build>(),
      &Describe<ProfileData>(),
      &Describe<FetchInfo>(),
      &Describe<GameUpload>(),
      &Describe<Shard>(),
      &Describe<vestapi::ECDSAKey>(),
      &Describe<OculusDevice>(),
      &Describe<OculusCave>(),
      &Describe<OculusOperation>(),
      &Describe<PendingUninstall>(),
  };
  return models;
}

orvane::Context& OrvaneContext() {
  // A function-local static: its first build is guarded, so two threads
  // starting together still share one context. Never destroyed.
  static orvane::Context* context = [] {
    try {
      auto ctx = orvane::Context::New(Models(), [](std::string_view line) { DbConsumer().Debug(line); });
      ctx->SetLog(LogSql());
      return ctx.release();
    } catch (const core::Error& e) {
      // Leaving the initializer by an exception keeps the static unset, so the next call tries to
      // build the context again.
      throw core::Panic(e);
    }
  }();
  return *context;
}

void Must(const std::optional<core::Error>& err) {
  if (err) throw core::Panic(*err);
}

void Exec(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::ResultFn& fn) {
  OrvaneContext().Exec(conn, stmt, fn);
}
void MustExec(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::ResultFn& fn) {
  // The type of stmt picks the matching plain overload, so an error from the callback `fn` also
  // turns into a panic when it is a core::Error.
  MustCall([&] { Exec(conn, stmt, fn); });
}
void Exec(orvane::Conn& conn, const orvane::DeleteStatement& stmt, const orvane::ResultFn& fn) {
  OrvaneContext().Exec(conn, stmt, fn);
}
void MustExec(orvane::Conn& conn, const orvane::DeleteStatement& stmt, const orvane::ResultFn& fn) {
  MustCall([&] { Exec(conn, stmt, fn); });
}

void ExecWithSearch(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::Search& search,
                    const orvane::ResultFn& fn) {
  OrvaneContext().ExecWithSearch(conn, stmt, search, fn);
}
void MustExecWithSearch(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::Search& search,
                        const orvane::ResultFn& fn) {
  MustCall([&] { ExecWithSearch(conn, stmt, search, fn); });
}

std::optional<core::Time> ColumnTime(const orvane::Stmt& stmt, int column) { return stmt.ColumnTime(column); }

}  // namespace models
