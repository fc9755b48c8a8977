// Helpers of the zip package's tests: a scratch folder, running real tools
// there, and reading entries whole.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/io/buffer.h"
#include "core/io/io.h"
#include "testing/temp_dir_test.h"

namespace tessel::zip::testing {

using testing_support::TempDir;

// Runs cmd in dir through the shell; returns its standard output.
inline std::string Sh(const std::string& dir, const std::string& cmd, int* status = nullptr) {
  std::string full = "cd '" + dir + "' && " + cmd;
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status != nullptr) {
    *status = rc;
  } else {
    EXPECT_EQ(rc, 0) << full << "\n" << out;
  }
  return out;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), std::streamsize(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Deterministic text-like data.
inline std::string TextData(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"zip ", "entry ", "the ", "archive ", "\n", "central ",
                                       "directory ", "of ", "1234 ", "deflate "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 10];
  s.resize(n);
  return s;
}

inline std::string RandomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng() & 0xFF);
  return s;
}

// Reads r to its end as text; errors pass through.
inline std::string ReadAllText(core::io::Reader& r) { return core::io::ReadAllString(r); }

// Sets the uncompressed size of every entry of `zip`, in the local headers
// and in the central directory, to `size`: an archive that lies.
inline void DeclareSize(std::string& zip, uint32_t size) {
  auto put = [&](size_t at) {
    for (int k = 0; k < 4; ++k) zip[at + size_t(k)] = static_cast<char>((size >> (8 * k)) & 0xff);
  };
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) put(at + 22);
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) put(at + 24);
}

}  // namespace tessel::zip::testing
