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

#include <zlib.h>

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

// Raw deflate of `data` at level 9.
inline std::string Deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An archive laid out by hand: local entries one after another, then
// central records that may point anywhere, as no real writer would.
struct RawZip {
  std::string locals;
  std::string central;
  uint16_t count = 0;

  static void Put16(std::string& s, uint32_t v) {
    s += char(v & 0xff);
    s += char((v >> 8) & 0xff);
  }
  static void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xffff);
    Put16(s, v >> 16);
  }
  // Appends a local header (with `extra_len` bytes of extra field declared
  // but not written: what follows stands in it) and `data`; gives its offset.
  uint32_t Local(const std::string& name, uint16_t method, const std::string& data, uint32_t crc, uint32_t usize,
                 uint16_t extra_len = 0) {
    uint32_t at = uint32_t(locals.size());
    Put32(locals, 0x04034b50);
    Put16(locals, 20);
    Put16(locals, 0);
    Put16(locals, method);
    Put32(locals, 0x00210000);  // 1980-01-01
    Put32(locals, crc);
    Put32(locals, uint32_t(data.size()));
    Put32(locals, usize);
    Put16(locals, uint16_t(name.size()));
    Put16(locals, extra_len);
    locals += name + data;
    return at;
  }
  void Central(const std::string& name, uint16_t method, uint32_t crc, uint32_t csize, uint32_t usize,
               uint32_t offset) {
    Put32(central, 0x02014b50);
    Put16(central, 20);
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, method);
    Put32(central, 0x00210000);
    Put32(central, crc);
    Put32(central, csize);
    Put32(central, usize);
    Put16(central, uint16_t(name.size()));
    Put32(central, 0);  // extra and comment lengths
    Put32(central, 0);  // disk, internal attributes
    Put32(central, 0);  // external attributes
    Put32(central, offset);
    central += name;
    count++;
  }
  std::string Bytes() const {
    std::string end;
    Put32(end, 0x06054b50);
    Put32(end, 0);
    Put16(end, count);
    Put16(end, count);
    Put32(end, uint32_t(central.size()));
    Put32(end, uint32_t(locals.size()));
    Put16(end, 0);
    return locals + central + end;
  }
};

}  // namespace tessel::zip::testing
