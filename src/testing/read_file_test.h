// Reading a whole file in a test: read at its size in one go. Stream
// iterators and growing copies cost minutes for files of many MiB in the
// sanitized build.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>

namespace testing_support {

// The file's bytes; empty if it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string out(size_t(std::max<std::streamoff>(f.tellg(), 0)), '\0');
  f.seekg(0);
  f.read(out.data(), std::streamsize(out.size()));
  out.resize(size_t(std::max<std::streamsize>(f.gcount(), 0)));
  return out;
}

}  // namespace testing_support
