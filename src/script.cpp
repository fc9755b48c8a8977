// The hidden `script` command: every line of a file through the whole
// start-up again, in this process.
#include <string>
#include <vector>

#include "comm/output.h"
#include "core/cli/shell_words.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "entry.h"
#include "ruruvud/context.h"

namespace entry {
namespace {

// A line with its line end must fit in this many bytes.
constexpr size_t kMaxLine = 64 * 1024;

// Reads a file line by line as it arrives, so a script on a pipe runs each
// line before the next one is written.
class LineReader {
 public:
  explicit LineReader(core::io::Reader& source) : source_(source) {}

  // The next line without "\n" and one "\r" before it; false at the end of
  // the input or at a line that does not fit in kMaxLine.
  bool Next(std::string* line) {
    for (;;) {
      size_t newline = pending_.find('\n', scanned_);
      if (newline != std::string::npos) {
        if (newline + 1 > kMaxLine) return false;
        line->assign(pending_, 0, newline);
        pending_.erase(0, newline + 1);
        scanned_ = 0;
        DropCR(line);
        return true;
      }
      scanned_ = pending_.size();
      if (pending_.size() >= kMaxLine) return false;
      if (eof_) {
        if (pending_.empty()) return false;
        *line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        DropCR(line);
        return true;
      }
      char buf[4096];
      size_t n = source_.Read(std::as_writable_bytes(std::span(buf)));
      if (n == 0) eof_ = true;
      pending_.append(buf, n);
    }
  }

 private:
  static void DropCR(std::string* line) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
  }

  core::io::Reader& source_;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ known to hold no "\n"
  bool eof_ = false;
};

}  // namespace

void Script(ruruvud::Context& ctx, const std::string& path) {
  std::optional<core::Error> err;
  try {
    DoScript(path);
  } catch (...) {
    err = core::FromCurrentException();
  }
  ctx.Must(err);
}

void DoScript(const std::string& path) {
  core::io::OsFile file = core::io::Open(path);
  comm::Logf("Running commands in script {}", path);
  LineReader lines(file);
  std::string line;
  while (lines.Next(&line)) {
    comm::Opf("vestoria-cli {}", line);
    std::vector<std::string> words;
    try {
      words = core::cli::SplitShellWords(line);
    } catch (const core::Error& err) {
      throw core::Errorf("While parsing `{}`: {}", line, err.Message());
    }
    DoMain(words);
  }
}

}  // namespace entry
