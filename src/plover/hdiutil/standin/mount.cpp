#include "plover/hdiutil/standin/mount.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "plover/hdiutil/standin/plist_util.h"
#include "plover/hdiutil/standin/udif.h"
#include "plover/hdiutil/standin/volume.h"
#include "trund/sz/sz.h"
#include "trund/szextractor/deps.h"

namespace plover::hdiutil::standin {
namespace {

std::string StateFolder() {
  if (const char* s = std::getenv("VESTORIA_HDIUTIL_STATE"); s != nullptr && *s != '\0') return s;
  std::string base;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') {
    base = std::string(h) + "/.local/state";
  } else {
    throw core::New("no HOME to keep the attach records in");
  }
  return base + "/vestoria-hdiutil";
}

// The state folder, made 0700 when missing; refused unless it is a folder
// (not a link) of ours that nobody else can enter.
std::string PrivateState() {
  const std::string dir = StateFolder();
  core::io::MkdirAll(core::io::DirName(dir), 0700);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw core::ErrnoError("mkdir", dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw core::ErrnoError("lstat", dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    throw core::Errorf("state folder {} is not private (want a folder of ours with mode 0700)", dir);
  }
  return dir;
}

std::string RealFolder(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) throw core::ErrnoError("realpath", path);
  struct stat st {};
  if (::stat(buf, &st) != 0) throw core::ErrnoError("stat", buf);
  if (!S_ISDIR(st.st_mode)) throw core::Errorf("mount point {} is not a directory", path);
  return buf;
}

// One record per mount point, named by a hash of its path; the record holds
// the path itself, so a collision is seen, not trusted.
std::string RecordPath(const std::string& state, const std::string& mount_point) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : mount_point) h = (h ^ c) * 1099511628211ull;
  return fmt::format("{}/attach-{:016x}", state, h);
}

bool Recorded(const std::string& record, const std::string& mount_point) {
  std::vector<std::byte> b;
  try {
    b = core::io::ReadFile(record);
  } catch (const core::Error& e) {
    if (core::IsNotExist(e)) return false;
    throw;
  }
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  return text.substr(0, text.find('\n')) == mount_point;
}

void Empty(const std::string& mount_point) {
  core::io::Root root = core::io::Root::Open(mount_point);
  for (const std::string& name : core::io::ReadDirNames(mount_point)) root.RemoveAllBeneath(name);
}

std::string ExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw core::ErrnoError("readlink", "/proc/self/exe");
  return core::io::DirName(std::string(buf, size_t(n)));
}

class FileAt final : public trund::sz::ReaderAtCloser {
 public:
  explicit FileAt(core::io::OsFile& f) : f_(f) {}
  size_t ReadAt(core::io::ByteSpan buf, int64_t off) override { return f_.ReadAt(buf, off); }
  void Close() override {}

 private:
  core::io::OsFile& f_;
};

// The volume is read through a private file without a name (or one
// unlinked at once where the file system cannot make those).
core::io::OsFile VolumeFile(const std::string& state) {
  const int fd = ::open(state.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd >= 0) return core::io::OsFile(core::io::UniqueFd(fd), state + "/volume");
  const std::string path = fmt::format("{}/volume-{}", state, ::getpid());
  core::io::OsFile tmp = core::io::OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  ::unlink(path.c_str());
  return tmp;
}

class StringWriter final : public core::io::WriteCloser {
 public:
  void Write(core::io::ConstByteSpan d) override { s.append(reinterpret_cast<const char*>(d.data()), d.size()); }
  void Close() override {}
  std::string s;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

struct Opened {
  core::io::OsFile* file;
  std::unique_ptr<FileAt> at;
  std::unique_ptr<trund::sz::InStream> in;
  std::unique_ptr<trund::sz::Archive> archive;
};

Opened OpenWith(trund::sz::Lib& lib, core::io::OsFile& f, const char* ext, const std::string& what) {
  Opened o{&f, std::make_unique<FileAt>(f), nullptr, nullptr};
  o.in = trund::sz::NewInStream(o.at.get(), ext, f.Stat().Size());
  try {
    o.archive = lib.OpenArchive(*o.in, false);
  } catch (const core::Error& e) {
    throw core::Wrap(e, "opening " + what);
  }
  return o;
}

// The partition's extension as the library names it: "hfs" (HFS+ and HFSX
// both) or "apfs".
std::string PartitionKind(const std::string& path) {
  const std::string ext = Lower(path.substr(path.rfind('.') == std::string::npos ? path.size() : path.rfind('.') + 1));
  return ext == "hfs" || ext == "hfsx" || ext == "apfs" ? ext : "";
}

// Entries of the tree are made under this lock; the end of an attach by a
// signal takes it for good, so nothing new appears once it has begun.
std::mutex& TreeLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// While it lives, SIGTERM (the parent-death signal the driver asks for),
// SIGINT, SIGHUP and SIGQUIT end the attach from a thread of its own: once
// the tree is ours (Own), it and the record are removed; and when the
// caller is gone, so is the mount point, which no one is left to detach or
// remove. Construct before other threads start, so that they inherit the
// blocked signals.
class EndCleanly {
 public:
  EndCleanly(std::string mount_point, std::string record)
      : mp_(std::move(mount_point)), record_(std::move(record)), parent_(::getppid()) {
    sigemptyset(&set_);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set_, sig);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sfd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
    efd_ = ::eventfd(0, EFD_CLOEXEC);
    if (sfd_ < 0 || efd_ < 0) {
      const int e = errno;
      Release();
      throw core::ErrnoError("signalfd", "", e);
    }
    thread_ = std::jthread([this] { Wait(); });
  }
  ~EndCleanly() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(efd_, &one, sizeof one);
    thread_.join();
    Release();
  }
  EndCleanly(const EndCleanly&) = delete;
  EndCleanly& operator=(const EndCleanly&) = delete;

  // The mount point holds only what this attach writes from now on.
  void Own() { owned_ = true; }

 private:
  void Release() {
    if (sfd_ >= 0) ::close(sfd_);
    if (efd_ >= 0) ::close(efd_);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Wait() {
    pollfd fds[2] = {{sfd_, POLLIN, 0}, {efd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo si{};
      if (::read(sfd_, &si, sizeof si) == ssize_t(sizeof si)) End(int(si.ssi_signo));
    }
  }
  [[noreturn]] void End(int sig) {
    TreeLock().lock();  // never released: the process ends here
    if (owned_) {
      try {
        Empty(mp_);
      } catch (const core::Error&) {
        // Ending on a signal: what cannot be emptied stays, the record goes all the same.
      }
      ::unlink(record_.c_str());
    }
    if (::getppid() != parent_) ::rmdir(mp_.c_str());
    // Die of the signal itself, as without this cleanup.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }

  const std::string mp_, record_;
  const pid_t parent_;
  std::atomic<bool> owned_{false};
  sigset_t set_{}, old_{};
  int sfd_ = -1, efd_ = -1;
  std::jthread thread_;
};

void WriteTree(trund::sz::Archive& vol, const std::string& mount_point) {
  core::io::Root root = core::io::Root::Open(mount_point);
  std::vector<std::pair<std::string, uint32_t>> dirs;
  const int64_t n = vol.GetItemCount();
  for (int64_t i = 0; i < n; ++i) {
    auto item = vol.GetItem(i);
    if (!item) continue;
    const std::string path = item->GetStringProperty(trund::sz::PropertyIndex::PidPath).first;
    // The first element is the volume's name.
    const size_t slash = path.find('/');
    if (slash == std::string::npos) continue;
    const std::string rel = path.substr(slash + 1);
    if (rel.empty()) continue;
    auto [attrib, has_attrib] = item->GetUInt64Property(trund::sz::PropertyIndex::PidPosixAttrib);
    const bool is_dir = item->GetBoolProperty(trund::sz::PropertyIndex::PidIsDir).first;
    const uint32_t mode = has_attrib ? uint32_t(attrib) : (is_dir ? 040755 : 0100644);
    const uint32_t perm = mode & 0777;  // setuid, setgid and sticky never reach the tree
    if (is_dir || S_ISDIR(mode)) {
      std::lock_guard lock(TreeLock());
      root.MkdirAllBeneath(rel, 0755);
      dirs.emplace_back(rel, perm);
    } else if (S_ISLNK(mode)) {
      auto target = std::make_shared<StringWriter>();
      auto out = trund::sz::NewOutStream(target);
      vol.Extract(*item, *out);
      std::lock_guard lock(TreeLock());
      root.SymlinkBeneath(target->s, rel, 0755);
    } else if (S_ISREG(mode)) {
      std::unique_lock lock(TreeLock());
      auto f = std::make_shared<core::io::OsFile>(
          root.CreateBeneath(rel, {.flags = O_WRONLY | O_TRUNC, .perm = 0600, .parents = 0755}));
      lock.unlock();
      f->Chmod(perm);
      auto out = trund::sz::NewOutStream(NewSparseWriter(f));
      vol.Extract(*item, *out);
      if (auto err = out->Close()) throw *err;
    }
    // Devices, pipes and sockets have no place in a game's folder.
  }
  // Modes of folders last, deepest first, so a read-only folder was writable while filled.
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::lock_guard lock(TreeLock());
  for (const auto& [rel, perm] : dirs) root.ChmodBeneath(rel, perm);
}

}  // namespace

AttachResult Attach(const std::string& image, const std::string& mount_point, const std::function<bool()>& agree) {
  core::io::OsFile f = core::io::Open(image);
  const Image img = Read(f, f.Stat().Size());
  Plist res = ParsePlist(img.ResourceFork);
  plist_t lpic = DictOf(DictOf(res.get(), "resource-fork", PLIST_DICT), "LPic", PLIST_ARRAY);
  if (lpic != nullptr && plist_array_get_size(lpic) > 0 && !agree()) {
    throw core::New("image carries a license agreement that was not accepted");
  }
  const std::string state = PrivateState();
  AttachResult out{RealFolder(mount_point), "", ""};
  const std::string record = RecordPath(state, out.MountPoint);
  EndCleanly on_signal(out.MountPoint, record);
  // A crashed run left its tree here: take it away first.
  if (Recorded(record, out.MountPoint)) Detach(out.MountPoint);
  if (!core::io::ReadDirNames(out.MountPoint).empty()) {
    throw core::Errorf("mount point {} is not empty", out.MountPoint);
  }
  on_signal.Own();
  core::io::WriteFileAtomic(record, core::io::AsBytes(out.MountPoint + "\n" + image + "\n"), 0600);
  try {
    trund::szextractor::VerifyDepsIn(ExecutableFolder());
    std::unique_ptr<trund::sz::Lib> lib = trund::sz::NewLib();
    Opened disk = OpenWith(*lib, f, "dmg", "disk image " + image);
    // The library lists one item per block table, in their order.
    const int64_t items = disk.archive->GetItemCount();
    if (items != int64_t(img.Tables.size())) {
      throw core::Errorf("the library sees {} partitions in {}, its block tables {}", items, image, img.Tables.size());
    }
    std::string kind;
    size_t index = 0;
    for (int64_t i = 0; i < items && kind.empty(); ++i) {
      auto item = disk.archive->GetItem(i);
      if (item) kind = PartitionKind(item->GetStringProperty(trund::sz::PropertyIndex::PidPath).first);
      index = size_t(i);
    }
    if (kind.empty()) throw core::Errorf("no HFS+, HFSX or APFS partition in {}", image);
    out.Kind = kind == "apfs" ? "apfs" : "hfs";
    for (const auto& t : img.Tables) {
      const std::string fs = Lower(FilesystemOf(f, t));
      if (!fs.empty()) {
        out.Hint = PartitionHint(t.Name);
        break;
      }
    }
    core::io::OsFile tmp = VolumeFile(state);
    WritePartition(*lib, f, img, index, tmp);
    Opened vol = OpenWith(*lib, tmp, kind.c_str(), "volume of " + image);
    WriteTree(*vol.archive, out.MountPoint);
  } catch (...) {
    std::lock_guard lock(TreeLock());
    try {
      Empty(out.MountPoint);
      ::unlink(record.c_str());
    } catch (const core::Error&) {
      // The failure to mount is the one reported.
    }
    throw;
  }
  return out;
}

void Detach(const std::string& mount_point) {
  const std::string mp = RealFolder(mount_point);
  const std::string record = RecordPath(PrivateState(), mp);
  if (!Recorded(record, mp)) throw core::Errorf("no image is attached at {}", mp);
  Empty(mp);
  if (::unlink(record.c_str()) != 0) throw core::ErrnoError("unlink", record);
}

}  // namespace plover::hdiutil::standin
