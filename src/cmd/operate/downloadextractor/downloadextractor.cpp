#include "cmd/operate/downloadextractor/downloadextractor.h"

#include "bolvind/errors.h"
#include "cmd/dl/dl.h"
#include "comm/consumer.h"
#include "core/error.h"
#include "core/io/path.h"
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
  return std::shared_ptr<const quarn::state::Consumer>(std::shared_ptr<void>(), c);
}

}  // namespace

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

keplin::ExtractorResult DownloadExtractor::Resume(std::shared_ptr<keplin::ExtractorCheckpoint> checkpoint,
                                                  keplin::Sink& sink) {
  const quarn::state::Consumer& c = *consumer_;
  auto source = keplin::seeksource::FromFile(file_);

  if (checkpoint && (!checkpoint->SourceCheckpoint || !checkpoint->Entry)) {
    c.Warn("Invalid checkpoint, starting over");
    checkpoint = nullptr;
  }
  if (!checkpoint) {
    int64_t size = 0;
    try {
      size = file_.Stat().Size();
    } catch (const core::Error& e) {
      throw core::Wrap(e, "stat'ing file to download");
    }
    auto entry = std::make_shared<keplin::Entry>();
    entry->CanonicalPath = dest_name_;
    entry->Kind = keplin::EntryKindFile;
    entry->Mode = 0644;
    entry->UncompressedSize = size;
    c.Infof("⇓ Pre-allocating {} on disk", webrig::progress::FormatBytes(size));
    try {
      sink.Preallocate(*entry);
    } catch (const core::Error& e) {
      throw core::Wrap(e, "preallocating");
    }
    checkpoint = std::make_shared<keplin::ExtractorCheckpoint>();
    checkpoint->Entry = entry;
  }

  int64_t offset = 0;
  try {
    offset = source->Resume(checkpoint->SourceCheckpoint);
    c.Infof("↻ Resuming @ {}", webrig::progress::FormatBytes(offset));
  } catch (const core::Error& e) {
    c.Warnf("Could not resume source, starting over: {}", e.Message());
    offset = source->Resume(nullptr);
  }

  auto entry = checkpoint->Entry;
  entry->WriteOffset = offset;
  std::shared_ptr<keplin::EntryWriter> writer;
  try {
    writer = sink.GetWriter(entry);
  } catch (const core::Error& e) {
    throw core::Wrap(e, "getting writer");
  }
  struct CloseWriter {
    keplin::EntryWriter& w;
    ~CloseWriter() {
      try {
        w.Close();
      } catch (...) {  // NOLINT(bugprone-empty-catch): the copy's own outcome is reported
      }
    }
  } close_writer{*writer};

  auto copier = keplin::NewCopier(sc_);
  bool stopped = false;
  source->SetSourceSaveConsumer(std::make_shared<keplin::CallbackSourceSaveConsumer>(
      [&](std::shared_ptr<keplin::SourceCheckpoint> sc) {
        checkpoint->SourceCheckpoint = std::move(sc);
        checkpoint->Progress = source->Progress();
        keplin::AfterSaveAction action;
        try {
          action = sc_->SaveAfterSync(*checkpoint, writer->SyncLater());
        } catch (const core::Error& e) {
          throw core::Wrap(e, "saving checkpoint");
        }
        if (action == keplin::AfterSaveStop) {
          copier->Stop();
          stopped = true;
        }
      }));
  try {
    copier->Do({.Src = source.get(),
                .Dst = writer.get(),
                .Entry = entry.get(),
                .Savable = source.get(),
                .EmitProgress = [&] { c.Progress(source->Progress()); }});
  } catch (const core::Error& e) {
    throw core::Wrap(e, "downloading");
  }
  if (stopped) throw keplin::ErrStop();
  writer->Close();

  try {
    CheckIntegrity(sink, *entry);
  } catch (const core::Error& e) {
    throw core::Wrap(e, "performing integrity checks");
  }
  keplin::ExtractorResult result;
  result.Entries.push_back(entry);
  return result;
}

void DownloadExtractor::CheckIntegrity(keplin::Sink& sink, const keplin::Entry& entry) const {
  const quarn::state::Consumer& c = *consumer_;
  auto* http = dynamic_cast<webrig::htfs::File*>(&file_);
  if (http == nullptr) {
    c.Info("Not performing integrity checks (not an HTTP resource)");
    return;
  }
  auto* folder = dynamic_cast<keplin::FolderSink*>(&sink);
  if (folder == nullptr) {
    c.Info("Not performing integrity checks (not a folder sink)");
    return;
  }
  const auto& header = http->GetHeader();
  if (header.Empty()) {
    c.Info("Not performing integrity checks (no header)");
    return;
  }
  try {
    cmd::dl::CheckIntegrity(&c, header, entry.UncompressedSize, core::io::JoinPath(folder->Directory, dest_name_));
  } catch (const core::Error& e) {
    throw core::Wrap(e, "checking size, hashes etc.");
  }
}

std::optional<webrig::htfs::ServerError> AsServerError(const core::Error& err) {
  if (const auto* se = core::As<webrig::htfs::ServerError>(err)) return *se;
  return std::nullopt;
}

void DownloadInstallSource(const quarn::state::Consumer* consumer, const std::string& stage_folder,
                           const core::Context& ctx, core::io::File& file, const std::string& dest_path) {
  auto sc = installer::archive::intervalsaveconsumer::New(core::io::JoinPath(stage_folder, "download-state.dat"),
                                                          installer::archive::intervalsaveconsumer::kDefaultInterval,
                                                          consumer, ctx);
  std::shared_ptr<keplin::ExtractorCheckpoint> checkpoint;
  try {
    checkpoint = sc->Load();
  } catch (const core::Error& e) {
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
      DownloadExtractor ex(file, dest_name);
      ex.SetConsumer(Borrowed(consumer));
      ex.SetSaveConsumer(sc);
      ex.Resume(checkpoint, sink);
      sink.Close();
      sc->Close();
      return;
    } catch (const core::Error& e) {
      try {
        sink.Close();
      } catch (...) {  // NOLINT(bugprone-empty-catch): the extraction's error is what counts
      }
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
        throw;
      }
      checkpoint = nullptr;
      rc.Retry(e);
    }
  }
  throw core::Wrap(*rc.LastError, "download");
}

}  // namespace cmd::operate::downloadextractor
