/*
 * Repairs a target folder from a zip archive, driven by a channel of wounds. Do makes links and
 * folders on its own thread and queues each wounded file once; workers take indexes from that
 * queue, wait for the file's lock if there is a lock map, and copy the entry out whole. The
 * workers share one Rep: the archive handle, the target root and the progress totals, with a mutex
 * for each of the three. Every worker sends back one Result, and Do returns only after all of them
 * are joined and the archive is closed.
 */
#include "quarn/pwr/heal.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/io/confine.h"
#include "core/io/mode.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/scope_exit.h"
#include "core/select.h"
#include "quarn/counter/counter.h"
#include "quarn/ctxcopy/ctxcopy.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pools/zippool/zippool.h"
#include "quarn/state/consumer.h"
#include "quarn/werrors/werrors.h"
#include "tessel/zip/reader.h"
#include "webrig/progress/format.h"

namespace quarn::pwr {

LockMap::LockMap(size_t files) : locks_(files) {}

void LockMap::Release(int64_t i) const {
  if (i < 0 || uint64_t(i) >= locks_.size()) return;
  locks_[size_t(i)].Close();
}

void LockMap::Wait(const core::Context& ctx, int64_t i) const {
  if (i < 0 || uint64_t(i) >= locks_.size()) {
    throw core::Errorf("lock map: file index {} out of range", i);
  }
  // Select gives the position of the case that was ready, so 1 means the context ended before the
  // lock was released.
  if (core::Select(core::Recv(locks_[size_t(i)]), core::Recv(ctx.Done())) == 1) {
    throw werrors::ErrCancelled();
  }
}

std::shared_ptr<LockMap> NewLockMap(const tlc::Container& container) {
  return std::make_shared<LockMap>(container.Files.size());
}

std::unique_ptr<Healer> NewHealer(const std::string& spec, const std::string& target) {
  const size_t comma = spec.find(',');
  if (comma == std::string::npos) {
    throw core::Errorf("Invalid healer spec: expected 'type,url' but got '{}'", spec);
  }
  const std::string type = spec.substr(0, comma);
  // Only the first comma splits, so "archive,a,b.zip" gives the location "a,b.zip".
  if (type == "archive") return std::make_unique<ArchiveHealer>(target, spec.substr(comma + 1));
  if (type == "manifest") throw core::New("Manifest healer: stub");
  throw core::Errorf("Unknown healer type {}", type);
}

namespace {

using Result = std::optional<core::Error>;

template <class T>
bool InRange(int64_t i, const std::vector<T>& list) {
  return i >= 0 && uint64_t(i) < list.size();
}

}  // namespace

// State shared by Do and its workers. The setters fill the first fields before any worker starts,
// so those are read without a lock.
struct ArchiveHealer::Rep {
  std::string target;
  std::string archive_path;
  int num_workers = 0;
  const state::Consumer* consumer = nullptr;
  std::shared_ptr<LockMap> lock_map;

  // The archive, opened at most once for every worker.
  std::mutex archive_mu;
  // Set before the open is tried, so a failed open is not repeated: every worker that asks gets
  // the same archive_err.
  bool archive_tried = false;
  std::shared_ptr<core::io::File> archive;
  Result archive_err;

  // Guards the healing, healed and healthy totals while workers run. total_corrupted and
  // has_wounds are touched only by Do's thread then and need no lock.
  std::mutex progress_mu;
  int64_t total_corrupted = 0;
  int64_t total_healing = 0;
  int64_t total_healed = 0;
  int64_t total_healthy = 0;
  bool has_wounds = false;
  const tlc::Container* container = nullptr;
  std::mutex root_mu;
  std::optional<core::io::Root> root;  // for entries of the wrong kind, links and folders

  // The caller holds progress_mu. A container of size 0 reports nothing, which avoids dividing by
  // zero. With a size of 200, 50 healthy and 50 healed bytes give 0.5.
  void ReportLocked() {
    if (consumer == nullptr || container == nullptr || container->Size <= 0) return;
    consumer->Progress(double(total_healthy + total_healed) / double(container->Size));
  }
  void Report() {
    std::lock_guard lock(progress_mu);
    ReportLocked();
  }
  void Chunk(int64_t n) {
    std::lock_guard lock(progress_mu);
    total_healed += n;
    ReportLocked();
  }

  std::shared_ptr<core::io::File> Archive() {
    std::lock_guard lock(archive_mu);
    if (!archive_tried) {
      archive_tried = true;
      if (consumer) consumer->Debug("opening archive for worker!");
      try {
        if (consumer) {
          archive = quarn::eos::Open(archive_path, {quarn::eos::WithConsumer(*consumer)});
        } else {
          archive = quarn::eos::Open(archive_path);
        }
      } catch (...) {
        archive_err = core::FromCurrentException();
      }
    }
    if (archive_err) throw *archive_err;
    return archive;
  }

  void CloseArchive() {
    std::lock_guard lock(archive_mu);
    if (archive) {
      try {
        archive->Close();
      } catch (const core::Error&) {
        // Only read from; the healing's own outcome is the one reported.
      } catch (const std::exception&) {
        // It runs in a destructor, which nothing may leave.
      }
      archive.reset();
    }
  }

  // Links on the way are refused, never followed: the build's folders are
  // healed before what lies in them.
  const core::io::Root& Root() {
    std::lock_guard lock(root_mu);
    if (!root) {
      core::io::MkdirAll(target, 0755);
      root = core::io::Root::Open(target, {.force_walk = true});
    }
    return *root;
  }

  // One worker's archive pool and its zip reader over the shared file.
  struct ArchivePool {
    std::shared_ptr<core::io::File> file;
    std::unique_ptr<tessel::zip::Reader> zip;
    std::unique_ptr<pools::zippool::ZipPool> pool;
  };

  void HealFile(const core::Context& ctx, ArchivePool& ap, pools::fspool::FsPool& out, int64_t i) {
    // Comes before the output is opened, so a file still being patched is not touched. A cancelled
    // context ends the wait with an exception.
    if (lock_map) lock_map->Wait(ctx, i);
    const tlc::File& f = container->Files[size_t(i)];
    if (consumer) {
      consumer->Debugf("healing ({}) {}", f.Path, webrig::progress::FormatBytes(f.Size));
    }
    core::io::Reader& reader = ap.pool->GetReader(i);
    std::unique_ptr<core::io::WriteCloser> writer;
    try {
      writer = out.GetWriter(i);
    } catch (const core::Error& e) {
      const core::SysError* se = core::As<core::SysError>(e);
      // Only "is a directory" is handled here; any other failure to open the output ends this
      // worker.
      if (se == nullptr || se->code != EISDIR) throw;
      // A folder stands where the build has this file: it goes, whole.
      Root().RemoveAllBeneath(f.Path);
      writer = out.GetWriter(i);
    }
    int64_t last = 0;
    counter::Writer counting(
        [this, &last](int64_t count) {
          // The callback gets a running total and Chunk wants the increase: totals of 100 and then
          // 250 add 100 and then 150. Bytes of a copy that later fails stay counted.
          Chunk(count - last);
          last = count;
        },
        writer.get());
    try {
      ctxcopy::DoBuffer(ctx, counting, reader);
    } catch (...) {
      try {
        writer->Close();
      } catch (const core::Error&) {
        // The copy's failure is the one reported.
      }
      throw;
    }
    // The build's mode, exec bit included, also where a file stood before.
    if (auto* file = dynamic_cast<core::io::OsFile*>(writer.get())) file->Chmod(core::io::OsPermissions(f.Mode, 0644));
    // A file whose close fails was not healed.
    writer->Close();
  }

  // Runs on a worker thread, where an escaping exception would end the process, so each failure is
  // turned into the returned Result.
  Result Worker(const core::Context& ctx, const core::Channel<int64_t>& files) {
    try {
      std::optional<ArchivePool> ap;
      pools::fspool::FsPool out(*container, target);
      for (;;) {
        std::optional<int64_t> index;
        if (core::Select(core::Recv(ctx.Done()), core::Recv(files, index)) == 0) return std::nullopt;
        // No index means the queue is closed and empty: the normal end of a worker.
        if (!index) return std::nullopt;
        // Built at the first index and kept for the later ones, so a worker that never gets a file
        // does not open the archive.
        if (!ap) {
          ArchivePool p;
          p.file = Archive();
          const int64_t size = p.file->Stat().Size();
          p.zip = tessel::zip::NewReader(*p.file, size);
          p.pool = pools::zippool::New(*container, *p.zip);
          ap = std::move(p);
        }
        HealFile(ctx, *ap, out, *index);
      }
    } catch (...) {
      return core::FromCurrentException();
    }
  }

  // Whatever stands at the link's path (a file, a folder tree, a link
  // elsewhere) is replaced.
  void MakeLink(const tlc::Symlink& l) { Root().SymlinkBeneath(l.Dest, l.Path, 0755); }

  // A file or link standing where the build has a folder is replaced.
  void MakeDir(const tlc::Dir& d) {
    const core::io::Root& r = Root();
    try {
      // Lstat looks at the entry itself, so a link to a folder counts as no folder and is removed
      // too. A missing entry lands in the catch and is simply created below.
      if (!r.LstatBeneath(d.Path).IsDir()) r.RemoveBeneath(d.Path);
    } catch (const core::Error& e) {
      if (!core::IsNotExist(e)) throw;
    }
    r.MkdirAllBeneath(d.Path, 0755);
  }
};

ArchiveHealer::ArchiveHealer(std::string target, std::string archive_path) : rep_(std::make_unique<Rep>()) {
  rep_->target = std::move(target);
  rep_->archive_path = std::move(archive_path);
}

// Defined here because deleting rep_ needs the complete Rep.
ArchiveHealer::~ArchiveHealer() = default;

bool ArchiveHealer::HasWounds() const { return rep_->has_wounds; }
int64_t ArchiveHealer::TotalCorrupted() const { return rep_->total_corrupted; }
void ArchiveHealer::SetConsumer(const state::Consumer* consumer) { rep_->consumer = consumer; }
void ArchiveHealer::SetLockMap(std::shared_ptr<LockMap> lock_map) { rep_->lock_map = std::move(lock_map); }
void ArchiveHealer::SetNumWorkers(int n) { rep_->num_workers = n; }
// Read without progress_mu, which is sound only once Do has joined the workers.
int64_t ArchiveHealer::TotalHealed() const { return rep_->total_healed; }
const std::string& ArchiveHealer::Target() const { return rep_->target; }
const std::string& ArchiveHealer::ArchivePath() const { return rep_->archive_path; }

void ArchiveHealer::Do(const core::Context& parent, const tlc::Container& container,
                       WoundChannel wounds) {
  Rep& r = *rep_;
  // A child context lets Do stop its own workers without ending the caller's context.
  auto [ctx, cancel_ctx] = core::WithCancel(parent);
  auto cancel = cancel_ctx;  // a lambda cannot capture a structured binding
  if (r.num_workers <= 0) r.num_workers = kDefaultHealWorkers;
  const int n = r.num_workers;
  r.container = &container;
  std::vector<bool> queued(container.Files.size());
  // Room for every file, and each is queued at most once, so a send does not wait for a worker.
  // The minimum of 1 covers a container without files.
  core::Channel<int64_t> files(std::max<size_t>(1, container.Files.size()));
  // One slot per worker: each can leave its result even when Do has already thrown and nobody
  // receives, so the join at shutdown cannot hang on it.
  core::Channel<Result> results{size_t(n)};
  if (r.consumer) r.consumer->Debugf("archive healer: using {} workers", n);

  std::vector<std::jthread> workers;
  bool files_closed = false;
  // On every way out: workers stopped and joined, the archive closed.
  core::ScopeExit shutdown([&] {
    cancel();
    if (!files_closed) files.Close();
    for (auto& t : workers) t.join();
    r.CloseArchive();
  });
  for (int w = 0; w < n; ++w) {
    // The context and channels are copied into the thread; r is a reference, valid because the
    // threads are joined before Do returns.
    workers.emplace_back([&r, ctx = ctx, files, results] { results.Send(r.Worker(ctx, files)); });
  }

  int taken = 0;
  bool saw_empty = false;
  // Counts a finished worker and throws its failure, if any. The count tells the final loop how
  // many results are still to come.
  auto take = [&](const Result& res) {
    ++taken;
    if (res) throw *res;
    saw_empty = true;
  };

  for (;;) {
    std::optional<Wound> next;
    if (core::Select(core::Recv(wounds, next), core::Recv(ctx.Done())) == 1) {
      throw werrors::ErrCancelled();
    }
    if (!next) break;
    const Wound& w = *next;
    if (r.consumer) r.consumer->Debugf("processing wound: {}", w.ToString());
    if (!Healthy(w)) {
      // Added per wound, not per file: two wounds in one file both count, though the file is
      // healed once and whole.
      r.total_corrupted += WoundSize(w);
      r.has_wounds = true;
    }
    switch (w.Kind) {
      case WoundKind::FILE: {
        if (!InRange(w.Index, container.Files)) {
          throw core::Errorf("healer: wound index {} outside the container", w.Index);
        }
        const size_t i = size_t(w.Index);
        if (queued[i]) break;
        if (r.consumer) r.consumer->ProgressLabel(container.Files[i].Path);
        {
          std::lock_guard lock(r.progress_mu);
          r.total_healing += container.Files[i].Size;
          r.ReportLocked();
        }
        queued[i] = true;
        std::optional<Result> res;
        // Also listens for a worker that ended early, so its failure stops the healing here
        // instead of after the last wound.
        if (core::Select(core::Send(files, w.Index), core::Recv(results, res)) == 1) {
          take(res ? *res : Result{});
        }
        break;
      }
      case WoundKind::SYMLINK:
        if (!InRange(w.Index, container.Symlinks)) {
          throw core::Errorf("healer: wound index {} outside the container", w.Index);
        }
        r.MakeLink(container.Symlinks[size_t(w.Index)]);
        break;
      case WoundKind::DIR:
        if (!InRange(w.Index, container.Dirs)) {
          throw core::Errorf("healer: wound index {} outside the container", w.Index);
        }
        r.MakeDir(container.Dirs[size_t(w.Index)]);
        break;
      case WoundKind::CLOSED_FILE:
        // Only the marker that ends at the file's size counts, and then for the whole file: for a
        // size of 100, one ending at 64 is ignored and one ending at 100 adds 100. A queued file
        // is left out, as its bytes are counted while it is healed.
        if (InRange(w.Index, container.Files) && !queued[size_t(w.Index)] &&
            w.End == container.Files[size_t(w.Index)].Size) {
          std::lock_guard lock(r.progress_mu);
          r.total_healthy += container.Files[size_t(w.Index)].Size;
          r.ReportLocked();
        }
        break;
      default:
        throw core::Errorf("unknown wound kind: {}", int32_t(w.Kind));
    }
  }
  // Tells the workers that no more files come; they finish what is queued and then return.
  files.Close();
  files_closed = true;
  while (taken < n) {
    std::optional<Result> res = results.Receive();
    take(res ? *res : Result{});
  }
  // A worker returns an empty result both when done and when cancelled, so the caller's context is
  // asked which it was. Without this, a cut healing would look complete.
  if (saw_empty && parent.Err()) throw werrors::ErrCancelled();
}

}  // namespace quarn::pwr
