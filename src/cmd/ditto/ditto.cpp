/*
 * Copies a tree, or one file or link, using two passes of the same walk. Do first runs WalkTree to
 * add up sizes into Mirror::total, then runs it again with Mirror::Step, which makes each entry at
 * the destination and moves the progress on. Step relies on the walk giving a folder before its
 * contents, as the folder must exist before anything is put in it. Errors met while reading an
 * entry in the walk are passed to the callback, which skips them; errors thrown by Step end the
 * run.
 */
#include "cmd/ditto/ditto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/mode.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "quarn/archiver/archiver.h"
#include "ruruvud/context.h"
#include "ruruvud/results.h"

namespace cmd::ditto {

namespace {

struct Args {
  std::string src;
  std::string dst;
};

// Register hands the addresses of these strings to the parser and DoCommand reads them later, so
// their storage has to outlive both calls.
Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([] { Do(ParsedArgs().src, ParsedArgs().dst); });
}

// Visits path, then (for a folder) its entries depth first. `visit` gets
// the path, its lstat result, and the error met reading it (then the stat
// result is unset); a folder that cannot be listed is visited again with
// that error. Errors thrown by `visit` end the walk.
using VisitFunc = std::function<void(const std::string&, const struct ::stat*, const core::Error*)>;

void WalkTree(const std::string& path, const VisitFunc& visit) {
  struct ::stat st {};
  // lstat describes a link itself, so a link to a folder is visited as a link and not entered; a
  // cycle of links cannot make the recursion endless.
  if (::lstat(path.c_str(), &st) != 0) {
    const core::Error e = core::ErrnoError("lstat", path);
    visit(path, nullptr, &e);
    return;
  }
  visit(path, &st, nullptr);
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  try {
    names = core::io::ReadDirNames(path);
  } catch (const core::Error& e) {
    // Second visit of the same folder, now with the error: both callbacks in Do skip it, so its
    // size is not added twice.
    visit(path, &st, &e);
    return;
  }
  for (const std::string& n : names) WalkTree(core::io::JoinPath(path, n), visit);
}

// The path of `path` below `base`, both as the walk made them.
std::string RelativeTo(const std::string& base, const std::string& path) {
  if (path == base) return ".";
  // The added slash keeps "/ab" from passing as an entry below "/a"; "/" already ends in one. With
  // base "/a", the path "/a/b/c" gives "b/c".
  const std::string prefix = base == "/" ? base : base + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) {
    throw core::Errorf("Rel: can't make {} relative to {}", path, base);
  }
  return path.substr(prefix.size());
}

struct Mirror {
  std::string src;
  std::string dst;
  int64_t total = 0;
  int64_t done = 0;
  double last = 0;

  void Step(const std::string& path, const struct ::stat* st, const core::Error* err) {
    if (err != nullptr) {
      comm::Logf("ignoring error {}", *err);
      return;
    }
    const std::string rel = RelativeTo(src, path);
    comm::Result(ruruvud::FileMirroredResult{.Type = "entry", .Path = rel});
    const std::string target = core::io::JoinPath(dst, rel);
    if (S_ISDIR(st->st_mode)) {
      comm::Debugf("mkdir {}", target);
      quarn::archiver::Mkdir(target);
    } else if (S_ISREG(st->st_mode)) {
      const uint32_t perm = core::io::OsPermissions(core::io::ModeFromUnix(st->st_mode));
      comm::Debugf("cp -f {} {}", path, target);
      core::io::OsFile in = core::io::Open(path);
      quarn::archiver::CopyFile(target, perm, in);
      // A mirror keeps the source's bits exactly, whatever the umask.
      if (::chmod(target.c_str(), perm) != 0) throw core::ErrnoError("chmod", target);
      in.Close();
    } else if (S_ISLNK(st->st_mode)) {
      // The size from lstat is only a hint, since some file systems report 0 for a link; hence the
      // spare 256 bytes. readlink adds no terminating NUL, so the text is cut to the count it
      // returns.
      std::string text(size_t(st->st_size > 0 ? st->st_size : 0) + 256, '\0');
      const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
      if (n < 0) throw core::ErrnoError("readlink", path);
      text.resize(size_t(n));
      quarn::archiver::Symlink(text, target, nullptr);
      comm::Debugf("ln -s {} {}", text, target);
    }
    comm::Debug(rel);
    // Counts st_size for folders and links too, just as the first walk did, so that done and total
    // measure the same thing.
    done += int64_t(st->st_size);
    if (total > 0) {
      const double alpha = double(done) / double(total);
      // Limits updates to steps of more than one percent: with total 1000 and the last report at
      // 500, reaching 505 sends nothing and 520 does.
      if (alpha - last > 0.01) {
        comm::Progress(alpha);
        last = alpha;
      }
    }
  }
};

}  // namespace

void Do(const std::string& src, const std::string& dst) {
  comm::Debugf("rsync -a {} {}", src, dst);
  const core::io::FileInfo info = core::io::Lstat(src);
  // The walk joins and cleans every path; its root must be clean too.
  const std::string root = core::io::CleanPath(src);
  Mirror m{.src = root, .dst = dst};
  if (info.IsDir()) {
    comm::Logf("Counting files in {}...", src);
    WalkTree(root, [&](const std::string&, const struct ::stat* st, const core::Error* err) {
      if (err == nullptr) m.total += int64_t(st->st_size);
    });
    comm::Logf("Mirroring...");
    WalkTree(root, [&](const std::string& p, const struct ::stat* st, const core::Error* err) { m.Step(p, st, err); });
  } else {
    m.total = info.Size();
    struct ::stat st {};
    if (::lstat(src.c_str(), &st) != 0) throw core::ErrnoError("lstat", src);
    m.Step(src, &st, nullptr);
  }
  comm::EndProgress();
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("ditto", "Create a mirror (incl. symlinks) of a directory into another dir (rsync -az)")
          .Hidden();
  cmd.Arg("src", "Directory to mirror").Required().String(&ParsedArgs().src);
  cmd.Arg("dst", "Path where to create a mirror").Required().String(&ParsedArgs().dst);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::ditto
