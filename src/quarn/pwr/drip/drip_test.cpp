#include "quarn/pwr/drip/drip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace quarn::pwr::drip {
namespace {

// Records what reaches it and can be told to fail.
struct Sink final : core::io::WriteCloser {
  std::vector<std::string>* writes;
  bool* closed;
  bool fail_close = false;
  void Write(core::io::ConstByteSpan d) override { writes->emplace_back(core::io::AsString(d)); }
  void Close() override {
    *closed = true;
    if (fail_close) throw core::New("close failed");
  }
};

struct Rig {
  std::vector<std::string> checked, written;
  bool closed = false;
  std::string refuse;  // a block equal to this fails the check
  std::unique_ptr<Writer> w;

  explicit Rig(size_t block, bool fail_close = false) {
    auto sink = std::make_unique<Sink>();
    sink->writes = &written;
    sink->closed = &closed;
    sink->fail_close = fail_close;
    w = std::make_unique<Writer>(block, std::move(sink), [this](core::io::ConstByteSpan b) {
      checked.emplace_back(core::io::AsString(b));
      if (checked.back() == refuse) throw core::New("bad block");
    });
  }
  void Put(const std::string& s) { w->Write(core::io::AsBytes(s)); }
};

TEST(Drip, BlocksPassOnlyWhole) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> before_close;  // blocks through before Close
    std::vector<std::string> after_close;
  } cases[] = {
      {{}, {}, {}},                                   // an empty file: no check at all
      {{"ab", "c", "d"}, {"abcd"}, {"abcd"}},         // one block in many writes, nothing at close
      {{"abcde"}, {"abcd"}, {"abcd", "e"}},           // a block and one byte
      {{"abcdefghij"}, {"abcd", "efgh"}, {"abcd", "efgh", "ij"}},
  };
  for (const auto& c : cases) {
    Rig rig(4);
    for (const auto& s : c.writes) rig.Put(s);
    EXPECT_EQ(rig.checked, c.before_close);
    EXPECT_EQ(rig.written, c.before_close);
    rig.w->Close();
    EXPECT_EQ(rig.checked, c.after_close);
    EXPECT_EQ(rig.written, c.after_close);
    EXPECT_TRUE(rig.closed);
  }
}

TEST(Drip, FailedCheckKeepsBlockAndCloseStillCloses) {
  Rig rig(4);
  rig.refuse = "efgh";
  rig.Put("abcd");
  EXPECT_THROW(rig.Put("efghij"), core::Error);
  EXPECT_EQ(rig.written, std::vector<std::string>{"abcd"});
  // The failed block is checked again at close and fails again; the writer
  // under it is closed all the same.
  try {
    rig.w->Close();
    ADD_FAILURE() << "close succeeded";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "bad block");
  }
  EXPECT_TRUE(rig.closed);
  EXPECT_EQ(rig.written, std::vector<std::string>{"abcd"});
}

TEST(Drip, CheckFailureAtCloseWinsOverCloseFailure) {
  Rig rig(4, /*fail_close=*/true);
  rig.refuse = "xy";
  rig.Put("xy");
  try {
    rig.w->Close();
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "bad block");
  }
  EXPECT_TRUE(rig.closed);

  Rig clean(4, /*fail_close=*/true);
  clean.Put("xy");
  EXPECT_THROW(clean.w->Close(), core::Error);
  EXPECT_EQ(clean.written, std::vector<std::string>{"xy"});
}

}  // namespace
}  // namespace quarn::pwr::drip
