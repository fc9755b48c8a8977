/*
 * Makes sure the library files named in this build's table row are in a folder and match their
 * digests, then loads the library once per process. Control runs from GetLib or EnsureDeps into
 * ensureIn, which takes the lock file, hashes what is on disk and passes only the failing entries
 * to FetchFrom, whose Install puts each one in place. Check is the one test of a file, used on
 * installed files, on fresh downloads and by VerifyDepsIn. A process-wide set remembers folders
 * already provisioned, and GetLib verifies again whenever ensureIn did not do the checking itself.
 */
#include "trund/szextractor/deps.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "core/io/file.h"
#include "core/time.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "tessel/zip/reader.h"
#include "trund/szextractor/formulas/formulas.h"
#include "webrig/progress/format.h"

namespace trund::szextractor {

namespace {

using quarn::state::Consumer;

// The environment is read at the first call and the answer kept, so a later setenv changes
// nothing. Only the exact text "1" counts; "0", "true" or an empty value leave provisioning on.
bool dontEnsureDeps() {
  static const bool value = [] {
    const char* v = std::getenv("BOLVIN_NO_DEPS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return value;
}

// Folders whose provisioning succeeded in this process.
std::set<std::string>& ensuredDeps() {
  // Keyed by the folder text as passed, so "/a" and "/a/" count as two folders and the second is
  // checked afresh.
  static std::set<std::string> done;
  return done;
}

std::string ExecutableFolder() {
  char buf[4096];
  // readlink writes no terminating zero, so its count sets the string's length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw core::New("cannot find executable path");
  std::string path(buf, static_cast<size_t>(n));
  // "/opt/app/tool" gives "/opt/app". "/tool" gives an empty text, which still works because
  // callers append "/" and a name.
  return path.substr(0, path.rfind('/'));
}

// One pass over a descriptor feeding SHA-1 and SHA-256; lower-case hex.
struct Digests {
  std::string sha1, sha256;
};

// Reads from the descriptor's current offset to the end, so it needs a freshly opened one. The
// caller keeps ownership and must close it, also when this throws.
Digests Hash(int fd, const std::string& path) {
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Ctx c1(EVP_MD_CTX_new(), &EVP_MD_CTX_free), c256(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!c1 || !c256 || EVP_DigestInit_ex(c1.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestInit_ex(c256.get(), EVP_sha256(), nullptr) != 1) {
    throw core::New("cannot start digests");
  }
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::ErrnoError("read", path);
    }
    if (n == 0) break;
    EVP_DigestUpdate(c1.get(), buf.data(), static_cast<size_t>(n));
    EVP_DigestUpdate(c256.get(), buf.data(), static_cast<size_t>(n));
  }
  // Finalising ends a context, so each is passed here once. SHA-1's 20 bytes become 40 digits and
  // SHA-256's 32 become 64; Check compares them as text, so the table's values must be lower-case
  // too.
  auto hex = [](EVP_MD_CTX* c) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(c, md, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  };
  return Digests{hex(c1.get()), hex(c256.get())};
}

// Compares the file at `path` with the entry's digests. Returns an empty
// text when it matches, else why not (also logged). An entry without a
// digest we know never matches: its file could be anything.
std::string Check(const types::DepEntry& e, const std::string& path, const Consumer* c) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the logging call may overwrite errno.
    int err = errno;
    quarn::state::Debugf(c, "[{}] could not open, will fetch", e.Name);
    core::Error why = core::ErrnoError("open", path, err);
    // A missing file is the ordinary case before a first fetch, so only other failures get the
    // extra line.
    if (err != ENOENT) quarn::state::Debugf(c, "  {}", why.what());
    return why.what();
  }
  // Settled before hashing, since the loop further down skips unknown algorithms and would
  // otherwise accept an entry that lists no others.
  bool any = false;
  for (const auto& h : e.Hashes) any = any || h.Algo == types::HashAlgoSHA1 || h.Algo == types::HashAlgoSHA256;
  if (!any) {
    close(fd);
    quarn::state::Debugf(c, "[{}] has no digest to check, will fetch", e.Name);
    return fmt::format("{}: no digest to check", e.Name);
  }
  Digests got;
  try {
    got = Hash(fd, path);
  } catch (const core::Error& err) {
    close(fd);
    quarn::state::Debugf(c, "Error during hashing of {}, will fetch: {}", e.Name, err.what());
    return err.what();
  }
  close(fd);
  // Each SHA-1 and SHA-256 value listed must match; a right SHA-1 with a wrong SHA-256 is still a
  // mismatch.
  for (const auto& h : e.Hashes) {
    const std::string* value = h.Algo == types::HashAlgoSHA1     ? &got.sha1
                               : h.Algo == types::HashAlgoSHA256 ? &got.sha256
                                                                 : nullptr;
    if (value == nullptr) continue;
    if (*value != h.Value) {
      quarn::state::Debugf(c, "[{}] {} hash mismatch, will fetch", e.Name, h.Algo);
      quarn::state::Debugf(c, "  wanted {}", h.Value);
      quarn::state::Debugf(c, "     got {}", *value);
      return fmt::format("[{}] {} hash mismatch", e.Name, h.Algo);
    }
  }
  return {};
}

// Holds the cross-process lock file until destroyed.
class LockFile {
 public:
  // Blocks until the lock is held or throws. The lock belongs to the open descriptor, so the
  // kernel drops it when its holder dies and a leftover file blocks nobody.
  explicit LockFile(const std::string& path, const Consumer* c) {
    if (path.empty() || path[0] != '/') throw core::Errorf("lock file path must be absolute: {}", path);
    // Counts errors only; waiting for another holder does not use it up. The tenth error throws,
    // after nine pauses of two seconds, about 18 seconds in all.
    int budget = 10;
    for (;;) {
      // O_CLOEXEC keeps programs started from this process from inheriting the descriptor and,
      // with it, the lock.
      fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      int err = fd_ < 0 ? errno : 0;
      if (fd_ >= 0) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        err = errno;
        // A constructor that throws never runs the destructor, so the descriptor has to be closed
        // here.
        close(fd_);
        fd_ = -1;
        if (err == EWOULDBLOCK) {  // held by a live process: wait as long as it does
          std::this_thread::sleep_for(std::chrono::seconds(2));
          continue;
        }
      }
      core::Error why = core::ErrnoError(fd_ < 0 ? "open" : "flock", path, err);
      // Interruption and shortage of locks or descriptors may pass, so they are retried; others,
      // such as a denied permission, are thrown at once.
      if (err != EINTR && err != ENOLCK && err != EMFILE && err != ENFILE) throw why;
      quarn::state::Debugf(c, "Will retry acquiring lock in a few: {}", why.what());
      if (--budget == 0) {
        throw core::Errorf("Too many errors acquiring lock, giving up. Last error was: {}", why.what());
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
  ~LockFile() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock; its errors do not matter
  }
  // A copy would close the same descriptor and release the lock while the other object still
  // counts on it.
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  int fd_ = -1;
};

// write may accept less than asked: if 4096 of 65536 bytes are taken, the loop goes on with the
// remaining 61440.
void WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw core::ErrnoError("write", path);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes one zip entry as `name` in `folder`: into a fresh temporary file,
// checked against the digests, then renamed over the old file. A process
// that has the old library mapped keeps it intact, and a bad download never
// takes the name.
int64_t Install(const tessel::zip::File& zf, const types::DepEntry& e, const std::string& folder,
                const Consumer* c) {
  std::string final_path = folder + "/" + e.Name;
  // Lies in the target folder because rename replaces a file in one step only within a filesystem.
  // For 7z.so in process 42 the name is ".7z.so.42.part".
  std::string tmp = fmt::format("{}/.{}.{}.part", folder, e.Name, getpid());
  // A leftover from an earlier process with the same id would make O_EXCL fail.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) throw core::ErrnoError("create", tmp);
  int64_t total = 0;
  try {
    auto rc = zf.Open();
    std::vector<std::byte> buf(1 << 16);
    for (;;) {
      size_t n = rc->Read(buf);
      if (n == 0) break;
      WriteAll(fd, reinterpret_cast<const char*>(buf.data()), n, tmp);
      total += static_cast<int64_t>(n);
    }
    rc->Close();
    // Puts the data on disk before the final name can point at it.
    if (fsync(fd) != 0) throw core::ErrnoError("fsync", tmp);
    close(fd);
    // Tells the handler below that there is nothing left to close.
    fd = -1;
    std::string bad = Check(e, tmp, c);
    if (!bad.empty()) throw core::New(bad);
    if (rename(tmp.c_str(), final_path.c_str()) != 0) throw core::ErrnoError("rename", final_path);
  } catch (...) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    throw;
  }
  return total;
}

// Installs the archive entries whose names equal a wanted one exactly; an entry inside a subfolder
// does not match.
void FetchFrom(const std::string& source, const std::vector<const types::DepEntry*>& wanted,
               const std::string& folder, const Consumer* c) {
  auto start = std::chrono::steady_clock::now();
  std::vector<quarn::eos::Option> options;
  if (c != nullptr) options.push_back(quarn::eos::WithConsumer(*c));
  auto file = quarn::eos::Open(source, options);
  int64_t size = file->Stat().Size();
  auto zip = tessel::zip::NewReader(*file, size);
  int64_t total = 0;
  size_t found = 0;
  for (const auto& zf : zip->File) {
    for (const types::DepEntry* e : wanted) {
      if (zf->Name != e->Name) continue;
      quarn::state::Opf(c, "{} ({})...", e->Name,
                        webrig::progress::FormatBytes(static_cast<int64_t>(zf->UncompressedSize64)));
      total += Install(*zf, *e, folder, c);
      ++found;
    }
  }
  file->Close();
  // Files installed before this error stay, as their digests matched. The next source gets the
  // same wanted list and installs them again.
  if (found < wanted.size()) throw core::Errorf("Found only {} files of the required {}", found, wanted.size());
  core::Duration took(std::chrono::steady_clock::now() - start);
  quarn::state::Statf(c, "Installed {}'s worth of dependencies in {}", webrig::progress::FormatBytes(total),
                      took.String());
}

}  // namespace

std::optional<types::DepSpec> getDepSpec() {
  const auto& table = formulas::ByOsArch();
  auto it = table.find(formulas::BuildKey());
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The switch is tested before the executable's path is looked up, so with it set a failing lookup
// cannot throw.
void EnsureDeps(const Consumer* consumer) {
  if (dontEnsureDeps()) {
    quarn::state::Debugf(consumer, "Asked not to ensure dependencies, skipping...");
    return;
  }
  EnsureDepsIn(ExecutableFolder(), consumer);
}

namespace {

// EnsureDepsIn; true when this call checked every file of the row (and
// healed those that failed), so that they need no second reading before
// the load.
bool ensureIn(const std::string& folder, const Consumer* c) {
  if (dontEnsureDeps()) {
    quarn::state::Debugf(c, "Asked not to ensure dependencies, skipping...");
    return false;
  }
  // False here makes GetLib verify again, since the files may have changed after the earlier run.
  if (ensuredDeps().count(folder) != 0) return false;
  quarn::state::Debugf(c, "Ensuring dependencies...");
  auto spec = getDepSpec();
  if (!spec) {
    quarn::state::Debugf(c, "No dependencies for {}", formulas::BuildKey());
    return false;
  }
  // Taken before the checks: a process that waited here then sees the other's finished files and
  // fetches nothing. The folder must be absolute, or the lock throws.
  LockFile lock(folder + "/.trund-deps.lock", c);
  std::vector<const types::DepEntry*> wanted;
  for (const auto& e : spec->Entries) {
    // These pointers lead into the local spec, which must stay unchanged until the fetching ends.
    if (!Check(e, folder + "/" + e.Name, c).empty()) wanted.push_back(&e);
  }
  if (!wanted.empty()) {
    quarn::state::Infof(c, "");
    quarn::state::Opf(c, "Healing {} dependencies...", wanted.size());
    std::optional<core::Error> last;
    bool healed = false;
    for (size_t i = 0; i < spec->Sources.size() && !healed; ++i) {
      if (i > 0) quarn::state::Infof(c, "Trying next source...");
      try {
        FetchFrom(spec->Sources[i], wanted, folder, c);
        healed = true;
      } catch (const core::Error& err) {
        quarn::state::Infof(c, "Error while installing dependencies: {}", err.what());
        // Only a core::Error leads on to the next source; any other exception leaves the function.
        last = err;
      }
    }
    quarn::state::Infof(c, "");
    // Not healed means the files are missing or wrong: never report success,
    // or the load would run them unchecked.
    if (!healed) {
      if (last) throw core::Wrap(*last, "installing 7-zip libraries");
      throw core::New("installing 7-zip libraries: no source to fetch them from");
    }
  }
  // Reached only on success, so after a failure a later call tries again.
  ensuredDeps().insert(folder);
  return true;
}

}  // namespace

void EnsureDepsIn(const std::string& folder, const Consumer* c) { ensureIn(folder, c); }


// Takes no lock and logs nothing; a build without a row passes.
void VerifyDepsIn(const std::string& folder) {
  auto spec = getDepSpec();
  if (!spec) return;
  for (const auto& e : spec->Entries) {
    std::string bad = Check(e, folder + "/" + e.Name, nullptr);
    if (!bad.empty()) throw core::Errorf("7-zip library {} refused: {}", e.Name, bad);
  }
}

trund::sz::Lib& GetLib(const Consumer* consumer) {
  static std::mutex libMutex;
  static std::once_flag loadOnce;
  static std::unique_ptr<trund::sz::Lib> lib;
  static std::optional<core::Error> libErr;
  std::lock_guard hold(libMutex);
  std::call_once(loadOnce, [&] {
    try {
      bool checked = false;
      if (dontEnsureDeps()) {
        quarn::state::Debugf(consumer, "Asked not to ensure dependencies, skipping...");
      } else {
        checked = ensureIn(ExecutableFolder(), consumer);
      }
      // Nothing unchecked is loaded, also with BOLVIN_NO_DEPS; files the
      // provisioning has just read (or fetched and checked) are not read
      // again: hashing them is most of what the first use costs.
      if (!checked) VerifyDepsIn(ExecutableFolder());
      lib = trund::sz::NewLib();
    } catch (const core::Error& err) {
      libErr = err;
    }
  });
  if (libErr) throw *libErr;
  return *lib;
}

}  // namespace trund::szextractor
