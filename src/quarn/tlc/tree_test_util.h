// Helpers for tests that build real trees and archives on disk.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/read_file_test.h"
#include "testing/temp_dir_test.h"

namespace quarn::tlc::testing {

// Container mode bits of folders and symbolic links.
constexpr uint32_t kDir = 0x80000000u;
constexpr uint32_t kLink = 0x08000000u;

using testing_support::TempDir;

// Runs cmd in dir through the shell and expects success; returns stdout.
inline std::string Sh(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && " + cmd;
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << full << "\n" << out;
  return out;
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFileText(const std::string& path) { return testing_support::ReadWholeFile(path); }

inline mode_t PermOf(const std::string& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace quarn::tlc::testing
