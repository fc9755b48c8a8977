/*
 * Checks how Context counts tries, how long it would wait and what it reports. NoSleep is set
 * wherever Retry is called, so no test really waits; FakeSleep collects the delays and Recorder
 * collects the consumer's events. Both are read back after the retries to compare values and
 * order.
 */
#include "webrig/retrycontext/retrycontext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrig/neterr/neterr.h"

namespace webrig::retrycontext {
namespace {

using ::testing::ElementsAre;

// Records every consumer event as one line.
struct Recorder {
  // One list for the three callbacks keeps their relative order, which separate lists would lose.
  std::vector<std::string> events;
  // The callbacks capture this, so the Recorder must stay in place and outlive every use of the
  // consumer it returns.
  std::shared_ptr<quarn::state::Consumer> Consumer() {
    auto c = std::make_shared<quarn::state::Consumer>();
    c->OnPauseProgress = [this] { events.push_back("pause"); };
    c->OnResumeProgress = [this] { events.push_back("resume"); };
    c->OnMessage = [this](std::string_view level, std::string_view msg) {
      events.push_back(std::string(level) + ": " + std::string(msg));
    };
    return c;
  }
};

core::Error NetworkError() { return neterr::NewOpError("dial", core::New("connection refused")); }

TEST(RetryContextTest, ShouldTryCountsTries) {
  EXPECT_FALSE(New({.MaxTries = 0}).ShouldTry());
  // With NoSleep on and no FakeSleep, Retry skips the wait altogether.
  Context rc = New({.MaxTries = 2, .NoSleep = true});
  EXPECT_TRUE(rc.ShouldTry());
  rc.Retry(NetworkError());
  EXPECT_TRUE(rc.ShouldTry());
  rc.Retry(NetworkError());
  EXPECT_FALSE(rc.ShouldTry());
  EXPECT_EQ(rc.Tries, 2);
}

TEST(RetryContextTest, DefaultAllowsTenTries) {
  Context rc = NewDefault();
  EXPECT_EQ(rc.Settings.MaxTries, 10);
  EXPECT_EQ(rc.Settings.Consumer, nullptr);
  EXPECT_FALSE(rc.Settings.NoSleep);
  EXPECT_EQ(rc.Tries, 0);
  EXPECT_FALSE(rc.LastError.has_value());
}

TEST(RetryContextTest, DelaysDoubleWithJitterBelowOneSecond) {
  std::vector<core::Duration> slept;
  Context rc = New({.MaxTries = 10, .NoSleep = true, .FakeSleep = [&](core::Duration d) { slept.push_back(d); }});
  while (rc.ShouldTry()) rc.Retry(NetworkError());
  ASSERT_EQ(slept.size(), 10u);
  for (size_t i = 0; i < slept.size(); ++i) {
    // Tries equals i at each call, so the bases run 1, 2, 4 and on to 512 seconds.
    const core::Duration base = core::kSecond * (int64_t{1} << i);
    EXPECT_GE(slept[i], base) << "try " << i;
    // The jitter is drawn below 1000, so 999 ms is the largest allowed and the bound is inclusive.
    EXPECT_LE(slept[i], base + core::kMillisecond * 999) << "try " << i;
  }
}

TEST(RetryContextTest, ReportsNetworkTroubleAndSleep) {
  Recorder rec;
  Context rc = New({.MaxTries = 3, .Consumer = rec.Consumer(), .NoSleep = true});
  rc.Retry(NetworkError());
  // This error is not a network one, so its own message is expected, with the wrapping text in
  // front.
  rc.Retry(core::Wrap(core::New("HTTP 500"), "htfs connect"));
  // The seconds are 2^0 and then 2^1. Random jitter is not part of the message, which is why exact
  // strings can be compared.
  EXPECT_THAT(rec.events, ElementsAre("pause", "info: having network troubles...",
                                      "info: Sleeping 1 seconds then retrying", "resume",  //
                                      "pause", "info: htfs connect: HTTP 500",
                                      "info: Sleeping 2 seconds then retrying", "resume"));
  ASSERT_TRUE(rc.LastError.has_value());
  EXPECT_STREQ(rc.LastError->what(), "htfs connect: HTTP 500");
  EXPECT_EQ(rc.Tries, 2);
}

}  // namespace
}  // namespace webrig::retrycontext
