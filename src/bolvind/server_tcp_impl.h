// What the TCP transport does with the bytes a client sends, apart from its
// socket: the line framing and the secret gate. Private to bolvind (the
// transport and its fuzz program).
//
// Thread safety: neither type is; each belongs to one connection's reading
// task.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bolvind/jsonrpc2.h"

namespace bolvind {

// Splits a connection's bytes into lines (the line feed dropped, a carriage
// return before it kept) no longer than a cap that may change between two
// lines.
class LineFramer {
 public:
  explicit LineFramer(size_t max_line) : max_line_(max_line) {}

  enum class Status { kMore, kStopped, kOverlong };
  // Hands every whole line of `data` to `on_line` (bool(std::string_view)),
  // in order, and keeps the rest for the next call. kStopped: `on_line`
  // answered false; kOverlong: a line grew past the cap (nothing of it was
  // handed over). Either way what is left of `data` is dropped.
  template <class OnLine>
  Status Feed(std::string_view data, OnLine&& on_line) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      // The cap may change between two lines of one read (authentication).
      if (line_.size() + std::min(nl, data.size()) > max_line_) return Status::kOverlong;
      if (nl == std::string_view::npos) {
        line_.append(data);
        break;
      }
      bool go_on;
      if (line_.empty()) {
        go_on = on_line(data.substr(0, nl));  // whole in this read: no copy
      } else {
        line_.append(data.substr(0, nl));
        go_on = on_line(std::string_view(line_));
        line_.clear();
      }
      data.remove_prefix(nl + 1);
      if (!go_on) return Status::kStopped;
    }
    return Status::kMore;
  }

  size_t MaxLine() const { return max_line_; }
  void SetMaxLine(size_t n) { max_line_ = n; }
  // Frees the partial line.
  void Reset() {
    line_.clear();
    line_.shrink_to_fit();
  }

 private:
  size_t max_line_;
  std::string line_;
};

// The secret gate of one connection: answers Meta.Authenticate itself, and
// until one succeeds refuses every other request, and every batch.
struct Gate {
  bool authenticated = false;
  std::string secret;
  jsonrpc2::Handler inner;
  std::function<void()> on_authenticated;  // the first time it opens
  // Runs an authenticated request's handling elsewhere; empty: on a worker
  // (or inline, for the methods that answer at once).
  std::function<void(std::function<void()>)> go;

  void Handle(const core::Context& ctx, const std::shared_ptr<jsonrpc2::Connection>& conn,
              const jsonrpc2::Request& req);
  // For Connection::Options::RefuseBatch.
  std::optional<jsonrpc2::ErrorObject> RefuseBatch() const;
};

}  // namespace bolvind
