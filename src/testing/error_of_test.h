// What a call throws, for tests that compare failures by their message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace testing_support {

// The message of the core::Error that `fn` throws; `none` when it throws
// none.
inline std::string ErrorOf(const std::function<void()>& fn, std::string_view none = "no error") {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.Message();
  }
  return std::string(none);
}

// The core::Error that `fn` throws; a test failure when it throws none.
template <class F>
core::Error ErrorThrownBy(F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (const core::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return core::New("no error");
}

}  // namespace testing_support
