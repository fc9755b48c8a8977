/*
 * Chooses old files worth diffing against for the new files of a patch, then writes the patch
 * again with bsdiff series for those pairs. The first pass adds up a count per old file and stores
 * its choices by container index; the second reads the same messages again and either copies a
 * series or replaces it. Both walk one stream in step with the new container's file list, so a
 * series must be read through its end marker before the next header. In the names, target is the
 * old build and source the new one.
 */
#include "quarn/pwr/rediff.h"

#include <fmt/core.h>

#include <limits>
#include <memory>
#include <unordered_map>

#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/wire/read_context.h"
#include "quarn/wire/write_context.h"
#include "quarn/wsync/wsync.h"
#include "webrig/progress/format.h"

namespace quarn::pwr {
namespace {

constexpr int64_t kDefaultSizeLimit = int64_t{1} << 32;  // 4 GiB per file, old or new

wire::CompressionSettings OutputCompression(const std::optional<wire::CompressionSettings>& c) {
  if (c) return *c;
  wire::CompressionSettings s;
  s.Algorithm = wire::CompressionAlgorithm::BROTLI;
  s.Quality = 9;
  return s;
}

// Magic, header, and the context of the decompressed rest.
std::unique_ptr<wire::ReadContext> OpenPatch(wire::ReadContext& raw) {
  raw.ExpectMagic(wire::kPatchMagic);
  wire::PatchHeader header;
  raw.ReadMessage(header);
  return DecompressWire(raw, header.Compression ? &*header.Compression : nullptr);
}

// Mappings are keyed by position in the new container, so a series with another index would be
// judged or diffed as the wrong file.
void ExpectIndex(const wire::SyncHeader& sh, int64_t i) {
  if (sh.FileIndex != i) throw core::Errorf("Malformed patch, expected index {}, got {}", i, sh.FileIndex);
}

// A series of no kind we know has no ops we could read or copy.
void ExpectKnownKind(const wire::SyncHeader& sh, const tlc::File& nf) {
  if (sh.Type != wire::SyncHeaderType::RSYNC && sh.Type != wire::SyncHeaderType::BSDIFF) {
    throw core::Errorf("unknown patch series kind {} for '{}'", static_cast<int32_t>(sh.Type), nf.Path);
  }
}

// Blocks of a file as the signature cuts it: an empty file has one.
int64_t NumBlocks(int64_t size) { return size <= 0 ? 1 : (size - 1) / wsync::kBlockSize + 1; }

int64_t SaturatingAdd(int64_t a, int64_t b) {
  // Overflow needs both operands to have one sign, so the sign of b alone tells which limit to
  // return.
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace

const core::Error& ErrMalformedPatch() {
  static const core::Error err = core::Sentinel("malformed patch");
  return err;
}

std::string ToString(const DiffMappings& mappings, const tlc::Container& source, const tlc::Container& target) {
  std::string out;
  for (const auto& [i, m] : mappings) {
    out += fmt::format("{} <- {} ({} in common)\n", source.Files.at(static_cast<size_t>(i)).Path,
                       target.Files.at(static_cast<size_t>(m.TargetIndex)).Path,
                       webrig::progress::FormatBytes(m.NumBytes));
  }
  return out;
}

void RediffContext::AnalyzePatch(keplin::SeekSource& patch) {
  if (RediffSizeLimit == 0) RediffSizeLimit = kDefaultSizeLimit;

  auto raw = wire::NewReadContext(patch);
  std::unique_ptr<wire::ReadContext> rc = core::Stacked([&] { return OpenPatch(*raw); });
  ContainerMessage target_msg(TargetContainer, *rc);
  ContainerMessage source_msg(SourceContainer, *rc);
  core::Stacked([&] {
    rc->ReadMessage(target_msg);
    rc->ReadMessage(source_msg);
  });

  const auto& old_files = TargetContainer.Files;
  std::unordered_map<std::string_view, int64_t> old_by_path;
  // The keys are views into the paths of TargetContainer, which must stay unchanged while the map
  // is in use. For a path listed twice the later file wins.
  for (size_t k = 0; k < old_files.size(); k++) old_by_path[old_files[k].Path] = static_cast<int64_t>(k);
  // The type is qualified because the member of the same name hides it here.
  DiffMappings = pwr::DiffMappings{};

  wire::SyncHeader sh;
  wire::SyncOp op;
  int64_t done = 0;
  const int64_t total = SourceContainer.Size;
  for (size_t idx = 0; idx < SourceContainer.Files.size(); idx++) {
    const int64_t i = static_cast<int64_t>(idx);
    const tlc::File& nf = SourceContainer.Files[idx];
    core::Stacked([&] {
      rc->ReadMessage(sh);
      ExpectIndex(sh, i);
      ExpectKnownKind(sh, nf);
    });
    state::ProgressLabel(Consumer, nf.Path);
    if (total > 0) state::Progress(Consumer, static_cast<double>(done) / static_cast<double>(total));

    FileOrigin origin;
    int64_t block_ranges = 0;
    int64_t data_ops = 0;
    for (;;) {
      core::Stacked([&] { rc->ReadMessage(op); });
      if (op.Type == wire::SyncOpType::HEY_YOU_DID_IT) break;
      if (op.Type == wire::SyncOpType::DATA) {
        data_ops++;
        continue;
      }
      if (op.Type != wire::SyncOpType::BLOCK_RANGE) throw core::WithStack(ErrMalformedPatch());
      // Indices come from the patch: a range must lie inside an old file.
      if (op.FileIndex < 0 || op.FileIndex >= static_cast<int64_t>(old_files.size())) {
        throw core::WithStack(ErrMalformedPatch());
      }
      const int64_t old_size = old_files[static_cast<size_t>(op.FileIndex)].Size;
      const int64_t bi = op.BlockIndex;
      const int64_t bs = op.BlockSpan;
      // Checked in this order, the subtraction cannot go below zero and no sum of two unchecked
      // values is formed. A file of 100000 bytes has 2 blocks, so bi 1 with bs 1 passes and bi 1
      // with bs 2 does not.
      if (bi < 0 || bs < 0 || bi > NumBlocks(old_size) || bs > NumBlocks(old_size) - bi) {
        throw core::WithStack(ErrMalformedPatch());
      }
      block_ranges++;
      // L is a full block when one more whole block follows the range, else the remainder of the
      // file's size. For 100000 bytes, bi 0 and bs 2 give L = 34464 and a count of 131072 + 34464
      // - 1 = 165535; for 131072 bytes the same range gives L = 0 and 131071.
      const int64_t L = (bi + bs + 1) * wsync::kBlockSize <= old_size ? wsync::kBlockSize : old_size % wsync::kBlockSize;
      int64_t& count = origin[op.FileIndex];
      count = SaturatingAdd(count, bs * wsync::kBlockSize + L - 1);
    }

    done += nf.Size;
    // A series of one range and no data is already a single operation and keeps its rsync form
    // unless forced. The file's size is added to done first, so progress still advances.
    if (block_ranges == 1 && data_ops == 0 && !ForceMapAll) continue;

    std::optional<DiffMapping> choice;
    // The map runs in ascending index order, so on a tie where neither old file has the new file's
    // path the lower index stays.
    for (const auto& [f, count] : origin) {
      // Equal counts: the old file of the new file's path wins.
      if (!choice || count > choice->NumBytes ||
          (count == choice->NumBytes && old_files[static_cast<size_t>(f)].Path == nf.Path)) {
        choice = DiffMapping{.TargetIndex = f, .NumBytes = count};
      }
    }
    // Without any block range only the path can suggest an old file, and an empty old file has
    // nothing to diff against.
    if (origin.empty()) {
      auto it = old_by_path.find(nf.Path);
      if (it != old_by_path.end() && old_files[static_cast<size_t>(it->second)].Size > 0) {
        choice = DiffMapping{.TargetIndex = it->second, .NumBytes = 0};
      }
    }
    if (!choice) continue;
    // The limit itself is still allowed: with the default, 4 GiB passes and one byte more does
    // not. The test comes after the choice, so a file that is too large is not replaced by the
    // next best candidate.
    if (nf.Size > RediffSizeLimit || old_files[static_cast<size_t>(choice->TargetIndex)].Size > RediffSizeLimit) {
      continue;
    }
    (*DiffMappings)[i] = *choice;
  }
}

void RediffContext::OptimizePatch(keplin::SeekSource& patch, core::io::Writer& out) {
  if (SourcePool == nullptr) throw core::New("SourcePool cannot be nil");
  if (TargetPool == nullptr) throw core::New("TargetPool cannot be nil");
  if (!DiffMappings) throw core::New("AnalyzePatch must be called before OptimizePatch");
  const pwr::DiffMappings& mappings = *DiffMappings;

  auto raw = wire::NewReadContext(patch);
  std::shared_ptr<wire::WriteContext> raw_out = wire::NewWriteContext(out);
  const wire::CompressionSettings settings = OutputCompression(Compression);

  std::unique_ptr<wire::ReadContext> rc;
  std::shared_ptr<wire::WriteContext> wc;
  core::Stacked([&] {
    raw_out->WriteMagic(wire::kPatchMagic);
    raw->ExpectMagic(wire::kPatchMagic);
    wire::PatchHeader in_header;
    raw->ReadMessage(in_header);
    wire::PatchHeader out_header;
    out_header.Compression = settings;
    // The output header goes to the raw stream, ahead of the compressed part, because a reader
    // needs it to decompress the rest.
    raw_out->WriteMessage(out_header);
    rc = DecompressWire(*raw, in_header.Compression ? &*in_header.Compression : nullptr);
    wc = CompressWire(raw_out, &settings);
  });

  tlc::Container target;
  tlc::Container source;
  ContainerMessage target_msg(target, *rc);
  ContainerMessage source_msg(source, *rc);
  core::Stacked([&] {
    rc->ReadMessage(target_msg);
    wc->WriteMessage(target_msg);
    rc->ReadMessage(source_msg);
    wc->WriteMessage(source_msg);
  });

  bsdiff::DiffContext dctx;
  dctx.SuffixSortConcurrency = SuffixSortConcurrency;
  dctx.Partitions = Partitions;
  dctx.Stats = BsdiffStats;
  dctx.MeasureMem = MeasureMem;
  const state::Consumer silent;  // the differ shows nothing

  int64_t total = 0;
  for (const auto& [j, m] : mappings) {
    // Only mapped files count toward progress, matching done below; copied series add to neither.
    // An index this patch lacks is skipped rather than used to read past the list.
    if (j >= 0 && j < static_cast<int64_t>(source.Files.size())) total += source.Files[static_cast<size_t>(j)].Size;
  }
  int64_t done = 0;

  wire::SyncHeader sh;
  wire::SyncOp op;
  wire::BsdiffHeader bh;
  auto write_control = [&](const wire::Message& msg) { wc->WriteMessage(msg); };
  for (size_t jdx = 0; jdx < source.Files.size(); jdx++) {
    const int64_t j = static_cast<int64_t>(jdx);
    const tlc::File& nf = source.Files[jdx];
    core::Stacked([&] {
      rc->ReadMessage(sh);
      ExpectIndex(sh, j);
      ExpectKnownKind(sh, nf);
    });
    auto it = mappings.find(j);
    if (it == mappings.end()) {
      core::Stacked([&] {
        wc->WriteMessage(sh);
        for (;;) {
          rc->ReadMessage(op);
          wc->WriteMessage(op);
          if (op.Type == wire::SyncOpType::HEY_YOU_DID_IT) break;
        }
      });
    } else {
      const DiffMapping& m = it->second;
      core::Stacked([&] {
        if (m.TargetIndex < 0 || m.TargetIndex >= static_cast<int64_t>(target.Files.size())) {
          throw core::Errorf("rediff: mapping of {} names old file {}, which the patch lacks", nf.Path,
                             m.TargetIndex);
        }
        wire::SyncHeader bsh;
        bsh.Type = wire::SyncHeaderType::BSDIFF;
        bsh.FileIndex = j;
        wc->WriteMessage(bsh);
        bh.TargetIndex = m.TargetIndex;
        wc->WriteMessage(bh);
        // The replaced operations still have to be read to their end marker; otherwise the next
        // header read would meet the middle of this series.
        do {
          rc->ReadMessage(op);
        } while (op.Type != wire::SyncOpType::HEY_YOU_DID_IT);

        core::io::ReadSeeker& new_reader = SourcePool->GetReadSeeker(j);
        core::io::ReadSeeker& old_reader = TargetPool->GetReadSeeker(m.TargetIndex);
        state::ProgressLabel(Consumer, ">" + nf.Path);
        // One old file can serve several new files, so no reader from a pool is assumed to stand
        // at its start.
        new_reader.Seek(0, core::io::Whence::kStart);
        state::ProgressLabel(Consumer, "<" + nf.Path);
        old_reader.Seek(0, core::io::Whence::kStart);
        state::ProgressLabel(Consumer, "*" + nf.Path);
        dctx.Do(old_reader, new_reader, write_control, &silent);
      });
      done += nf.Size;
    }
    core::Stacked([&] {
      // A bsdiff series needs an end marker written here, since the one read above was dropped; a
      // copied series already carries its own. Reset clears the fields left by the last operation
      // read.
      op.Reset();
      op.Type = wire::SyncOpType::HEY_YOU_DID_IT;
      if (it != mappings.end()) wc->WriteMessage(op);
    });
    if (total > 0) state::Progress(Consumer, static_cast<double>(done) / static_cast<double>(total));
  }
  core::Stacked([&] { wc->Close(); });
}

}  // namespace quarn::pwr
