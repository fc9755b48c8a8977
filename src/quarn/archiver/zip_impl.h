// The resume point of a parallel zip extraction. Private to the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarn::archiver::detail {

// Which entries have finished, and the highest index at or below which all
// have: the only index a resume file may hold, since entries finish out of
// order. Thread safety: none; the extraction holds a lock around it.
class Watermark {
 public:
  // `start`: the index every entry up to which is already done (-1 for
  // none); `count`: the number of entries.
  Watermark(int64_t start, int64_t count);
  // Marks entry i finished. Returns the new mark when it moved.
  // REQUIRES: start < i < count, each i once.
  std::optional<int64_t> Finish(int64_t i);
  int64_t Mark() const { return mark_; }
  // Entry i is finished (or was done before start).
  bool IsFinished(int64_t i) const { return i <= start_ || finished_[size_t(i - start_ - 1)]; }

 private:
  int64_t start_;
  int64_t mark_;
  std::vector<bool> finished_;  // entry start_ + 1 + k at k
};

// What an entry must wait for before it is written, so that parallel
// workers give the tree one worker would: entries whose paths meet (one
// lies at or below the other) keep their archive order whenever a link or
// a file is involved; folders alone impose no order.
struct Order {
  std::vector<int64_t> after;  // these entries must be finished first
  int64_t after_all = -1;      // and every entry up to this one
};

// Kinds of entries for Orders.
enum class Kind { kDir, kFile, kLink };

// The Order of every entry, from each entry's cleaned path (nullopt for an
// entry that will be refused) and kind, in archive order. Entries without
// constraints get an empty Order; the result is indexed like the input.
std::vector<Order> Orders(const std::vector<std::optional<std::string>>& paths, const std::vector<Kind>& kinds);

// The number in a resume file's content: decimal digits with an optional
// sign, nothing else. nullopt when it does not parse.
std::optional<int64_t> ParseResume(std::string_view content);

// Replaces the resume file with `index` in decimal (mode 0644) through a
// temporary file and a rename, so an interruption never leaves it half
// written. Throws the file system's error.
void SaveResume(const std::string& path, int64_t index);

}  // namespace quarn::archiver::detail
