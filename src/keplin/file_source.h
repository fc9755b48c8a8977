// The file source: a seek source over a local path or URL opened through
// the file opener, which it owns and closes.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "keplin/keplin.h"
#include "quarn/eos/option.h"

namespace keplin {

class FileSource : public SeekSource {
 public:
  // Closes the opened file; throws its error. Once, after the last read.
  virtual void Close() = 0;
};

}  // namespace keplin

namespace keplin::filesource {

// Opens `name` with quarn::eos::Open (its errors pass out unchanged) and
// returns a source over it, not yet resumed.
std::unique_ptr<FileSource> OpenPaused(std::string_view name, const std::vector<quarn::eos::Option>& options = {});

// OpenPaused, then Resume from the beginning.
std::unique_ptr<FileSource> Open(std::string_view name, const std::vector<quarn::eos::Option>& options = {});

}  // namespace keplin::filesource
