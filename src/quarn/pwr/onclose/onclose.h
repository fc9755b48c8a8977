// The on-close writer: passes writes straight through and runs one action
// before and one after closing the writer under it. The validating pool
// uses them to deliver a file's last wounds before the file is closed and
// to report a file closed without error.
//
// Thread safety: one writer serves one file on one thread.
#pragma once

#include <functional>
#include <memory>

#include "core/io/io.h"

namespace quarn::pwr::onclose {

class Writer final : public core::io::WriteCloser {
 public:
  // `downstream` is owned; either action may be empty.
  Writer(std::unique_ptr<core::io::Writer> downstream, std::function<void()> before_close,
         std::function<void()> after_close);
  ~Writer() override;

  // Writes to the writer under it; its failure passes through unchanged.
  void Write(core::io::ConstByteSpan data) override { downstream_->Write(data); }

  // Runs the before-close action, closes the writer under it when it is a
  // core::io::Closer, then runs the after-close action. A failure of the
  // first action or of the close is thrown (the first action's first) and
  // skips the after-close action; the writer under it is closed in every
  // case. A second Close does nothing.
  void Close() override;

 private:
  std::unique_ptr<core::io::Writer> downstream_;
  std::function<void()> before_close_;
  std::function<void()> after_close_;
  bool closed_ = false;
};

}  // namespace quarn::pwr::onclose
