// Extraction of a .tar.gz side by side with `tar xzf`, and the cost of
// checkpoints once a second: the tar extractor over the gzip source into a
// folder sink, without checkpoints and with one JSON checkpoint file
// replaced atomically every second. Every run ends with syncfs, so the
// disk's work is counted.
//
//   extract_bench [MiB]     (default 192)
//
// Prints one table: the best of five rounds of each; the ratio column is
// ours over tar's (1.20 or less is the goal), and the checkpoint cost as a
// share of the run without them (under 2% is the goal).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/core.h>

#include "core/error.h"
#include "extract_util.h"
#include "core/io/os_file.h"
#include "core/record/json.h"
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

// With an empty path the checkpoint is not written: what is left is the
// extractor's own cost of a save (making the entry's bytes durable).
class EverySecond final : public keplin::SaveConsumer {
 public:
  explicit EverySecond(std::string path) : path_(std::move(path)), last_(Clock::now()) {}
  bool ShouldSave(int64_t) override { return Clock::now() - last_ >= std::chrono::seconds(1); }
  keplin::AfterSaveAction Save(const keplin::ExtractorCheckpoint& c) override {
    if (!path_.empty()) core::io::WriteFileAtomic(path_, core::io::AsBytes(core::record::ToJSON(c)), 0644);
    last_ = Clock::now();
    ++saves;
    return keplin::AfterSaveContinue;
  }
  int saves = 0;

 private:
  std::string path_;
  Clock::time_point last_;
};

double Ours(const std::string& archive, const std::string& out, std::shared_ptr<keplin::SaveConsumer> save) {
  auto t0 = Clock::now();
  core::io::OsFile f = core::io::Open(archive);
  auto seek = keplin::seeksource::FromFile(f);
  auto gz = keplin::gzipsource::New(*seek);
  auto ex = keplin::tarextractor::New(*gz);
  if (save) ex->SetSaveConsumer(save);
  keplin::FolderSink sink(out);
  ex->Resume(nullptr, sink);
  sink.Close();
  SyncFs(out);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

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
    int64_t mib = argc > 1 ? std::atoll(argv[1]) : 192;
    keplin::RegisterTypes();
    keplin::tarextractor::RegisterTypes();
    ::umask(022);
    char tmpl[] = "/var/tmp/extract-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string archive = dir + "/a.tar.gz";
    MakeTree(dir + "/src", mib << 20);
    Run(fmt::format("tar czf '{}' -C '{}/src' .", archive, dir));
    SyncFs(dir);

    double tar = 1e9, plain = 1e9, saved = 1e9, synced = 1e9;
    int saves = 0;
    for (int r = 0; r < kRounds; ++r) {
      for (const char* o : {"/tar", "/ours", "/cp", "/sync"}) std::filesystem::remove_all(dir + o);
      SyncFs(dir);
      tar = std::min(tar, Tar(archive, dir + "/tar"));
      plain = std::min(plain, Ours(archive, dir + "/ours", nullptr));
      auto every = std::make_shared<EverySecond>(dir + "/cp.json");
      saved = std::min(saved, Ours(archive, dir + "/cp", every));
      saves = every->saves;
      synced = std::min(synced, Ours(archive, dir + "/sync", std::make_shared<EverySecond>("")));
    }
    std::fflush(stdout);
    fmt::print("extraction of {} MiB of files from a .tar.gz, best of {}, each ended with syncfs\n", mib, kRounds);
    fmt::print("{:<34} {:>9} {:>9}\n", "run", "seconds", "ratio");
    fmt::print("{:<34} {:>9.3f} {:>9}\n", "tar xzf", tar, "1.00");
    fmt::print("{:<34} {:>9.3f} {:>9.2f}\n", "ours, no checkpoints", plain, plain / tar);
    fmt::print("{:<34} {:>9.3f} {:>9.2f}\n", fmt::format("ours, checkpoint every 1s ({})", saves), saved, saved / tar);
    fmt::print("{:<34} {:>9.3f} {:>9.2f}\n", "ours, entry sync only every 1s", synced, synced / tar);
    fmt::print("checkpoint cost: {:+.2f}% of the run without them\n", 100 * (saved - plain) / plain);
    std::filesystem::remove_all(dir);
  } catch (const core::Error& e) {
    fmt::print(stderr, "extract_bench: {}\n", e.Message());
    return 1;
  }
  return 0;
}
