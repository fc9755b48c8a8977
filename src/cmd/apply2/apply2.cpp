#include "cmd/apply2/apply2.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cmd/sizeof/sizeof.h"
#include "comm/consumer.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/record/binary.h"
#include "core/record/describe.h"
#include "core/time.h"
#include "keplin/file_source.h"
#include "quarn/eos/option.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/bowl/bowl.h"
#include "quarn/pwr/patcher/patcher.h"
#include "quarn/pwr/sign.h"
#include "quarn/pwr/validate.h"
#include "quarn/state/consumer.h"
#include "ruruvud/context.h"
#include "webrig/progress/format.h"

namespace cmd::apply2 {

// The output file of the new file in progress as the last save left it:
// the hex MD5 of each of its 64 KiB blocks up to Size (the last may be
// short). A resume finds the same bytes there, or starts over.
struct WrittenFile {
  int64_t FileIndex = -1;
  int64_t Size = 0;
  std::vector<std::string> Blocks;
};
VESTORIA_RECORD_DECL(WrittenFile);
VESTORIA_RECORD(WrittenFile) {
  FIELD(FileIndex);
  FIELD(Size);
  FIELD(Blocks);
}

// What checkpoint.bwl holds: the patcher's checkpoint and what it is valid
// for. A stored format (docs/formats/overlay.md).
struct CheckpointFile {
  int64_t PatchSize = 0;    // bytes of the patch file
  std::string PatchDigest;  // hex SHA-256 of the header and both containers
  std::string BowlKind;     // "fresh" or "overlay"
  std::shared_ptr<quarn::pwr::patcher::Checkpoint> Checkpoint;
  // Hex SHA-256 of Checkpoint's binary form: a damaged file is refused
  // instead of resuming at a wrong position.
  std::string CheckpointDigest;
  // kPatching, kCommitting (every file patched; Checkpoint holds the
  // bowl's final state and the commit may have begun) or kCommitted.
  std::string Phase;
  // With kPatching inside a file: what its output held at the save.
  std::shared_ptr<WrittenFile> Written;
};
VESTORIA_RECORD_DECL(CheckpointFile);
VESTORIA_RECORD(CheckpointFile) {
  FIELD(PatchSize);
  FIELD(PatchDigest);
  FIELD(BowlKind);
  FIELD(Checkpoint);
  FIELD(CheckpointDigest);
  FIELD(Phase);
  FIELD(Written);
}

namespace {

namespace patcher = quarn::pwr::patcher;
namespace bowl = quarn::pwr::bowl;
using webrig::progress::FormatBytes;

constexpr std::string_view kPatching = "patching";
constexpr std::string_view kCommitting = "committing";
constexpr std::string_view kCommitted = "committed";

Args& ParsedArgs() {
  static Args args;
  return args;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw core::New("sha-256 failed");
  }
  std::string hex;
  for (unsigned int i = 0; i < len; i++) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string PatchDigest(const patcher::Patcher& p) {
  std::string data;
  p.GetHeader().Encode(data);
  quarn::tlc::MarshalTo(p.GetTargetContainer(), data);
  quarn::tlc::MarshalTo(p.GetSourceContainer(), data);
  return Sha256Hex(data);
}

std::string CheckpointDigest(const patcher::Checkpoint& c) {
  return Sha256Hex(core::io::AsString(core::record::EncodeBinary(c)));
}

// Whether two existing paths name the same folder.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A checkpoint being written (core::io::WriteFileAtomic's temporary name).
bool IsCheckpointTemp(std::string_view name) {
  return name.starts_with(fmt::format(".{}.tmp", kCheckpointName));
}

// Names in the staging folder that apply2 did not make.
std::vector<std::string> ForeignEntries(const std::string& staging) {
  std::vector<std::string> out;
  try {
    for (std::string& n : core::io::ReadDirNames(staging)) {
      if (n != kCheckpointName && n != kStageName && n != kJournalName && !IsCheckpointTemp(n)) {
        out.push_back(std::move(n));
      }
    }
  } catch (const core::Error&) {
    // No staging folder yet: nothing foreign in it.
  }
  return out;
}

std::string StagingRoot(const Args& args) { return args.stagingDir.empty() ? "." : args.stagingDir; }

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr int64_t kBlock = 64 * 1024;

std::string Md5Hex(core::io::ConstByteSpan data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) throw core::New("md5 failed");
  std::string hex;
  for (unsigned int i = 0; i < len; i++) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Where the writers of one bowl kind put new file i, and how many bytes of
// that file a writer checkpoint covers.
struct Output {
  std::string folder;  // fresh: --dir; in place: the stage
  bool fresh = true;

  static int64_t Covered(const bowl::WriterCheckpoint& wc) {
    if (const auto* oc = wc.Data.As<bowl::OverlayEntryWriterCheckpoint>()) return oc->OverlayOffset;
    return wc.Offset;
  }
};

std::shared_ptr<bowl::WriterCheckpoint> WriterState(const patcher::Checkpoint& c) {
  if (c.RsyncCheckpoint) return c.RsyncCheckpoint->WriterCheckpoint;
  if (c.BsdiffCheckpoint) return c.BsdiffCheckpoint->WriterCheckpoint;
  return nullptr;
}

// Hashes the blocks of `path` below `folder` from block `from` on, up to
// `size` bytes, into `blocks`. Throws when the file is missing, not
// regular or shorter.
void HashBlocks(const std::string& folder, const std::string& path, int64_t from, int64_t size,
                std::vector<std::string>& blocks) {
  core::io::OsFile f = core::io::Root::Open(folder).OpenBeneath(path);
  core::io::FileInfo fi = f.Stat();
  if (!fi.Mode().IsRegular()) throw core::Errorf("{} is not a regular file", path);
  if (fi.Size() < size) throw core::Errorf("{} holds {} bytes, not the {} written", path, fi.Size(), size);
  std::vector<std::byte> buf(static_cast<size_t>(kBlock));
  blocks.resize(static_cast<size_t>(from));
  for (int64_t at = from * kBlock; at < size; at += kBlock) {
    const auto n = static_cast<size_t>(std::min(kBlock, size - at));
    size_t got = 0;
    while (got < n) {
      size_t r = f.ReadAt(core::io::ByteSpan(buf.data() + got, n - got), at + static_cast<int64_t>(got));
      if (r == 0) throw core::Errorf("{} ends at {}, before the {} written", path, at + got, size);
      got += r;
    }
    blocks.push_back(Md5Hex(core::io::ConstByteSpan(buf.data(), n)));
  }
}

// What the new file in progress holds at a save, from `last` (the same
// file's previous record) on: only the blocks written since are read.
std::shared_ptr<WrittenFile> Written(const Output& out, const quarn::tlc::Container& source,
                                     const patcher::Checkpoint& c, const std::shared_ptr<WrittenFile>& last) {
  std::shared_ptr<bowl::WriterCheckpoint> wc = WriterState(c);
  if (!wc || c.FileIndex < 0 || static_cast<size_t>(c.FileIndex) >= source.Files.size()) return nullptr;
  auto w = std::make_shared<WrittenFile>();
  w->FileIndex = c.FileIndex;
  w->Size = Output::Covered(*wc);
  int64_t from = 0;
  if (last && last->FileIndex == c.FileIndex && last->Size <= w->Size) {
    from = std::min<int64_t>(last->Size / kBlock, std::ssize(last->Blocks));
    w->Blocks.assign(last->Blocks.begin(), last->Blocks.begin() + from);
  }
  HashBlocks(out.folder, source.Files[static_cast<size_t>(c.FileIndex)].Path, from, w->Size, w->Blocks);
  return w;
}

bool Listed(const std::vector<int64_t>& list, int64_t i) { return std::find(list.begin(), list.end(), i) != list.end(); }

// Whether what the checkpoint says is written stands in the output: every
// file done before the one in progress (fresh: with its size; in place:
// the stage file of each one staged, a plain one with its size) and the
// blocks of the one in progress. Gives the reason when it does not.
std::optional<std::string> MissingOutput(const Output& out, const quarn::tlc::Container& source,
                                         const patcher::Checkpoint& c, const WrittenFile* written) {
  if (c.FileIndex < 0 || static_cast<size_t>(c.FileIndex) > source.Files.size()) {
    return fmt::format("file {} is not in the new build", c.FileIndex);
  }
  const bowl::OverlayBowlCheckpoint* plan =
      c.BowlCheckpoint ? c.BowlCheckpoint->Data.As<bowl::OverlayBowlCheckpoint>() : nullptr;
  try {
    core::io::Root root = core::io::Root::Open(out.folder);
    for (int64_t i = 0; i < c.FileIndex; i++) {
      const quarn::tlc::File& f = source.Files[static_cast<size_t>(i)];
      bool plain = out.fresh;
      if (!out.fresh) {
        if (plan != nullptr && Listed(plan->MoveFiles, i)) {
          plain = true;
        } else if (plan == nullptr || !Listed(plan->OverlayFiles, i)) {
          continue;  // transposed: the old file is the commit's to check
        }
      }
      core::io::FileInfo fi = root.OpenBeneath(f.Path).Stat();
      if (!fi.Mode().IsRegular()) return fmt::format("{} is not a regular file", f.Path);
      if (plain && fi.Size() != f.Size) return fmt::format("{} holds {} bytes, not {}", f.Path, fi.Size(), f.Size);
    }
    std::shared_ptr<bowl::WriterCheckpoint> wc = WriterState(c);
    if (!wc) return std::nullopt;
    const int64_t covered = Output::Covered(*wc);
    if (written == nullptr || written->FileIndex != c.FileIndex || written->Size != covered) {
      return fmt::format("no record of the {} bytes written of {}", covered,
                         source.Files[static_cast<size_t>(c.FileIndex)].Path);
    }
    std::vector<std::string> now;
    HashBlocks(out.folder, source.Files[static_cast<size_t>(c.FileIndex)].Path, 0, covered, now);
    if (now != written->Blocks) {
      return fmt::format("{} does not hold the bytes written", source.Files[static_cast<size_t>(c.FileIndex)].Path);
    }
  } catch (const core::Error& e) {
    return e.Message();
  }
  return std::nullopt;
}

class SaveConsumer final : public patcher::SaveConsumer {
 public:
  std::function<bool()> shouldSave;
  std::function<patcher::AfterSaveAction(std::shared_ptr<patcher::Checkpoint>)> save;
  bool ShouldSave() override { return shouldSave(); }
  patcher::AfterSaveAction Save(std::shared_ptr<patcher::Checkpoint> c) override { return save(std::move(c)); }
};

void Verify(const Args& args, const std::string& folder, const quarn::state::Consumer& consumer) {
  auto sig_source = keplin::filesource::Open(args.signature);
  consumer.Opf("Verifying against signature...");
  quarn::pwr::SignatureInfo sig = quarn::pwr::ReadSignature(core::Background(), *sig_source);
  quarn::pwr::ValidatorContext vctx;
  vctx.FailFast = true;
  vctx.Consumer = &consumer;
  comm::Progress(0);
  comm::StartProgress();
  try {
    vctx.Validate(core::Background(), folder, sig);
  } catch (...) {
    comm::EndProgress();
    throw;
  }
  comm::EndProgress();
  quarn::pwr::AssertNoGhosts(folder, sig);
  consumer.Statf("Phew, everything checks out!");
}

void DoWithRestarts(ruruvud::Context& ctx) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  const Args& args = ParsedArgs();
  for (;;) {
    try {
      Do(args, consumer);
      return;
    } catch (const core::Error& e) {
      if (args.simulateRestart && core::Is(e, patcher::ErrStop())) continue;
      ctx.Must(e);
    }
  }
}

// Refuses folders that would cut the old files, and makes the staging
// folder the first checkpoint goes into.
void CheckFolders(const Args& args, bool fresh, const quarn::state::Consumer& consumer) {
  if (fresh) {
    consumer.Opf("Patching {} (fresh)", args.dir);
  } else {
    consumer.Opf("Patching {} (in-place)", args.old);
  }
  // A fresh bowl lays its folder out first, which would cut the old files.
  if (fresh && SameFile(args.dir, args.old)) {
    throw core::Errorf("--dir {} is the old folder {}; give a folder of its own", args.dir, args.old);
  }
  if (!args.stagingDir.empty() && SameFile(args.stagingDir, args.old)) {
    throw core::Errorf("--staging-dir {} is the old folder {}; give a folder of its own", args.stagingDir, args.old);
  }

  if (!args.stagingDir.empty()) {
    // As in place, where the stage is made below it: the first checkpoint
    // must find its folder.
    core::Wrapped("creating staging folder", [&] { core::io::MkdirAll(args.stagingDir, 0755); });
  }
}

// The checkpoint of one run: where it is kept, what it is valid for, and
// where the run stands.
struct Saved {
  std::string bowl_kind;
  std::string checkpoint_path;
  std::string stage_path;
  std::string journal_path;
  int64_t patch_size = 0;
  std::string digest;
  Output output;
  std::shared_ptr<patcher::Checkpoint> checkpoint{};
  std::shared_ptr<WrittenFile> written{};
  std::string phase{kPatching};

  // Replaces checkpoint.bwl atomically.
  void Store(std::string_view at, const std::shared_ptr<patcher::Checkpoint>& c,
             std::shared_ptr<WrittenFile> w = nullptr) const {
    CheckpointFile cf{.PatchSize = patch_size, .PatchDigest = digest, .BowlKind = bowl_kind, .Checkpoint = c,
                      .CheckpointDigest = "", .Phase = std::string(at), .Written = std::move(w)};
    std::vector<std::byte> data;
    core::Wrapped("encoding checkpoint", [&] {
      cf.CheckpointDigest = CheckpointDigest(*c);
      data = core::record::EncodeBinary(cf);
    });
    core::Wrapped("creating checkpoint file", [&] { core::io::WriteFileAtomic(checkpoint_path, data, 0644); });
  }
};

Saved SavedFor(const Args& args, bool fresh, const patcher::Patcher& p, int64_t patch_size) {
  const std::string stage_path = core::io::JoinPath(args.stagingDir, kStageName);
  return Saved{.bowl_kind = fresh ? "fresh" : "overlay",
               .checkpoint_path = core::io::JoinPath(args.stagingDir, kCheckpointName),
               .stage_path = stage_path,
               .journal_path = core::io::JoinPath(args.stagingDir, kJournalName),
               .patch_size = patch_size,
               .digest = PatchDigest(p),
               .output = Output{.folder = fresh ? args.dir : stage_path, .fresh = fresh}};
}

// Takes up the checkpoint an earlier run left, refused when it was saved
// for another patch or bowl kind, or is damaged.
void ReadCheckpoint(Saved& saved) {
  const std::string& checkpoint_path = saved.checkpoint_path;
  std::optional<std::vector<std::byte>> stored;
  try {
    stored = core::io::ReadFile(checkpoint_path);
  } catch (const core::Error& e) {
    if (!core::IsNotExist(e)) throw core::Wrap(e, "opening checkpoint");
  }
  if (stored) {
    core::Wrapped("decoding checkpoint", [&] {
      CheckpointFile cf;
      core::record::DecodeBinary(*stored, &cf);
      if (cf.PatchSize != saved.patch_size || cf.PatchDigest != saved.digest) {
        throw core::Errorf("{} was saved for another patch; remove it to start over", checkpoint_path);
      }
      if (cf.BowlKind != saved.bowl_kind) {
        throw core::Errorf("{} was saved for a {} apply, not a {} one; remove it to start over", checkpoint_path,
                           cf.BowlKind, saved.bowl_kind);
      }
      if (!cf.Checkpoint || CheckpointDigest(*cf.Checkpoint) != cf.CheckpointDigest) {
        throw core::Errorf("{} is damaged; remove it to start over", checkpoint_path);
      }
      if (!cf.Phase.empty()) saved.phase = cf.Phase;
      if (saved.phase != kPatching && saved.phase != kCommitting && saved.phase != kCommitted) {
        throw core::Errorf("{} is damaged (phase {}); remove it to start over", checkpoint_path, saved.phase);
      }
      saved.checkpoint = cf.Checkpoint;
      saved.written = cf.Written;
    });
  }
}

// The checkpoint counts what an earlier run wrote; the folders may no
// longer hold it (removed, cut, written over): then the run starts over.
void StartOverUnlessOnDisk(Saved& saved, const patcher::Patcher& p, const quarn::state::Consumer& consumer) {
  if (saved.checkpoint && saved.phase == kPatching) {
    if (std::optional<std::string> why =
            MissingOutput(saved.output, p.GetSourceContainer(), *saved.checkpoint, saved.written.get())) {
      consumer.Infof("{} does not match what is on disk ({}), starting over", saved.checkpoint_path, *why);
      saved.checkpoint.reset();
      saved.written.reset();
    }
  }
}

// Stage files of a run cut off before its first checkpoint: ours, and
// stale. Plain stage files are never truncated, so they must go. A journal
// can only be left by a commit whose checkpoint was removed by hand.
void ClearStaleStage(const Args& args, bool fresh) {
  core::Wrapped("clearing stale stage", [&] {
    core::io::Root staging = core::io::Root::Open(StagingRoot(args));
    if (!fresh) staging.RemoveAllBeneath(kStageName);
    staging.RemoveAllBeneath(kJournalName);
  });
}

// Saves at the first safe point after each interval: the patcher's
// checkpoint with what the new file in progress holds.
std::shared_ptr<SaveConsumer> NewSaveConsumer(Saved& saved, const patcher::Patcher& p, const Args& args,
                                              const quarn::state::Consumer& consumer,
                                              std::chrono::steady_clock::time_point& last_save,
                                              const core::Duration& interval) {
  auto sc = std::make_shared<SaveConsumer>();
  sc->shouldSave = [&consumer, &p, &last_save, &interval] {
    consumer.Progress(p.Progress());
    return core::Duration(std::chrono::steady_clock::now() - last_save) > interval;
  };
  sc->save = [&saved, &p, &args, &last_save](std::shared_ptr<patcher::Checkpoint> c) {
    last_save = std::chrono::steady_clock::now();
    core::Wrapped("reading back what was written", [&] {
      saved.written = Written(saved.output, p.GetSourceContainer(), *c, saved.written);
    });
    saved.Store(kPatching, c, saved.written);
    return (args.stopEarly || args.simulateRestart) ? patcher::AfterSaveStop : patcher::AfterSaveContinue;
  };
  return sc;
}

std::unique_ptr<bowl::Bowl> NewBowl(const Args& args, bool fresh, const patcher::Patcher& p,
                                    quarn::pools::fspool::FsPool& pool, const Saved& saved) {
  return core::Wrapped("creating fresh bowl", [&] {
    if (fresh) {
      return bowl::NewFreshBowl({.TargetContainer = &p.GetTargetContainer(),
                                 .SourceContainer = &p.GetSourceContainer(),
                                 .TargetPool = &pool,
                                 .OutputFolder = args.dir});
    }
    return bowl::NewOverlayBowl({.TargetContainer = &p.GetTargetContainer(),
                                 .SourceContainer = &p.GetSourceContainer(),
                                 .OutputFolder = args.old,
                                 .StageFolder = saved.stage_path,
                                 .CommitJournal = saved.journal_path,
                                 .OnCommitStep = nullptr});
  });
}

// Patches from the checkpoint (or the start) to the last file. In place,
// the bowl's final state is saved before the commit changes the old folder.
void PatchAll(Saved& saved, patcher::Patcher& p, quarn::pools::fspool::FsPool& pool, bowl::Bowl& b, const Args& args,
              bool fresh, const quarn::state::Consumer& consumer) {
  comm::StartProgressWithTotalBytes(saved.patch_size);
  try {
    p.Resume(saved.checkpoint, pool, b);
  } catch (const core::Error& e) {
    comm::EndProgress();
    if (core::Is(e, patcher::ErrStop())) {
      consumer.Statf("Stopped early! (@ {:.2f}%)", 100 * p.Progress());
      throw;
    }
    throw core::Wrap(e, "patching");
  }
  comm::EndProgress();

  if (!args.stagingDir.empty()) {
    consumer.Statf("Before commit, staging dir is {}", FormatBytes(cmd::sizeof_::Do(args.stagingDir)));
  }
  // In place, from here on the old folder changes: a run cut off commits
  // again from the bowl's final state, and never patches again over a
  // folder that is no longer the old build. A fresh folder has nothing
  // to commit, and a run cut off only writes it again.
  if (!fresh) {
    auto done = std::make_shared<patcher::Checkpoint>();
    done->FileIndex = static_cast<int64_t>(p.GetSourceContainer().Files.size());
    done->BowlCheckpoint = b.Save();
    core::Wrapped("committing bowl", [&] { saved.Store(kCommitting, done); });
    saved.checkpoint = done;
  }
  saved.phase = kCommitting;
}

// The stage is spent.
void RemoveStage(const Args& args, bool fresh) {
  core::Wrapped("removing stage", [&] {
    core::io::Root staging = core::io::Root::Open(StagingRoot(args));
    if (!fresh) staging.RemoveAllBeneath(kStageName);
    staging.RemoveAllBeneath(kJournalName);
    // Checkpoints of earlier runs cut off while they were being written.
    for (const std::string& n : core::io::ReadDirNames(StagingRoot(args))) {
      if (IsCheckpointTemp(n)) staging.RemoveAllBeneath(n);
    }
  });
}

void LogPatched(const quarn::state::Consumer& consumer, const patcher::Patcher& p,
                std::chrono::steady_clock::time_point t0) {
  const quarn::tlc::Container& sc_new = p.GetSourceContainer();
  core::Duration elapsed(std::chrono::steady_clock::now() - t0);
  consumer.Statf("Patched {} ({}) @ {} ({} total)", FormatBytes(sc_new.Size), sc_new.Stats(),
                 webrig::progress::FormatBPS(sc_new.Size, elapsed), webrig::progress::FormatDuration(elapsed));
}

}  // namespace

void Do(const Args& args, const quarn::state::Consumer& consumer) {
  const auto t0 = std::chrono::steady_clock::now();
  const bool fresh = !args.dir.empty();
  CheckFolders(args, fresh, consumer);

  auto source = core::Wrapped("opening patch", [&] {
    return keplin::filesource::Open(args.patch, {quarn::eos::WithConsumer(consumer)});
  });
  auto p = core::Wrapped("creating patcher", [&] { return patcher::New(*source, &consumer); });

  Saved saved = SavedFor(args, fresh, *p, source->Size());
  ReadCheckpoint(saved);
  StartOverUnlessOnDisk(saved, *p, consumer);
  if (std::vector<std::string> foreign = ForeignEntries(args.stagingDir); !foreign.empty()) {
    consumer.Infof("Leaving alone {} entries of {} that apply2 did not make: {}", foreign.size(), args.stagingDir,
                   fmt::join(foreign, ", "));
  }
  if (!saved.checkpoint && IsDir(StagingRoot(args))) ClearStaleStage(args, fresh);

  auto last_save = std::chrono::steady_clock::now();
  const core::Duration interval(static_cast<int64_t>(args.saveInterval * 1e9));
  consumer.Infof("Save interval: {}", interval.String());
  p->SetSaveConsumer(NewSaveConsumer(saved, *p, args, consumer, last_save, interval));

  quarn::pools::fspool::FsPool pool(p->GetTargetContainer(), args.old);
  std::unique_ptr<bowl::Bowl> b = NewBowl(args, fresh, *p, pool, saved);
  if (saved.phase == kPatching) {
    PatchAll(saved, *p, pool, *b, args, fresh, consumer);
  } else {
    b->Resume(saved.checkpoint->BowlCheckpoint);
  }
  if (saved.phase == kCommitting) {
    consumer.Opf("Committing...");
    core::Wrapped("committing bowl", [&] {
      b->Commit();
      if (!fresh) saved.Store(kCommitted, saved.checkpoint);
    });
  }
  // The checkpoint goes last, after the verification: while it stands, a
  // new run only finishes this one, and never patches the new build again
  // as if it were the old.
  RemoveStage(args, fresh);
  LogPatched(consumer, *p, t0);

  if (!args.signature.empty()) Verify(args, fresh ? args.dir : args.old, consumer);
  core::Wrapped("removing checkpoint",
                [&] { core::io::Root::Open(StagingRoot(args)).RemoveAllBeneath(kCheckpointName); });
}

void Register(ruruvud::Context& ctx) {
  Args& a = ParsedArgs();
  core::cli::CommandClause& cmd =
      ctx.App->Command("apply2", "(Advanced) Use a patch to resumably patch a directory to a new version");
  cmd.Arg("patch", "Patch file (.pwr), previously generated with the `diff` command.").Required().String(&a.patch);
  cmd.Arg("old", "Directory with old files").Required().String(&a.old);
  cmd.Flag("dir", "Directory for patched files and checkpoints").Short('d').String(&a.dir);
  cmd.Flag("staging-dir", "Directory for temporary files").Required().String(&a.stagingDir);
  cmd.Flag("stop-early", "Stop after emitting checkpoint").Bool(&a.stopEarly);
  cmd.Flag("simulate-restart", "Simulate restarting").Bool(&a.simulateRestart);
  cmd.Flag("signature", "Signature file (.pws) to verify build against after patching").String(&a.signature);
  cmd.Flag("save-interval", "Save interval").Default("2").Float64(&a.saveInterval);
  ctx.Register(cmd, &DoWithRestarts);
}

}  // namespace cmd::apply2
