/*
 * Keeps the state of a staged operation on disk so that it can be resumed. LoadContext reads the
 * context file into root_, one member per subcontext; Load decodes a member on request, and Save
 * replaces it and rewrites the whole file. Access secrets are sealed on the way out and opened on
 * the way in. Messages go to the caller's consumer and to a log in the stage folder until Release
 * closes it; Retire then removes the context and the folder.
 */
#include "cmd/operate/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "bolvind/request_context.h"
#include "cmd/operate/safety.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "core/record/lenient.h"
#include "core/time.h"
#include "database/pool.h"
#include "database/secrets.h"
#include "installer/bfs/crashpoint.h"
#include "quarn/pwr/bowl/bowl.h"

namespace cmd::operate {

// The JSON names are the stored format: renaming one makes state staged earlier unreadable under
// the new name. Empty fields are left out.
VESTORIA_RECORD(InstallSubcontextState) {
  FIELD(DownloadSessionID).Json("downloadSessionId").OmitEmpty();
  FIELD(InstallerInfo).Json("installerInfo").OmitEmpty();
  FIELD(IsAvailableLocally).Json("isAvailableLocally").OmitEmpty();
  FIELD(FirstInstallResult).Json("firstInstallResult").OmitEmpty();
  FIELD(SecondInstallerInfo).Json("secondInstallerInfo").OmitEmpty();
  FIELD(UpgradePath).Json("upgradePath").OmitEmpty();
  FIELD(UpgradePathIndex).Json("upgradePathIndex").OmitEmpty();
  FIELD(PatchStepStarted).Json("patchStepStarted").OmitEmpty();
  FIELD(PatchStepCommitted).Json("patchStepCommitted").OmitEmpty();
  FIELD(PatchCommitPlan).Json("patchCommitPlan").OmitEmpty();
  FIELD(CopiedFromPeer).Json("copiedFromPeer").OmitEmpty();
}

// The description has to match the type GetData points to, because Load and Save copy, decode and
// write that data through it.
const core::record::RecordDesc& MetaSubcontext::Desc() const { return core::record::Describe<InstallParams>(); }
const core::record::RecordDesc& InstallSubcontext::Desc() const {
  return core::record::Describe<InstallSubcontextState>();
}

// --- the operation log

class LogFile {
 public:
  explicit LogFile(core::io::OsFile file) : file_(std::move(file)) {}
  // One write: lines of concurrent writers do not interleave (O_APPEND).
  void Write(const std::string& line) {
    // The acquire here pairs with the release in Close. A line that comes after closing is dropped
    // silently.
    if (closed_.load(std::memory_order_acquire)) return;
    // A failed or short write costs log text but never fails the operation.
    [[maybe_unused]] ssize_t n = ::write(file_.Fd(), line.data(), line.size());
  }
  // Later writes are dropped; the descriptor stays open until the last
  // consumer holding it is gone, so it is never reused under a late writer.
  void Close() { closed_.store(true, std::memory_order_release); }

 private:
  core::io::OsFile file_;
  std::atomic<bool> closed_{false};
};

namespace {

// The number a log line's "level" member carries for a consumer's level
// name: trace 10 ... fatal 60, else 30.
int LogLineLevel(std::string_view level) {
  if (level == "trace") return 10;
  if (level == "debug") return 20;
  if (level == "info") return 30;
  if (level == "warning") return 40;
  if (level == "error") return 50;
  if (level == "fatal") return 60;
  return 30;
}

}  // namespace

quarn::state::Consumer TeeConsumer(const quarn::state::Consumer& inner, std::shared_ptr<LogFile> log) {
  quarn::state::Consumer c = inner;
  // The callback shares ownership of the log, so copies of this consumer may outlive the operation
  // and still call it.
  c.OnMessage = [on_message = inner.OnMessage, log = std::move(log)](std::string_view level, std::string_view msg) {
    if (on_message) on_message(level, msg);
    if (!log) return;
    std::string line;
    // Room for the fixed members around the message; the string grows if escaping needs more.
    line.reserve(msg.size() + 64);
    line += "{\"level\":";
    line += std::to_string(LogLineLevel(level));
    line += ",\"msg\":";
    // Quoting also escapes line breaks, so a message of several lines stays one line of the log.
    core::record::AppendQuoted(&line, msg);
    line += ",\"name\":\"bolvin\",\"time\":";
    // Nanoseconds divided by 1000000 give milliseconds since the Unix epoch.
    line += std::to_string(core::Time::Now().UnixNano() / 1000000);
    line += "}\n";
    log->Write(line);
  };
  return c;
}

// --- sealing the staged access

namespace {

// Part of the place that SealField and OpenField both pass to the box; it, the column names and
// "meta" have to stay the same in both directions.
constexpr std::string_view kSealTable = "operate-context";

void SealField(const database::SecretBox& box, std::string_view column, std::string& value) {
  // An empty value stays empty, and one already sealed is not sealed again, since OpenField
  // removes a single layer.
  if (!value.empty() && !database::SecretBox::IsSealed(value)) {
    value = box.Seal(value, database::SecretBox::Place(kSealTable, column, "meta"));
  }
}

// False when a sealed value does not open (another key, damaged text).
bool OpenField(const database::SecretBox& box, std::string_view column, std::string& value) {
  // Unsealed text, the empty string included, counts as opened and is left alone. `value` changes
  // only after a successful open.
  if (!database::SecretBox::IsSealed(value)) return true;
  auto clear = box.Open(value, database::SecretBox::Place(kSealTable, column, "meta"));
  if (!clear) return false;
  value = std::move(*clear);
  return true;
}

core::record::WriteOptions ContextWriteOptions() {
  core::record::WriteOptions o;
  o.field_names = true;  // installer information and results carry no names of their own
  return o;
}

}  // namespace

// --- the context

OperationContext::OperationContext(const core::Context& ctx, bolvind::RequestContext& rc, std::string stage_folder)
    : rc_(rc), ctx_(ctx), stage_folder_(std::move(stage_folder)) {}

// Release clears what it has handled, so running it here after Retire does nothing more.
OperationContext::~OperationContext() { Release(); }

std::unique_ptr<OperationContext> OperationContext::LoadContext(const core::Context& ctx,
                                                                bolvind::RequestContext& rc,
                                                                const std::string& stage_folder,
                                                                std::shared_ptr<const database::SecretBox> secrets) {
  // The folder must exist before the pid file and the log can be created in it; a failure ends the
  // load with this prefix.
  core::Wrapped("creating staging folder", [&] { core::io::MkdirAll(stage_folder, 0755); });

  std::string pid_path = core::io::JoinPath(stage_folder, kPidFile);
  // Doubled braces are literal ones in fmt, so process 4242 writes {"pid":4242}.
  std::string pid_json = fmt::format("{{\"pid\":{}}}", static_cast<int64_t>(::getpid()));
  try {
    auto f = core::io::OpenFile(pid_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    f.Write(core::io::AsBytes(pid_json));
    f.Close();
  } catch (const core::Error& e) {
    // A missing pid file is tolerated, whereas a log that cannot be opened ends the load below.
    rc.Consumer.Warnf("Could not open write pid file: {}", e.Message());
  }

  std::shared_ptr<LogFile> log;
  try {
    log = std::make_shared<LogFile>(
        core::io::OpenFile(core::io::JoinPath(stage_folder, kLogFile), O_WRONLY | O_APPEND | O_CREAT, 0644));
  } catch (const core::Error& e) {
    rc.Consumer.Warnf("Could not open operate log: {}", e.Message());
    throw;
  }

  std::unique_ptr<OperationContext> oc(new OperationContext(ctx, rc, stage_folder));
  oc->log_ = log;
  oc->pid_file_path_ = pid_path;
  oc->secrets_ = std::move(secrets);
  oc->consumer_ = TeeConsumer(rc.Consumer, log);

  std::string path = core::io::JoinPath(stage_folder, kContextFile);
  std::vector<std::byte> bytes;
  bool have = false;
  try {
    bytes = core::io::ReadFile(path);
    have = true;
    oc->has_context_file_ = true;
  } catch (const core::Error& e) {
    // A missing file is the normal start of a new operation and stays silent. Any other error
    // means a file may be there, so it is flagged as present even though nothing was read.
    if (!core::IsNotExist(e)) {
      oc->has_context_file_ = true;
      oc->consumer_.Warnf("While loading context from {}: {}", path, e.Message());
    }
  }
  if (have) {
    try {
      auto doc = core::record::ParseJSON(core::io::AsString(bytes));
      if (!doc.IsObject()) throw core::New("json: the context is not an object");
      // Members are kept parsed but undecoded. Those that are never loaded are written back by
      // Encode, so saving one subcontext does not lose the others.
      for (auto& [key, value] : doc.AsObject()) oc->root_[key].read = std::move(value);
    } catch (const core::Error& e) {
      // After damaged JSON the operation goes on with no stored members, while has_context_file_
      // stays true.
      oc->root_.clear();
      oc->consumer_.Warnf("While decoding context from {}: {}", path, e.Message());
    }
  }
  return oc;
}

const database::SecretBox* OperationContext::Secrets() {
  // A box handed to LoadContext takes precedence; the pool's is fetched once and remembered. The
  // result is null when there is neither.
  if (secrets_) return secrets_.get();
  if (pool_secrets_ == nullptr && rc_.dbPool != nullptr) {
    // The pool's box outlives every connection and the operation.
    rc_.WithConn([&](database::Conn& conn) { pool_secrets_ = &conn.Secrets(); });
  }
  return pool_secrets_;
}

void OperationContext::Load(Subcontext& sub) {
  const std::string key = sub.Key();
  // A second load would overwrite changes made in memory since the first.
  if (loaded_.contains(key)) {
    consumer_.Warnf("Refusing to load subcontext {} a second time", key);
    return;
  }
  auto it = root_.find(key);
  if (it != root_.end()) {
    const auto& desc = sub.Desc();
    // Decoding works on a copy of the current data, so a failure halfway leaves the subcontext
    // untouched. That path also returns before the key is marked as loaded.
    auto scratch = desc.New();
    desc.Copy(scratch.get(), sub.GetData());
    try {
      core::record::Value value =
          it->second.read ? *it->second.read : core::record::ParseJSON(it->second.saved);
      core::record::DecodeLenient(value, desc, scratch.get());
    } catch (const core::Error& e) {
      consumer_.Warnf("Could not load subcontext {}: while decoding, {}", key, e.Message());
      return;
    }
    desc.Copy(sub.GetData(), scratch.get());
    if (auto* meta = dynamic_cast<MetaSubcontext*>(&sub); meta && meta->Data.Access) {
      auto& access = *meta->Data.Access;
      const auto* box = Secrets();
      bool sealed = database::SecretBox::IsSealed(access.APIKey) ||
                    database::SecretBox::IsSealed(access.Credentials.Password) ||
                    database::SecretBox::IsSealed(access.Credentials.Secret);
      // The chain stops at the first value that does not open. The access may then be half opened,
      // so it is dropped as a whole while the other install parameters stay. Access without sealed
      // values needs no box.
      if (sealed && (box == nullptr || !OpenField(*box, "api_key", access.APIKey) ||
                     !OpenField(*box, "password", access.Credentials.Password) ||
                     !OpenField(*box, "secret", access.Credentials.Secret))) {
        consumer_.Warn("The staged game access cannot be opened with this database's key; dropping it");
        meta->Data.Access = nullptr;
      }
    }
  }
  // Also reached when the file has no such member, so the key counts as loaded either way.
  loaded_.insert(key);
}

void OperationContext::Save(Subcontext& sub) {
  const auto& desc = sub.Desc();
  std::string json;
  if (auto* meta = dynamic_cast<MetaSubcontext*>(&sub); meta && meta->Data.Access) {
    const auto* box = Secrets();
    // Refuses to save rather than write the API key and credentials in clear.
    if (box == nullptr) throw core::New("saving staging context: no secret box to seal the game access with");
    InstallParams sealed = meta->Data;
    // Copying the parameters copies just the pointer to the access. Without this separate copy,
    // sealing would replace the live keys the operation still uses.
    sealed.Access = std::make_shared<GameAccess>(*meta->Data.Access);
    SealField(*box, "api_key", sealed.Access->APIKey);
    SealField(*box, "password", sealed.Access->Credentials.Password);
    SealField(*box, "secret", sealed.Access->Credentials.Secret);
    core::record::AppendJSON(&json, desc, &sealed, ContextWriteOptions());
  } else {
    core::record::AppendJSON(&json, desc, sub.GetData(), ContextWriteOptions());
  }
  auto& member = root_[sub.Key()];
  // Kept so that a failed write can be undone: memory then matches the file that is still on disk.
  Member before = member;
  // Encode prefers the parsed form, so the old one must go or the new text would be ignored.
  member.read.reset();
  member.saved = std::move(json);
  installer::bfs::CrashPoint("save");
  try {
    // Replaces the file atomically, so an interruption leaves either the old context or the new
    // one. Mode 0600 limits it to the owner, as it carries the sealed access.
    core::io::WriteFileAtomic(core::io::JoinPath(stage_folder_, kContextFile), core::io::AsBytes(Encode()), 0600);
  } catch (const core::Error&) {
    member = std::move(before);
    throw;
  }
}

std::string OperationContext::Encode() {
  std::string out = "{";
  bool first = true;
  // Joins parsed and already encoded members into one object; saved text goes in verbatim and
  // therefore has to be valid JSON.
  for (const auto& [key, member] : root_) {
    if (!first) out += ',';
    first = false;
    core::record::AppendQuoted(&out, key);
    out += ':';
    if (member.read) {
      core::record::AppendJSON(&out, *member.read);
    } else {
      out += member.saved;
    }
  }
  out += "}\n";
  return out;
}

void OperationContext::Release() {
  if (!pid_file_path_.empty()) {
    ::unlink(pid_file_path_.c_str());
    // The empty path marks the file as removed, so a second call cannot delete a pid file written
    // since.
    pid_file_path_.clear();
  }
  if (log_) {
    // Closing comes before dropping the pointer, because consumer copies may still hold the log
    // and must stop writing to it.
    log_->Close();
    log_.reset();
  }
}

void OperationContext::Retire() {
  rc_.Consumer.Info("Retiring staging context!");
  // Ends logging and removes the pid file before the wipe; messages here go to the request's
  // consumer, as the log is closed from now on.
  Release();
  // The context first (see HasContextFile); a failure is left to the wipe.
  ::unlink(core::io::JoinPath(stage_folder_, kContextFile).c_str());
  installer::bfs::CrashPoint("retire");
  try {
    // A failed wipe is reported as a warning, so it does not turn a finished operation into a
    // failed one.
    SafeWipe(&rc_.Consumer, rc_, stage_folder_);
  } catch (const core::Error& e) {
    rc_.Consumer.Warnf("Could not wipe staging folder: {:+}", e);
  }
}

}  // namespace cmd::operate
