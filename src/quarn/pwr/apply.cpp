#include "quarn/pwr/apply.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/select.h"
#include "quarn/bsdiff/patch.h"
#include "quarn/counter/counter.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pools/nullpool/nullpool.h"
#include "quarn/pools/pools.h"
#include "quarn/pwr/apply_fs.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/heal.h"
#include "quarn/pwr/series_writer.h"
#include "quarn/pwr/validating_pool.h"
#include "quarn/wire/read_context.h"
#include "quarn/wsync/wsync.h"

namespace quarn::pwr {
namespace {

using Result = std::optional<core::Error>;

core::Error WithStack(const core::Error& e) { return core::WithCause(e.what(), e); }

// New files up to this size are patched without worker threads.
constexpr int64_t kInlineLimit = int64_t{1} << 20;

int64_t BlockCount(int64_t size) { return (size + wsync::kBlockSize - 1) / wsync::kBlockSize; }

// Closes a channel once, whoever asks first.
template <class T>
void CloseOnce(const core::Channel<T>& ch) {
  try {
    ch.Close();
  } catch (const core::Error& e) {
    if (!core::Is(e, core::ErrCloseOfClosed())) throw;
  }
}

// Removes the stage folder when the application ends, however it ends:
// everything below it (the applier made all of it: it had to be missing or
// empty), then the folder itself and the parents made for it, when the
// applier made them.
class StageGuard {
 public:
  StageGuard() = default;
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;
  ~StageGuard() { Cleanup(); }

  void Prepare(const std::string& path) {
    namespace fs = std::filesystem;
    path_ = path;
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (!ec && fs::exists(st)) {
      if (!fs::is_directory(st)) throw core::Errorf("stage folder {} is not a folder", path);
      if (!fs::is_empty(path, ec) || ec) {
        throw core::Errorf("stage folder {} must be missing or empty", path);
      }
      armed_ = true;
      return;
    }
    // Note the ancestors that are missing, deepest first.
    for (std::string p = path; !p.empty() && p != "." && p != "/";) {
      std::error_code ec2;
      if (fs::exists(fs::symlink_status(p, ec2))) break;
      made_.push_back(p);
      const std::string parent = core::io::DirName(p);
      if (parent == p) break;
      p = parent;
    }
    core::io::MkdirAll(path, 0755);
    armed_ = true;
  }

  void Cleanup() noexcept {
    if (!armed_) return;
    armed_ = false;
    try {
      core::io::Root root = core::io::Root::Open(path_);
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
        root.RemoveAllBeneath(entry.path().filename().string());
      }
    } catch (...) {
      // Best effort: the stage is ours and holds nothing of the build.
    }
    for (const auto& p : made_) {
      if (::rmdir(p.c_str()) != 0) break;
    }
  }

 private:
  std::string path_;
  std::vector<std::string> made_;
  bool armed_ = false;
};

}  // namespace

std::vector<Ghost> DetectGhosts(const tlc::Container& new_container,
                                const tlc::Container& old_container) {
  std::set<std::string_view> present;
  for (const auto& f : new_container.Files) present.insert(f.Path);
  for (const auto& l : new_container.Symlinks) present.insert(l.Path);
  for (const auto& d : new_container.Dirs) present.insert(d.Path);
  std::vector<Ghost> ghosts;
  for (const auto& f : old_container.Files) {
    if (!present.contains(f.Path)) ghosts.push_back({GhostKind::File, f.Path});
  }
  for (const auto& l : old_container.Symlinks) {
    if (!present.contains(l.Path)) ghosts.push_back({GhostKind::Symlink, l.Path});
  }
  for (const auto& d : old_container.Dirs) {
    if (!present.contains(d.Path)) ghosts.push_back({GhostKind::Dir, d.Path});
  }
  return ghosts;
}

// The state of one application that lives only while it runs.
struct ApplyContext::Run {
  explicit Run(ApplyContext& ctx) : a(ctx) {}
  ApplyContext& a;
  wire::ReadContext* rc = nullptr;
  wsync::WritablePool* out = nullptr;
  std::unique_ptr<wsync::Pool> old_pool;
  wsync::Context engine{wsync::kBlockSize};
  bsdiff::PatchContext bsdiff;

  // Progress relay of the healer.
  std::mutex progressMutex;
  bool relayWoundsProgress = false;
  double initialHealerProgress = 0;

  void Progress(double alpha) const {
    if (a.Consumer != nullptr) a.Consumer->Progress(alpha);
  }
  std::function<void(int64_t)> FileProgress(const tlc::File& f) const {
    const double total = static_cast<double>(a.SourceContainer.Size);
    const int64_t offset = f.Offset;
    return [this, total, offset](int64_t count) {
      if (total > 0) Progress(static_cast<double>(offset + count) / total);
    };
  }

  void PatchAll();
  void PatchSeries(int64_t i);
  void PatchSeriesInline(int64_t i);
  std::optional<Transposition> LazilyPatchFile(int64_t i, const core::Channel<wsync::Operation>& ops);
  void PatchBsdiff(int64_t i);
  void CheckOldIndex(int64_t index) const {
    const auto n = static_cast<int64_t>(a.TargetContainer.Files.size());
    if (index < 0 || index >= n) {
      throw core::Errorf("corrupted patch: old file index {} outside the old build's {} files",
                         index, n);
    }
  }
};

namespace {

// Reads the operations of one rsync series and hands them over one at a
// time; closes `ops` on every exit and posts its result once.
void ReadOps(wire::ReadContext& rc, const tlc::Container& old_container,
             const core::Channel<wsync::Operation>& ops, const core::Channel<Result>& result,
             const core::Context& abandoned) {
  Result r;
  wire::SyncOp op;
  try {
    for (;;) {
      try {
        rc.ReadMessage(op);
      } catch (const core::Error& e) {
        fmt::print(stderr, "readOps error: {}", e.what());
        std::fflush(stderr);
        r = WithStack(e);
        break;
      }
      if (op.Type == wire::SyncOpType::BLOCK_RANGE) {
        const auto n = static_cast<int64_t>(old_container.Files.size());
        if (op.FileIndex < 0 || op.FileIndex >= n) {
          r = core::Errorf("corrupted patch: block range names old file {} of {}", op.FileIndex, n);
          break;
        }
        wsync::Operation o;
        o.Type = wsync::OpBlockRange;
        o.FileIndex = op.FileIndex;
        o.BlockIndex = op.BlockIndex;
        o.BlockSpan = op.BlockSpan;
        ops.Send(abandoned, std::move(o));
      } else if (op.Type == wire::SyncOpType::DATA) {
        ops.Send(abandoned, wsync::Operation::MakeData(std::move(op.Data)));
      } else if (op.Type == wire::SyncOpType::HEY_YOU_DID_IT) {
        break;
      } else {
        r = WithStack(ErrMalformedPatch());
        break;
      }
    }
  } catch (...) {
    // Abandoned by the series (it failed): nothing more is read.
    r = core::FromCurrentException();
  }
  ops.Close();
  result.Send(std::move(r));
}

}  // namespace

std::optional<Transposition> ApplyContext::Run::LazilyPatchFile(
    int64_t i, const core::Channel<wsync::Operation>& ops) {
  const tlc::File& nf = a.SourceContainer.Files[size_t(i)];
  std::optional<wsync::Operation> first = ops.Receive();
  if (!first) {
    SeriesWriter(core::io::Discard(), nf).Finish();  // only an empty file may have no ops
    return std::nullopt;  // nothing opened, nothing written
  }

  if (a.InPlace && first->Type == wsync::OpBlockRange && first->BlockIndex == 0 &&
      first->BlockSpan == BlockCount(nf.Size) &&
      a.TargetContainer.Files[size_t(first->FileIndex)].Size == nf.Size) {
    const Transposition t{a.TargetContainer.Files[size_t(first->FileIndex)].Path, nf.Path};
    while (ops.Receive()) {
    }
    return t;
  }

  std::unique_ptr<core::io::WriteCloser> writer = out->GetWriter(i);
  counter::Writer counting(FileProgress(nf), writer.get());
  SeriesWriter bounded(counting, nf);
  core::Channel<wsync::Operation> apply_ops(0);
  core::Channel<Result> apply_result(1);
  const bool fail_fast = a.WoundsConsumer == nullptr;
  std::jthread applier([&] {
    Result r;
    try {
      engine.ApplyPatchFull(bounded, *old_pool, apply_ops, fail_fast);
    } catch (...) {
      r = core::FromCurrentException();
    }
    apply_result.Send(std::move(r));
  });

  std::optional<Result> applied;
  Result failure;
  try {
    std::optional<wsync::Operation> op = std::move(first);
    while (op) {
      std::optional<Result> got;
      if (core::Select(core::Send(apply_ops, std::move(*op)), core::Recv(apply_result, got)) == 1) {
        applied = got ? std::move(*got) : Result(core::New("applier ended without a result"));
        if (!*applied) applied = Result(core::New("applier stopped before the series ended"));
        break;
      }
      op = ops.Receive();
    }
    CloseOnce(apply_ops);
    if (!applied) {
      auto got = apply_result.Receive();
      applied = got ? std::move(*got) : Result(core::New("applier ended without a result"));
    }
    if (*applied) failure = WithStack(**applied);
    if (!failure) bounded.Finish();
  } catch (...) {
    if (!failure) failure = core::FromCurrentException();
  }
  CloseOnce(apply_ops);
  applier.join();
  try {
    writer->Close();
  } catch (...) {
    if (!failure) failure = core::FromCurrentException();
  }
  if (failure) throw *failure;
  return std::nullopt;
}

void ApplyContext::Run::PatchBsdiff(int64_t i) {
  const tlc::File& nf = a.SourceContainer.Files[size_t(i)];
  wire::BsdiffHeader bh;
  rc->ReadMessage(bh);
  CheckOldIndex(bh.TargetIndex);
  core::io::ReadSeeker& old = old_pool->GetReadSeeker(bh.TargetIndex);
  old.Seek(0, core::io::Whence::kStart);
  std::unique_ptr<core::io::WriteCloser> writer = out->GetWriter(i);
  counter::Writer counting(FileProgress(nf), writer.get());
  SeriesWriter bounded(counting, nf);
  try {
    bsdiff.Patch(old, bounded, nf.Size, [this](wire::Message& m) { rc->ReadMessage(m); });
  } catch (...) {
    try {
      writer->Close();
    } catch (...) {
      // The patch's failure is the one reported.
    }
    throw;
  }
  writer->Close();
  wire::SyncOp op;
  rc->ReadMessage(op);
  if (op.Type != wire::SyncOpType::HEY_YOU_DID_IT) {
    fmt::print("expected HEY_YOU_DID_IT, got {}\n", static_cast<int32_t>(op.Type));
    std::fflush(stdout);
    throw WithStack(ErrMalformedPatch());
  }
  a.Stats.TouchedFiles++;
}

void ApplyContext::Run::PatchSeries(int64_t i) {
  core::Channel<wsync::Operation> ops(0);
  core::Channel<Result> read_result(1);
  auto [abandoned, abandon] = core::WithCancel(core::Background());
  std::jthread reader([&, ctx = abandoned] { ReadOps(*rc, a.TargetContainer, ops, read_result, ctx); });
  std::optional<Transposition> t;
  try {
    t = LazilyPatchFile(i, ops);
  } catch (const core::Error& e) {
    if (auto r = read_result.TryReceive(); r && *r) {
      if (a.Consumer != nullptr) a.Consumer->Debugf("Had an error while reading ops: {}", (*r)->what());
    }
    abandon();
    reader.join();
    throw WithStack(e);
  }
  if (t) {
    a.transpositions[t->TargetPath].push_back(*t);
  } else {
    a.Stats.TouchedFiles++;
  }
  auto r = read_result.Receive();
  reader.join();
  if (r && *r) throw **r;
}

void ApplyContext::Run::PatchSeriesInline(int64_t i) {
  const tlc::File& nf = a.SourceContainer.Files[size_t(i)];
  wire::SyncOp msg;
  wsync::Operation op;
  // The next operation into `op`; false at the series' end.
  auto next = [&]() -> bool {
    try {
      rc->ReadMessage(msg);
    } catch (const core::Error& e) {
      fmt::print(stderr, "readOps error: {}", e.what());
      std::fflush(stderr);
      throw WithStack(e);
    }
    op = wsync::Operation();
    switch (msg.Type) {
      case wire::SyncOpType::BLOCK_RANGE: {
        const auto n = static_cast<int64_t>(a.TargetContainer.Files.size());
        if (msg.FileIndex < 0 || msg.FileIndex >= n) {
          throw core::Errorf("corrupted patch: block range names old file {} of {}", msg.FileIndex, n);
        }
        op.Type = wsync::OpBlockRange;
        op.FileIndex = msg.FileIndex;
        op.BlockIndex = msg.BlockIndex;
        op.BlockSpan = msg.BlockSpan;
        return true;
      }
      case wire::SyncOpType::DATA:
        op.Type = wsync::OpData;
        op.Data = msg.Data;
        return true;
      case wire::SyncOpType::HEY_YOU_DID_IT:
        return false;
      default:
        throw WithStack(ErrMalformedPatch());
    }
  };

  if (!next()) {
    SeriesWriter(core::io::Discard(), nf).Finish();  // only an empty file may have no ops
    a.Stats.TouchedFiles++;  // nothing opened, nothing written
    return;
  }
  if (a.InPlace && op.Type == wsync::OpBlockRange && op.BlockIndex == 0 &&
      op.BlockSpan == BlockCount(nf.Size) &&
      a.TargetContainer.Files[size_t(op.FileIndex)].Size == nf.Size) {
    const Transposition t{a.TargetContainer.Files[size_t(op.FileIndex)].Path, nf.Path};
    while (next()) {
    }
    a.transpositions[t.TargetPath].push_back(t);
    return;
  }

  std::unique_ptr<core::io::WriteCloser> writer = out->GetWriter(i);
  counter::Writer counting(FileProgress(nf), writer.get());
  SeriesWriter bounded(counting, nf);
  const bool fail_fast = a.WoundsConsumer == nullptr;
  try {
    do {
      engine.ApplySingleFull(bounded, *old_pool, op, fail_fast);
    } while (next());
    bounded.Finish();
  } catch (...) {
    try {
      writer->Close();
    } catch (...) {
      // The series' failure is the one reported.
    }
    throw;
  }
  writer->Close();
  a.Stats.TouchedFiles++;
}

void ApplyContext::Run::PatchAll() {
  const tlc::Container& source = a.SourceContainer;
  std::unique_ptr<pools::fspool::FsPool> folder_pool;
  std::unique_ptr<pools::nullpool::NullPool> null_pool;
  out = a.OutputPool;
  if (out == nullptr) {
    if (a.DryRun) {
      null_pool = pools::nullpool::New(source);
      out = null_pool.get();
    } else {
      folder_pool = pools::fspool::New(source, a.OutputPath);
      out = folder_pool.get();
    }
  }

  std::unique_ptr<ValidatingPool> validating;
  std::optional<WoundChannel> wounds;
  core::Channel<Result> wound_result(1);
  std::jthread wound_thread;
  state::Consumer relay;
  relay.OnProgress = [this](double alpha) {
    std::lock_guard lock(progressMutex);
    if (relayWoundsProgress) {
      Progress(alpha);
    } else {
      initialHealerProgress = alpha;
    }
  };
  if (a.Signature != nullptr) {
    validating = std::make_unique<ValidatingPool>();
    validating->Pool = out;
    validating->Container = &source;
    validating->Signature = a.Signature;
    if (!a.WoundsPath.empty() && !a.HealPath.empty()) {
      throw core::New("apply: HealPath and WoundsPath cannot be specified at the same time");
    }
    if (!a.WoundsPath.empty()) {
      wounds.emplace(0);
      a.WoundsConsumer = std::make_shared<WoundsWriter>(a.WoundsPath);
    } else if (!a.HealPath.empty()) {
      wounds.emplace(0);
      std::shared_ptr<Healer> healer = NewHealer(a.HealPath, a.OutputPath);
      healer->SetConsumer(&relay);
      std::shared_ptr<LockMap> locks = NewLockMap(source);
      healer->SetLockMap(locks);
      validating->OnClose = [locks](int64_t index) { locks->Release(index); };
      a.WoundsConsumer = healer;
    }
    validating->Wounds = wounds;
    out = validating.get();
    if (a.WoundsConsumer != nullptr) {
      wound_thread = std::jthread([&, consumer = a.WoundsConsumer, w = *wounds] {
        Result r;
        try {
          consumer->Do(core::Background(), a.Signature->Container, w);
        } catch (...) {
          r = core::FromCurrentException();
        }
        // Writers blocked on a queue nobody reads any more must fail.
        CloseOnce(w);
        wound_result.Send(std::move(r));
      });
    }
  }

  Result failure;
  try {
    if (a.TargetPath.empty()) throw core::New("apply: need either TargetPool or TargetPath");
    old_pool = pools::New(a.TargetContainer, a.TargetPath);
    wire::SyncHeader header;
    for (size_t k = 0; k < source.Files.size(); k++) {
      const auto i = static_cast<int64_t>(k);
      const tlc::File& f = source.Files[k];
      if (a.Consumer != nullptr) {
        a.Consumer->ProgressLabel(f.Path);
        a.Consumer->Debug(f.Path);
      }
      if (source.Size > 0) Progress(static_cast<double>(f.Offset) / static_cast<double>(source.Size));
      rc->ReadMessage(header);
      if (header.FileIndex != i) {
        fmt::print("expected fileIndex = {}, got fileIndex {}\n", i, header.FileIndex);
        std::fflush(stdout);
        throw WithStack(ErrMalformedPatch());
      }
      if (header.Type == wire::SyncHeaderType::RSYNC) {
        // Small files are patched on this thread: two threads and a
        // hand-over per operation cost more than they save there.
        if (f.Size <= kInlineLimit) {
          PatchSeriesInline(i);
        } else {
          PatchSeries(i);
        }
      } else if (header.Type == wire::SyncHeaderType::BSDIFF) {
        PatchBsdiff(i);
      }
    }
    ApplyTranspositions(a, a.actualOutputPath, a.transpositions, a.DryRun);
  } catch (...) {
    failure = core::FromCurrentException();
  }

  auto keep_first = [&failure](const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      if (!failure) failure = core::FromCurrentException();
    }
  };
  if (old_pool) keep_first([&] { old_pool->Close(); });
  keep_first([&] { out->Close(); });
  if (wounds) CloseOnce(*wounds);
  if (wound_thread.joinable()) {
    if (a.Consumer != nullptr) {
      a.Consumer->PauseProgress();
      {
        std::lock_guard lock(progressMutex);
        a.Consumer->Progress(initialHealerProgress);
        a.Consumer->ProgressLabel("Healing...");
        a.Consumer->ResumeProgress();
        relayWoundsProgress = true;
      }
    }
    auto r = wound_result.Receive();
    wound_thread.join();
    if (r && *r) {
      // A write that failed because the consumer had stopped says less
      // than the consumer's own failure.
      if (!failure || core::Is(*failure, core::ErrSendOnClosed())) failure = **r;
    }
  }
  if (failure) throw WithStack(*failure);
}

void ApplyContext::ApplyPatch(keplin::SeekSource& source) {
  actualOutputPath = OutputPath;
  transpositions.clear();
  Stats = {};
  struct Restore {
    ApplyContext* a;
    ~Restore() { a->OutputPath = a->actualOutputPath; }
  } restore{this};

  StageGuard stage_guard;
  std::string stage;
  if (OutputPool != nullptr) {
    if (!OutputPath.empty()) throw core::New("cannot specify both OutputPath and OutputPool");
  } else if (DryRun) {
    if (!OutputPath.empty()) throw core::New("cannot specify both OutputPath and DryRun");
  } else if (InPlace) {
    stage = StagePath;
    if (stage.empty()) {
      stage = OutputPath + "-stage";
      if (Consumer != nullptr) Consumer->Infof("No staging path specified, using: {}", stage);
    }
    try {
      stage_guard.Prepare(stage);
    } catch (const core::Error& e) {
      throw WithStack(e);
    }
    OutputPath = stage;
  } else {
    try {
      core::io::MkdirAll(OutputPath, 0755);
    } catch (const core::Error&) {
      // Laying the folder out below reports it.
    }
  }

  wire::ReadContext raw(source);
  std::unique_ptr<wire::ReadContext> rc;
  try {
    raw.ExpectMagic(wire::kPatchMagic);
    wire::PatchHeader header;
    raw.ReadMessage(header);
    rc = DecompressWire(raw, header.Compression ? &*header.Compression : nullptr);
    ContainerMessage target(TargetContainer);
    rc->ReadMessage(target);
    ContainerMessage src(SourceContainer);
    rc->ReadMessage(src);
  } catch (const core::Error& e) {
    throw WithStack(e);
  }

  const bool to_folder = OutputPool == nullptr && !DryRun;
  std::vector<Ghost> ghosts;
  try {
    if (to_folder) SourceContainer.Validate();
    if (InPlace && to_folder) {
      TargetContainer.Validate();
      ghosts = DetectGhosts(SourceContainer, TargetContainer);
    } else if (to_folder) {
      SourceContainer.Prepare(OutputPath);
    }
  } catch (const core::Error& e) {
    throw WithStack(e);
  }

  Run run(*this);
  run.rc = rc.get();
  run.PatchAll();

  if (!InPlace || !to_folder) return;
  try {
    EnsureDirsAndSymlinks(SourceContainer, TargetContainer, actualOutputPath);
    Stats.StageSize = MergeFolders(actualOutputPath, stage, SourceContainer);
    Stats.DeletedFiles += DeleteGhosts(actualOutputPath, ghosts, transpositions);
  } catch (const core::Error& e) {
    throw WithStack(e);
  }
}

}  // namespace quarn::pwr
