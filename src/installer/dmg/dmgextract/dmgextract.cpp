/*
 * Takes a disk image through description, optional agreement fetch, mount, walk and, given a
 * destination, copy. New folds the options into one extractorOpts that the extractor keeps;
 * ExtractTo and List then share run and differ only in whether a destination pointer is passed. A
 * scope guard set just before the mount detaches the image on every later way out, so the steps
 * after it can throw freely.
 */
#include "installer/dmg/dmgextract/dmgextract.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>

#include "core/io/os_file.h"
#include "core/scope_exit.h"
#include "filtering/filtering.h"
#include "plover/hdiutil/hdiutil.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/copy.h"
#include "quarn/tlc/walk.h"

namespace installer::dmg::dmgextract {

// A value, not a function to call: the option itself.
const ExtractorOpt ExtractSLA = [](extractorOpts& o) { o.extractSLA = true; };

// The captured value is copied into the options, not moved, so one option object can be applied to
// several extractors.
ExtractorOpt WithConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) {
  return [consumer = std::move(consumer)](extractorOpts& o) { o.consumer = consumer; };
}
ExtractorOpt WithMountFolder(std::string folder) {
  return [folder = std::move(folder)](extractorOpts& o) { o.mountFolder = folder; };
}
// run tests each callback before calling it, so either one may be empty.
ExtractorOpt WithProgressTotalBytes(std::function<void(int64_t)> start, std::function<void()> end) {
  return [start = std::move(start), end = std::move(end)](extractorOpts& o) {
    o.startProgressWithTotalBytes = start;
    o.endProgress = end;
  };
}

namespace {

// quiet serves the scope guard, where a failed detach is no news; warn serves the regular detach
// after finished work.
enum class unmountMode { quiet, warn };

// An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X's in place, so tmpl
// afterwards holds the real name of the new folder, which the caller has to remove.
std::string NewMountFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dmg-mountpointXXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw core::ErrnoError("mkdtemp", tmpl);
  return tmpl;
}

class extractor final : public Extractor {
 public:
  explicit extractor(extractorOpts opts) : opts_(std::move(opts)) {}

  ExtractorResult ExtractTo(const std::string& destination) override { return run(&destination); }
  ExtractorResult List() override { return run(nullptr); }

 private:
  // Swallows core::Error in both modes, because it also runs from the scope guard, possibly while
  // another error is on its way out. Needs consumer_ to be set, which run does first.
  void unmount(plover::hdiutil::Host& host, const std::string& mp, unmountMode mode) {
    try {
      plover::Unmount(host, mp);
    } catch (const core::Error& e) {
      if (mode == unmountMode::warn) consumer_->Warnf("While unmounting: {:+}", e);
    }
  }

  ExtractorResult run(const std::string* destination) {
    ExtractorResult res;
    consumer_ = opts_.consumer ? opts_.consumer : std::make_shared<const quarn::state::Consumer>();
    const quarn::state::Consumer& c = *consumer_;
    auto host = plover::hdiutil::NewHost(consumer_);

    c.Opf("Analyzing DMG file...");
    // Comes before any mount folder exists, so an unreadable image fails here with nothing to
    // undo.
    const plover::DiskInfo info = plover::GetDiskInfo(*host, opts_.dmgpath);
    c.Statf("{}", info.String());

    if (info.Properties.SoftwareLicenseAgreement) {
      c.Infof("Found SLA (Software License Agreement)");
      if (opts_.extractSLA) {
        c.Opf("Attempting to retrieve SLA text...");
        // The agreement is an extra: a failure to fetch it becomes a warning, res.SLA stays empty
        // and the extraction goes on.
        try {
          const plover::UDIFResources rez = plover::GetUDIFResources(*host, opts_.dmgpath);
          std::optional<plover::SLA> sla = plover::GetDefaultSLA(rez);
          if (sla) {
            c.Statf("Fetched SLA text ({} bytes)", sla->Text.size());
            res.SLA = std::move(sla);
          } else {
            c.Infof("No SLA text found");
          }
        } catch (const core::Error& e) {
          c.Warnf("While fetching SLA: {:+}", e);
          c.Infof("Continuing anyway...");
        }
      }
    }

    // Remembered because only a folder created here may be removed; one given by the caller stays.
    const bool own_folder = opts_.mountFolder.empty();
    const std::string mp = own_folder ? NewMountFolder() : opts_.mountFolder;
    c.Opf("Mounting...");
    // The folder made here goes once it is empty again (never with a tree in it).
    core::ScopeExit quiet([this, &host = *host, &mp, own_folder] {
      // Also runs after the explicit detach below, when nothing should be mounted any more; quiet
      // mode hides what that second attempt reports. It must precede rmdir, which cannot remove an
      // active mount point.
      unmount(host, mp, unmountMode::quiet);
      if (own_folder) ::rmdir(mp.c_str());
    });

    plover::Mount(*host, opts_.dmgpath, mp);
    c.Statf("Mounted!");

    c.Opf("Walking mounted volume...");
    quarn::tlc::WalkOpts walk;
    walk.Filter = [](const core::io::FileInfo& fi) {
      if (!filtering::FilterPaths(fi)) return false;
      // Drops links such as the usual "Applications" shortcut, which points outside the volume. A
      // real folder of that name is kept, as the test asks for a symlink first.
      return !(fi.Mode().IsSymlink() && fi.Name().find("Applications") != std::string::npos);
    };
    res.Container = quarn::tlc::WalkDir(mp, walk);
    c.Statf("Found {}", res.Container.Stats());

    if (destination == nullptr) {
      c.Infof("Done! (should not extract)");
      // Detached explicitly so that a failure is reported; the guard alone would hide it.
      unmount(*host, mp, unmountMode::warn);
      return res;
    }

    c.Opf("Preparing dirs and symlinks in ({})...", *destination);
    prepare(res.Container, *destination);
    c.Infof("Copying to ({})", *destination);
    if (opts_.startProgressWithTotalBytes) opts_.startProgressWithTotalBytes(res.Container.Size);
    // Holds the copy's error back until endProgress has run, so a started progress display is also
    // ended on failure. The rethrow then leaves detaching to the guard.
    std::optional<core::Error> failure;
    try {
      auto src = quarn::pools::fspool::New(res.Container, mp);
      auto dst = quarn::pools::fspool::New(res.Container, *destination);
      quarn::pwr::CopyContainer(res.Container, *dst, *src, consumer_.get());
      src->Close();
    } catch (const core::Error& e) {
      failure = e;
    }
    if (opts_.endProgress) opts_.endProgress();
    if (failure) throw *failure;
    unmount(*host, mp, unmountMode::warn);
    return res;
  }

  // The folders and links only; files are made by the copy.
  static void prepare(const quarn::tlc::Container& all, const std::string& destination) {
    quarn::tlc::Container skeleton;
    skeleton.Dirs = all.Dirs;
    skeleton.Symlinks = all.Symlinks;
    // Checks the full tree, files included, before Prepare writes the first folder or link to the
    // destination.
    all.Validate();
    skeleton.Prepare(destination);
  }

  extractorOpts opts_;
  // Set anew by each run; kept as a member so that unmount can report through it.
  std::shared_ptr<const quarn::state::Consumer> consumer_;
};

}  // namespace

// Only collects settings; the image is not touched until ExtractTo or List is called.
std::unique_ptr<Extractor> New(std::string dmgpath, const std::vector<ExtractorOpt>& opts) {
  extractorOpts o;
  o.dmgpath = std::move(dmgpath);
  for (const auto& opt : opts) opt(o);
  return std::make_unique<extractor>(std::move(o));
}

}  // namespace installer::dmg::dmgextract
