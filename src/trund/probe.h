// Archive probing and the choice of extractor: how a file is to be
// extracted (zip, tar plain or compressed, 7-Zip, disk image), the
// extractor for it, the second stage of installers whose payload is an
// archive among the extracted files, and a one-call extraction.
//
// Thread safety: every operation runs on its caller's thread; an Info is a
// plain value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/file.h"
#include "keplin/extractor.h"
#include "trund/strategy.h"

namespace fennic {
struct Candidate;
}  // namespace fennic

namespace trund {

// "Unrecognized archive type"
const core::Error& ErrUnrecognizedArchiveType();

using Consumer = quarn::state::Consumer;
using EntriesCallback = std::function<void(const std::vector<std::shared_ptr<keplin::Entry>>&)>;

// What a probed file is and how to extract it. Stored by the install engine
// under these field names.
struct Info {
  trund::Strategy Strategy = StrategyNone;
  // The features of the extractor probing opened; zero for StrategyDmg.
  keplin::ExtractorFeatures Features;
  // The 7-Zip library's format name when its extractor is the one, else
  // the strategy's text; empty for StrategyDmg.
  std::string Format;
  trund::StageTwoStrategy StageTwoStrategy = StageTwoStrategyNone;
  // Archive paths (as in the archive) to extract in the second stage.
  std::vector<std::string> PostExtract;

  // "%s (via %s), %s" with Format, the strategy's text and the features'
  // text, then ", stage two: %s, post-extract: [a b]" when there is a
  // second stage.
  std::string String() const;

  // A fresh extractor over `file` (borrowed: it must outlive the extractor)
  // for Strategy, with NopSaveConsumer and (zip, tar) NopConsumer; the
  // caller sets its own. Throws "stat'ing file to open as zip archive: ...",
  // "creating zip extractor: ...", "creating xz extractor: ...",
  // "creating 7-zip extractor: ...", "refusing to extract PE file",
  // "refusing to extract ELF file", or "unknown Strategy %d" (disk images
  // without a registered disk-image extractor say so in front of it).
  std::unique_ptr<keplin::Extractor> GetExtractor(core::io::File& file,
                                                  std::shared_ptr<const Consumer> consumer) const;

  // After the main extraction into `folder`: extracts each PostExtract
  // archive into the folder that holds it and appends its entries (paths
  // prefixed with that folder's archive path) to `result`, which it
  // returns. Paths are resolved beneath `folder`: links that lead out of it
  // are refused. Without a MojoSetup stage it returns `result` unchanged.
  // Throws "handling post-extract file (stage two): ..." around the first
  // failure.
  keplin::ExtractorResult ApplyStageTwo(std::shared_ptr<const Consumer> consumer, keplin::ExtractorResult result,
                                        const std::string& folder) const;
};
VESTORIA_RECORD_DECL(Info);

struct ProbeParams {
  core::io::File* File = nullptr;                    // borrowed, opened by the caller
  std::shared_ptr<const trund::Consumer> Consumer;  // may be null
  const fennic::Candidate* Candidate = nullptr;     // the inspection verdict, or null
  EntriesCallback OnEntries;                        // given the entries, when listable
};

// Chooses the strategy (a candidate of flavor "linux" means a zip appended
// to an executable; otherwise the file's name), opens the file with its
// extractor to learn format, features and entries, and looks for a second
// stage. Returns null, without error, when the file is not an archive this
// program extracts (its information cannot be read; a Linux candidate is
// not a zip; a name outside the table does not open with 7-Zip, or opens as
// a PE or ELF file). Throws "opening archive: ..." when a known extension
// does not open, "getting extractor for file: ..." when the re-probe to a
// native extractor fails. REQUIRES: params.File != nullptr.
std::unique_ptr<Info> Probe(const ProbeParams& params);

struct SimpleExtractParams {
  std::string ArchivePath;
  std::string DestinationFolder;
  std::shared_ptr<const trund::Consumer> Consumer;  // may be null
};

// Opens, probes and extracts in one call, without checkpoints and without
// a second stage. Throws ErrUnrecognizedArchiveType() when probing does not
// recognise the file (nothing is written), else the first failure.
keplin::ExtractorResult SimpleExtract(const SimpleExtractParams& params);

// Builds the extractor of a disk image (strategy 400). Registered at
// start-up by the disk-image support; until then disk images end in an
// error. Thread safety: set before any probing runs.
using DiskImageExtractorFunc =
    std::function<std::unique_ptr<keplin::Extractor>(core::io::File& file, std::shared_ptr<const Consumer> consumer)>;
void SetDiskImageExtractor(DiskImageExtractorFunc make);

}  // namespace trund
