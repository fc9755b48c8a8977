// Helpers of the archive tests: a scratch folder, shell commands, files as
// bytes and a comparison of two trees (paths, kinds, bytes, link targets,
// permission bits). For tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/io/file.h"
#include "core/io/os_file.h"

namespace sztest {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A fresh folder under the temporary folder, removed at the end.
class Scratch {
 public:
  explicit Scratch(const std::string& tag) {
    static int n = 0;
    dir = fs::temp_directory_path() / fmt::format("{}_{}_{}", tag, getpid(), n++);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
  fs::path dir;
};

// One line per path: kind, permission bits, and content or link target.
inline std::map<std::string, std::string> Describe(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).generic_string();
    struct stat st {};
    lstat(p.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link -> " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
    } else {
      out[rel] = fmt::format("file {:o} {}", st.st_mode & 07777, std::hash<std::string>{}(Slurp(p)));
    }
  }
  return out;
}

inline std::unique_ptr<core::io::File> OpenFile(const fs::path& p) {
  return std::make_unique<core::io::OsFile>(core::io::Open(p.string()));
}

}  // namespace sztest
