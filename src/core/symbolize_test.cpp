#include "core/symbolize.h"

#define BOOST_STACKTRACE_USE_BACKTRACE
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC
#include <boost/stacktrace.hpp>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace core::detail {
namespace {

[[gnu::noinline]] std::vector<void*> Capture() {
  std::vector<void*> out;
  for (const auto& f : boost::stacktrace::stacktrace()) out.push_back(const_cast<void*>(f.address()));
  return out;
}

// A few levels, some called through std::function and lambdas, so that
// return addresses fall in inlined code.
[[gnu::noinline]] std::vector<void*> Nested(int depth) {
  if (depth == 0) return Capture();
  std::function<std::vector<void*>(int)> next = [](int d) { return Nested(d); };
  return next(depth - 1);
}

// The reader that reads only what it is asked about gives each frame the
// source file, line and name that the reader of all debug information
// gives.
TEST(Symbolize, AgreesWithTheFullReader) {
  std::vector<void*> stack = Nested(4);
  ASSERT_GT(stack.size(), 8u);
  size_t located = 0;
  for (void* addr : stack) {
    SymbolizedFrame s;
    if (!Symbolize(addr, &s)) GTEST_SKIP() << "libdw is not installed";
    // Other modules' separate debug files are not read.
    Dl_info where{}, self{};
    if (::dladdr(addr, &where) == 0 || ::dladdr(reinterpret_cast<void*>(&Capture), &self) == 0 ||
        where.dli_fbase != self.dli_fbase) {
      continue;
    }
    boost::stacktrace::frame f(addr);
    if (f.source_file().empty()) continue;  // code without debug information
    EXPECT_EQ(s.file, f.source_file()) << f;
    EXPECT_EQ(size_t(s.line), f.source_line()) << f;
    EXPECT_EQ(s.name, f.name()) << f;
    ++located;
  }
  EXPECT_GT(located, 8u);
  // Twice the same answer.
  SymbolizedFrame a, b;
  ASSERT_TRUE(Symbolize(stack[1], &a) && Symbolize(stack[1], &b));
  EXPECT_EQ(a.name + a.file + std::to_string(a.line), b.name + b.file + std::to_string(b.line));
  EXPECT_NE(a.name.find("Nested"), std::string::npos) << a.name;
}

}  // namespace
}  // namespace core::detail
