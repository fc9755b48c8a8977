/*
 * Checks the order of events around Close: the sink and both actions append to one shared log,
 * which is compared, with the error text, against a table of the four combinations of failing and
 * succeeding steps.
 */
#include "quarn/pwr/onclose/onclose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace quarn::pwr::onclose {
namespace {

struct Sink final : core::io::WriteCloser {
  // Borrowed from the test body, so the log must outlive the sink. Neither field has an
  // initialiser; both must be set before use.
  std::vector<std::string>* log;
  bool fail;
  void Write(core::io::ConstByteSpan d) override { log->push_back("write " + std::string(core::io::AsString(d))); }
  void Close() override {
    log->push_back("close");
    // Logged before the throw, so a failed close still shows in the log.
    if (fail) throw core::New("close failed");
  }
};

TEST(OnClose, ActionsAroundClose) {
  struct Case {
    bool fail_close;
    bool fail_before;
    std::vector<std::string> log;
    std::string error;
  } cases[] = {
      {false, false, {"write x", "before", "close", "after"}, ""},
      {true, false, {"write x", "before", "close"}, "close failed"},
      {false, true, {"write x", "before", "close"}, "before failed"},
      {true, true, {"write x", "before", "close"}, "before failed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto sink = std::make_unique<Sink>();
    sink->log = &log;
    sink->fail = c.fail_close;
    Writer w(
        std::move(sink),
        [&] {
          log.push_back("before");
          if (c.fail_before) throw core::New("before failed");
        },
        [&] { log.push_back("after"); });
    w.Write(core::io::AsBytes("x"));
    std::string error;
    try {
      w.Close();
    } catch (const core::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(error, c.error);
    w.Close();  // a second close does nothing
    // An unchanged log shows that nothing ran again, even where the first Close threw.
    EXPECT_EQ(log, c.log);
  }
}

}  // namespace
}  // namespace quarn::pwr::onclose
