// A fresh folder under the temporary directory for one test, removed with
// everything in it (folders a test left unreadable included) when the
// object goes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  // The folder's name starts with `prefix`.
  explicit TempDir(std::string_view prefix = "vestoria-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = std::move(tmpl);
  }
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::filesystem::path Root() const { return path_; }
  // `name` (relative) inside the folder.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  // Gives each folder back its owner's rights before emptying it, so that
  // a test that took them away still leaves nothing behind.
  static void RemoveTree(const std::filesystem::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      ::chmod(p.c_str(), (st.st_mode & 07777) | S_IRWXU);
      std::vector<std::filesystem::path> children;
      for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        children.push_back(it->path());
      }
      for (const auto& c : children) RemoveTree(c);
    }
    std::filesystem::remove(p, ec);
  }

  std::string path_;
};

}  // namespace testing_support
