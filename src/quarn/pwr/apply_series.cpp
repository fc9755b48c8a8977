#include "quarn/pwr/apply_series.h"

#include <fmt/core.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/error_group.h"
#include "core/scope_exit.h"
#include "quarn/counter/counter.h"
#include "quarn/pwr/rediff.h"
#include "quarn/pwr/series_writer.h"

namespace quarn::pwr {
namespace {

// New files up to this size are patched without a read-ahead thread: a
// thread and a hand-over per operation cost more than they save there.
constexpr int64_t kInlineLimit = int64_t{1} << 20;

// The applier's words for a series it cannot read: the patcher's.
core::Error UnknownOp(wire::SyncOpType type) {
  return core::Errorf("unknown sync op type: {}", wire::ToString(type));
}
void TraceReadError(const core::Error& e) {
  fmt::print(stderr, "readOps error: {}", e.what());
  std::fflush(stderr);
}
constexpr RsyncSeriesTexts kTexts{.UnknownOp = UnknownOp, .OnReadError = TraceReadError};

// Closes `writer` after a failure, which is the one reported.
void CloseAfterFailure(core::io::WriteCloser& writer) noexcept {
  try {
    writer.Close();
  } catch (const core::Error&) {
    // The failure in flight is the one reported.
  } catch (const std::exception&) {
    // Nothing may leave a noexcept function.
  }
}

}  // namespace

std::function<void(int64_t)> SeriesPatcher::FileProgress(const tlc::File& file) const {
  const state::Consumer* consumer = target_.Consumer;
  const double total = static_cast<double>(target_.New->Size);
  const int64_t offset = file.Offset;
  return [consumer, total, offset](int64_t count) {
    if (consumer != nullptr && total > 0) consumer->Progress(static_cast<double>(offset + count) / total);
  };
}

std::optional<Transposition> SeriesPatcher::PatchRsync(int64_t index) {
  if (target_.New->Files[size_t(index)].Size > kInlineLimit) return ApplyOpsReadAhead(index);
  RsyncSeriesReader reader(*target_.Patch, *target_.Old, kTexts);
  return ApplyOps(index, [&reader](wsync::Operation& op) { return reader.Next(op); });
}

std::optional<Transposition> SeriesPatcher::ApplyOps(int64_t index, const NextFunc& next) {
  const tlc::File& nf = target_.New->Files[size_t(index)];
  wsync::Operation op;
  if (!next(op)) {
    SeriesWriter(core::io::Discard(), nf).Finish();  // only an empty file may have no ops
    return std::nullopt;                             // nothing opened, nothing written
  }
  if (target_.InPlace && CopiesWholeFile(op, *target_.Old, nf)) {
    const tlc::File& of = target_.Old->Files[size_t(op.FileIndex)];
    Transposition t{of.Path, nf.Path, of.Mode, nf.Mode};
    while (next(op)) {
    }
    return t;
  }

  std::unique_ptr<core::io::WriteCloser> writer = target_.Out->GetWriter(index);
  counter::Writer counting(FileProgress(nf), writer.get());
  SeriesWriter bounded(counting, nf);
  try {
    engine_.Apply(bounded, *target_.OldPool, op, next, target_.FailFast);
  } catch (...) {
    CloseAfterFailure(*writer);
    throw;
  }
  writer->Close();
  return std::nullopt;
}

// The same engine, with the patch read (and decompressed) on a second
// thread while this one applies.
std::optional<Transposition> SeriesPatcher::ApplyOpsReadAhead(int64_t index) {
  core::Channel<wsync::Operation> ops(1);
  auto [abandoned, abandon] = core::WithCancel(core::Background());
  core::ErrorGroup reading(abandoned);
  reading.Go([&] {
    core::ScopeExit close_ops([&ops] { ops.Close(); });
    RsyncSeriesReader reader(*target_.Patch, *target_.Old, kTexts);
    wsync::Operation op;
    while (reader.Next(op, true)) ops.Send(reading.Ctx(), std::move(op));
  });
  try {
    return ApplyOps(index, [&](wsync::Operation& op) {
      std::optional<wsync::Operation> got = ops.Receive();
      if (!got) {
        reading.Wait();  // the series ended early when reading it failed
        return false;
      }
      op = std::move(*got);
      return true;
    });
  } catch (...) {
    abandon();  // a reader blocked on a full queue stops
    try {
      reading.Wait();
    } catch (const core::Error& r) {
      if (!core::Is(r, core::ErrCanceled()) && target_.Consumer != nullptr) {
        target_.Consumer->Debugf("Had an error while reading ops: {}", r.what());
      }
    } catch (const std::exception&) {
      // The applier's failure in flight is the one reported.
    }
    throw;
  }
}

void SeriesPatcher::PatchBsdiff(int64_t index) {
  const tlc::File& nf = target_.New->Files[size_t(index)];
  wire::BsdiffHeader bh;
  target_.Patch->ReadMessage(bh);
  const auto n = static_cast<int64_t>(target_.Old->Files.size());
  if (bh.TargetIndex < 0 || bh.TargetIndex >= n) {
    throw core::Errorf("corrupted patch: old file index {} outside the old build's {} files",
                       bh.TargetIndex, n);
  }
  core::io::ReadSeeker& old = target_.OldPool->GetReadSeeker(bh.TargetIndex);
  old.Seek(0, core::io::Whence::kStart);
  std::unique_ptr<core::io::WriteCloser> writer = target_.Out->GetWriter(index);
  counter::Writer counting(FileProgress(nf), writer.get());
  SeriesWriter bounded(counting, nf);
  try {
    bsdiff_.Patch(old, bounded, nf.Size, [this](wire::Message& m) { target_.Patch->ReadMessage(m); });
  } catch (...) {
    CloseAfterFailure(*writer);
    throw;
  }
  writer->Close();
  wire::SyncOp op;
  target_.Patch->ReadMessage(op);
  if (op.Type != wire::SyncOpType::HEY_YOU_DID_IT) {
    state::Infof(target_.Consumer, "expected HEY_YOU_DID_IT, got {}", static_cast<int32_t>(op.Type));
    throw core::WithStack(ErrMalformedPatch());
  }
}

}  // namespace quarn::pwr
