/*
 * Tests the bar's layout, its time estimate, its redraw rules and its shutdown, then the tracker
 * built on top of it. A Capture takes the place of the terminal and a FakeClock supplies the time
 * for estimates, so expected lines can be written out exactly. The refresher still runs in real
 * time once a bar is started, so tests either force their own draw before reading the line or
 * accept extra writes.
 */
#include "webrig/progress/bar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "webrig/progress/tracker.h"

namespace webrig::progress {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using core::FakeClock;

// Collects what a bar writes.
struct Capture {
  // The sink takes this mutex while the bar's lock is held. A test must therefore not call into
  // the bar while holding it, or the two threads could wait for each other.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> writes;
  // The returned function keeps a pointer to this object, so the Capture must outlive the bar. The
  // tests declare it first, which makes the bar go first at scope end.
  Sink Func() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu);
      writes.emplace_back(text);
      cv.notify_all();
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return writes.size();
  }
  std::string Last() {
    std::lock_guard lock(mu);
    return writes.empty() ? std::string() : writes.back();
  }
};

// The command line's settings: 80 columns, 20 cells, a time box of 8.
std::unique_ptr<Bar> ConsoleBar(const std::shared_ptr<FakeClock>& clock, Capture& out) {
  // With 10000 steps one step is 0.01 percent, and a drawn line is 79 characters wide. The clock
  // and the sink must be set here, before Start.
  auto bar = NewBar(10000);
  bar->TimeBoxWidth = 8;
  bar->BarWidth = 20;
  bar->SetMaxWidth(80);
  bar->SetClock(clock);
  bar->SetOutput(out.Func());
  return bar;
}

std::string Rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DisplayWidthTest, CountsCodePointsAndSkipsColour) {
  EXPECT_EQ(DisplayWidth(""), 0);
  EXPECT_EQ(DisplayWidth("abc"), 3);
  EXPECT_EQ(DisplayWidth("\u2593\u2591"), 2);
  // Both escape sequences are skipped whole, leaving the three letters.
  EXPECT_EQ(DisplayWidth("\x1b[31mred\x1b[0m"), 3);
  // Not a colour sequence: no 'm' after the digits.
  EXPECT_EQ(DisplayWidth("\x1b[31x"), 5);
}

TEST(BarTest, DrawnLineTable) {
  struct Case {
    const char* name;
    int64_t value;
    double scale;
    std::string label;
    std::string want_bar;  // the line up to the percentage box
    std::string want_percent;
  };
  // The head cell appears with the first step and goes away when the bar is full. At scale 0 the
  // fill is 0 and the rest 20, drawn as 19 blanks between brackets; at 0.5 it is 10 filled cells
  // and 9 blanks. Past the total the percentage goes on to 120 while the cells stay at 20.
  const Case cases[] = {
      {"empty", 0, 1.0, "", "[" + Rep("-", 20) + "]", "   0.00% "},
      {"one step shows the head", 1, 1.0, "", "[>" + Rep("-", 19) + "]", "   0.01% "},
      {"half", 5000, 1.0, "", "[" + Rep("=", 9) + ">" + Rep("-", 10) + "]", "  50.00% "},
      {"full", 10000, 1.0, "", "[" + Rep("=", 20) + "]", " 100.00% "},
      {"over full stays full", 12000, 1.0, "", "[" + Rep("=", 20) + "]", " 120.00% "},
      {"scale 0 is brackets around blanks", 5000, 0.0, "", "[" + Rep(" ", 19) + "]", "  50.00% "},
      {"half scale", 10000, 0.5, "", "[" + Rep("=", 10) + Rep(" ", 9) + "]", " 100.00% "},
      // 79 - (2 + 9 + 8 + 41) = 19 cells.
      {"long label takes cells", 0, 1.0, std::string(41, 'x'), "[" + Rep("-", 19) + "]", "   0.00% "},
      {"label of 40 keeps 20 cells", 0, 1.0, std::string(40, 'x'), "[" + Rep("-", 20) + "]", "   0.00% "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    Capture out;
    auto bar = ConsoleBar(clock, out);
    bar->NotPrint = true;
    bar->SetScale(c.scale);
    bar->Postfix(c.label);
    bar->Start();
    bar->Set64(c.value);
    // The refresher may already have drawn this value, in which case a plain Update would do
    // nothing. This forces a draw with the row's settings before the line is read.
    bar->SetAlwaysUpdate(true);
    bar->Update();
    std::string line = bar->Line();
    EXPECT_EQ(DisplayWidth(line), 79);
    // The percentage box is 9 characters wide here, so this makes sure both substrings below lie
    // within the line.
    ASSERT_GE(line.size(), c.want_bar.size() + 9);
    EXPECT_EQ(line.substr(0, c.want_bar.size()), c.want_bar);
    EXPECT_EQ(line.substr(c.want_bar.size(), 9), c.want_percent);
    bar->Finish();
    EXPECT_EQ(out.Count(), 0u) << "NotPrint writes nothing";
  }
}

TEST(BarTest, TimeLeftFromRateSinceStart) {
  auto clock = std::make_shared<FakeClock>();
  Capture out;
  auto bar = ConsoleBar(clock, out);
  // Set before Start, so these 5000 steps become the start value and do not count towards the
  // rate.
  bar->Set64(5000);
  bar->Start();
  // The clock moves before the value does. If the refresher draws first after the change, it
  // computes the same estimate as the Update below.
  clock->Advance(seconds(10));
  bar->Set64(6000);
  bar->Update();
  // 1000 steps in 10 s is 10 ms a step, and 4000 steps remain. In the bar, 60 percent of 20 cells
  // is 12: eleven filled and the head.
  EXPECT_EQ(bar->GetTimeLeft(), core::Duration(seconds(40)));
  std::string want = "[" + Rep("=", 11) + ">" + Rep("-", 8) + "]" + "  60.00% " + "    40s ";
  std::string line = bar->Line();
  EXPECT_EQ(line.substr(0, want.size()), want);
  EXPECT_EQ(line.size(), 79u);
  EXPECT_EQ(out.Last(), "\r" + line);
  bar->Finish();
}

TEST(BarTest, LongTimeBoxTakesACell) {
  auto clock = std::make_shared<FakeClock>();
  Capture out;
  auto bar = ConsoleBar(clock, out);
  bar->Postfix(std::string(40, 'x'));
  bar->Start();
  // Half the work in 10.5 h leaves 10h30m0s plus a blank: 9 characters,
  // one more than the box, so the bar gets 19 cells.
  clock->Advance(std::chrono::minutes(630));
  bar->Set64(5000);
  bar->Update();
  std::string line = bar->Line();
  // Half of 19 cells is 9.5, rounded up to 10: nine filled cells, the head and nine empty ones.
  // The line has no padding because its parts already add up to 79.
  std::string want = "[" + Rep("=", 9) + ">" + Rep("-", 9) + "]" + "  50.00% " + "10h30m0s " + std::string(40, 'x');
  EXPECT_EQ(line, want);
  EXPECT_EQ(DisplayWidth(line), 79);
  bar->Finish();
}

TEST(BarTest, FinishDrawsBlankTimeBoxThenErases) {
  auto clock = std::make_shared<FakeClock>();
  Capture out;
  auto bar = ConsoleBar(clock, out);
  bar->Start();
  clock->Advance(seconds(1));
  bar->Set64(2500);
  bar->Finish();
  std::vector<std::string> writes;
  {
    // Copies the writes under the lock, since the checks below index into the list.
    std::lock_guard lock(out.mu);
    writes = out.writes;
  }
  // The refresher may have drawn before Finish, so the count is a lower bound and the last two
  // writes are found from the end.
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes.back(), "\r" + std::string(80, ' ') + "\r");
  const std::string& last_draw = writes[writes.size() - 2];
  // A quarter of 20 cells is 5, four filled and the head. An estimate was possible here, yet the
  // time box is 8 blanks because the bar is finished.
  std::string want = "\r[" + Rep("=", 4) + ">" + Rep("-", 15) + "]" + "  25.00% " + std::string(8, ' ');
  EXPECT_EQ(last_draw.substr(0, want.size()), want);
  // Later calls draw nothing.
  size_t n = out.Count();
  // Even with forced redraws on, a finished bar must write nothing after the erase.
  bar->SetAlwaysUpdate(true);
  bar->Update();
  bar->Finish();
  EXPECT_EQ(out.Count(), n);
}

TEST(BarTest, UpdateRedrawsOnlyOnChangeUnlessAlwaysUpdate) {
  auto clock = std::make_shared<FakeClock>();
  Capture out;
  auto bar = ConsoleBar(clock, out);
  // Not started: no refresher draws behind the test's back.
  bar->Update();
  // The first Update draws the value 0 because no value was drawn before; this one finds it
  // unchanged, which leaves one write.
  bar->Update();
  size_t n = out.Count();
  EXPECT_EQ(n, 1u);
  bar->Update();
  EXPECT_EQ(out.Count(), n);
  bar->Set64(10);
  bar->Update();
  EXPECT_EQ(out.Count(), n + 1);
  bar->SetAlwaysUpdate(true);
  bar->Update();
  EXPECT_EQ(out.Count(), n + 2);
  // Finish works on a bar that was never started: there is no thread to join.
  bar->Finish();
}

TEST(BarTest, RefresherDraws) {
  Capture out;
  auto bar = NewBar(100);
  bar->RefreshRate = milliseconds(1);
  // The value never changes in this test, so without this the refresher would draw once and the
  // wait for three writes would run out.
  bar->AlwaysUpdate = true;
  bar->SetOutput(out.Func());
  bar->Start();
  {
    std::unique_lock lock(out.mu);
    ASSERT_TRUE(out.cv.wait_for(lock, seconds(30), [&] { return out.writes.size() >= 3; }));
  }
  // Called after out.mu is released, because Finish writes through the sink, which locks it.
  bar->Finish();
}

TEST(BarTest, FormatNeedsFiveGlyphs) {
  auto clock = std::make_shared<FakeClock>();
  Capture out;
  auto bar = ConsoleBar(clock, out);
  bar->NotPrint = true;
  bar->Format("(#>.)");
  // Four characters are too few, so the glyphs from the call above must survive.
  bar->Format("[=>-");  // ignored
  bar->Start();
  bar->Set64(5000);
  bar->Update();
  // 20 cells plus two brackets make 22 bytes, as each glyph is a single byte.
  EXPECT_EQ(bar->Line().substr(0, 22), "(" + Rep("#", 9) + ">" + Rep(".", 10) + ")");
  bar->Finish();
}

TEST(BarTest, ZeroTotalDrawsNoBoxes) {
  Capture out;
  auto bar = NewBar(0);
  bar->SetOutput(out.Func());
  bar->SetMaxWidth(20);
  bar->Postfix("label");
  bar->Start();
  EXPECT_FALSE(bar->ShowPercent);
  EXPECT_FALSE(bar->ShowTimeLeft);
  bar->Finish();
  // The label's 5 characters plus 14 blanks make Width - 1. The erase that Finish writes goes to
  // the sink and leaves the stored line as it was.
  EXPECT_EQ(bar->Line(), "label" + std::string(14, ' '));
}

TEST(TrackerTest, StepsTruncate) {
  struct Case {
    double alpha;
    int64_t want;
  };
  // 0.29 has no exact double and its product with 10000 falls just below 2900, so truncation gives
  // 2899. Negative fractions are kept, NaN gives 0, and a huge value stops at the int64 maximum.
  const Case cases[] = {
      {0.29, 2899},
      {0.5, 5000},
      {1, 10000},
      {0, 0},
      {-0.5, -5000},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StepsForFraction(c.alpha), c.want) << c.alpha;
  }
}

TEST(TrackerTest, WorkBPSOverIntervalsLongerThanOneSecond) {
  auto clock = std::make_shared<FakeClock>();
  auto tracker = NewTracker();
  tracker->Bar().SetClock(clock);
  tracker->SetSilent(true);
  tracker->SetTotalBytes(1000);
  tracker->SetProgress(0.1);
  EXPECT_EQ(tracker->WorkBPS(), 0);
  clock->Advance(seconds(1));  // not strictly more than 1 s
  tracker->SetProgress(0.2);
  // An interval of exactly 1 s yields no rate and stays open, so the next one is measured from 0.1
  // to 0.3 over 2 s.
  EXPECT_EQ(tracker->WorkBPS(), 0);
  clock->Advance(seconds(1));
  tracker->SetProgress(0.3);  // 0.2 of 1000 bytes over 2 s
  EXPECT_DOUBLE_EQ(tracker->WorkBPS(), 100);
  clock->Advance(milliseconds(1500));
  tracker->SetProgress(0.6);  // 0.3 of 1000 bytes over 1.5 s
  EXPECT_DOUBLE_EQ(tracker->WorkBPS(), 200);
  EXPECT_DOUBLE_EQ(tracker->Alpha(), 0.6);

  // With no byte total there is nothing to measure, so the earlier rate of 200 must not linger.
  tracker->SetTotalBytes(0);
  tracker->SetProgress(0.7);
  EXPECT_EQ(tracker->WorkBPS(), 0);
}

TEST(TrackerTest, StartsAtItsFractionAndFinishClearsTheLabel) {
  auto clock = std::make_shared<FakeClock>();
  Capture out;
  auto tracker = NewTracker();
  EXPECT_TRUE(tracker->Bar().AlwaysUpdate);
  EXPECT_EQ(tracker->Bar().RefreshRate, core::Duration(milliseconds(125)));
  tracker->Bar().SetClock(clock);
  tracker->Bar().SetOutput(out.Func());
  tracker->Bar().SetMaxWidth(40);
  tracker->Bar().Postfix("label");
  // Progress made before Start becomes step 5000, the start value of the estimate.
  tracker->SetProgress(0.5);
  tracker->Start();
  clock->Advance(seconds(5));
  tracker->SetProgress(0.75);
  // Draws at once so that the estimate is up to date: 2500 steps took 5 s and 2500 remain, which
  // gives 5 s.
  tracker->Bar().Update();
  EXPECT_EQ(tracker->ETA(), core::Duration(seconds(5)));
  tracker->Finish();
  std::string line = tracker->Bar().Line();
  EXPECT_EQ(line.find("label"), std::string::npos);
  EXPECT_EQ(DisplayWidth(line), 39);
}

double FixedBPS() { return 42; }

TEST(TrackerTest, BPSComesFromTheDownloadMeter) {
  auto tracker = NewTracker();
  SetDownloadBPSSource(nullptr);
  EXPECT_EQ(tracker->BPS(), 0);
  SetDownloadBPSSource(&FixedBPS);
  EXPECT_EQ(tracker->BPS(), 42);
  // The source is set through a free function and not on the tracker, so it is cleared again to
  // keep it from reaching later tests.
  SetDownloadBPSSource(nullptr);
}

}  // namespace
}  // namespace webrig::progress
