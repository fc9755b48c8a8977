/*
 * Reads a patch front to back and prints where its bytes go. Register binds the command-line
 * values to one static Params, which the handler passes to Do after parsing. OpenPatch leaves the
 * stream at the first series, and doPrimaryAnalysis then reads one series per new file, in
 * container order, subtracting from each file's size what the old build supplies. The sorted
 * result is printed, returned and, with Deep set, handed to a second pass. Totals of patch values
 * go through CheckedAdd, which throws instead of wrapping.
 */
#include "cmd/probe/probe.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "cmd/probe/opened_patch.h"
#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/time.h"
#include "keplin/seek_source.h"
#include "quarn/eos/eos.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/wire/write_context.h"
#include "ruruvud/context.h"
#include "webrig/progress/format.h"

namespace cmd::probe {

namespace {

using quarn::wire::SyncHeaderType;
using quarn::wire::SyncOpType;
using webrig::progress::FormatBytes;

// Register stores pointers into this object and DoCommand reads it later, so it must outlive both
// calls and keep its address; a function-local static does.
Params& ParsedArgs() {
  static Params args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([] { Do(ParsedArgs()); });
}

}  // namespace

// Sums of sizes and offsets taken from the patch; a patch can name any
// 64-bit values.
int64_t CheckedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  // The builtin reports the overflow, where a plain signed a + b would be undefined behaviour: 1 +
  // INT64_MAX throws here.
  if (__builtin_add_overflow(a, b, &r)) throw core::Errorf("malformed patch: sum overflows ({} + {})", a, b);
  return r;
}

// bsdiff adds each add byte to an old byte, so a zero byte means that the new byte equals the old
// one. The count is therefore the number of unchanged bytes in the add data.
int64_t CountZeros(const quarn::wire::Bytes& b) { return int64_t(std::count(b.begin(), b.end(), std::byte{0})); }

namespace {

// The path element after the last slash.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Bytes per second as a whole number for FormatBytes (no speed: 0).
int64_t Speed(int64_t bytes, core::Duration elapsed) {
  double v = double(bytes) / elapsed.Seconds();
  // A zero duration gives infinity for a positive byte count, shown as the largest speed, and NaN
  // for zero bytes, which fails v > 0 and becomes 0.
  if (!std::isfinite(v)) return v > 0 ? std::numeric_limits<int64_t>::max() : 0;
  // Casting a double outside the int64 range is undefined, so values are capped just below 2^63
  // (about 9.22e18).
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return int64_t(v);
}

}  // namespace

std::string FixedPoint(double v, int decimals) {
  // fmt would print these values as "nan" and "inf". Callers rely on the NaN case: a percentage of
  // an empty file or of zero add bytes is 0/0.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", v, decimals);
}

int64_t BlockRangeLength(int64_t old_size, int64_t block_index, int64_t span) {
  // The last block taken must start inside the file.
  int64_t last = 0, last_start = 0, end = 0;
  // The order matters: each product is formed only after the value it needs has been computed
  // without overflow. Block 2 with span 2 in a file of 131172 bytes gives last = 3, which starts
  // at 196608 and is refused.
  if (block_index < 0 || span < 1 || __builtin_add_overflow(block_index, span - 1, &last) ||
      __builtin_mul_overflow(last, kBlockSize, &last_start) || last_start >= old_size ||
      __builtin_mul_overflow(last + 1, kBlockSize, &end)) {
    throw core::Errorf("malformed patch: block range {}+{} outside an old file of {} bytes", block_index, span,
                       old_size);
  }
  // The last block starts inside the file, so when its end lies past the file the remainder is
  // between 1 and 65535. For 131172 bytes, blocks 0 to 2 give 2 * 65536 + 100 = 131172. A file
  // ending exactly on a block boundary takes the full block.
  int64_t tail = end > old_size ? old_size % kBlockSize : kBlockSize;
  return (span - 1) * kBlockSize + tail;
}

const quarn::tlc::File& OldFile(const quarn::tlc::Container& target, int64_t index) {
  // The negative test comes first because -1 converted to unsigned would be a huge index, and the
  // message should show the index as it was read.
  if (index < 0 || uint64_t(index) >= target.Files.size()) {
    throw core::Errorf("malformed patch: old file index {} out of range ({} files)", index, target.Files.size());
  }
  return target.Files[size_t(index)];
}

OpenedPatch::~OpenedPatch() {
  // The readers go first, from the outermost inwards, because each borrows the next; only then may
  // the file beneath them be closed.
  rctx.reset();
  raw.reset();
  counting.reset();
  seek.reset();
  if (file) {
    try {
      file->Close();
    } catch (const core::Error&) {
      // A destructor cannot report, and the file was only read.
    }
  }
}

std::unique_ptr<OpenedPatch> OpenPatch(const std::string& path, const quarn::state::Consumer& consumer) {
  auto p = std::make_unique<OpenedPatch>();
  p->file = quarn::eos::Open(path, {quarn::eos::WithConsumer(consumer)});
  p->seek = keplin::seeksource::FromFile(*p->file);
  keplin::SeekSource* seek = p->seek.get();
  // The callback ignores the count it is given and reports the seek source's own progress. It
  // captures the raw pointer, which stays valid when `p` is returned because the object behind the
  // unique_ptr does not move.
  p->counting = keplin::countingsource::New(*seek, [seek](int64_t) { comm::Progress(seek->Progress()); });
  p->counting->Resume(nullptr);
  p->size = p->seek->Size();
  comm::Opf("patch:  {}", FormatBytes(p->size));

  p->raw = quarn::wire::NewReadContext(*p->counting);
  // Magic and header are read from the raw context, since the header names the compression.
  // Everything after them, starting with the old and then the new container, must be read through
  // rctx.
  p->raw->ExpectMagic(quarn::wire::kPatchMagic);
  quarn::wire::PatchHeader header;
  p->raw->ReadMessage(header);
  p->rctx = quarn::pwr::DecompressWire(*p->raw, header.Compression ? &*header.Compression : nullptr);
  quarn::pwr::ContainerMessage target(p->target, *p->rctx);
  p->rctx->ReadMessage(target);
  quarn::pwr::ContainerMessage source(p->source, *p->rctx);
  p->rctx->ReadMessage(source);
  return p;
}

std::vector<patchStat> doPrimaryAnalysis(const Params& params) {
  quarn::state::Consumer consumer = comm::NewStateConsumer();
  std::unique_ptr<OpenedPatch> p = OpenPatch(params.Patch, consumer);
  const quarn::tlc::Container& target = p->target;
  const quarn::tlc::Container& source = p->source;
  quarn::wire::ReadContext& rctx = *p->rctx;

  comm::Logf("  before: {} in {}", FormatBytes(target.Size), target.Stats());
  comm::Logf("   after: {} in {}", FormatBytes(source.Size), source.Stats());

  const auto start = std::chrono::steady_clock::now();
  comm::StartProgressWithTotalBytes(p->size);

  quarn::wire::SyncHeader sh;
  quarn::wire::SyncOp op;
  quarn::wire::BsdiffHeader bh;
  quarn::wire::Control ctrl;
  std::vector<patchStat> stats;
  stats.reserve(source.Files.size());
  int64_t num_bsdiff = 0, num_rsync = 0;

  for (size_t i = 0; i < source.Files.size(); i++) {
    const quarn::tlc::File& f = source.Files[i];
    rctx.ReadMessage(sh);
    // Series carry no path, only an index, and must come in container order. A gap or repeat would
    // charge the operations to the wrong file.
    if (sh.FileIndex != int64_t(i)) {
      throw core::Errorf("malformed patch: expected file {}, got {}", i, sh.FileIndex);
    }
    // Starts as if the whole file were new; only data reused from the old build is subtracted. For
    // a file of 200000 bytes with 131172 taken in blocks, 68828 remain. DATA operations and bsdiff
    // copy bytes need no step of their own, because they simply stay counted.
    int64_t fresh = f.Size;
    // The empty test is needed because find("") matches every path and would dump all files.
    const bool dump = !params.Dump.empty() && f.Path.find(params.Dump) != std::string::npos;
    if (dump) consumer.Infof("========== Op Stream Start ===========");

    if (sh.Type == SyncHeaderType::RSYNC) {
      // Position in the new file, kept only for the debug line of literal data; the fresh figure
      // does not depend on it.
      int64_t offset = 0;
      for (;;) {
        rctx.ReadMessage(op);
        if (op.Type == SyncOpType::HEY_YOU_DID_IT) break;
        if (op.Type == SyncOpType::BLOCK_RANGE) {
          const quarn::tlc::File& old = OldFile(target, op.FileIndex);
          int64_t n = BlockRangeLength(old.Size, op.BlockIndex, op.BlockSpan);
          fresh = CheckedAdd(fresh, -n);
          offset = CheckedAdd(offset, n);
        } else if (op.Type == SyncOpType::DATA) {
          int64_t n = int64_t(op.Data.size());
          int64_t end = CheckedAdd(offset, n);
          comm::Debugf("{} fresh data at {} ({}-{})", FormatBytes(n), FormatBytes(offset), offset, end);
          offset = end;
        }
      }
      num_rsync++;
    } else if (sh.Type == SyncHeaderType::BSDIFF) {
      rctx.ReadMessage(bh);
      const quarn::tlc::File& old = OldFile(target, bh.TargetIndex);
      if (dump) {
        consumer.Infof("It's bsdiff series");
        consumer.Infof("");
        consumer.Infof("Target|index is {}", bh.TargetIndex);
        consumer.Infof("      |path is {}", old.Path);
        consumer.Infof("      |size is {} ({} bytes)", FormatBytes(old.Size), old.Size);
        consumer.Infof("");
        consumer.Infof("Source|index is {}", sh.FileIndex);
        consumer.Infof("      |path is {}", f.Path);
        consumer.Infof("      |size is {} ({} bytes)", FormatBytes(f.Size), f.Size);
        consumer.Infof("");
      }
      int64_t old_offset = 0, add_total = 0, zero_total = 0;
      for (;;) {
        rctx.ReadMessage(ctrl);
        if (ctrl.Eof) break;
        const int64_t add = int64_t(ctrl.Add.size());
        const int64_t zeros = CountZeros(ctrl.Add);
        // A control that only seeks moves the old offset and prints nothing. With copy bytes but
        // no add bytes the similarity is 0/0 and shows as NaN.
        if (dump && (add > 0 || !ctrl.Copy.empty())) {
          consumer.Infof("Offset: {}\t Add: {} ({}% similar)\tCopy: {}", old_offset, add,
                         FixedPoint(double(zeros) * 100.0 / double(add), 2), ctrl.Copy.size());
        }
        // The add data advances the old file by its length, then the seek moves it, possibly
        // backwards. The sum is checked even without a dump, so an overflowing seek fails either
        // way.
        old_offset = CheckedAdd(old_offset, CheckedAdd(add, ctrl.Seek));
        add_total = CheckedAdd(add_total, add);
        zero_total = CheckedAdd(zero_total, zeros);
        fresh = CheckedAdd(fresh, -zeros);
      }
      if (dump) {
        consumer.Statf("Overall: {}/{} add bytes were zero ({}%)", zero_total, add_total,
                       FixedPoint(double(zero_total) * 100.0 / double(add_total), 2));
      }
      // The Eof control ends only the bsdiff part; the series itself still closes with a sync
      // operation, as an rsync series does. Leaving it unread would put the next header read out
      // of step.
      rctx.ReadMessage(op);
      if (op.Type != SyncOpType::HEY_YOU_DID_IT) {
        throw core::Errorf("expected HEY_YOU_DID_IT, got {}", quarn::wire::ToString(op.Type));
      }
      num_bsdiff++;
    } else {
      throw core::Errorf("unknown patch series kind {} for '{}'", static_cast<int32_t>(sh.Type), f.Path);
    }
    if (dump) consumer.Infof("========== Op Stream End ===========");
    stats.push_back(patchStat{.fileIndex = int64_t(i), .freshData = fresh, .algo = sh.Type});
  }

  comm::EndProgress();
  // From here on the position in `stats` no longer matches the container, so files are found
  // through fileIndex.
  std::sort(stats.begin(), stats.end(), byDecreasingFreshData{});
  int64_t total_fresh = 0;
  for (const patchStat& s : stats) total_fresh = CheckedAdd(total_fresh, s.freshData);
  core::Duration elapsed(std::chrono::steady_clock::now() - start);

  comm::Statf("Analyzed {} @ {}/s ({} total)", FormatBytes(p->size), FormatBytes(Speed(p->size, elapsed)),
              elapsed.String());
  comm::Statf("{} bsdiff series, {} rsync series", num_bsdiff, num_rsync);
  comm::Log("");
  comm::Statf("Most of the fresh data is in the following files:");

  // The list stops once it covers 90% of the fresh data. With a total of 0 the threshold is 0, so
  // a single line is printed.
  const int64_t threshold = int64_t(0.9 * double(total_fresh));
  int64_t running = 0;
  for (size_t i = 0; i < stats.size(); i++) {
    const patchStat& s = stats[i];
    const quarn::tlc::File& f = source.Files[size_t(s.fileIndex)];
    comm::Logf("  - {} / {} in {} ({}% changed, {})", FormatBytes(s.freshData), FormatBytes(f.Size),
               params.FullPath ? f.Path : BaseName(f.Path),
               FixedPoint(double(s.freshData) * 100.0 / double(f.Size), 2), quarn::wire::ToString(s.algo));
    running = CheckedAdd(running, s.freshData);
    // Tested after printing, so the list has at most 11 lines, and at least one unless the new
    // build is empty.
    if (i >= 10 || running >= threshold) break;
  }

  int64_t changed = 0, changed_size = 0;
  for (const patchStat& s : stats) {
    if (s.freshData > 0) {
      changed++;
      // Adds the full new size of each changed file, not its fresh part.
      changed_size = CheckedAdd(changed_size, source.Files[size_t(s.fileIndex)].Size);
    }
  }
  comm::Log("");
  comm::Statf("All in all, that's {} of fresh data in a {} {} patch", FormatBytes(total_fresh),
              FormatBytes(p->size), num_bsdiff == 0 ? "simple" : "optimized");
  comm::Logf(" ({}/{} files are changed by this patch, they weigh a total of {})", changed, source.Files.size(),
             FormatBytes(changed_size));
  return stats;
}

void Do(const Params& p) {
  // The first pass consumes the stream, so the deep one gets `p` to open the patch again. An error
  // in the first pass keeps the second from starting.
  std::vector<patchStat> stats = doPrimaryAnalysis(p);
  if (p.Deep) doDeepAnalysis(p, stats);
}

void Register(ruruvud::Context& ctx) {
  Params& args = ParsedArgs();
  core::cli::CommandClause& cmd =
      ctx.App->Command("probe", "(Advanced) Show statistics about a patch file").Hidden();
  cmd.Arg("patch", "Path of the patch to analyze").Required().String(&args.Patch);
  cmd.Flag("fullpath", "Display full path names").Default("false").Bool(&args.FullPath);
  cmd.Flag("deep", "Analyze the top N changed files further").Default("false").Bool(&args.Deep);
  cmd.Flag("dump", "Dump ops for any path contain a substring of this").Default("").String(&args.Dump);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::probe
