/*
 * Gathers written bytes in a fixed buffer and hands them to a subclass's Encode in pieces of at
 * least the buffer's size. The first core::Error from encoding or closing is kept in err_ and
 * thrown again by later calls. Close encodes the remainder, then runs Done.
 */
#include "quarn/pwr/encoder_writer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace quarn::pwr {

EncoderWriter::EncoderWriter(std::string_view name, size_t buffer_size)
    : name_(name), buf_(buffer_size) {
  assert(buffer_size > 0);
}

EncoderWriter::~EncoderWriter() = default;

void EncoderWriter::Pass(core::io::ConstByteSpan data, bool last) {
  try {
    Encode(data, last);
  } catch (const core::Error& e) {
    err_ = e;
    throw;
  }
}

void EncoderWriter::Write(core::io::ConstByteSpan data) {
  if (err_) throw *err_;
  if (closed_) throw core::Errorf("{}: write after close", name_);
  if (used_ == 0 && data.size() >= buf_.size()) {
    Pass(data, false);
    return;
  }
  // With a buffer of 8 and 3 bytes pending, a write of 20 encodes 5 + 3, then 8, and leaves 7
  // pending.
  while (!data.empty()) {
    size_t take = std::min(data.size(), buf_.size() - used_);
    std::memcpy(buf_.data() + used_, data.data(), take);
    used_ += take;
    data = data.subspan(take);
    if (used_ == buf_.size()) {
      used_ = 0;
      Pass(buf_, false);
    }
  }
}

void EncoderWriter::Close() {
  if (!closed_) {
    closed_ = true;
    if (!err_) {
      try {
        Encode(core::io::ConstByteSpan(buf_.data(), used_), true);
      } catch (const core::Error& e) {
        err_ = e;
      }
    }
    used_ = 0;
    try {
      Done();
    } catch (const core::Error& e) {
      if (!err_) err_ = e;
    }
  }
  if (err_) throw *err_;
}

}  // namespace quarn::pwr
