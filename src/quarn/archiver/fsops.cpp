#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include "core/error.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "quarn/archiver/archiver.h"
#include "quarn/archiver/fsops_impl.h"
#include "quarn/state/consumer.h"

namespace quarn::archiver {

namespace {

// Removes whatever stands at path, a folder tree included; links are
// removed, never followed. Missing is success.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) throw core::ErrnoError("remove", path, ec.value());
}

void MkdirParents(const std::string& path) {
  const std::string parent = core::io::DirName(path);
  if (parent != "." && parent != "/") core::io::MkdirAll(parent, 0777);
}

void WriteAll(core::io::OsFile& f, core::io::Reader& reader, core::io::ByteSpan buf,
              const std::function<int64_t()>& skip_hole = nullptr) {
  bool holes = false;
  for (;;) {
    if (skip_hole) {
      if (const int64_t hole = skip_hole(); hole > 0) {
        f.Seek(hole, core::io::Whence::kCurrent);
        holes = true;
        continue;
      }
    }
    const size_t n = reader.Read(buf);
    if (n == 0) break;
    f.Write(buf.first(n));
  }
  // A trailing hole is the file's length only once it is set.
  if (holes) f.Truncate(f.Seek(0, core::io::Whence::kCurrent));
}

}  // namespace

void Mkdir(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    RemoveAll(path);
  }
  core::io::MkdirAll(path, 0755);
}

void Symlink(const std::string& target, const std::string& path, const quarn::state::Consumer* consumer) {
  quarn::state::Debugf(consumer, "ln -s {} {}", target, path);
  RemoveAll(path);
  MkdirParents(path);
  if (::symlink(target.c_str(), path.c_str()) != 0) throw core::ErrnoError("symlink", path);
}

void CopyFile(const std::string& path, core::io::FileMode mode, core::io::Reader& reader) {
  RemoveAll(path);
  MkdirParents(path);
  core::io::OsFile f = core::io::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, detail::FilePerm(mode));
  std::vector<std::byte> buf(256 << 10);
  WriteAll(f, reader, buf);
  f.Close();
}

namespace detail {

std::string EntryPath(std::string_view name, const std::string& destination) {
  std::optional<std::string> rel = core::io::CleanBeneath(name);
  if (!rel) {
    throw core::WithCause(fmt::format("refusing entry {}: path leads outside {}", name, destination),
                          core::io::ErrOutsideRoot());
  }
  return *rel;
}

void RefuseRoot(std::string_view name, const std::string& rel, const std::string& destination) {
  if (rel != ".") return;
  throw core::WithCause(fmt::format("refusing entry {}: it would replace the folder {}", name, destination),
                        core::io::ErrOutsideRoot());
}

uint32_t FilePerm(core::io::FileMode mode) {
  const uint32_t perm = core::io::OsPermissions(mode);
  // No permission bits at all means the archive stored none (zip entries
  // of unknown creator systems): a plain new file's.
  return perm == 0 ? 0666u : perm;
}

void MkdirBeneath(const core::io::Root& root, const std::string& rel) {
  if (rel == ".") return;
  bool is_dir = false, found = false;
  try {
    core::io::FileInfo info = root.LstatBeneath(rel);
    found = true;
    is_dir = info.IsDir();
  } catch (const core::Error&) {
    // Nothing found (or not examinable): MkdirAll gives the real error.
  }
  if (is_dir) return;
  if (found) root.RemoveAllBeneath(rel);
  root.MkdirAllBeneath(rel, 0755);
}

void SymlinkBeneath(const core::io::Root& root, std::string_view target, const std::string& rel) {
  root.SymlinkBeneath(target, rel, 0777u);
}

void CopyFileBeneath(const core::io::Root& root, const std::string& rel, uint32_t perm, core::io::Reader& reader,
                     core::io::ByteSpan buf, const std::function<int64_t()>& skip_hole) {
  assert(!buf.empty());
  core::io::CreateOptions opts{.flags = O_WRONLY | O_EXCL, .perm = perm, .parents = 0777u};
  core::io::OsFile f;
  try {
    f = root.CreateBeneath(rel, opts);
  } catch (const core::Error& e) {
    if (!core::IsExist(e)) throw;
    // Something stands there: it goes first, so a hard-linked file is
    // never written through and the new file gets the entry's bits.
    root.RemoveAllBeneath(rel);
    f = root.CreateBeneath(rel, opts);
  }
  try {
    WriteAll(f, reader, buf, skip_hole);
    f.Close();
  } catch (...) {
    // A cut entry is no entry: nothing half written stays behind.
    try {
      if (f.IsOpen()) f.Close();
      root.RemoveBeneath(rel);
    } catch (const core::Error&) {
      // The failure that cut the entry is the one reported.
    }
    throw;
  }
}

void HardlinkBeneath(const core::io::Root& root, const std::string& target_rel, const std::string& rel,
                     core::io::ByteSpan buf) {
  if (target_rel == rel) return;
  const core::io::FileInfo info = root.LstatBeneath(target_rel);
  if (!info.Mode().IsRegular() && !info.Mode().IsSymlink()) {
    throw core::Errorf("link {}: target {} is not a regular file", root.FullPath(rel), root.FullPath(target_rel));
  }
  root.RemoveAllBeneath(rel);
  const std::string parent = core::io::DirName(rel);
  if (parent != ".") root.MkdirAllBeneath(parent, 0777);
  core::io::Beneath from = root.ResolveParent(target_rel);
  core::io::Beneath to = root.ResolveParent(rel);
  if (::linkat(from.parent.Get(), from.leaf.c_str(), to.parent.Get(), to.leaf.c_str(), 0) == 0) return;
  const int e = errno;
  if ((e != EPERM && e != EMLINK && e != EOPNOTSUPP) || !info.Mode().IsRegular()) {
    throw core::ErrnoError("link", root.FullPath(rel), e);
  }
  core::io::OsFile src = root.OpenBeneath(target_rel);
  CopyFileBeneath(root, rel, core::io::OsPermissions(info.Mode()), src, buf);
}

}  // namespace detail

}  // namespace quarn::archiver
