// What the extraction benchmarks share: running a tool, syncfs, and the
// game-like tree they archive.
#pragma once

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "core/error.h"
#include "core/io/os_file.h"

namespace bench {

inline void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw core::Errorf("failed: {}", cmd);
}

inline void SyncFs(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw core::ErrnoError("open", dir);
  ::syncfs(fd);
  ::close(fd);
}

// A game-like tree: many small files, a few large ones, text and noise.
inline void MakeTree(const std::string& dir, int64_t total) {
  std::mt19937_64 rng(42);
  int64_t made = 0;
  for (int i = 0; made < total; ++i) {
    bool large = i % 40 == 0;
    int64_t size = large ? 8 << 20 : 4096 + static_cast<int64_t>(rng() % (96 * 1024));
    std::string data(static_cast<size_t>(size), '\0');
    bool noise = i % 3 == 0;
    for (size_t k = 0; k < data.size(); k += 8) {
      uint64_t r = rng();
      for (size_t b = 0; b < 8 && k + b < data.size(); ++b) {
        data[k + b] = noise ? static_cast<char>(r >> (8 * b)) : static_cast<char>('a' + ((r >> (8 * b)) % 20));
      }
    }
    std::string path = fmt::format("{}/d{}/f{}.dat", dir, i % 17, i);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    core::io::WriteFileAtomic(path, core::io::AsBytes(data), 0644);
    made += size;
  }
}

}  // namespace bench
