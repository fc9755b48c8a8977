// Laying a container out on disk, executable detection and comparison.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/mode.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/scope_exit.h"
#include "quarn/tlc/container.h"
#include "quarn/wsync/pool.h"

namespace quarn::tlc {

namespace {

// The path is quoted in the message, so an empty one still shows as a pair of quotes.
[[noreturn]] void BadPath(std::string_view path, std::string_view why) {
  throw core::Errorf("invalid container path \"{}\": {}", path, why);
}

// The byte rows stand in file order, so a Mach-O header of the opposite byte order is not matched.
// A script needs just its first two bytes, and the other two may hold anything.
bool ShowsExecutable(const std::array<unsigned char, 4>& b) {
  static constexpr std::array<std::array<unsigned char, 4>, 4> kMagics = {{
      {0xCE, 0xFA, 0xED, 0xFE},  // Mach-O, 32-bit, little-endian
      {0xCF, 0xFA, 0xED, 0xFE},  // Mach-O, 64-bit, little-endian
      {0xCA, 0xFE, 0xBA, 0xBE},  // Mach-O universal
      {0x7F, 0x45, 0x4C, 0x46},  // ELF
  }};
  for (const auto& m : kMagics) {
    if (b == m) return true;
  }
  return b[0] == '#' && b[1] == '!';
}

core::Error Plain(std::string message) { return core::Error(std::move(message), core::Error::NoStackTag{}); }

// The paths of a list sorted in byte order, with the record listed last for
// each path.
template <typename Record>
struct Sorted {
  // Keeps duplicates, so a path listed twice counts as two when list lengths are compared.
  std::vector<std::string> paths;
  // Points into the vector given to the constructor, which must outlive this object and must not
  // grow meanwhile.
  std::map<std::string, const Record*> by_path;

  explicit Sorted(const std::vector<Record>& records) {
    paths.reserve(records.size());
    for (const auto& r : records) {
      paths.push_back(r.Path);
      by_path[r.Path] = &r;
    }
    std::sort(paths.begin(), paths.end());
  }
};

}  // namespace

// Works in two passes. The first checks each path alone and gathers the sets, the second looks for
// entries below a file or link. The second has to wait for the full sets, because folders are
// checked before the links and files that may stand above them. The sets view the container's own
// strings and share one namespace, so a folder and a file of the same path clash too.
void Container::Validate() const {
  std::set<std::string_view> all;
  std::set<std::string_view> leaves;  // files and links: nothing may sit below them
  auto check = [&](const std::string& path, bool leaf) {
    if (path.empty() || path == ".") BadPath(path, "names the root itself");
    auto clean = core::io::CleanBeneath(path);
    if (!clean) BadPath(path, "leads outside the folder");
    // A path whose cleaned form differs is refused, not rewritten, so later string comparisons of
    // paths can rely on one spelling.
    if (path.front() == '/' || *clean != path) BadPath(path, "not a clean relative path");
    if (!all.insert(path).second) BadPath(path, "listed twice");
    if (leaf) leaves.insert(path);
  };
  for (const auto& d : Dirs) check(d.Path, false);
  for (const auto& l : Symlinks) check(l.Path, true);
  for (const auto& f : Files) check(f.Path, true);
  for (std::string_view path : all) {
    // Tests the proper prefixes that end before a slash: for a/b/c these are a and a/b, never
    // a/b/c itself.
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      std::string_view prefix = path.substr(0, slash);
      if (leaves.count(prefix) != 0) BadPath(path, fmt::format("below the file or link {}", prefix));
    }
  }
}

// Validation precedes the first disk step, so a bad container leaves the disk untouched. Folders
// come before the files they hold, and links come last.
void Container::Prepare(const std::string& folder) const {
  Validate();
  core::io::MkdirAll(folder, 0755);
  // The walk refuses every link on the way, so nothing below can be
  // redirected out of the folder by a link that stands in it.
  core::io::Root root = core::io::Root::Open(folder, {.force_walk = true});
  for (const auto& d : Dirs) {
    uint32_t perm = core::io::OsPermissions(d.Mode);
    root.MkdirAllBeneath(d.Path, perm);
    // Sets the mode again for a folder that already stood there, or whose mode the umask cut at
    // creation.
    root.ChmodBeneath(d.Path, perm);
  }
  for (const auto& f : Files) {
    uint32_t perm = core::io::OsPermissions(f.Mode);
    // The flags do not ask for truncation: bytes already in the file stay, and the next call cuts
    // it or extends it with zeros to the listed size.
    core::io::OsFile file = root.CreateBeneath(f.Path, {.flags = O_WRONLY, .perm = perm});
    file.Truncate(f.Size);
    file.Chmod(perm);
    file.Close();
  }
  for (const auto& l : Symlinks) root.SymlinkBeneath(l.Dest, l.Path);
}

// Adds execute bits and removes none: 0644 becomes 0755. The pool is closed on return and on a
// throw alike. When a read fails, modes already changed for earlier files stay changed.
void Container::FixPermissions(wsync::Pool& pool) {
  core::ScopeExit closer([&pool] {
    try {
      pool.Close();
    } catch (const core::Error&) {
      // The modes are what the caller wants; a close failure changes nothing.
    }
  });
  for (size_t i = 0; i < Files.size(); ++i) {
    // Goes by the recorded size; a three-byte script is left as it is, because a full header
    // cannot be read from it.
    if (Files[i].Size < 4) continue;
    std::array<unsigned char, 4> head{};
    core::io::Reader& r = pool.GetReader(static_cast<int64_t>(i));
    core::io::ReadFull(r, std::as_writable_bytes(std::span(head)));
    if (ShowsExecutable(head)) Files[i].Mode |= 0111;
  }
}

// Compares folders, then links, then files, and throws at the first difference. The order of the
// lists does not matter. Modes, offsets and file contents are not compared.
void Container::EnsureEqual(const Container& actual) const {
  Sorted<Dir> ed(Dirs), ad(actual.Dirs);
  if (ed.paths.size() != ad.paths.size()) {
    throw Plain(fmt::format("expected {} dirs, got {} dirs", ed.paths.size(), ad.paths.size()));
  }
  for (size_t i = 0; i < ed.paths.size(); ++i) {
    // The index in the message is the place in sorted order, not in the container's list. With a,
    // b expected and a, c found, it reports dir 1 to be b, was c.
    if (ed.paths[i] != ad.paths[i]) {
      throw Plain(fmt::format("expected dir {} to be {}, was {}", i, ed.paths[i], ad.paths[i]));
    }
  }

  Sorted<Symlink> el(Symlinks), al(actual.Symlinks);
  if (el.paths.size() != al.paths.size()) {
    throw Plain(fmt::format("expected {} symlinks, got {} symlinks", el.paths.size(), al.paths.size()));
  }
  for (size_t i = 0; i < el.paths.size(); ++i) {
    if (el.paths[i] != al.paths[i]) {
      throw Plain(fmt::format("expected symlink {} to be {}, was {}", i, el.paths[i], al.paths[i]));
    }
    // The paths are equal here, so both lookups find a record.
    const Symlink& e = *el.by_path[el.paths[i]];
    const Symlink& a = *al.by_path[al.paths[i]];
    if (e.Dest != a.Dest) {
      throw Plain(fmt::format("expected symlink {} to point to {}, pointed to {}", e.Path, e.Dest, a.Dest));
    }
  }

  Sorted<File> ef(Files), af(actual.Files);
  if (ef.paths.size() != af.paths.size()) {
    throw Plain(fmt::format("expected {} files, got {} files", ef.paths.size(), af.paths.size()));
  }
  for (size_t i = 0; i < ef.paths.size(); ++i) {
    if (ef.paths[i] != af.paths[i]) {
      throw Plain(fmt::format("expected file {} to be {}, was {}", i, ef.paths[i], af.paths[i]));
    }
    const File& e = *ef.by_path[ef.paths[i]];
    const File& a = *af.by_path[af.paths[i]];
    if (e.Size != a.Size) {
      throw Plain(fmt::format("expected file {} to have size {}, had size {}", e.Path, e.Size, a.Size));
    }
  }
}

}  // namespace quarn::tlc
