// The one fuzz driver of the resumable decoders (core/io/saver_reader.h):
// any bytes as a stream, a save asked at every safe point, and every other
// checkpoint resumed over the input from its read offset, the resumed
// reader going on. A decoder's *_fuzz.cpp gives traits (Reader, New(in),
// Resume(checkpoint, in), ReadOffset(checkpoint)) and calls FuzzSaverReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/io/input.h"

namespace testing_support {

template <class Traits>
int FuzzSaverReader(const uint8_t* data, size_t size) {
  const core::io::ConstByteSpan all(reinterpret_cast<const std::byte*>(data), size);
  core::io::SpanInput in(all);
  std::unique_ptr<core::io::SpanInput> resumed_input;
  std::vector<std::byte> buf(4096);
  try {
    auto r = Traits::New(in);
    r->WantSave();
    int64_t total = 0;
    for (int stops = 0, steps = 0; total < (int64_t{64} << 20) && steps < 1000000; ++steps) {
      const core::io::ReadResult res = r->Read(buf);
      total += int64_t(res.n);
      if (res.status == core::io::ReadStatus::kEnd) break;
      if (res.status != core::io::ReadStatus::kReadyToSave) continue;
      auto c = r->Save();
      const int64_t at = Traits::ReadOffset(*c);
      if (at < 0 || size_t(at) > size) __builtin_trap();  // a checkpoint lies within its input
      if (stops++ % 2 == 0) {
        auto fresh = std::make_unique<core::io::SpanInput>(all.subspan(size_t(at)));
        r = Traits::Resume(*c, *fresh);
        resumed_input = std::move(fresh);
      }
      r->WantSave();
    }
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  return 0;
}

}  // namespace testing_support
