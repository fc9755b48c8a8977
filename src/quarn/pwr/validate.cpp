#include "quarn/pwr/validate.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/ranges.h"
#include "core/scope_exit.h"
#include "core/select.h"
#include "core/signal.h"
#include "quarn/counter/counter.h"
#include "quarn/pools/nullpool/nullpool.h"
#include "quarn/pools/pools.h"
#include "quarn/pwr/heal.h"
#include "quarn/pwr/validating_pool.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/walk.h"

namespace quarn::pwr {

namespace {

using Result = std::optional<core::Error>;

const state::Consumer& EmptyConsumer() {
  static const state::Consumer empty;
  return empty;
}

// Byte count and healer fraction behind one lock; every report is made
// while holding it.
class Progress {
 public:
  Progress(const state::Consumer* consumer, int64_t total) : consumer_(consumer), total_(total) {}

  void Credit(int64_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
    ReportLocked();
  }
  void SetHealerFraction(double f) {
    std::lock_guard lock(mu_);
    healer_ = f;
    ReportLocked();
  }
  void UseHealer() { with_healer_ = true; }

 private:
  void ReportLocked() {
    if (with_healer_) {
      consumer_->Progress(healer_);
    } else if (total_ > 0) {
      consumer_->Progress(double(count_) / double(total_));
    }
  }

  std::mutex mu_;
  const state::Consumer* consumer_;
  int64_t total_;
  int64_t count_ = 0;
  double healer_ = 0;
  bool with_healer_ = false;
};

// The target as a confinement root; nullopt when it does not exist, so
// that every entry below it counts as missing. Every link on the way to an
// entry is refused: what a link stands in for is not the build's folder.
std::optional<core::io::Root> OpenRoot(const std::string& target) {
  try {
    return core::io::Root::Open(target, {.force_walk = true});
  } catch (const core::Error& e) {
    if (pwr::IsNotExist(e)) return std::nullopt;
    throw;
  }
}

bool HasErrno(const core::Error& e, int code) {
  const core::SysError* s = core::As<core::SysError>(e);
  return s != nullptr && s->code == code;
}

// The entry at `path` is not there as the build has it: missing, or
// something else stands on the way to it (a file where a folder is walked,
// a link, which is never followed). A path that leads outside by its own
// text is no wound but an error.
bool NotThere(const core::Error& e, const std::string& path) {
  if (pwr::IsNotExist(e) || HasErrno(e, ENOTDIR) || HasErrno(e, ELOOP)) return true;
  return core::Is(e, core::io::ErrOutsideRoot()) && core::io::CleanBeneath(path).has_value();
}

// Whether the owner may run it: the bit heal and apply keep from the build.
bool Executable(uint32_t perm) { return (perm & 0100) != 0; }

std::string ReadLinkBeneath(const core::io::Root& root, const std::string& path) {
  core::io::Beneath b = root.ResolveParent(path);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(b.parent.Get(), b.leaf.c_str(), buf.data(), buf.size());
    if (n < 0) throw core::ErrnoError("readlink", root.FullPath(path));
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Wound MakeWound(WoundKind kind, int64_t index, int64_t start = 0, int64_t end = 0) {
  Wound w;
  w.Kind = kind;
  w.Index = index;
  w.Start = start;
  w.End = end;
  return w;
}

// Shared by the calling thread and the workers of one Validate.
struct Run {
  const std::string& target;
  const SignatureInfo& signature;
  WoundChannel wounds;
  core::Channel<int64_t> indices{0};
  core::Signal stop;
  Progress& progress;
  // With a healer: file i's lock opens once the file has been read, so that
  // a heal never rewrites a file that is still being checked.
  std::shared_ptr<LockMap> checked{};
  const state::Consumer* consumer = nullptr;

  // Sends a worker's own wound unless the stop signal comes first.
  void SendOrDrop(Wound w) {
    core::Select(core::Send(wounds, std::move(w)), core::Recv(stop));
  }

  void CheckFile(wsync::Pool& read_pool, ValidatingPool& vpool, int64_t i,
                 std::vector<std::byte>& buf) {
    const int64_t size = signature.Container.Files[size_t(i)].Size;
    core::ScopeExit release([locks = checked.get(), i] {
      if (locks != nullptr) locks->Release(i);
    });
    const tlc::File& expected = signature.Container.Files[size_t(i)];
    core::io::Reader* reader = nullptr;
    try {
      reader = &read_pool.GetReader(i);
    } catch (const core::Error& e) {
      if (!NotThere(e, expected.Path)) throw;
      progress.Credit(size);
      SendOrDrop(MakeWound(WoundKind::FILE, i, 0, size));
      return;
    }
    // In a folder: a folder where the file belongs, or a file whose exec
    // bit is not the build's, is wounded whole (heal writes it again).
    if (auto* file = dynamic_cast<core::io::OsFile*>(reader)) {
      const core::io::FileMode mode = file->Stat().Mode();
      if (!mode.IsRegular() || Executable(mode.Bits()) != Executable(expected.Mode)) {
        if (mode.IsRegular() && consumer != nullptr) {
          consumer->Debugf("{}: mode {} where the build has {}", expected.Path, mode.String(),
                           core::io::FileMode(expected.Mode).String());
        }
        progress.Credit(size);
        SendOrDrop(MakeWound(WoundKind::FILE, i, 0, size));
        return;
      }
    }
    std::unique_ptr<core::io::WriteCloser> writer = vpool.GetWriter(i);
    core::ScopeExit guard([&w = *writer] {
      try {
        w.Close();
      } catch (const core::Error&) {
        // Only on a failure while checking the file, which is the one reported.
      } catch (const std::exception&) {
        // Nothing may leave a destructor.
      }
    });
    int64_t last = 0;
    counter::Writer counting(
        [this, &last](int64_t count) {
          progress.Credit(count - last);
          last = count;
        },
        writer.get());
    const int64_t copied = core::io::Copy(counting, *reader, buf);
    if (copied != size) progress.Credit(size - copied);
    if (copied < size) {
      SendOrDrop(MakeWound(WoundKind::FILE, i, copied, size));
    } else if (copied > size) {
      // The surplus itself, so that the wound's size is not negative.
      SendOrDrop(MakeWound(WoundKind::FILE, i, size, copied));
    }
    guard.Dismiss();
    try {
      writer->Close();
    } catch (const core::Error&) {
      // It sends the pending wound, which a queue closed by a stop refuses: no failure of this file.
    }
  }

  Result Worker() {
    Result result;
    std::unique_ptr<wsync::Pool> read_pool;
    try {
      read_pool = pools::New(signature.Container, target);
    } catch (...) {
      return core::FromCurrentException();
    }
    try {
      pools::nullpool::NullPool null_pool(signature.Container);
      ValidatingPool vpool;
      vpool.Pool = &null_pool;
      vpool.Container = &signature.Container;
      vpool.Signature = &signature;
      vpool.Wounds = wounds;
      vpool.WoundsFilter = [](WoundChannel out) {
        return AggregateWounds(std::move(out), kWoundAggregationLimit);
      };
      std::vector<std::byte> buf(size_t(4) * wsync::kBlockSize);
      for (;;) {
        std::optional<int64_t> index;
        if (core::Select(core::Recv(indices, index), core::Recv(stop)) == 1) break;
        if (!index) break;
        CheckFile(*read_pool, vpool, *index, buf);
      }
    } catch (...) {
      result = core::FromCurrentException();
    }
    try {
      read_pool->Close();
    } catch (...) {
      return core::FromCurrentException();
    }
    return result;
  }
};

// Sets the wounds consumer the settings ask for: a guardian (fail fast), a
// wounds file, a healer or a printer. Returns the healer's locks of the
// files being checked; null for the others.
std::shared_ptr<LockMap> ChooseWoundsConsumer(ValidatorContext& vc, const std::string& target,
                                              const SignatureInfo& signature, Progress& progress,
                                              state::Consumer& healer_consumer) {
  std::shared_ptr<LockMap> checked;
  if (vc.FailFast && !vc.WoundsPath.empty()) {
    throw core::New("ValidatorContext: FailFast is not compatible with WoundsPath");
  }
  if (vc.FailFast && !vc.HealPath.empty()) {
    throw core::New("ValidatorContext: FailFast is not compatible with HealPath");
  }
  if (vc.FailFast) {
    vc.WoundsConsumer = std::make_shared<WoundsGuardian>();
  } else if (!vc.WoundsPath.empty()) {
    vc.WoundsConsumer = std::make_shared<WoundsWriter>(vc.WoundsPath);
  } else if (!vc.HealPath.empty()) {
    core::io::MkdirAll(target, 0755);
    std::shared_ptr<Healer> healer = NewHealer(vc.HealPath, target);
    healer_consumer.OnProgress = [&progress](double f) { progress.SetHealerFraction(f); };
    healer_consumer.OnProgressLabel = [c = vc.Consumer](std::string_view label) { c->ProgressLabel(label); };
    healer->SetConsumer(&healer_consumer);
    checked = NewLockMap(signature.Container);
    healer->SetLockMap(checked);
    progress.UseHealer();
    vc.WoundsConsumer = healer;
  } else {
    vc.WoundsConsumer = std::make_shared<WoundsPrinter>(vc.Consumer);
  }
  return checked;
}

// The wounds consumer's task: its result goes to `consumer_result`, then
// it drains the queue, so that nobody stays blocked on a consumer that
// stopped.
std::jthread StartWoundsConsumer(const core::Context& ctx, const tlc::Container& container,
                                 std::shared_ptr<pwr::WoundsConsumer> consumer, WoundChannel wounds,
                                 core::Channel<Result>& consumer_result) {
  return std::jthread([&ctx, &container, &consumer_result, consumer, wounds] {
    Result r;
    try {
      consumer->Do(ctx, container, wounds);
    } catch (...) {
      r = core::FromCurrentException();
    }
    consumer_result.Send(std::move(r));
    // Nobody may stay blocked on a consumer that stopped.
    while (wounds.Receive()) {
    }
  });
}

// Wounds every folder and link of the container that is not there as the
// build has it.
void CheckDirsAndLinks(const std::string& target, const tlc::Container& container, WoundChannel& wounds) {
  std::optional<core::io::Root> root = OpenRoot(target);
  for (size_t i = 0; i < container.Dirs.size(); ++i) {
    bool missing = !root;
    if (root) {
      try {
        core::io::FileInfo info = root->LstatBeneath(container.Dirs[i].Path);
        missing = !info.IsDir();
      } catch (const core::Error& e) {
        if (!NotThere(e, container.Dirs[i].Path)) throw;
        missing = true;
      }
    }
    if (missing) wounds.Send(MakeWound(WoundKind::DIR, int64_t(i)));
  }
  for (size_t i = 0; i < container.Symlinks.size(); ++i) {
    bool wounded = !root;
    if (root) {
      try {
        wounded = ReadLinkBeneath(*root, container.Symlinks[i].Path) != container.Symlinks[i].Dest;
      } catch (const core::Error& e) {
        // EINVAL: something other than a link stands there.
        if (!NotThere(e, container.Symlinks[i].Path) && !HasErrno(e, EINVAL)) throw;
        wounded = true;
      }
    }
    if (wounded) wounds.Send(MakeWound(WoundKind::SYMLINK, int64_t(i)));
  }
}

// How the hand-out of the files ended: the first failure, and which
// results it took.
struct HandOut {
  Result outcome;
  int worker_results_taken = 0;
  bool consumer_taken = false;
};

// Hands out the files to the workers until all are handed out or a worker
// or the consumer ends first, which stops the others.
HandOut HandOutFiles(Run& run, const tlc::Container& container, core::Channel<Result>& worker_results,
                     core::Channel<Result>& consumer_result) {
  Result outcome;
  int worker_results_taken = 0;
  bool consumer_taken = false;
  for (size_t i = 0; i < container.Files.size(); ++i) {
    Result wr, cr;
    std::optional<Result> wr_box, cr_box;
    const size_t fired = core::Select(core::Send(run.indices, int64_t(i)),
                                      core::Recv(worker_results, wr_box),
                                      core::Recv(consumer_result, cr_box));
    if (fired == 0) continue;
    if (fired == 1) {
      ++worker_results_taken;
      if (wr_box && *wr_box) outcome = **wr_box;
    } else {
      consumer_taken = true;
      if (cr_box && *cr_box) outcome = **cr_box;
    }
    run.stop.Close();
    break;
  }
  run.indices.Close();
  return HandOut{.outcome = outcome, .worker_results_taken = worker_results_taken, .consumer_taken = consumer_taken};
}

}  // namespace

void ValidatorContext::Validate(const core::Context& ctx, const std::string& target,
                                const SignatureInfo& signature) {
  if (Consumer == nullptr) Consumer = &EmptyConsumer();
  int n = NumWorkers;
  if (n <= 0) n = core::UsableCPUs() + 1;

  Wounds = WoundChannel(kWoundQueueDepth);
  core::Channel<Result> worker_results{size_t(n)};
  core::Channel<Result> consumer_result(1);
  const tlc::Container& container = signature.Container;
  Progress progress(Consumer, container.Size);

  // The healer's own consumer: its fraction becomes ours, its labels pass
  // on, its messages are dropped.
  state::Consumer healer_consumer;
  std::shared_ptr<LockMap> checked = ChooseWoundsConsumer(*this, target, signature, progress, healer_consumer);

  WoundChannel wounds = *Wounds;
  bool wounds_closed = false;
  std::vector<std::jthread> workers;
  std::jthread consumer_task = StartWoundsConsumer(ctx, container, WoundsConsumer, wounds, consumer_result);
  // On every way out: the workers have ended, the queue is closed and the
  // consumer task has ended, so nothing is left running.
  Run run{target, signature, wounds, core::Channel<int64_t>(0), core::Signal(), progress, checked, Consumer};
  core::ScopeExit shutdown([&] {
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
    if (!wounds_closed) wounds.Close();
    if (consumer_task.joinable()) consumer_task.join();
  });

  CheckDirsAndLinks(target, container, wounds);
  for (int w = 0; w < n; ++w) {
    workers.emplace_back([&run, worker_results] { worker_results.Send(run.Worker()); });
  }
  HandOut handed = HandOutFiles(run, container, worker_results, consumer_result);

  // What is left to take: every worker's result, then the consumer's.
  Result outcome = handed.outcome;
  for (int taken = handed.worker_results_taken; taken < n; ++taken) {
    std::optional<Result> r = worker_results.Receive();
    if (r && *r && !outcome) outcome = **r;
  }
  for (auto& t : workers) t.join();
  wounds.Close();
  wounds_closed = true;
  if (!handed.consumer_taken) {
    std::optional<Result> r = consumer_result.Receive();
    if (r && *r && !outcome) outcome = **r;
  }
  consumer_task.join();
  if (outcome) throw *outcome;
}

void AssertValid(const std::string& target, const SignatureInfo& signature) {
  ValidatorContext vctx;
  vctx.FailFast = true;
  vctx.Consumer = &EmptyConsumer();
  vctx.Validate(core::Background(), target, signature);
}

void AssertNoGhosts(const std::string& target, const SignatureInfo& signature) {
  tlc::Container actual = tlc::WalkAny(target);
  signature.Container.EnsureEqual(actual);
}

}  // namespace quarn::pwr
