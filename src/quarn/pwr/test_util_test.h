// Helpers of the pwr tests: in-memory sources, coder registration, frames.
#pragma once

#include <fmt/core.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "core/io/buffer.h"
#include "keplin/seek_source.h"
#include "quarn/compressors/cbrotli/cbrotli.h"
#include "quarn/compressors/zstd/zstd.h"
#include "quarn/decompressors/cbrotli/cbrotli.h"
#include "quarn/decompressors/zstd/zstd.h"
#include "quarn/wire/read_context.h"
#include "testing/error_of_test.h"

namespace quarn::pwr::testing {

// The static flag of an inline function is one object for the whole program, so tests in different
// source files can call this in any order and the registrations still run once. If one of them
// throws, the flag stays unset and the next call starts again from the first.
inline void RegisterCoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    compressors::cbrotli::Register();
    compressors::zstd::Register();
    decompressors::cbrotli::Register();
    decompressors::zstd::Register();
    keplin::RegisterTypes();
    wire::RegisterTypes();
  });
}

// A seek source over bytes in memory (not resumed).
struct MemSource {
  // Members are built in the order they are declared: reader views bytes and source is made from
  // reader, so that order must stay.
  explicit MemSource(std::string data) : bytes(std::move(data)), reader(std::string_view(bytes)) {
    source = keplin::seeksource::NewWithSize(reader, static_cast<int64_t>(bytes.size()));
  }
  std::string bytes;
  core::io::BytesReader reader;
  std::unique_ptr<keplin::SeekSource> source;
};

// Bytes 0x0a 0xff give "0a ff"; unsigned char keeps 0xff from being formatted as a negative
// number.
inline std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

using testing_support::ErrorOf;

// Runs `cmd` with `input` on its standard input; gives its standard output.
inline std::string RunWithInput(const std::string& cmd, std::string_view input, int* status) {
  char path[] = "/tmp/pwr_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "wb");
  fwrite(input.data(), 1, input.size(), f);
  // Closing flushes the buffered input, so that the command started next reads all of it.
  fclose(f);
  FILE* p = popen(fmt::format("{} < {}", cmd, path).c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  unlink(path);
  return out;
}

}  // namespace quarn::pwr::testing
