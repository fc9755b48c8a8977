/*
 * Builds a container from a folder tree, a zip archive or a single file, choosing between them by
 * what the opened path turns out to be. Files get consecutive offsets in the order they are met,
 * and the running total becomes the container's size. The folder walk alternates between one
 * method that lists and descends and another that records an entry and decides whether to descend.
 * Wrapping happens before a walk: it splits a path into parent and folder name, which the folder
 * walk joins again, using the name as prefix of the listed paths.
 */
#include "quarn/tlc/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/log.h"
#include "core/ranges.h"
#include "quarn/eos/eos.h"
#include "quarn/state/consumer.h"
#include "tessel/zip/reader.h"

namespace quarn::tlc {

namespace {

using core::io::FileInfo;
using core::io::FileMode;

constexpr int64_t kMaxLinkText = 64 * 1024;

// Resolves no links: an absolute path is just cleaned, a relative one is put behind the working
// directory.
std::string Abs(const std::string& path) {
  if (!path.empty() && path.front() == '/') return core::io::CleanPath(path);
  std::string cwd(4096, '\0');
  // ERANGE means the buffer was too small, so it doubles, from 4096 to 8192 and on; other errors
  // are final.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) throw core::ErrnoError("getwd", "");
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return core::io::JoinPath(cwd, path);
}

// readlink cuts long text without reporting it, so a completely filled buffer counts as cut and is
// tried again at double size. A text of 255 bytes fits the first round, one of 256 needs the
// second.
std::string ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw core::ErrnoError("readlink", path);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Follows links, so a link to a folder counts as one. A path that cannot be examined counts as no
// folder.
bool IsDirOnDisk(const std::string& path) {
  try {
    return core::io::Stat(path).IsDir();
  } catch (const core::Error&) {
    return false;
  }
}

// Serves one run, because the result is moved out at its end.
class DirWalker {
 public:
  explicit DirWalker(const WalkOpts& opts) : opts_(opts), filter_(opts.Filter ? opts.Filter : DefaultFilter) {}

  Container Run(const std::string& root, const std::string& prefix) {
    // The starting folder counts as being walked, so a followed link that leads back to it is
    // caught.
    roots_.insert(root);
    Walk(root, prefix, root, core::io::Lstat(root));
    c_.Size = total_;
    return std::move(c_);
  }

 private:
  enum class Next { kDescend, kSkip };

  // Records the folder before its children, so parents precede their contents in the list. The
  // filter's answer for a folder decides about everything below it.
  void Walk(const std::string& base, const std::string& prefix, const std::string& path, const FileInfo& info) {
    if (!info.IsDir()) {
      Step(base, prefix, path, &info, nullptr);
      return;
    }
    std::vector<std::string> names;
    std::optional<core::Error> list_error;
    // Children are examined relative to their folder: no lookup of the
    // whole path per entry.
    core::io::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A listing error is kept for Step to judge. With a permission error the folder itself can
    // still be recorded, but its children are left out; other errors end the walk.
    try {
      if (!dir.Valid()) throw core::ErrnoError("open", path);
      names = core::io::ReadDirNamesAt(dir.Get(), path);
    } catch (const core::Error& e) {
      list_error = e;
    }
    if (Step(base, prefix, path, &info, list_error ? &*list_error : nullptr) == Next::kSkip || list_error) return;
    // All of a folder's children first, so that no descriptor stays open
    // down a deep tree.
    std::vector<struct ::stat> stats(names.size());
    std::vector<int> errs(names.size(), 0);  // errno of a failed stat
    // A stat is one system call and little else: a large folder is shared
    // out to a few threads.
    core::RunInRanges(names.size(), core::RangeCount(names.size(), 512, 4), [&](size_t, size_t begin, size_t end) {
      // Each index belongs to one range, so the threads write separate elements and need no lock.
      // errno is per thread and is saved at once.
      for (size_t i = begin; i < end; i++) {
        if (::fstatat(dir.Get(), names[i].c_str(), &stats[i], AT_SYMLINK_NOFOLLOW) != 0) errs[i] = errno;
      }
    });
    dir.Reset();
    // Runs on the calling thread in the order of the names, so the threads above do not affect the
    // order of entries or offsets.
    for (size_t i = 0; i < names.size(); i++) {
      std::string child = path + "/" + names[i];
      if (errs[i] != 0) {
        core::Error e = core::ErrnoError("lstat", child, errs[i]);
        Step(base, prefix, child, nullptr, &e);
        continue;
      }
      Walk(base, prefix, child, core::io::FileInfoFromStat(stats[i], names[i]));
    }
  }

  // The entry's info may be null only together with an error. Permission errors are logged and
  // passed over, others are thrown.
  Next Step(const std::string& base, const std::string& prefix, const std::string& path, const FileInfo* known,
            const core::Error* error) {
    if (error != nullptr) {
      if (!core::IsPermission(*error)) throw *error;
      core::log::Println(fmt::format("Permission error: {}\n", error->what()));
      if (known == nullptr) return Next::kSkip;
    }
    // With base /a/b, path /a/b/c/d gives c/d; the extra one skips the slash. A prefix of app then
    // makes it app/c/d.
    std::string rel = path == base ? "." : path.substr(base.size() + 1);
    std::string cpath = core::io::JoinPath(prefix, rel);
    // An unwrapped root is neither listed nor filtered. A wrapped one has its folder name here and
    // is recorded like other folders.
    if (cpath == ".") return Next::kDescend;

    FileInfo info = *known;
    if (opts_.Dereference && info.Mode().IsSymlink()) {
      // From here the info describes the target, so a link to a file is recorded as a file with
      // the target's size. A link whose target is missing fails the walk.
      info = core::io::Stat(path);
      if (info.IsDir()) {
        std::string target = ReadLink(path);
        // A relative link text counts from the folder that holds the link, not from the working
        // directory.
        if (target.empty() || target.front() != '/') target = core::io::JoinPath(core::io::DirName(path), target);
        target = core::io::CleanPath(target);
        // The set holds the roots of the walks in progress. A link to a folder further up that is
        // not yet in it is followed once, and meeting the same link again inside then fails here.
        if (roots_.count(target) != 0) {
          throw core::Errorf("symlinks recurse onto {}, cowardly refusing to walk infinite container", target);
        }
        roots_.insert(target);
        Walk(target, cpath, target, core::io::Stat(target));
        // Taken out afterwards so that two links side by side may lead to the same folder; its
        // contents are then listed under both.
        roots_.erase(target);
        // The target's root was listed at the link's path already.
        return Next::kSkip;
      }
    }

    if (!filter_(info)) return Next::kSkip;

    FileMode mode = info.Mode();
    // Owner read and write and read for others are always set, so a mode of 0500 is stored as
    // 0744.
    uint32_t stored = (mode | 0644).Bits();
    if (mode.IsDir()) {
      c_.Dirs.push_back(Dir{.Path = cpath, .Mode = stored});
    } else if (mode.IsRegular()) {
      // The offset is the total before this file is added: sizes 4 and 70000 give offsets 0 and 4.
      // Entries that are no folder, regular file or link, such as sockets, are not recorded.
      c_.Files.push_back(File{.Path = cpath, .Mode = stored, .Size = info.Size(), .Offset = total_});
      total_ += info.Size();
    } else if (mode.IsSymlink()) {
      c_.Symlinks.push_back(Symlink{.Path = cpath, .Mode = stored, .Dest = ReadLink(path)});
    }
    return Next::kDescend;
  }

  // A reference, so the options must outlive the walker.
  const WalkOpts& opts_;
  FilterFunc filter_;
  Container c_;
  int64_t total_ = 0;
  std::set<std::string> roots_;
};

}  // namespace

bool DefaultFilter(const FileInfo&) { return true; }

std::string CleanZipName(std::string_view name) { return core::io::CleanPath(name); }

// For the folder /x/Game.app the path becomes /x and the wrapped name Game.app. The walk needs
// both changes together. Anything but a folder leaves path and options as they were.
void WalkOpts::Wrap(std::string& path) {
  if (!IsDirOnDisk(path)) return;
  std::string abs = Abs(path);
  WrappedDir = std::string(core::io::BaseName(abs));
  path = core::io::DirName(abs);
}

// Makes a folder's path absolute even when it is not a bundle. The suffix is compared in lower
// case, on a copy, so the path keeps its spelling.
void WalkOpts::AutoWrap(std::string& path, const state::Consumer* consumer) {
  if (!IsDirOnDisk(path)) return;
  path = Abs(path);
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".app") == 0) {
    state::Infof(consumer, "({}) is a macOS app bundle, making it the top-level directory in the container", path);
    Wrap(path);
  }
}

Container WalkDir(const std::string& path, const WalkOpts& opts) {
  if (path == "/dev/null") return Container();
  std::string abs = Abs(path);
  // Lstat looks at the path itself, so a link to a folder is refused here.
  if (!core::io::Lstat(abs).IsDir()) throw core::Errorf("can't walk non-directory {}", abs);
  // With path /x and wrapped name Game.app the walk starts at /x/Game.app and lists its entries
  // below Game.app.
  std::string root = opts.WrappedDir.empty() ? abs : core::io::JoinPath(abs, opts.WrappedDir);
  std::string prefix = opts.WrappedDir.empty() ? "." : opts.WrappedDir;
  return DirWalker(opts).Run(root, prefix);
}

Container WalkZip(tessel::zip::Reader& zip, const WalkOpts& opts) {
  if (opts.Dereference) throw core::New("Dereference is not supporting when walking a zip");
  Container c;
  std::vector<Dir> dirs;
  // Holds indexes, not pointers, because the vector of folders moves its elements as it grows.
  std::unordered_map<std::string, size_t> dir_at;
  // A folder known just as a parent gets 0755 until its own entry brings the real mode. Later
  // mentions as a parent do not replace that, and the folder keeps its first place in the list.
  auto note = [&](const std::string& name, uint32_t mode, bool replace) {
    auto [it, fresh] = dir_at.try_emplace(name, dirs.size());
    if (fresh) {
      dirs.push_back(Dir{.Path = name, .Mode = mode});
    } else if (replace) {
      dirs[it->second].Mode = mode;
    }
  };
  int64_t total = 0;
  for (const auto& f : zip.File) {
    std::string name = CleanZipName(f->Name);
    size_t slash = name.rfind('/');
    // A slash at the very start has no parent name before it, so /x notes none.
    if (slash != std::string::npos && slash > 0) {
      std::string parent = name.substr(0, slash);
      if (parent != ".") note(parent, 0755, false);
    }
    FileMode mode = f->Mode();
    uint32_t stored = (mode | 0644).Bits();
    if (mode.IsDir()) {
      // "./" names the archive's root, which a container never lists.
      if (name != ".") note(name, stored, true);
    } else if (mode.IsSymlink()) {
      auto r = f->Open();
      // A link's text is a path; an entry far longer than any path is not
      // read whole into memory.
      auto limited = core::io::LimitReader(*r, kMaxLinkText + 1);
      std::string dest = core::io::ReadAllString(limited);
      r->Close();
      if (dest.size() > kMaxLinkText) {
        throw core::Errorf("zip: symbolic link {} is longer than {} bytes", name, kMaxLinkText);
      }
      c.Symlinks.push_back(Symlink{.Path = name, .Mode = stored, .Dest = std::move(dest)});
    } else {
      // The size comes from the archive's entry; file contents are not unpacked here.
      auto size = static_cast<int64_t>(f->UncompressedSize64);
      c.Files.push_back(File{.Path = name, .Mode = stored, .Size = size, .Offset = total});
      total += size;
    }
  }
  c.Dirs = std::move(dirs);
  c.Size = total;
  return c;
}

Container WalkSingle(core::io::File& file) {
  FileInfo info = file.Stat();
  // A regular file has no type bit set, so any bit left under the mask means another kind.
  if ((info.Mode() & core::io::kModeType) != FileMode()) {
    throw core::Errorf("{}: not a regular file, can only WalkSingle regular files", info.Name());
  }
  Container c;
  // The mode is stored as found, without the read and write bits that the other walks add.
  c.Files.push_back(
      File{.Path = std::string(core::io::BaseName(info.Name())), .Mode = info.Mode().Bits(), .Size = info.Size()});
  c.Size = info.Size();
  return c;
}

// The opened file supplies the kind and name. A folder is then walked through its path, while the
// zip and single-file walks read from the open file.
Container WalkAny(const std::string& path, const WalkOpts& opts) {
  if (path == "/dev/null") return Container();
  std::unique_ptr<core::io::File> file = eos::Open(path);
  auto close_quietly = [&file] {
    try {
      file->Close();
    } catch (const core::Error&) {
      // The walk's own result or error is what the caller needs.
    }
  };
  try {
    FileInfo info = file->Stat();
    Container c;
    std::string lower = info.Name();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (info.IsDir()) {
      c = WalkDir(path, opts);
    } else if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".zip") == 0) {
      auto zip = tessel::zip::NewReader(*file, info.Size());
      c = WalkZip(*zip, opts);
    } else {
      c = WalkSingle(*file);
    }
    // Closed after the walk, because the zip reader draws on this file; the reader is already gone
    // by now.
    close_quietly();
    return c;
  } catch (...) {
    close_quietly();
    throw;
  }
}

}  // namespace quarn::tlc
