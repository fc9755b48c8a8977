/*
 * Closes a writer once, with an action on each side, and holds back the first action's exception
 * until the writer underneath has been closed.
 */
#include "quarn/pwr/onclose/onclose.h"

#include <exception>

namespace quarn::pwr::onclose {

Writer::Writer(std::unique_ptr<core::io::Writer> downstream, std::function<void()> before_close,
               std::function<void()> after_close)
    : downstream_(std::move(downstream)),
      before_close_(std::move(before_close)),
      after_close_(std::move(after_close)) {}

Writer::~Writer() = default;

void Writer::Close() {
  if (closed_) return;
  // Set before anything can throw, so a Close that failed is not retried: a later call returns at
  // once and runs neither action again.
  closed_ = true;
  // The writer under it is closed even when the first action fails.
  std::exception_ptr before;
  try {
    if (before_close_) before_close_();
  } catch (...) {
    before = std::current_exception();
  }
  if (auto* c = dynamic_cast<core::io::Closer*>(downstream_.get())) {
    try {
      c->Close();
    } catch (...) {
      if (before) std::rethrow_exception(before);
      throw;
    }
  }
  if (before) std::rethrow_exception(before);
  if (after_close_) after_close_();
}

}  // namespace quarn::pwr::onclose
