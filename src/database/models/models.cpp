#include "database/models/models.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/log.h"
#include "database/models/records.h"
#include "database/models/caves.h"
#include "quarn/state/consumer.h"
#include "vestapi/records.h"

namespace models {
namespace {

using core::record::Describe;

// Read once, at process start.
const bool kLogSql = [] {
  const char* env = std::getenv("VESTORIA_SQL_DEBUG");
  return env != nullptr && std::string_view(env) == "1";
}();

const quarn::state::Consumer& DbConsumer() {
  static const quarn::state::Consumer* consumer = [] {
    auto* c = new quarn::state::Consumer();
    if (kLogSql) {
      c->OnMessage = [](std::string_view level, std::string_view message) {
        core::log::Printf("[orvane] [{}] {}", level, message);
      };
    }
    return c;
  }();
  return *consumer;
}

thread_local const orvane::Conn* current_conn = nullptr;

// Codecs by connection; never destroyed (connections may close at exit).
struct Registry {
  std::shared_mutex mu;
  std::map<const orvane::Conn*, std::shared_ptr<const orvane::SecretCodec>> codecs;
};
Registry& Codecs() {
  static Registry* registry = new Registry();
  return *registry;
}

std::shared_ptr<const orvane::SecretCodec> CurrentCodec() {
  if (current_conn == nullptr) return nullptr;
  Registry& r = Codecs();
  std::shared_lock<std::shared_mutex> lock(r.mu);
  auto it = r.codecs.find(current_conn);
  return it == r.codecs.end() ? nullptr : it->second;
}

// The context's one codec: hands each value to the codec of the connection
// the calling wrapper runs on.
class ConnCodec final : public orvane::SecretCodec {
 public:
  std::string Seal(std::string_view table, std::string_view column, std::string_view key,
                   std::string_view plain) const override {
    auto codec = CurrentCodec();
    // Never store a secret in clear for want of a key.
    if (!codec) throw core::Errorf("sealing {}.{}: no key for secret columns on this connection", table, column);
    return codec->Seal(table, column, key, plain);
  }
  std::optional<std::string> Open(std::string_view table, std::string_view column, std::string_view key,
                                  std::string_view stored) const override {
    auto codec = CurrentCodec();
    if (!codec) return std::nullopt;
    return codec->Open(table, column, key, stored);
  }
};

}  // namespace

namespace detail {
ConnScope::ConnScope(const orvane::Conn& conn) : previous_(current_conn) { current_conn = &conn; }
ConnScope::~ConnScope() { current_conn = previous_; }
}  // namespace detail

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
  };
  return models;
}

orvane::Context& OrvaneContext() {
  // A function-local static: its first build is guarded, so two threads
  // starting together still share one context. Never destroyed.
  static orvane::Context* context = [] {
    try {
      auto ctx = orvane::Context::New(Models(), [](std::string_view line) { DbConsumer().Debug(line); });
      ctx->SetLog(kLogSql);
      ctx->SetSecretCodec(std::make_shared<ConnCodec>());
      return ctx.release();
    } catch (const core::Error& e) {
      throw core::Panic(e);
    }
  }();
  return *context;
}

void Must(const std::optional<core::Error>& err) {
  if (err) throw core::Panic(*err);
}

void RegisterSecrets(const orvane::Conn& conn, std::shared_ptr<const orvane::SecretCodec> codec) {
  Registry& r = Codecs();
  std::unique_lock<std::shared_mutex> lock(r.mu);
  r.codecs[&conn] = std::move(codec);
}

void UnregisterSecrets(const orvane::Conn& conn) {
  Registry& r = Codecs();
  std::unique_lock<std::shared_mutex> lock(r.mu);
  r.codecs.erase(&conn);
}

void Exec(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::ResultFn& fn) {
  detail::ConnScope scope(conn);
  OrvaneContext().Exec(conn, stmt, fn);
}
void MustExec(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::ResultFn& fn) {
  MustCall([&] { Exec(conn, stmt, fn); });
}
void Exec(orvane::Conn& conn, const orvane::DeleteStatement& stmt, const orvane::ResultFn& fn) {
  detail::ConnScope scope(conn);
  OrvaneContext().Exec(conn, stmt, fn);
}
void MustExec(orvane::Conn& conn, const orvane::DeleteStatement& stmt, const orvane::ResultFn& fn) {
  MustCall([&] { Exec(conn, stmt, fn); });
}

void ExecWithSearch(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::Search& search,
                    const orvane::ResultFn& fn) {
  detail::ConnScope scope(conn);
  OrvaneContext().ExecWithSearch(conn, stmt, search, fn);
}
void MustExecWithSearch(orvane::Conn& conn, const orvane::SelectStatement& stmt, const orvane::Search& search,
                        const orvane::ResultFn& fn) {
  MustCall([&] { ExecWithSearch(conn, stmt, search, fn); });
}

std::optional<core::Time> ColumnTime(const orvane::Stmt& stmt, int column) { return stmt.ColumnTime(column); }

}  // namespace models
