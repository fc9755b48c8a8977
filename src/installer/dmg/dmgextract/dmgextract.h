// The disk-image extractor: reads an image's description (and, when asked,
// its licence agreement), mounts it read-only, walks the volume into a
// container, copies that container into a destination folder and detaches
// the image. Without a destination it only lists the volume.
//
// Thread safety: a run works on the caller's thread, which also receives
// the consumer's messages and the progress callbacks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "plover/plover.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/container.h"

namespace installer::dmg::dmgextract {

struct ExtractorResult {
  quarn::tlc::Container Container;   // the mounted volume's tree
  std::optional<plover::SLA> SLA;    // the default-language agreement, when fetched
};

class Extractor {
 public:
  virtual ~Extractor() = default;
  // Copies the volume into `destination` (made when missing). Throws, with
  // a stack, the description's, mount's, walk's, preparation's or copy's
  // error; the image is detached on every way out, and what was copied
  // before a failure stays.
  virtual ExtractorResult ExtractTo(const std::string& destination) = 0;
  // Mounts, walks and detaches without writing anything.
  virtual ExtractorResult List() = 0;
};

struct extractorOpts {
  std::string dmgpath;
  std::string mountFolder;  // empty: a fresh folder "dmg-mountpoint*" in the temporary folder
  std::shared_ptr<const quarn::state::Consumer> consumer;
  bool extractSLA = false;
  std::function<void(int64_t total_bytes)> startProgressWithTotalBytes;
  std::function<void()> endProgress;
};

using ExtractorOpt = std::function<void(extractorOpts&)>;

// Fetches the agreement text too.
extern const ExtractorOpt ExtractSLA;
ExtractorOpt WithConsumer(std::shared_ptr<const quarn::state::Consumer> consumer);
ExtractorOpt WithMountFolder(std::string folder);
ExtractorOpt WithProgressTotalBytes(std::function<void(int64_t)> start, std::function<void()> end);

// Options apply in order (a later one of the same kind wins).
std::unique_ptr<Extractor> New(std::string dmgpath, const std::vector<ExtractorOpt>& opts = {});

}  // namespace installer::dmg::dmgextract
