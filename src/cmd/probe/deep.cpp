// The second pass of the probe: inside the series of the files that carry
// fresh data.
#include <map>

#include "cmd/probe/opened_patch.h"
#include "cmd/probe/probe.h"
#include "comm/consumer.h"
#include "comm/output.h"
#include "core/error.h"
#include "webrig/progress/format.h"

namespace cmd::probe {

namespace {

using quarn::wire::SyncHeaderType;
using quarn::wire::SyncOpType;
using webrig::progress::FormatBytes;

// Unchanged runs longer than this are reported.
constexpr int64_t kRunReportThreshold = 1 << 20;

// Walks the series of one patch and keeps totals over them. The pointers are borrowed and must be
// set before any call. The methods read from the same sequential rctx, so each has to consume its
// series up to and including HEY_YOU_DID_IT; otherwise the next header would be read from the
// middle of a series.
struct deepDiveContext {
  const quarn::tlc::Container* target = nullptr;
  const quarn::tlc::Container* source = nullptr;
  quarn::wire::ReadContext* rctx = nullptr;
  int64_t totalPristine = 0;
  int64_t totalTouched = 0;

  // Reused for every message.
  quarn::wire::SyncOp op;
  quarn::wire::BsdiffHeader bh;
  quarn::wire::Control ctrl;

  void analyzeSeries(const quarn::wire::SyncHeader& sh);
  void analyzeRsync(const quarn::wire::SyncHeader& sh);
  void analyzeBsdiff(const quarn::wire::SyncHeader& sh);
  void skipSeries(const quarn::wire::SyncHeader& sh);
};

void deepDiveContext::analyzeSeries(const quarn::wire::SyncHeader& sh) {
  const quarn::tlc::File& f = source->Files[size_t(sh.FileIndex)];
  switch (sh.Type) {
    case SyncHeaderType::RSYNC:
      // Counts the whole new size of the file, not just its changed bytes, as the base of the
      // final ratio.
      totalTouched = CheckedAdd(totalTouched, f.Size);
      analyzeRsync(sh);
      return;
    case SyncHeaderType::BSDIFF:
      totalTouched = CheckedAdd(totalTouched, f.Size);
      analyzeBsdiff(sh);
      return;
  }
  throw core::Errorf("don't know how to analyze series of type {}", int32_t(sh.Type));
}

// Follows the write position in the new file: DATA and BLOCK_RANGE both advance offset, by the
// bytes of fresh data or by the byte length of the range. A range is pristine when it comes from
// the file of the same path and starts at the same offset; say old block 2 while offset is 2 *
// kBlockSize.
void deepDiveContext::analyzeRsync(const quarn::wire::SyncHeader& sh) {
  const quarn::tlc::File& f = source->Files[size_t(sh.FileIndex)];
  comm::Debugf("Analyzing rsync series for '{}'", f.Path);
  std::map<int64_t, int64_t> blocks_by_file;
  int64_t offset = 0, pristine = 0, total_blocks = 0;
  for (;;) {
    rctx->ReadMessage(op);
    if (op.Type == SyncOpType::HEY_YOU_DID_IT) break;
    if (op.Type == SyncOpType::DATA) {
      offset = CheckedAdd(offset, int64_t(op.Data.size()));
    } else if (op.Type == SyncOpType::BLOCK_RANGE) {
      const quarn::tlc::File& old = OldFile(*target, op.FileIndex);
      int64_t n = BlockRangeLength(old.Size, op.BlockIndex, op.BlockSpan);
      total_blocks = CheckedAdd(total_blocks, op.BlockSpan);
      blocks_by_file[op.FileIndex] += op.BlockSpan;
      // BlockRangeLength checked that the block offset fits.
      if (old.Path == f.Path && op.BlockIndex * kBlockSize == offset) pristine += n;
      offset = CheckedAdd(offset, n);
    }
  }
  if (blocks_by_file.empty()) {
    comm::Debugf("Entirely fresh data!");
  } else {
    comm::Debugf("Sourcing from '{}' blocks total: ", total_blocks);
    for (auto [index, count] : blocks_by_file) {
      comm::Debugf("Taking {} blocks from '{}'", count, target->Files[size_t(index)].Path);
    }
  }
  totalPristine = CheckedAdd(totalPristine, pristine);
}

void deepDiveContext::analyzeBsdiff(const quarn::wire::SyncHeader& sh) {
  const quarn::tlc::File& f = source->Files[size_t(sh.FileIndex)];
  comm::Debugf("Analyzing bsdiff series for '{}'", f.Path);
  rctx->ReadMessage(bh);
  const quarn::tlc::File& old = OldFile(*target, bh.TargetIndex);
  comm::Debugf("Diffed against target file '{}'", old.Path);
  if (old.Path == f.Path) comm::Debugf("Same path, can do in-place!");

  // Example from offsets 0 and 0: an Add of 0,0,5,0 counts 3 pristine and 3 similar bytes and
  // moves both offsets to 4. A Copy of 2 bytes moves new_offset to 6. With Seek 0, an Add of 3
  // bytes then finds old_offset 4 behind 6, so clobbered grows by 3.
  int64_t old_offset = 0, new_offset = 0, run = 0;
  int64_t pristine = 0, clobbered = 0, similar = 0;
  // Called before new_offset steps over the byte that ends the run, so the run covers new_offset -
  // run up to, not including, new_offset. A run of exactly 1 << 20 bytes is not reported.
  auto end_run = [&] {
    if (run > kRunReportThreshold) {
      comm::Debugf("{} contiguous unchanged block ending at from {} to {}", FormatBytes(run),
                   FormatBytes(new_offset - run), FormatBytes(new_offset));
    }
    run = 0;
  };
  for (;;) {
    rctx->ReadMessage(ctrl);
    if (ctrl.Eof) break;
    const int64_t add = int64_t(ctrl.Add.size());
    if (add > 0) {
      // Guards every per-byte step below: new_offset + add fits.
      const int64_t add_end = CheckedAdd(new_offset, add);
      if (old_offset == new_offset) {
        for (std::byte b : ctrl.Add) {
          // Add holds differences to the old bytes, so 0 means the byte is unchanged; at equal
          // offsets it also stays in place.
          if (b == std::byte{0}) {
            run++;
            pristine++;
          } else {
            end_run();
          }
          new_offset++;
        }
      } else {
        // Old bytes behind the write position would already be overwritten when patching in place.
        if (old_offset < new_offset) clobbered = CheckedAdd(clobbered, add);
        new_offset = add_end;
      }
      old_offset = CheckedAdd(old_offset, add);
      // Counts zeros whatever the two offsets are, unlike pristine, which needs them equal.
      similar = CheckedAdd(similar, CountZeros(ctrl.Add));
    }
    if (!ctrl.Copy.empty()) {
      end_run();
      new_offset = CheckedAdd(new_offset, int64_t(ctrl.Copy.size()));
    }
    old_offset = CheckedAdd(old_offset, ctrl.Seek);
  }
  rctx->ReadMessage(op);
  if (op.Type != SyncOpType::HEY_YOU_DID_IT) {
    throw core::Errorf("expected HEY_YOU_DID_IT, got {}", quarn::wire::ToString(op.Type));
  }
  comm::Debugf("{} / {} pristine after patch application", FormatBytes(pristine), FormatBytes(old.Size));
  comm::Debugf("File went from {} to {}", FormatBytes(old.Size), FormatBytes(f.Size));
  comm::Debugf("{} / {} clobbered total", FormatBytes(clobbered), FormatBytes(old.Size));
  comm::Debugf("{} / {} similar total", FormatBytes(similar), FormatBytes(old.Size));
  totalPristine = CheckedAdd(totalPristine, pristine);
}

// Mirrors the message order of the analyze methods without using the data: the messages have to be
// read, since that is how the reader arrives at the next header.
void deepDiveContext::skipSeries(const quarn::wire::SyncHeader& sh) {
  switch (sh.Type) {
    case SyncHeaderType::RSYNC:
      do {
        rctx->ReadMessage(op);
      } while (op.Type != SyncOpType::HEY_YOU_DID_IT);
      return;
    case SyncHeaderType::BSDIFF:
      rctx->ReadMessage(bh);
      do {
        rctx->ReadMessage(ctrl);
      } while (!ctrl.Eof);
      rctx->ReadMessage(op);
      if (op.Type != SyncOpType::HEY_YOU_DID_IT) throw core::New("missing HEY_YOU_DID_IT after bsdiff series");
      return;
  }
  throw core::Errorf("dunno how to skip series of type {}", int32_t(sh.Type));
}

}  // namespace

void doDeepAnalysis(const Params& params, const std::vector<patchStat>& stats) {
  quarn::state::Consumer consumer = comm::NewStateConsumer();
  comm::Log("");
  std::map<int64_t, patchStat> by_index;
  int64_t touched = 0;
  for (const patchStat& s : stats) {
    by_index[s.fileIndex] = s;
    if (s.freshData > 0) touched++;
  }
  comm::Statf("Now deep-diving into {} touched files", touched);

  std::unique_ptr<OpenedPatch> p = OpenPatch(params.Patch, consumer);
  deepDiveContext ctx;
  // ctx borrows from p, which therefore has to outlive it.
  ctx.target = &p->target;
  ctx.source = &p->source;
  ctx.rctx = p->rctx.get();

  quarn::wire::SyncHeader sh;
  for (size_t j = 0; j < p->source.Files.size(); j++) {
    p->rctx->ReadMessage(sh);
    // Besides the order, this guarantees that FileIndex is a valid index into source.Files, which
    // the analyze methods use without a check.
    if (sh.FileIndex != int64_t(j)) {
      throw core::Errorf("malformed patch: expected file {}, got {}", j, sh.FileIndex);
    }
    auto it = by_index.find(sh.FileIndex);
    // Files without a stat, or with no fresh data, are still read through by skipSeries.
    if (it != by_index.end() && it->second.freshData > 0) {
      ctx.analyzeSeries(sh);
    } else {
      ctx.skipSeries(sh);
    }
  }
  comm::Statf("All in all, that's {} / {} pristine of all the touched data", FormatBytes(ctx.totalPristine),
              FormatBytes(ctx.totalTouched));
}

}  // namespace cmd::probe
