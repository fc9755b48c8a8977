// Helpers shared by the tests of the inflate and gzip decoders: deterministic
// data, the real gzip tool run into a temporary folder, and an input that
// lends its bytes in small pieces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/io/input.h"

namespace zolder::testutil {

using Bytes = std::vector<std::byte>;

// Text, machine-code-like and random stretches, the same for the same seed.
inline Bytes MakeData(size_t n, uint64_t seed = 1) {
  static const char* kWords[] = {"game ", "install ", "the ", "of ", "patch ", "folder ", "a ", "level\n"};
  Bytes out;
  out.reserve(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
  auto next = [&] {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  };
  while (out.size() < n) {
    uint64_t kind = next() % 4;
    size_t len = 256 + next() % 8192;
    for (size_t i = 0; i < len && out.size() < n; ++i) {
      switch (kind) {
        case 0:
        case 1: {
          const char* w = kWords[next() % 8];
          for (; *w && out.size() < n; ++w) out.push_back(static_cast<std::byte>(*w));
          break;
        }
        case 2:
          out.push_back(static_cast<std::byte>(next() % 7 == 0 ? next() : (i % 13) * 3));
          break;
        default:
          out.push_back(static_cast<std::byte>(next() >> 56));
      }
    }
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zolder-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Bytes out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// `gzip -<level> -n` of data, as the tool writes it.
inline Bytes Gzip(const Bytes& data, int level, const std::string& extra_flags = "") {
  TempDir dir;
  WriteFile(dir.Path("in"), data);
  std::string cmd = "gzip -c -n -" + std::to_string(level) + " " + extra_flags + " " + dir.Path("in") + " > " +
                    dir.Path("out.gz");
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadFile(dir.Path("out.gz"));
}

// The raw deflate body of a gzip file made with -n (10-byte header).
inline Bytes RawDeflate(const Bytes& data, int level) {
  Bytes gz = Gzip(data, level);
  if (gz.size() < 18) return {};
  return Bytes(gz.begin() + 10, gz.end() - 8);
}

// Lends at most `piece` bytes per Borrow, so that decoders cross many views.
class PieceInput final : public core::io::BufferedInput {
 public:
  PieceInput(core::io::ConstByteSpan data, size_t piece) : data_(data), piece_(piece) {}
  core::io::ConstByteSpan Borrow() override {
    return data_.subspan(pos_, std::min(piece_, data_.size() - pos_));
  }
  void Consume(size_t n) override { pos_ += n; }
  size_t Offset() const { return pos_; }

 private:
  core::io::ConstByteSpan data_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace zolder::testutil
