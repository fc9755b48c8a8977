/*
 * Opens a name as a readable file, choosing between an empty file for "/dev/null", an HTTP file
 * for web addresses and for schemes with a registered handler, and a local file for the rest. Open
 * applies the options first and, in checking mode, opens a remote name twice and wraps both in a
 * file that compares their answers. Handlers live in one registry behind a mutex; WireStartUp adds
 * one and sets the default consumer and HTTP client.
 */
#include "quarn/eos/eos.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "core/error.h"
#include "core/io/os_file.h"
#include "core/log.h"
#include "core/time.h"
#include "webrig/timeout/http.h"

namespace quarn::eos {

namespace {

constexpr std::string_view kNullName = "/dev/null";

// What "/dev/null" opens as, on every platform.
class EmptyFile final : public core::io::File {
 public:
  void Close() override {}
  size_t Read(core::io::ByteSpan) override { return 0; }
  size_t ReadAt(core::io::ByteSpan, int64_t) override { return 0; }
  // In an empty file the start, the current position and the end coincide, so offset 0 is accepted
  // whatever the whence.
  int64_t Seek(int64_t offset, core::io::Whence) override {
    if (offset != 0) throw core::New("cannot seek into /dev/null");
    return 0;
  }
  core::io::FileInfo Stat() override {
    return core::io::FileInfo(std::string(kNullName), 0, core::io::FileMode(0644), core::Time());
  }
};

// Two opens of one remote name, the reference without read-back: every
// answer of the trainee is checked against the reference's.
class CheckingFile final : public core::io::File {
 public:
  CheckingFile(std::unique_ptr<webrig::htfs::File> reference, std::unique_ptr<webrig::htfs::File> trainee)
      : reference_(std::move(reference)), trainee_(std::move(trainee)) {}

  // The pointer is borrowed; the checking file keeps ownership.
  webrig::htfs::File* Trainee() const { return trainee_.get(); }

  void Close() override {
    // Errors are held back so that both files get closed even when the first close fails. If both
    // fail, the reference's error is thrown.
    std::optional<core::Error> ref_err, trainee_err;
    try {
      reference_->Close();
    } catch (const core::Error& e) {
      ref_err = e;
    }
    try {
      trainee_->Close();
    } catch (const core::Error& e) {
      trainee_err = e;
    }
    if (ref_err) throw *ref_err;
    if (trainee_err) throw *trainee_err;
  }

  size_t Read(core::io::ByteSpan buf) override {
    std::vector<std::byte> ref_buf(buf.size());
    auto [ref_n, ref_err] = Try([&] { return reference_->Read(ref_buf); });
    auto [n, err] = Try([&] { return trainee_->Read(buf); });
    // Errors are compared before counts, because a failed call yields 0 bytes and would otherwise
    // show up as a mere length mismatch.
    CheckErrors(ref_err, err);
    if (ref_n != n) throw core::Errorf("reference read {} bytes, trainee read {}", ref_n, n);
    if (!std::equal(ref_buf.begin(), ref_buf.begin() + static_cast<ptrdiff_t>(n), buf.begin())) {
      throw core::Errorf("found difference in {}-bytes chunk read by reference & trainee", n);
    }
    // Reached with an error only when both files failed; the caller then gets the trainee's.
    if (err) throw *err;
    return n;
  }

  size_t ReadAt(core::io::ByteSpan buf, int64_t offset) override {
    std::vector<std::byte> ref_buf(buf.size());
    auto [ref_n, ref_err] = Try([&] { return reference_->ReadAt(ref_buf, offset); });
    auto [n, err] = Try([&] { return trainee_->ReadAt(buf, offset); });
    CheckErrors(ref_err, err);
    if (ref_n != n) throw core::Errorf("reference read {} bytes, trainee read {}", ref_n, n);
    // -1 means no difference yet. For reference bytes AAAA and trainee bytes ABAB, `first` ends as
    // 1 and `differing` as 2.
    int64_t first = -1;
    int64_t differing = 0;
    for (size_t i = 0; i < n; ++i) {
      if (ref_buf[i] != buf[i]) {
        if (first < 0) first = static_cast<int64_t>(i);
        differing++;
      }
    }
    if (differing > 0) {
      throw core::Errorf(
          "reference & trainee read different bytes at {}, first different is at {} / {}, {} bytes are different",
          offset, first, n, differing);
    }
    if (err) throw *err;
    return n;
  }

  int64_t Seek(int64_t offset, core::io::Whence whence) override {
    auto [ref_pos, ref_err] = Try([&] { return reference_->Seek(offset, whence); });
    auto [pos, err] = Try([&] { return trainee_->Seek(offset, whence); });
    CheckErrors(ref_err, err);
    if (ref_pos != pos) throw core::Errorf("reference seeked to {}, trainee seeked to {}", ref_pos, pos);
    if (err) throw *err;
    return pos;
  }

  core::io::FileInfo Stat() override {
    reference_->Stat();
    return trainee_->Stat();
  }

 private:
  // Turns a thrown core::Error into a value next to a zero result, so that the trainee is still
  // called after the reference has failed. Exceptions of other types pass through.
  template <class Fn>
  static auto Try(Fn fn) -> std::pair<decltype(fn()), std::optional<core::Error>> {
    try {
      return {fn(), std::nullopt};
    } catch (const core::Error& e) {
      return {decltype(fn()){}, e};
    }
  }

  // Compares only whether each side failed, not the messages. When both did, they are logged and
  // the calling method throws.
  static void CheckErrors(const std::optional<core::Error>& ref_err, const std::optional<core::Error>& err) {
    if (ref_err && !err) throw core::Errorf("reference had following error, trainee had no error: {:+}", *ref_err);
    if (!ref_err && err) throw core::Errorf("reference had no error, trainee had error: {:+}", *err);
    if (ref_err && err) {
      core::log::Printf("reference error: {}", *ref_err);
      core::log::Printf("  trainee error: {}", *err);
    }
  }

  std::unique_ptr<webrig::htfs::File> reference_;
  std::unique_ptr<webrig::htfs::File> trainee_;
};

// `mu` guards `handlers`. The transparent std::less<> lets a string_view be looked up without
// building a string.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> handlers;
};

Registry& GetRegistry() {
  static Registry* r = new Registry();  // never destroyed: read until _exit
  return *r;
}

// Returns a shared copy made under the lock, so the handler stays alive while it is used after the
// lock is released.
std::shared_ptr<Handler> FindHandler(std::string_view scheme) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.handlers.find(scheme);
  return it == r.handlers.end() ? nullptr : it->second;
}

// The environment is read once, at the first call, and later changes have no effect. Only the
// exact value "1" turns checking on.
bool HTFSCheck() {
  static const bool v = [] {
    const char* e = std::getenv("HTFS_CHECK");
    return e != nullptr && std::string_view(e) == "1";
  }();
  return v;
}

// Also read once; an unset variable and an empty one both give an empty string, which leaves
// logging off.
const std::string& HTFSLogLevel() {
  static const std::string v = [] {
    const char* e = std::getenv("HTFS_DEBUG");
    return std::string(e == nullptr ? "" : e);
  }();
  return v;
}

// Numbers the logged remote opens from 1. It is atomic so that parallel opens get different
// numbers.
std::atomic<int64_t> hf_seed{0};

std::unique_ptr<webrig::htfs::File> OpenRemote(const Resource& resource, const EOSSettings& settings,
                                               bool forbid_backtracking) {
  webrig::htfs::Settings remote{
      .Client = settings.HTTPClient,
      .RetrySettings = webrig::retrycontext::Settings{.MaxTries = settings.MaxTries, .Consumer = settings.Consumer},
      .ForbidBacktracking = forbid_backtracking,
      .DumpStats = settings.HTFSDumpStats,
  };
  if (const std::string& level = HTFSLogLevel(); !level.empty()) {
    // Taken once per open and captured by the callback, so all lines of one file carry the same
    // prefix.
    const int64_t n = ++hf_seed;
    remote.Log = [n](std::string_view line) {
      std::string out = fmt::format("[hf{}] {}\n", n, line);
      // One write per line so that lines of parallel readers do not mix.
      [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, out.data(), out.size());
    };
    int parsed = 0;
    // The whole value must be a number to count as the level: "3" gives 3, while "3x" and "yes"
    // give 1.
    auto [ptr, ec] = std::from_chars(level.data(), level.data() + level.size(), parsed);
    remote.LogLevel = (ec == std::errc() && ptr == level.data() + level.size()) ? parsed : 1;
  }
  return webrig::htfs::File::Open(resource.GetURL, resource.NeedsRenewal, std::move(remote));
}

// One open, without the checking mode.
std::unique_ptr<core::io::File> RealOpen(std::string_view name, const EOSSettings& settings,
                                         bool forbid_backtracking, bool* remote) {
  *remote = false;
  // Tested before the name is parsed or opened, so the system's device is not touched.
  if (name == kNullName) return std::make_unique<EmptyFile>();
  core::URL url = core::ParseURL(name);
  if (url.Scheme == "http" || url.Scheme == "https") {
    // `name` is only a view, so the callback below captures a string of its own that can outlive
    // the caller's.
    const std::string address(name);
    Resource simple{
        .GetURL = [address] { return address; },
        .NeedsRenewal = [](const webrig::timeout::Response&, std::string_view) { return false; },
    };
    *remote = true;
    return OpenRemote(simple, settings, forbid_backtracking);
  }
  // A scheme without a handler is no error here: the name falls through and is opened as a local
  // path. An empty scheme goes there too, even if a handler were registered for it.
  if (std::shared_ptr<Handler> handler = FindHandler(url.Scheme); handler != nullptr && !url.Scheme.empty()) {
    Resource resource;
    // A core::Error passes unchanged and anything else is converted, so callers need to catch only
    // one type.
    try {
      resource = handler->MakeResource(url);
    } catch (const core::Error&) {
      throw;
    } catch (...) {
      throw core::FromCurrentException();
    }
    *remote = true;
    return OpenRemote(resource, settings, forbid_backtracking);
  }
  // Opened without waiting, so a pipe nobody writes to reads as empty
  // instead of hanging the open; reads wait again after.
  core::io::OsFile f = core::io::OpenFile(std::string(name), O_RDONLY | O_NONBLOCK);
  // The current flags are read first so that only O_NONBLOCK is cleared and the others survive.
  const int flags = ::fcntl(f.Fd(), F_GETFL);
  if (flags < 0 || ::fcntl(f.Fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw core::ErrnoError("fcntl", name);
  return std::make_unique<core::io::OsFile>(std::move(f));
}

}  // namespace

void RegisterHandler(std::shared_ptr<Handler> handler) {
  assert(handler != nullptr);
  // The handler is asked for its scheme before the lock is taken, so its code does not run under
  // the mutex, and before the pointer is moved away.
  std::string scheme = handler->Scheme();
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  // A second handler for the same scheme is refused and the first one stays in place.
  if (r.handlers.count(scheme) != 0) throw core::Errorf("already have a handler for {}:", scheme);
  r.handlers.emplace(std::move(scheme), std::move(handler));
}

std::unique_ptr<core::io::File> Open(std::string_view name, const std::vector<Option>& options) {
  EOSSettings settings = DefaultSettings();
  // Options apply in order, so a later one overrides an earlier one that sets the same field.
  for (const Option& option : options) option.Apply(settings);
  const bool checking = HTFSCheck() || settings.ForceHTFSCheck;

  bool remote = false;
  // In checking mode this first open becomes the reference, with backtracking forbidden; otherwise
  // it is the result itself.
  std::unique_ptr<core::io::File> first = RealOpen(name, settings, checking, &remote);
  // Local files and "/dev/null" are never opened twice, even in checking mode.
  if (!remote || !checking) return first;
  bool again = false;
  std::unique_ptr<core::io::File> second = RealOpen(name, settings, false, &again);
  // The casts hold because a remote result comes from OpenRemote, which returns a
  // webrig::htfs::File, and the same name takes the same path both times.
  std::unique_ptr<webrig::htfs::File> reference(static_cast<webrig::htfs::File*>(first.release()));
  std::unique_ptr<webrig::htfs::File> trainee(static_cast<webrig::htfs::File*>(second.release()));
  return std::make_unique<CheckingFile>(std::move(reference), std::move(trainee));
}

// Keeps only the path of a name, dropping scheme, host and query. A name that cannot be parsed
// comes back whole.
std::string Redact(std::string_view name) {
  try {
    return core::ParseURL(name).Path;
  } catch (const core::Error&) {
    return std::string(name);
  }
}

void WireStartUp(std::shared_ptr<Handler> scheme_handler, const quarn::state::Consumer& consumer,
                 std::shared_ptr<webrig::timeout::Client> client) {
  assert(scheme_handler != nullptr && client != nullptr);
  try {
    RegisterHandler(std::move(scheme_handler));
  } catch (const core::Error&) {
    // A later line of a script: the first registration stays.
  }
  // Unlike the handler, the consumer and the client are replaced on every call, so the latest ones
  // count.
  SetDefaultConsumer(consumer);
  SetDefaultHTTPClient(std::move(client));
}

// For a checking file this is the trainee, the side whose bytes callers receive. The result is
// borrowed from `f` and is null for local files and for a null `f`.
webrig::htfs::File* AsHTTPFile(core::io::File* f) {
  if (auto* h = dynamic_cast<webrig::htfs::File*>(f)) return h;
  if (auto* c = dynamic_cast<CheckingFile*>(f)) return c->Trainee();
  return nullptr;
}

}  // namespace quarn::eos
