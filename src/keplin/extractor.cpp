/*
 * Moves an entry's bytes from a source to a sink's writer, and supplies the default behaviour that
 * sinks and writers inherit. Copier::Do is the central loop: it passes holes or data on, reports
 * progress, and asks the source for a save when the save consumer wants one. The saving itself
 * happens elsewhere, once the source reaches a point it can resume from.
 */
#include "keplin/extractor.h"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "core/record/describe.h"

namespace keplin {

VESTORIA_RECORD(ExtractorFeatures) {
  FIELD(Name);
  FIELD(ResumeSupport);
  FIELD(Preallocate);
  FIELD(RandomAccess);
  FIELD(SourceFeatures);
}
namespace {

// As large as the plain extractors' copies: one write call per chunk.
constexpr size_t kCopyBufferSize = 256 * 1024;
// Progress goes out once more than this many bytes were written since the
// last time.
constexpr int64_t kProgressEvery = 512 * 1024;

}  // namespace

std::string ToString(const ExtractorFeatures& f) {
  std::string s = fmt::format("{}: resume={}", f.Name, ToString(f.ResumeSupport));
  if (f.Preallocate) s += " +preallocate";
  if (f.RandomAccess) s += " +randomaccess";
  if (f.SourceFeatures) {
    s += fmt::format(" (via source {}: resume={})", f.SourceFeatures->Name, ToString(f.SourceFeatures->ResumeSupport));
  }
  return s;
}

// Syncs at once, so the empty job returned means that nothing is left to run later.
SyncFunc EntryWriter::SyncLater() {
  Sync();
  return {};
}

bool EntryWriter::SkipsHoles() const { return false; }

// Goes through the virtual Write in pieces of at most 64 KiB: n = 150000 gives 65536, 65536 and
// 18928 zero bytes.
void EntryWriter::WriteHole(int64_t n) {
  assert(n >= 0);
  static constexpr std::byte zeros[64 * 1024] = {};
  while (n > 0) {
    const size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(sizeof zeros)));
    Write(core::io::ConstByteSpan(zeros, k));
    n -= static_cast<int64_t>(k);
  }
}

void Sink::Discard(const Entry&) {}

void Sink::RemovePreallocated() {}

void Sink::Hardlink(const Entry&, std::string_view) { throw core::New("hard links are not supported by this sink"); }

Copier::Copier(std::shared_ptr<SaveConsumer> save_consumer)
    : save_consumer_(save_consumer ? std::move(save_consumer) : NopSaveConsumer()), buf_(kCopyBufferSize) {}

void Copier::Do(const CopyParams& params) {
  if (params.Src == nullptr || params.Dst == nullptr) throw core::New("CopyWithSaver called with nil params");
  // Cleared on entry, so a stop set before this call is lost; one set during the copy takes effect
  // before the next read.
  stop_ = false;
  int64_t since_progress = 0;
  auto* holes = dynamic_cast<HoleReader*>(params.Src);
  auto* hole_writer = dynamic_cast<EntryWriter*>(params.Dst);
  // Holes are skipped only if both ends support it; otherwise all content comes through Read.
  if (hole_writer == nullptr || !hole_writer->SkipsHoles()) holes = nullptr;
  for (;;) {
    if (stop_) return;
    if (holes != nullptr) {
      if (const int64_t hole = holes->SkipHole(); hole > 0) {
        hole_writer->WriteHole(hole);
        continue;
      }
    }
    size_t n = params.Src->Read(buf_);
    if (n == 0) return;  // end of stream
    params.Dst->Write(core::io::ConstByteSpan(buf_.data(), n));
    since_progress += static_cast<int64_t>(n);
    // Strictly more: two full 256 KiB reads only equal the limit, so the third one reports.
    if (since_progress > kProgressEvery) {
      if (params.EmitProgress) params.EmitProgress();
      since_progress = 0;
    }
    // ShouldSave comes first because a consumer may add up the bytes it is given, even when there
    // is no Savable to ask.
    if (save_consumer_->ShouldSave(static_cast<int64_t>(n)) && params.Savable != nullptr) {
      params.Savable->WantSave();
    }
  }
}

std::unique_ptr<Copier> NewCopier(std::shared_ptr<SaveConsumer> save_consumer) {
  return std::make_unique<Copier>(std::move(save_consumer));
}

std::shared_ptr<const quarn::state::Consumer> NopConsumer() {
  static const std::shared_ptr<const quarn::state::Consumer> nop = [] {
    auto c = std::make_shared<quarn::state::Consumer>();
    c->OnProgress = [](double) {};
    c->OnPauseProgress = [] {};
    c->OnResumeProgress = [] {};
    c->OnProgressLabel = [](std::string_view) {};
    c->OnMessage = [](std::string_view, std::string_view) {};
    return c;
  }();
  return nop;
}

}  // namespace keplin
