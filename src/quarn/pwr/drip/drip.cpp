#include "quarn/pwr/drip/drip.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>

#include "core/error.h"

namespace quarn::pwr::drip {

Writer::Writer(size_t block_size, std::unique_ptr<core::io::Writer> downstream,
               ValidateFunc validate)
    : buffer_(block_size), downstream_(std::move(downstream)), validate_(std::move(validate)) {
  assert(block_size > 0);
}

Writer::~Writer() = default;

// Checks and passes on the first n buffered bytes; on success the buffer
// is empty. A failure leaves the block where it is.
void Writer::Flush(size_t n) {
  core::io::ConstByteSpan block(buffer_.data(), n);
  if (validate_) validate_(block);
  downstream_->Write(block);
  offset_ = 0;
}

void Writer::Write(core::io::ConstByteSpan data) {
  while (!data.empty()) {
    if (size_t(offset_) == buffer_.size()) Flush(buffer_.size());  // a block left by a failure
    const size_t room = buffer_.size() - size_t(offset_);
    const size_t n = std::min(room, data.size());
    std::memcpy(buffer_.data() + offset_, data.data(), n);
    offset_ += int64_t(n);
    data = data.subspan(n);
    if (size_t(offset_) == buffer_.size()) Flush(buffer_.size());
  }
}

void Writer::Close() {
  if (closed_) return;
  closed_ = true;
  std::optional<core::Error> first;
  if (offset_ > 0) {
    try {
      Flush(size_t(offset_));
    } catch (const core::Error& e) {
      first = e;
    }
  }
  if (auto* c = dynamic_cast<core::io::Closer*>(downstream_.get())) {
    try {
      c->Close();
    } catch (const core::Error& e) {
      if (!first) first = e;
    }
  }
  if (first) throw *first;
}

}  // namespace quarn::pwr::drip
