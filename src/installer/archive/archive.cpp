#include "installer/archive/archive.h"

#include <cassert>

#include <unistd.h>

#include "bolvind/errors.h"
#include "core/io/confine.h"
#include "core/io/file.h"
#include "core/scope_exit.h"
#include "installer/archive/intervalsaveconsumer/intervalsaveconsumer.h"
#include "installer/bfs/bfs.h"
#include "installer/bfs/crashpoint.h"
#include "keplin/extractor.h"
#include "keplin/foldersink.h"
#include "keplin/keplin.h"
#include "trund/probe.h"

namespace installer::archive {

namespace {

namespace isc = installer::archive::intervalsaveconsumer;

// The folder sink with the crash tests' "entry" point: one pass as each
// entry begins, so a kill lands between two entries.
class CrashPointSink final : public keplin::Sink {
 public:
  explicit CrashPointSink(keplin::Sink& inner) : inner_(inner) {}
  void Close() override { inner_.Close(); }
  std::shared_ptr<keplin::EntryWriter> GetWriter(std::shared_ptr<keplin::Entry> entry) override {
    bfs::CrashPoint("entry");
    return inner_.GetWriter(std::move(entry));
  }
  void Mkdir(const keplin::Entry& entry) override {
    bfs::CrashPoint("entry");
    inner_.Mkdir(entry);
  }
  void Nuke() override { inner_.Nuke(); }
  void Preallocate(const keplin::Entry& entry) override { inner_.Preallocate(entry); }
  void RemovePreallocated() override { inner_.RemovePreallocated(); }
  void Symlink(const keplin::Entry& entry, std::string_view target) override {
    bfs::CrashPoint("entry");
    inner_.Symlink(entry, target);
  }
  void Discard(const keplin::Entry& entry) override { inner_.Discard(entry); }
  void Hardlink(const keplin::Entry& entry, std::string_view target) override {
    bfs::CrashPoint("entry");
    inner_.Hardlink(entry, target);
  }

 private:
  keplin::Sink& inner_;
};

bool IsStop(const core::Error& e) { return core::RootCause(e).SameAs(keplin::ErrStop()); }

class Archive final : public Manager {
 public:
  InstallResult Install(const InstallParams& params) override {
    assert(params.File != nullptr);
    const Consumer* c = params.Consumer;
    // Without probe information there is nothing to extract with.
    if (!params.InstallerInfo || !params.InstallerInfo->ArchiveInfo) {
      throw bolvind::NewError(bolvind::CodeUnsupportedPackaging);
    }
    const trund::Info& info = *params.InstallerInfo->ArchiveInfo;
    InstallResult result;

    if (info.Features.ResumeSupport == keplin::ResumeSupportNone) {
      if (c != nullptr) c->Infof("Forcing local for {}", keplin::ToString(info.Features));
      AsLocalFile(*params.File);
    }

    // Borrowed for the call: nothing below outlives it.
    std::shared_ptr<const Consumer> shared_consumer(std::shared_ptr<const Consumer>(), c);
    std::unique_ptr<keplin::Extractor> extractor = info.GetExtractor(*params.File, shared_consumer);
    extractor->SetConsumer(shared_consumer);
    std::string state_path = params.StageFolderPath + "/install-state.dat";
    std::shared_ptr<isc::SaveConsumer> save_consumer =
        isc::New(state_path, isc::kDefaultInterval, c, params.Context);
    extractor->SetSaveConsumer(save_consumer);

    keplin::FolderSink folder_sink(params.InstallFolderPath, shared_consumer);
    CrashPointSink sink(folder_sink);
    bool stopped = false;
    bool sink_closed = false;
    // Every way out: the checkpoint survives only a cancelled install.
    core::ScopeExit cleanup([&] {
      if (!sink_closed) {
        try {
          folder_sink.Close();
        } catch (const core::Error&) {
          // Only on a failure before the sink was closed, which is the one reported.
        }
      }
      try {
        save_consumer->Close();
      } catch (const core::Error&) {
        // The checkpoint goes below or stays for a resume; a failed last save changes neither.
      }
      if (!stopped) {
        quarn::state::Info(c, "Clearing archive install state");
        ::unlink(state_path.c_str());
      }
    });

    std::shared_ptr<keplin::ExtractorCheckpoint> checkpoint;
    try {
      checkpoint = save_consumer->Load();
    } catch (const core::Error& e) {
      if (c != nullptr) c->Warnf("Could not load checkpoint: {}", e.what());
    }

    keplin::ExtractorResult res;
    try {
      res = extractor->Resume(checkpoint, sink);
      // A sync that failed behind the last checkpoint fails the extraction.
      save_consumer->Close();
    } catch (const core::Error& e) {
      if (IsStop(e)) {
        stopped = true;
        throw core::Wrap(bolvind::NewError(bolvind::CodeOperationCancelled), "extracting archive");
      }
      throw;
    }
    bfs::CrashPoint("entry");
    sink_closed = true;
    folder_sink.Close();

    if (c != nullptr) c->Opf("Applying stage-two...");
    try {
      res = info.ApplyStageTwo(shared_consumer, std::move(res), params.InstallFolderPath);
    } catch (const core::Error& e) {
      if (IsStop(e)) {
        stopped = true;
        throw core::Wrap(bolvind::NewError(bolvind::CodeOperationCancelled), "applying stage two");
      }
      throw;
    }

    // Paths as the install folder knows them: tar names such as "./bin/" and
    // "./" would otherwise differ from what a walk or another build's zip
    // lists, and ghost busting would then remove files just installed.
    result.Files.reserve(res.Entries.size());
    for (const auto& entry : res.Entries) {
      std::optional<std::string> clean = core::io::CleanBeneath(entry->CanonicalPath);
      if (clean && *clean != ".") result.Files.push_back(std::move(*clean));
    }

    if (c != nullptr) c->Opf("Busting ghosts...");
    bfs::BustGhosts({c, params.InstallFolderPath, result.Files, params.ReceiptIn});
    return result;
  }

  InstallerType Name() const override { return std::string(InstallerTypeArchive); }

  // The uninstall operation removes the folder itself.
  void Uninstall(const UninstallParams&) override {}
};

}  // namespace

std::shared_ptr<Manager> New() { return std::make_shared<Archive>(); }

void Register() { RegisterManager(New()); }

}  // namespace installer::archive
