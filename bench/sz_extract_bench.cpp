// Extraction of a .7z side by side with `7z x`: our 7-Zip extractor (the
// same 7z.so, reached through libdrevko.so) into a folder sink, against the
// 7z tool writing the same tree. Every run ends with syncfs, so the disk's
// work is counted.
//
//   sz_extract_bench [MiB]     (default 192)
//
// The 7-Zip libraries are loaded from the program's own folder, as the
// executable loads them: run it from the build's top folder, where the
// build puts 7z.so and libdrevko.so.
//
// Prints the best of three rounds of each; the ratio is ours over 7z's
// (1.20 or less is the goal).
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
#include "keplin/foldersink.h"
#include "trund/szextractor/szextractor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;

using bench::MakeTree;
using bench::Run;
using bench::SyncFs;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  try {
    int64_t mib = argc > 1 ? std::atoll(argv[1]) : 192;
    std::string root = fmt::format("{}/sz_extract_bench_{}", std::filesystem::temp_directory_path().string(), getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    MakeTree(root + "/tree", mib << 20);
    Run(fmt::format("cd {}/tree && 7z a -bd -mmt=1 ../game.7z . >/dev/null", root));
    auto size = std::filesystem::file_size(root + "/game.7z");

    double ours = 1e18, tool = 1e18;
    for (int round = 0; round < kRounds; ++round) {
      std::string out = fmt::format("{}/tool{}", root, round);
      auto t0 = Clock::now();
      Run(fmt::format("7z x -bd -y -o{} {}/game.7z >/dev/null", out, root));
      SyncFs(root);
      tool = std::min(tool, Seconds(Clock::now() - t0));
      std::filesystem::remove_all(out);

      out = fmt::format("{}/ours{}", root, round);
      t0 = Clock::now();
      {
        auto file = core::io::Open(root + "/game.7z");
        auto se = trund::szextractor::New(file, nullptr);
        keplin::FolderSink sink(out);
        se->Resume(nullptr, sink);
        sink.Close();
      }
      SyncFs(root);
      ours = std::min(ours, Seconds(Clock::now() - t0));
      std::filesystem::remove_all(out);
    }
    std::filesystem::remove_all(root);
    fmt::print("{:<28} {:>10} {:>10}\n", "extract .7z", "seconds", "ratio");
    fmt::print("{:<28} {:>10.3f}\n", "7z x", tool);
    fmt::print("{:<28} {:>10.3f} {:>10.2f}\n", "szextractor + folder sink", ours, ours / tool);
    fmt::print("({} MiB of files, {:.1f} MiB archive)\n", mib, static_cast<double>(size) / (1 << 20));
    return 0;
  } catch (const core::Error& err) {
    std::fprintf(stderr, "sz_extract_bench: %s\n", err.what());
    return 1;
  }
}
