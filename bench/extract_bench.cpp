// Extraction of a .tar.gz side by side with `tar xzf`, and the cost of
// checkpoints once a second: the tar extractor over the gzip source into a
// folder sink, without checkpoints and with one JSON checkpoint file
// replaced atomically every second, written either on the extraction's
// thread (the entry's sync, then the file) or by the background
// CheckpointWriter. Every run ends with syncfs, so the disk's work is
// counted.
//
//   extract_bench [MiB]     (default 512: several saves per run)
//
// Prints one table: the best of five rounds of each; the ratio column is
// ours over tar's (1.20 or less is the goal), the checkpoint cost as a
// share of the run without them (under 2% is the goal), and how long the
// extraction stood still per save, split into the entry's sync and the
// checkpoint file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "core/error.h"
#include "extract_util.h"
#include "core/io/os_file.h"
#include "core/record/json.h"
#include "keplin/checkpoint_writer.h"
#include "keplin/foldersink.h"
#include "keplin/gzip_source.h"
#include "keplin/keplin.h"
#include "keplin/seek_source.h"
#include "keplin/tarextractor/tarextractor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

using bench::MakeTree;
using bench::Run;
using bench::SyncFs;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

enum class Mode {
  kOnThread,    // entry sync, then the file, both before Save returns
  kBackground,  // both on the CheckpointWriter's thread
  kSyncOnly,    // entry sync only: the extractor's own share of a save
};

class EverySecond final : public keplin::SaveConsumer {
 public:
  EverySecond(Mode mode, std::string path) : mode_(mode), path_(std::move(path)), last_(Clock::now()) {
    if (mode_ == Mode::kBackground) writer_.emplace(path_);
  }
  bool ShouldSave(int64_t) override { return Clock::now() - last_ >= std::chrono::seconds(1); }
  keplin::AfterSaveAction Save(const keplin::ExtractorCheckpoint& c) override { return SaveAfterSync(c, {}); }
  keplin::AfterSaveAction SaveAfterSync(const keplin::ExtractorCheckpoint& c, keplin::SyncFunc sync) override {
    auto t0 = Clock::now();
    if (mode_ == Mode::kBackground) {
      writer_->Write(core::record::ToJSON(c), std::move(sync));
    } else {
      if (sync) sync();
      auto t1 = Clock::now();
      sync_s += std::chrono::duration<double>(t1 - t0).count();
      if (mode_ == Mode::kOnThread) core::io::WriteFileAtomic(path_, core::io::AsBytes(core::record::ToJSON(c)), 0644);
    }
    stall_s += Since(t0);
    last_ = Clock::now();
    ++saves;
    return keplin::AfterSaveContinue;
  }
  // Joins the writer's thread; part of the measured run.
  void Close() {
    if (writer_) writer_->Close();
  }
  int saves = 0;
  double stall_s = 0;  // on the extraction's thread, in all
  double sync_s = 0;   // of which the entry's sync

 private:
  Mode mode_;
  std::string path_;
  Clock::time_point last_;
  std::optional<keplin::CheckpointWriter> writer_;
};

double Ours(const std::string& archive, const std::string& out, const std::shared_ptr<EverySecond>& save) {
  auto t0 = Clock::now();
  core::io::OsFile f = core::io::Open(archive);
  auto seek = keplin::seeksource::FromFile(f);
  auto gz = keplin::gzipsource::New(*seek);
  auto ex = keplin::tarextractor::New(*gz);
  if (save) ex->SetSaveConsumer(save);
  keplin::FolderSink sink(out);
  ex->Resume(nullptr, sink);
  sink.Close();
  if (save) save->Close();
  SyncFs(out);
  return Since(t0);
}

// The best of the rounds of one kind of run, with the stall of that round.
struct Best {
  double secs = 1e9;
  int saves = 0;
  double stall_s = 0;
  double sync_s = 0;
  void Take(double s, const std::shared_ptr<EverySecond>& save) {
    if (s >= secs) return;
    secs = s;
    if (!save) return;
    saves = save->saves;
    stall_s = save->stall_s;
    sync_s = save->sync_s;
  }
  std::string PerSave() const {
    if (saves == 0) return "";
    return fmt::format("{:.1f} ms ({:.1f} sync)", 1e3 * stall_s / saves, 1e3 * sync_s / saves);
  }
};

double Tar(const std::string& archive, const std::string& out) {
  auto t0 = Clock::now();
  std::filesystem::create_directories(out);
  Run(fmt::format("tar xzf '{}' -C '{}'", archive, out));
  SyncFs(out);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int64_t mib = argc > 1 ? std::atoll(argv[1]) : 512;
    keplin::RegisterTypes();
    keplin::tarextractor::RegisterTypes();
    ::umask(022);
    char tmpl[] = "/var/tmp/extract-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string archive = dir + "/a.tar.gz";
    MakeTree(dir + "/src", mib << 20);
    Run(fmt::format("tar czf '{}' -C '{}/src' .", archive, dir));
    SyncFs(dir);

    double tar = 1e9;
    Best plain, on_thread, background, sync_only;
    const std::string dirs[] = {"/tar", "/ours", "/cp", "/bg", "/sync"};
    for (int r = 0; r < kRounds; ++r) {
      for (const std::string& o : dirs) std::filesystem::remove_all(dir + o);
      std::filesystem::remove(dir + "/cp.json");
      std::filesystem::remove(dir + "/bg.json");
      SyncFs(dir);
      tar = std::min(tar, Tar(archive, dir + "/tar"));
      plain.Take(Ours(archive, dir + "/ours", nullptr), nullptr);
      auto save = std::make_shared<EverySecond>(Mode::kOnThread, dir + "/cp.json");
      on_thread.Take(Ours(archive, dir + "/cp", save), save);
      save = std::make_shared<EverySecond>(Mode::kBackground, dir + "/bg.json");
      background.Take(Ours(archive, dir + "/bg", save), save);
      save = std::make_shared<EverySecond>(Mode::kSyncOnly, "");
      sync_only.Take(Ours(archive, dir + "/sync", save), save);
    }
    std::fflush(stdout);
    fmt::print("extraction of {} MiB of files from a .tar.gz, best of {}, each ended with syncfs\n", mib, kRounds);
    fmt::print("{:<42} {:>8} {:>6} {:>6}  {}\n", "run", "seconds", "ratio", "saves", "stall per save");
    auto row = [&](const std::string& name, const Best& b) {
      fmt::print("{:<42} {:>8.3f} {:>6.2f} {:>6}  {}\n", name, b.secs, b.secs / tar, b.saves, b.PerSave());
    };
    fmt::print("{:<42} {:>8.3f} {:>6}\n", "tar xzf", tar, "1.00");
    row("ours, no checkpoints", plain);
    row("ours, checkpoint every 1s, on the thread", on_thread);
    row("ours, checkpoint every 1s, in background", background);
    row("ours, entry sync only every 1s", sync_only);
    auto cost = [&](const Best& b) { return 100 * (b.secs - plain.secs) / plain.secs; };
    fmt::print("checkpoint cost: {:+.2f}% on the thread, {:+.2f}% in the background, of the run without them\n",
               cost(on_thread), cost(background));
    std::filesystem::remove_all(dir);
  } catch (const core::Error& e) {
    fmt::print(stderr, "extract_bench: {}\n", e.Message());
    return 1;
  }
  return 0;
}
