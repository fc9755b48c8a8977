/*
 * Cuts a byte stream into lines and passes them to a callback, whatever the sizes of the writes.
 * An unfinished line waits in pending_ until a later Write brings its line feed or Close flushes
 * it. New supplies a callback that forwards to a consumer.
 */
#include "installer/loggerwriter/loggerwriter.h"

#include "quarn/state/consumer.h"

namespace installer::loggerwriter {

void LineWriter::Emit(std::string_view line) {
  // Removes one carriage return at most: "a\r\r" is handed on as "a\r".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  on_line_(line);
}

void LineWriter::Write(core::io::ConstByteSpan data) {
  std::string_view text = core::io::AsString(data);
  while (!text.empty()) {
    if (overflowed_) return;
    size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    // Checked before appending, so pending_ never exceeds kMaxLine. 65530 waiting bytes plus a
    // piece of 7 make 65537, which drops the line and ends all further output.
    if (pending_.size() + piece.size() > kMaxLine) {
      overflowed_ = true;
      pending_.clear();
      pending_.shrink_to_fit();
      return;
    }
    if (nl == std::string_view::npos) {
      pending_.append(piece);
      return;
    }
    if (pending_.empty()) {
      // A line contained in a single write is handed on as a view of the caller's data, valid only
      // during the callback.
      Emit(piece);
    } else {
      pending_.append(piece);
      Emit(pending_);
      pending_.clear();
    }
    text.remove_prefix(nl + 1);
  }
}

void LineWriter::Close() {
  if (overflowed_ || pending_.empty()) return;
  std::string last;
  // Empties pending_ before the callback runs, so a second Close finds nothing to repeat.
  last.swap(pending_);
  Emit(last);
}

std::unique_ptr<LineWriter> New(const quarn::state::Consumer* consumer, std::string prefix) {
  bool warn = prefix == "err";
  return std::make_unique<LineWriter>([consumer, prefix = std::move(prefix), warn](std::string_view line) {
    if (consumer == nullptr) return;
    if (warn) {
      consumer->Warnf("[{}] {}", prefix, line);
    } else {
      consumer->Infof("[{}] {}", prefix, line);
    }
  });
}

}  // namespace installer::loggerwriter
