// Helpers shared by the decoder tests: deterministic data, the real tools
// run into a temporary folder, an input that lends its bytes in small pieces,
// and draining a reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/input.h"
#include "testing/error_of_test.h"
#include "testing/read_file_test.h"
#include "testing/temp_dir_test.h"

namespace testing_support {

using Bytes = std::vector<std::byte>;

// Text (words the brotli dictionary knows too), machine-code-like and
// random stretches, long runs of one byte (bzip2's run-length stage) and
// far repeats; the same for the same seed.
inline Bytes MakeData(size_t n, uint64_t seed = 1) {
  static const char* kWords[] = {"game ", "install ", "the ", "of ", "patch ", "folder ", "a ", "level\n",
                                 "The ", "which ", "upload\n", "<div>"};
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
    const uint64_t kind = next() % 6;
    if (kind == 4) {
      out.insert(out.end(), std::min<size_t>(1 + next() % 700, n - out.size()), static_cast<std::byte>(next()));
      continue;
    }
    if (kind == 5) {
      if (out.size() > 5000) {
        const size_t from = next() % (out.size() - 2000);
        for (size_t i = 0; i < 1500 && out.size() < n; ++i) out.push_back(out[from + i]);
      }
      continue;
    }
    const size_t len = 256 + next() % 8192;
    for (size_t i = 0; i < len && out.size() < n; ++i) {
      switch (kind) {
        case 0:
        case 1: {
          const char* w = kWords[next() % 12];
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


inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::string s = testing_support::ReadWholeFile(path);
  Bytes out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// What `tool` (a command reading standard input and writing standard
// output, e.g. "bzip2 -c -9") makes of data.
inline Bytes RunTool(const std::string& tool, const Bytes& data) {
  TempDir dir;
  WriteFile(dir / "in", data);
  std::string cmd = tool + " < " + (dir / "in") + " > " + (dir / "out");
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadFile(dir / "out");
}

// `gzip -<level> -n` of data, as the tool writes it.
inline Bytes Gzip(const Bytes& data, int level, const std::string& extra_flags = "") {
  return RunTool("gzip -c -n -" + std::to_string(level) + " " + extra_flags, data);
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
  PieceInput(core::io::ConstByteSpan data, size_t piece, size_t start = 0)
      : data_(data), piece_(piece), pos_(start) {}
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

// Everything `r` gives until it reports the end, read `buf_size` at a time;
// a status other than ok or end fails the test.
template <class Reader>
Bytes DecodeAll(Reader& r, size_t buf_size = 65536) {
  Bytes out;
  Bytes buf(buf_size);
  for (;;) {
    core::io::ReadResult res = r.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(res.n));
    if (res.status == core::io::ReadStatus::kEnd) return out;
    EXPECT_EQ(res.status, core::io::ReadStatus::kOk);
  }
}

// The message of the core::Error that f throws; "" when it throws none.
inline std::string ErrorText(const std::function<void()>& f) { return ErrorOf(f, ""); }

}  // namespace testing_support
