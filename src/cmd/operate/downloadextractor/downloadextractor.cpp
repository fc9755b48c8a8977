/*
 * Downloads an install source to a file on disk, so that a cut download can go on from a saved
 * checkpoint and the result is checked against the server's header. DownloadInstallSource loads
 * the checkpoint and runs one DownloadExtractor per attempt; Resume positions source and writer at
 * the same offset, copies, and saves checkpoints on the way. Bytes are hashed as they pass, and on
 * a resume the part already on disk is hashed first, so the digest covers the whole file.
 * Integrity failures and servers without range support restart from zero; a stop becomes a
 * cancelled operation, and other errors go to the caller.
 */
#include "cmd/operate/downloadextractor/downloadextractor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "bolvind/errors.h"
#include "cmd/dl/dl.h"
#include "comm/consumer.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/scope_exit.h"
#include "installer/archive/intervalsaveconsumer/intervalsaveconsumer.h"
#include "keplin/foldersink.h"
#include "keplin/seek_source.h"
#include "quarn/state/consumer.h"
#include "webrig/htfs/htfs.h"
#include "webrig/progress/format.h"
#include "webrig/retrycontext/retrycontext.h"

namespace cmd::operate::downloadextractor {

namespace {

constexpr int kMaxTries = 10;

// A borrowed consumer in the shared form the extraction model keeps.
std::shared_ptr<const quarn::state::Consumer> Borrowed(const quarn::state::Consumer* c) {
  if (c == nullptr) return nullptr;
  // The aliasing constructor with an empty owner yields a pointer that counts and deletes nothing,
  // so the caller's consumer must outlive each holder of the result.
  return std::shared_ptr<const quarn::state::Consumer>(std::shared_ptr<void>(), c);
}

// Passes the bytes on and keeps their CRC-32C, so that the integrity check
// need not read the whole file back.
class HashingWriter final : public core::io::Writer {
 public:
  // `crc` is the digest of the bytes already in the file, or 0 when writing starts at the
  // beginning.
  HashingWriter(core::io::Writer& w, uint32_t crc) : w_(w), crc_(crc) {}
  void Write(core::io::ConstByteSpan data) override {
    // The write comes first: if it throws, the digest does not count bytes that were not accepted.
    w_.Write(data);
    crc_ = cmd::dl::CRC32C(crc_, data.data(), data.size());
  }
  uint32_t CRC() const { return crc_; }

 private:
  core::io::Writer& w_;
  uint32_t crc_;
};

// Lets no save start once less is left of the file than was copied since
// the last one: the end comes sooner than the next save would, and the
// download would only wait for that save's sync (a second's worth of
// bytes) before it returns. A cancelled operation still saves at once.
class SparingSaveConsumer final : public keplin::SaveConsumer {
 public:
  SparingSaveConsumer(keplin::SaveConsumer& inner, const keplin::SeekSource& source, const core::Context* ctx)
      : inner_(inner), source_(source), ctx_(ctx) {}

  bool ShouldSave(int64_t copied) override {
    // Counted on each call, including those where the inner consumer declines, so since_ is the
    // distance from the last save that was let through.
    since_ += copied;
    if (!inner_.ShouldSave(copied)) return false;
    const int64_t left = source_.Size() - source_.Tell();
    // With 100 MB in total and the last save at 50 MB, a save due at 80 MB is dropped, as 20 MB
    // left is less than the 30 MB copied since; at 70 MB it would go ahead, 30 against 20. Without
    // a positive size the end cannot be foreseen, so the inner answer stands.
    if (source_.Size() > 0 && left < since_ && !(ctx_ != nullptr && ctx_->Err())) return false;
    since_ = 0;
    return true;
  }
  keplin::AfterSaveAction Save(const keplin::ExtractorCheckpoint& checkpoint) override {
    return inner_.Save(checkpoint);
  }
  keplin::AfterSaveAction SaveAfterSync(const keplin::ExtractorCheckpoint& checkpoint,
                                        keplin::SyncFunc sync) override {
    return inner_.SaveAfterSync(checkpoint, std::move(sync));
  }

 private:
  keplin::SaveConsumer& inner_;
  const keplin::SeekSource& source_;
  const core::Context* ctx_;
  int64_t since_ = 0;
};

// The CRC-32C of the first `n` bytes of `path` (written before a resume).
uint32_t PrefixCRC32C(const std::string& path, int64_t n) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  core::io::OsFile f = core::io::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  std::vector<std::byte> buf(256 * 1024);
  uint32_t crc = 0;
  for (int64_t off = 0; off < n;) {
    // The last read is cut to the prefix, because a preallocated file goes on past it: for 300 KiB
    // the reads ask for 256 and then 44.
    size_t want = static_cast<size_t>(std::min<int64_t>(n - off, static_cast<int64_t>(buf.size())));
    size_t got = f.ReadAt(core::io::ByteSpan(buf.data(), want), off);
    // A file shorter than the offset cannot be resumed, and without this throw the loop would not
    // end.
    if (got == 0) throw core::Errorf("{}: file ends at {} before the resume offset {}", path, off, n);
    crc = cmd::dl::CRC32C(crc, buf.data(), got);
    off += static_cast<int64_t>(got);
  }
  return crc;
}

// The sync job of a checkpoint: the download file's data and size.
keplin::SyncFunc FileSync(std::shared_ptr<core::io::UniqueFd> fd, std::string name) {
  // The job shares ownership of the descriptor, so it stays open for a sync that runs after the
  // caller has dropped its own copy.
  return [fd = std::move(fd), name = std::move(name)] {
    if (::fdatasync(fd->Get()) != 0) throw core::ErrnoError("sync", name);
  };
}

// A read-only descriptor of the file a folder sink writes `name` to (the
// checkpoints' syncs go through it), or null: then the sink's own sync does.
std::shared_ptr<core::io::UniqueFd> OwnDescriptor(keplin::Sink& sink, const std::string& name) {
  auto* folder = dynamic_cast<keplin::FolderSink*>(&sink);
  if (folder == nullptr) return nullptr;
  int fd = ::open(core::io::JoinPath(folder->Directory, name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A failed open is no error here; Resume then falls back to the writer's SyncLater.
  if (fd < 0) return nullptr;
  return std::make_shared<core::io::UniqueFd>(fd);
}

}  // namespace

// Both consumers start as no-op objects, and the setters turn null back into these, so Resume can
// use them without null checks.
DownloadExtractor::DownloadExtractor(core::io::File& file, std::string dest_name)
    : file_(file), dest_name_(std::move(dest_name)), sc_(keplin::NopSaveConsumer()), consumer_(keplin::NopConsumer()) {}

keplin::ExtractorFeatures DownloadExtractor::Features() const {
  keplin::ExtractorFeatures f;
  f.Name = "download";
  f.ResumeSupport = keplin::ResumeSupportBlock;
  f.Preallocate = true;
  f.RandomAccess = true;
  return f;
}

void DownloadExtractor::SetConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) {
  consumer_ = consumer ? std::move(consumer) : keplin::NopConsumer();
}

void DownloadExtractor::SetSaveConsumer(std::shared_ptr<keplin::SaveConsumer> save_consumer) {
  sc_ = save_consumer ? std::move(save_consumer) : keplin::NopSaveConsumer();
}

// Runs one attempt: settles the checkpoint, lets the source say where it can really start, copies
// from there, then closes and checks the file. Throws ErrStop when the save consumer asked to
// stop; the file is then incomplete and the last checkpoint describes how to go on.
keplin::ExtractorResult DownloadExtractor::Resume(std::shared_ptr<keplin::ExtractorCheckpoint> checkpoint,
                                                  keplin::Sink& sink) {
  const quarn::state::Consumer& c = *consumer_;
  auto source = keplin::seeksource::FromFile(file_);

  // Both parts are needed, the source's position and the entry to write; with either missing, the
  // attempt takes the path of a fresh download.
  if (checkpoint && (!checkpoint->SourceCheckpoint || !checkpoint->Entry)) {
    c.Warn("Invalid checkpoint, starting over");
    checkpoint = nullptr;
  }
  // A fresh start builds the entry from the file's size and reserves the space up front, so a lack
  // of room can show before bytes are fetched. The new checkpoint has no source part yet, which
  // makes the source start over below.
  if (!checkpoint) {
    int64_t size = 0;
    core::Wrapped("stat'ing file to download", [&] { size = file_.Stat().Size(); });
    auto entry = std::make_shared<keplin::Entry>();
    entry->CanonicalPath = dest_name_;
    entry->Kind = keplin::EntryKindFile;
    entry->Mode = 0644;
    entry->UncompressedSize = size;
    c.Infof("⇓ Pre-allocating {} on disk", webrig::progress::FormatBytes(size));
    core::Wrapped("preallocating", [&] { sink.Preallocate(*entry); });
    checkpoint = std::make_shared<keplin::ExtractorCheckpoint>();
    checkpoint->Entry = entry;
  }

  int64_t offset = 0;
  try {
    // The source decides the offset, and everything after uses that value rather than the one the
    // checkpoint suggests.
    offset = source->Resume(checkpoint->SourceCheckpoint);
    c.Infof("↻ Resuming @ {}", webrig::progress::FormatBytes(offset));
  } catch (const core::Error& e) {
    c.Warnf("Could not resume source, starting over: {}", e.Message());
    offset = source->Resume(nullptr);
  }

  auto entry = checkpoint->Entry;
  // Must be set before GetWriter, as the sink is given the entry to learn where writing starts.
  // The checkpoint shares this entry, so the offset changes there too.
  entry->WriteOffset = offset;
  std::shared_ptr<keplin::EntryWriter> writer = core::Wrapped("getting writer", [&] { return sink.GetWriter(entry); });
  // Covers the ways out by exception. On success the writer has already been closed explicitly,
  // where a failure is reported, and this second Close may fail silently.
  core::ScopeExit close_writer([&w = *writer] {
    try {
      w.Close();
    } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): the copy's own outcome is reported
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing may leave a destructor
    }
  });

  // The digest covers the bytes as they are written; those written before
  // a resume are read back once.
  const std::optional<std::string> checked_path = IntegrityPath(sink);
  uint32_t prefix_crc = 0;
  // At offset 0 there is no earlier part, and the digest starts from 0.
  if (checked_path && offset > 0) {
    core::Wrapped("hashing the part downloaded before the resume", [&] {
      prefix_crc = PrefixCRC32C(*checked_path, offset);
    });
  }
  // The download is the one file a checkpoint covers: its own sync is
  // enough, and no other writer on the file system is waited for.
  std::shared_ptr<core::io::UniqueFd> own = OwnDescriptor(sink, dest_name_);
  HashingWriter out(*writer, prefix_crc);

  // The wrapper only thins out the decision when to save; the callback below hands the checkpoint
  // to sc_ directly.
  auto copier = keplin::NewCopier(std::make_shared<SparingSaveConsumer>(*sc_, *source, ctx_));
  bool stopped = false;
  // The callback captures locals by reference, which holds because the source is driven by the
  // copy inside this call. It completes the shared checkpoint with position and progress, then
  // saves it together with a sync job, so that a checkpoint need not claim bytes that are not yet
  // on disk.
  source->SetSourceSaveConsumer(std::make_shared<keplin::CallbackSourceSaveConsumer>(
      [&](std::shared_ptr<keplin::SourceCheckpoint> sc) {
        checkpoint->SourceCheckpoint = std::move(sc);
        checkpoint->Progress = source->Progress();
        keplin::AfterSaveAction action = core::Wrapped("saving checkpoint", [&] {
          return sc_->SaveAfterSync(*checkpoint, own ? FileSync(own, dest_name_) : writer->SyncLater());
        });
        if (action == keplin::AfterSaveStop) {
          // Stop only ends the copy; the flag is what later tells a stopped download from a
          // finished one.
          copier->Stop();
          stopped = true;
        }
      }));
  core::Wrapped("downloading", [&] {
    copier->Do({.Src = source.get(),
                .Dst = &out,
                .Entry = entry.get(),
                .Savable = source.get(),
                .EmitProgress = [&] { c.Progress(source->Progress()); }});
  });
  // Checked before the integrity step, which would otherwise judge a partial file and report it as
  // damaged.
  if (stopped) throw keplin::ErrStop();
  // Closed explicitly so that a failing close fails the attempt, and before the file is checked by
  // its path.
  writer->Close();

  core::Wrapped("performing integrity checks", [&] { CheckIntegrity(checked_path, *entry, out.CRC()); });
  keplin::ExtractorResult result;
  result.Entries.push_back(entry);
  return result;
}

// Returns the path to check, or nothing when the source is not HTTP, the sink is not a folder or
// the response had no header; the first reason that applies is logged. The path is built from the
// sink's folder and the same name the entry carries.
std::optional<std::string> DownloadExtractor::IntegrityPath(keplin::Sink& sink) const {
  const quarn::state::Consumer& c = *consumer_;
  auto* http = dynamic_cast<webrig::htfs::File*>(&file_);
  if (http == nullptr) {
    c.Info("Not performing integrity checks (not an HTTP resource)");
    return std::nullopt;
  }
  auto* folder = dynamic_cast<keplin::FolderSink*>(&sink);
  if (folder == nullptr) {
    c.Info("Not performing integrity checks (not a folder sink)");
    return std::nullopt;
  }
  if (http->GetHeader().Empty()) {
    c.Info("Not performing integrity checks (no header)");
    return std::nullopt;
  }
  return core::io::JoinPath(folder->Directory, dest_name_);
}

void DownloadExtractor::CheckIntegrity(const std::optional<std::string>& path, const keplin::Entry& entry,
                                       uint32_t crc32c) const {
  if (!path) return;
  // The reference cast would throw for another file type, but a path is present only if
  // IntegrityPath found this same file to be an HTTP one.
  const auto& header = dynamic_cast<webrig::htfs::File&>(file_).GetHeader();
  core::Wrapped("checking size, hashes etc.", [&] {
    cmd::dl::CheckIntegrity(consumer_.get(), header, entry.UncompressedSize, *path, crc32c);
  });
}

std::optional<webrig::htfs::ServerError> AsServerError(const core::Error& err) {
  // Returned as a copy, so the result does not depend on the lifetime of `err`.
  if (const auto* se = core::As<webrig::htfs::ServerError>(err)) return *se;
  return std::nullopt;
}

// Downloads `file` to `dest_path`, keeping its progress in the stage folder so that a later run
// can go on with it. Returns once the file is complete and checked, and throws
// CodeOperationCancelled on a stop.
void DownloadInstallSource(const quarn::state::Consumer* consumer, const std::string& stage_folder,
                           const core::Context& ctx, core::io::File& file, const std::string& dest_path) {
  auto sc = installer::archive::intervalsaveconsumer::New(core::io::JoinPath(stage_folder, "download-state.dat"),
                                                          installer::archive::intervalsaveconsumer::kDefaultInterval,
                                                          consumer, ctx);
  std::shared_ptr<keplin::ExtractorCheckpoint> checkpoint;
  try {
    checkpoint = sc->Load();
  } catch (const core::Error& e) {
    // An unreadable checkpoint costs only the progress: it stays null and the download starts from
    // the beginning.
    quarn::state::Warnf(consumer, "Could not load checkpoint: {}", e.Message());
  }

  keplin::FolderSink sink(core::io::DirName(dest_path), Borrowed(consumer));
  std::string dest_name(core::io::BaseName(dest_path));

  webrig::retrycontext::Settings settings;
  settings.MaxTries = kMaxTries;
  settings.Consumer = std::make_shared<const quarn::state::Consumer>(comm::NewStateConsumer());
  // The pause runs on the operation's clock and ends with it.
  settings.NoSleep = true;
  settings.FakeSleep = [&ctx](core::Duration d) {
    if (!ctx.GetClock().Sleep(ctx, d)) throw bolvind::NewError(bolvind::CodeOperationCancelled);
  };
  webrig::retrycontext::Context rc(settings);

  while (rc.ShouldTry()) {
    try {
      // Each attempt gets a new extractor, while sink and save consumer are shared by all
      // attempts.
      DownloadExtractor ex(file, dest_name);
      ex.SetConsumer(Borrowed(consumer));
      ex.SetSaveConsumer(sc);
      ex.SetContext(&ctx);
      ex.Resume(checkpoint, sink);
      sink.Close();
      sc->Close();
      return;
    } catch (const core::Error& e) {
      try {
        // Closed after a failure too, before the next attempt asks the same sink for a writer
        // again.
        sink.Close();
      } catch (const core::Error&) {  // NOLINT(bugprone-empty-catch): the extraction's error is what counts
      }
      // Tested first, since a stop is a request to end and must not count as a failure to retry.
      if (core::Is(e, keplin::ErrStop())) {
        sc->Close();
        throw bolvind::NewError(bolvind::CodeOperationCancelled);
      }
      if (cmd::dl::IsIntegrityError(e)) {
        quarn::state::Warn(consumer, "Had integrity errors, we have to start over");
      } else if (auto se = AsServerError(e); se && se->Code == webrig::htfs::ServerErrorCode::kNoRangeSupport) {
        quarn::state::Warnf(consumer, "{} does not support range requests (boo, hiss), we have to start over",
                            se->Host);
      } else {
        // Errors other than the two above are not retried here; the caller gets them unchanged,
        // with the original type.
        throw;
      }
      // Resuming would keep the damaged bytes or ask again for a range the server refuses, so the
      // next attempt begins without a checkpoint.
      checkpoint = nullptr;
      rc.Retry(e);
    }
  }
  // Reached when no tries are left; the error of the last failed attempt is the one reported.
  throw core::Wrap(*rc.LastError, "download");
}

}  // namespace cmd::operate::downloadextractor
