/*
 * Turns a series of controls into the new file: Patch pulls messages one at a time and Apply turns
 * them into writes, while OldOffset carries the place in the old file from one control to the
 * next. The cache and the copy buffer belong to the PatchContext and are reused by its later
 * series, so starting a series re-targets the cache first.
 */
#include "quarn/bsdiff/patch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "quarn/bsdiff/adder_reader.h"
#include "quarn/counter/counter.h"
#include "webrig/progress/format.h"

namespace quarn::bsdiff {
namespace {

constexpr size_t kBufferSize = 0x8000;
constexpr int64_t kChunkSize = 32 * 1024;
constexpr int kChunks = 1024;

bool showLruStats() {
  static const bool show = [] {
    const char* v = std::getenv("BOLVIN_LRU_STATS");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return show;
}

// A sum overflows only when both terms have the same sign, so the sign of b tells which limit was
// passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

IndividualPatchContext PatchContext::NewIndividualPatchContext(core::io::ReadSeeker& old, int64_t old_offset,
                                                               core::io::Writer& out) {
  if (buffer_.size() < kBufferSize) buffer_.resize(kBufferSize);
  if (!lf_) lf_ = lrufile::New(kChunkSize, kChunks);
  lf_->Reset(old);
  return IndividualPatchContext(this, old_offset, &out);
}

void IndividualPatchContext::Apply(const wire::Control& ctrl) {
  lrufile::File& lf = *parent_->lf_;
  // Done even when there is no Add data, so a bad OldOffset fails before anything of this control
  // is written.
  lf.Seek(OldOffset, core::io::Whence::kStart);
  if (!ctrl.Add.empty()) {
    const auto want = static_cast<int64_t>(ctrl.Add.size());
    AdderReader adder(ctrl.Add, lf);
    int64_t copied = core::io::CopyN(*out_, adder, want, parent_->buffer_);
    if (copied != want) throw core::Errorf("bsdiff-add: expected to copy {} bytes but copied {}", want, copied);
    OldOffset = SaturatingAdd(OldOffset, want);
  }
  // The writer contract is all-or-throw, so a short Copy write surfaces as
  // the writer's own error.
  if (!ctrl.Copy.empty()) out_->Write(ctrl.Copy);
  // Copy data does not move the old position: from 100, an Add of 50 bytes, a Copy of 10 and a
  // Seek of -20 leave 130.
  OldOffset = SaturatingAdd(OldOffset, ctrl.Seek);
}

void PatchContext::Patch(core::io::ReadSeeker& old, core::io::Writer& out, int64_t new_size,
                         const ReadMessageFunc& read_message) {
  counter::Writer counting(nullptr, &out);
  IndividualPatchContext ipc = NewIndividualPatchContext(old, 0, counting);
  wire::Control ctrl;
  for (;;) {
    read_message(ctrl);
    if (ctrl.Eof) {
      int64_t written = counting.Count();
      if (written != new_size) {
        throw core::Errorf("bsdiff: expected new file to be {}, was {} ({} difference)", new_size, written,
                           webrig::progress::FormatBytes(new_size - written));
      }
      if (showLruStats()) {
        lrufile::Stats s = lf_->GetStats();
        if (s.Hits + s.Misses == 0) {
          std::printf("NaN%% hit rate\n");  // no lookup at all: 0/0, printed as the rate's NaN
        } else {
          // Converted before dividing, as an integer quotient would be 0 unless every lookup hit;
          // 3 hits and 1 miss give 75.00.
          double rate = static_cast<double>(s.Hits) / static_cast<double>(s.Hits + s.Misses) * 100.0;
          std::printf("%.2f%% hit rate\n", rate);
        }
        std::fflush(stdout);
      }
      return;
    }
    ipc.Apply(ctrl);
  }
}

}  // namespace quarn::bsdiff
