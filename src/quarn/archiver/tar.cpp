/*
 * Unpacks a tar archive into a folder in one sequential pass. ExtractTar opens the archive, wraps
 * it in a counting reader that feeds the progress callback, and lets the tar reader on top of that
 * step from header to header. Each header's name is first reduced to a path relative to the
 * destination, then its type picks the file-system step, run beneath one root descriptor. One
 * buffer serves the whole run, and an exception leaves the entries already written in place.
 */
#include "tessel/tar/tar.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/path.h"
#include "core/url.h"
#include "quarn/archiver/archiver.h"
#include "quarn/archiver/fsops_impl.h"
#include "quarn/counter/counter.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "quarn/state/consumer.h"

namespace quarn::archiver {

ExtractResult ExtractTar(const std::string& archive, const std::string& destination, const ExtractSettings& settings) {
  const quarn::state::Consumer* consumer = settings.Consumer;
  quarn::state::Infof(consumer, "Extracting {} to {}", quarn::eos::Redact(archive), destination);

  std::vector<quarn::eos::Option> options;
  if (consumer) options.push_back(quarn::eos::WithConsumer(*consumer));
  std::unique_ptr<core::io::File> file = quarn::eos::Open(archive, options);
  // Declared after `file`, so it is destroyed first, while the File it points to still exists.
  core::io::CloseOnExit closer(file.get());

  // A file standing at the destination is the user's: refused, never replaced.
  struct ::stat st {};
  if (::stat(destination.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw core::ErrnoError("mkdir", destination, ENOTDIR);
  } else {
    core::io::MkdirAll(destination, 0755);
  }
  const int64_t size = file->Stat().Size();
  const core::io::Root root = core::io::Root::Open(destination);

  // Progress counts archive bytes as they are read, against the archive's own size, not the bytes
  // written out.
  quarn::counter::Reader counting(quarn::state::CountCallback(consumer, size), file.get());
  tessel::tar::Reader tr(counting);
  std::vector<std::byte> buf(256 << 10);
  ExtractResult result;
  while (std::optional<tessel::tar::Header> h = tr.Next()) {
    const std::string rel = detail::EntryPath(h->Name, destination);
    const uint8_t type = h->Typeflag;
    // Older archives mark a folder just by a trailing slash, so "docs/" with type NUL makes a
    // folder and "docs" a file. The raw name is tested, since cleaning a path drops that slash.
    const bool old_dir = type == tessel::tar::kTypeRegA && !h->Name.empty() && h->Name.back() == '/';
    if (type == tessel::tar::kTypeDir || old_dir) {
      detail::MkdirBeneath(root, rel);
      result.Dirs++;
    } else if (type == tessel::tar::kTypeReg || type == tessel::tar::kTypeRegA) {
      // NUL is the type of regular files in archives older than POSIX.
      detail::RefuseRoot(h->Name, rel, destination);
      quarn::state::Debugf(consumer, "extract {}", core::io::JoinPath(destination, rel));
      struct EntryReader final : core::io::Reader {
        tessel::tar::Reader& r;
        explicit EntryReader(tessel::tar::Reader& tr) : r(tr) {}
        size_t Read(core::io::ByteSpan b) override { return r.Read(b); }
      } entry(tr);
      // Holes of sparse files stay holes.
      detail::CopyFileBeneath(root, rel, detail::FilePerm(tessel::tar::HeaderFileMode(*h)), entry, buf,
                              [&tr] { return tr.SkipHole(); });
      result.Files++;
    } else if (type == tessel::tar::kTypeSymlink) {
      detail::RefuseRoot(h->Name, rel, destination);
      quarn::state::Debugf(consumer, "ln -s {} {}", h->Linkname, core::io::JoinPath(destination, rel));
      // The target goes in as stored, because a symlink is resolved from its own folder; a hard
      // link's target names another entry and so goes through EntryPath like a name.
      detail::SymlinkBeneath(root, h->Linkname, rel);
      result.Symlinks++;
    } else if (type == tessel::tar::kTypeLink) {
      detail::RefuseRoot(h->Name, rel, destination);
      const std::string target = detail::EntryPath(h->Linkname, destination);
      quarn::state::Debugf(consumer, "ln {} {}", core::io::JoinPath(destination, target),
                           core::io::JoinPath(destination, rel));
      detail::HardlinkBeneath(root, target, rel, buf);
      result.Files++;
    } else if (type == tessel::tar::kTypeChar || type == tessel::tar::kTypeBlock || type == tessel::tar::kTypeFifo) {
      quarn::state::Warnf(consumer, "Skipping {}: unsupported tar entry type '{}'", h->Name, char(type));
    } else {
      throw core::Error(fmt::format("Unable to untar entry of type {}", int(type)), core::Error::NoStackTag{});
    }
  }
  return result;
}

}  // namespace quarn::archiver
