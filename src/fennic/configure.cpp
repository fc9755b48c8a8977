// Configure (the walk and the sniffing of every file), FixPermissions and
// the text forms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/io/confine.h"
#include "core/record/text_impl.h"
#include "core/ranges.h"
#include "core/scope_exit.h"
#include "core/url.h"
#include "fennic/fennic.h"
#include "fennic/lines.h"
#include "quarn/pools/pools.h"
#include "quarn/state/consumer.h"
#include "webrig/progress/format.h"

namespace fennic {

namespace {

bool DefaultConfigureFilter(const core::io::FileInfo& info) { return info.Name() != ".tovik"; }

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t n = core::record::detail::ValidUtf8(p + i, s.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends `c` unless its path would not survive the verdict's JSON form:
// the writer replaces bytes that are not UTF-8, and a stored verdict would
// then name a file that does not exist.
void Keep(std::vector<std::shared_ptr<Candidate>>& candidates, std::shared_ptr<Candidate> c,
          const quarn::state::Consumer* consumer) {
  if (!IsValidUtf8(c->Path)) {
    quarn::state::Warnf(consumer, "Skipping launch target whose name is not valid UTF-8: {}", c->Path);
    return;
  }
  candidates.push_back(std::move(c));
}

std::shared_ptr<Candidate> HtmlCandidate(const quarn::tlc::File& f) {
  auto c = std::make_shared<Candidate>();
  c->Path = f.Path;
  c->Mode = f.Mode;
  c->Depth = PathDepth(f.Path);
  c->Flavor = "html";
  c->Size = f.Size;
  return c;
}


// Sniffs files [begin, end) of the container through `pool`, in order;
// found[i] is file i's candidate (null: none).
void SniffRange(const quarn::tlc::Container& container, quarn::wsync::Pool& pool, size_t begin, size_t end,
                const quarn::state::Consumer* consumer, std::vector<std::shared_ptr<Candidate>>& found) {
  for (size_t i = begin; i < end; i++) {
    const quarn::tlc::File& f = container.Files[i];
    core::io::ReadSeeker* stream = core::Wrapped("while getting read seeker for pool entry",
                                           [&] { return &pool.GetReadSeeker(int64_t(i)); });
    const int64_t size = pool.GetSize(int64_t(i));
    std::shared_ptr<Candidate> c = core::Wrapped("sniffing pool entry", [&] { return Sniff(*stream, f.Path, size, consumer); });
    if (c) c->Mode = f.Mode;
    found[i] = std::move(c);
  }
}

void ClosePool(quarn::wsync::Pool& pool) {
  try {
    pool.Close();
  } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): only read from
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): it runs in destructors, which nothing may leave
  }
}

// Every file's candidate, in container order. A sniff is an open and a few
// small reads, so a large folder is shared out in ranges to a few threads,
// each with a pool of its own; the failure reported is the one of the
// first failing file, as one thread going in order would meet it.
std::vector<std::shared_ptr<Candidate>> SniffAll(const quarn::tlc::Container& container, const std::string& path,
                                                 quarn::wsync::Pool& pool, const quarn::state::Consumer* consumer) {
  const size_t n = container.Files.size();
  std::vector<std::shared_ptr<Candidate>> found(n);
  std::vector<std::unique_ptr<quarn::wsync::Pool>> more;
  const size_t want = core::RangeCount(n, 256, 4);
  try {
    while (more.size() + 1 < want) more.push_back(quarn::pools::New(container, path));
  } catch (const core::Error&) {
    for (auto& p : more) ClosePool(*p);
    more.clear();  // one thread, as without them
  }
  core::ScopeExit closer([&more] {
    for (auto& p : more) ClosePool(*p);
  });
  core::RunInRanges(n, more.size() + 1, [&](size_t k, size_t begin, size_t end) {
    SniffRange(container, k == 0 ? pool : *more[k - 1], begin, end, consumer, found);
  });
  return found;
}

}  // namespace

Verdict Configure(const std::string& path, const ConfigureParams& params) {
  Verdict verdict;
  verdict.BasePath = path;
  verdict.Candidates.emplace();
  auto& candidates = *verdict.Candidates;

  quarn::tlc::WalkOpts opts;
  opts.Filter = params.Filter ? params.Filter : quarn::tlc::FilterFunc(&DefaultConfigureFilter);
  const quarn::tlc::Container container = quarn::tlc::WalkAny(path, opts);

  std::unique_ptr<quarn::wsync::Pool> pool =
      core::Wrapped("creating pool to configure folder", [&] { return quarn::pools::New(container, path); });
  core::ScopeExit closer([&pool = *pool] { ClosePool(pool); });

  std::optional<std::unordered_set<std::string>> lowered_files;
  for (const auto& dir : container.Dirs) {
    const std::string lower = Lower(dir.Path);
    if (!EndsWith(lower, ".app")) continue;
    if (!lowered_files) {
      lowered_files.emplace();
      for (const auto& f : container.Files) lowered_files->insert(Lower(f.Path));
    }
    if (lowered_files->count(lower + "/contents/info.plist") == 0) {
      quarn::state::Infof(params.Consumer, "Found app bundle without an Info.plist: {}", dir.Path);
      continue;
    }
    auto c = std::make_shared<Candidate>();
    c->Path = dir.Path;
    c->Mode = dir.Mode;
    c->Depth = PathDepth(dir.Path);
    c->Flavor = "app-macos";
    Keep(candidates, std::move(c), params.Consumer);
  }

  for (const auto& f : container.Files) verdict.TotalSize += f.Size;
  for (auto& c : SniffAll(container, path, *pool, params.Consumer)) {
    if (c) Keep(candidates, std::move(c), params.Consumer);
  }

  if (candidates.empty() && container.IsSingleFile() && EndsWith(Lower(container.Files[0].Path), ".html")) {
    Keep(candidates, HtmlCandidate(container.Files[0]), params.Consumer);
  }
  if (candidates.empty()) {
    for (const auto& f : container.Files) {
      if (f.Path.find('/') == std::string::npos && EndsWith(Lower(f.Path), ".html")) {
        Keep(candidates, HtmlCandidate(f), params.Consumer);
      }
    }
  }
  return verdict;
}

namespace {

// Where FixPermissions may change modes.
class PermissionTarget {
 public:
  explicit PermissionTarget(const std::string& base) : base_(base) {}

  // Whether `path` names a regular file that may be changed; throws what
  // examining it throws.
  bool IsRegular(const std::string& path) {
    Open();
    if (kind_ == Kind::kSingle) return true;
    if (kind_ == Kind::kFolder) return root_->LstatBeneath(path).Mode().IsRegular();
    return false;
  }

  // REQUIRES: IsRegular(path).
  void MakeExecutable(const std::string& path) {
    if (kind_ == Kind::kFolder) {
      root_->ChmodBeneath(path, 0755);
    } else if (::fchmod(single_.Get(), 0755) != 0) {
      throw core::ErrnoError("chmod", base_);
    }
  }

 private:
  enum class Kind { kUnknown, kNone, kFolder, kSingle };

  // The base is what the walk read: a folder, a zip archive (no modes to
  // change), a remote file, or one local file. Links in the base itself
  // are followed, as the walk followed them.
  void Open() {
    if (kind_ != Kind::kUnknown) return;
    kind_ = Kind::kNone;
    if (base_ == "/dev/null") return;
    struct ::stat st {};
    if (::stat(base_.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT && IsURL()) return;
      throw core::ErrnoError("stat", base_, err);
    }
    if (S_ISDIR(st.st_mode)) {
      // Every link below the base is refused, never followed.
      root_.emplace(core::io::Root::Open(base_, {.force_walk = true}));
      kind_ = Kind::kFolder;
      return;
    }
    if (!S_ISREG(st.st_mode) || EndsWith(Lower(base_), ".zip")) return;
    int fd = ::open(base_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw core::ErrnoError("open", base_);
    single_ = core::io::UniqueFd(fd);
    if (::fstat(fd, &st) != 0) throw core::ErrnoError("stat", base_);
    if (S_ISREG(st.st_mode)) kind_ = Kind::kSingle;
  }

  bool IsURL() const {
    try {
      return !core::ParseURL(base_).Scheme.empty();
    } catch (const core::Error&) {
      return false;
    }
  }

  std::string base_;
  Kind kind_ = Kind::kUnknown;
  std::optional<core::io::Root> root_;
  core::io::UniqueFd single_;
};

}  // namespace

std::vector<std::string> FixPermissions(Verdict& verdict, const FixPermissionsParams& params) {
  std::vector<std::string> fixed;
  if (!verdict.Candidates) return fixed;
  PermissionTarget target(verdict.BasePath);
  for (const auto& c : *verdict.Candidates) {
    const bool native = c->Flavor == "linux" || c->Flavor == "macos" || c->Flavor == "script";
    const uint32_t mode = c->Mode;
    c->Mode = 0;
    if (!native || (mode & 0100) != 0) continue;
    if (!target.IsRegular(c->Path)) continue;
    quarn::state::Infof(params.Consumer, "Fixing permissions for {}", c->Path);
    fixed.push_back(c->Path);
    if (!params.DryRun) target.MakeExecutable(c->Path);
  }
  return fixed;
}

namespace {

// " <label>" and, when the record's JSON form has members, "(...)" with
// each true boolean as its name and other members as name=value.
template <class T>
void AppendDetail(std::string& out, std::string_view label, const std::shared_ptr<T>& info) {
  if (!info) return;
  out += ' ';
  out += label;
  std::vector<std::pair<std::string, std::string>> members;
  if constexpr (std::is_same_v<T, WindowsInfo>) {
    if (!info->InstallerType.empty()) members.emplace_back("installerType", info->InstallerType);
    if (info->Uninstaller) members.emplace_back("uninstaller", "");
    if (info->Gui) members.emplace_back("gui", "");
    if (info->DotNet) members.emplace_back("dotNet", "");
  } else {
    if (!info->Interpreter.empty()) members.emplace_back("interpreter", info->Interpreter);
  }
  if (members.empty()) return;
  out += '(';
  for (size_t i = 0; i < members.size(); i++) {
    if (i > 0) out += ' ';
    out += members[i].first;
    if (!members[i].second.empty()) out += "=" + members[i].second;
  }
  out += ')';
}

}  // namespace

std::string String(const Candidate& c) {
  std::string out = fmt::format("|-- {} {} {}-{}", webrig::progress::FormatBytes(c.Size), c.Path, c.Flavor, c.Arch);
  AppendDetail(out, "win", c.WindowsInfo);
  AppendDetail(out, "sh", c.ScriptInfo);
  return out;
}

std::string String(const Verdict& v) {
  std::string out = fmt::format("| {} {}", webrig::progress::FormatBytes(v.TotalSize), v.BasePath);
  if (v.Candidates) {
    for (const auto& c : *v.Candidates) out += "\n" + String(*c);
  }
  return out;
}

}  // namespace fennic
