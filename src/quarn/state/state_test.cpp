/*
 * Checks how a theme is picked from locale strings and how a consumer forwards, formats or drops
 * what it is told. Theme choice is tested through plain arguments, so those cases do not depend on
 * the environment; tests that touch CurrentTheme accept whichever theme the process got. Consumer
 * tests record calls as strings and compare the whole list, which also fixes their order. A
 * counting argument type shows whether formatting ran at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quarn/state/consumer.h"
#include "quarn/state/theme.h"

namespace quarn::state {
namespace {

TEST(ThemeTest, ChoiceFromLocale) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    const char* want;
  };
  // The first row that matches a rule wins in the order LC_ALL, LC_CTYPE, LANG. The last row shows
  // that a set LC_ALL without the suffix does not stop the search, and a bare "UTF-8" in LC_ALL
  // fails for want of the dot.
  const Case cases[] = {
      {"", "", "", "ascii"},
      {"en_US.UTF-8", "", "", "unicode"},
      {"", "UTF-8", "", "unicode"},
      {"", "", "de_DE.UTF-8", "unicode"},
      {"C.UTF-8", "", "C", "unicode"},
      // Only LC_ALL and LANG are searched; LC_CTYPE must be exactly UTF-8.
      {"", "en_US.UTF-8", "", "ascii"},
      {"", "utf-8", "", "ascii"},
      // Case-sensitive, and the hyphen counts.
      {"en_US.utf8", "", "", "ascii"},
      {"en_US.utf-8", "", "en_US.UTF8", "ascii"},
      {"", "", "en_US.UTF-8@euro", "unicode"},
      {"UTF-8", "", "", "ascii"},
      {"C", "UTF-8", "", "unicode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseThemeName(c.lc_all, c.lc_ctype, c.lang), c.want)
        << c.lc_all << "|" << c.lc_ctype << "|" << c.lang;
  }
}

TEST(ThemeTest, ThemesAreExactlyTheTwo) {
  const auto& themes = Themes();
  // ASSERT stops the test here, before the lookups below, if the map has the wrong size.
  ASSERT_EQ(themes.size(), 2u);
  const ProgressTheme& u = themes.at("unicode");
  EXPECT_EQ(u.BarStart, "\u2590");
  EXPECT_EQ(u.BarEnd, "\u258c");
  EXPECT_EQ(u.Current, "\u2593");
  EXPECT_EQ(u.Empty, "\u2591");
  EXPECT_EQ(u.OpSign, "\u2022");
  EXPECT_EQ(u.StatSign, "\u2713");
  const ProgressTheme& a = themes.at("ascii");
  // Joining the six fields checks them in one go: bar start and end, filled cell, empty cell, then
  // the two signs.
  EXPECT_EQ(a.BarStart + a.BarEnd + a.Current + a.Empty + a.OpSign + a.StatSign, "||#-><");
  // The current theme is one of the map's entries, and stays the same.
  const ProgressTheme* current = &CurrentTheme();
  EXPECT_TRUE(current == &u || current == &a);
  // Compares addresses, so it proves the same object comes back, not merely an equal one.
  EXPECT_EQ(&CurrentTheme(), current);
}

// Logs each callback as one string. The lambdas capture this, so a Recorder must stay in place and
// outlive the use of every consumer it makes.
struct Recorder {
  std::vector<std::string> events;
  Consumer Make() {
    Consumer c;
    c.OnProgress = [this](double a) { events.push_back("progress " + std::to_string(a)); };
    c.OnPauseProgress = [this] { events.push_back("pause"); };
    c.OnResumeProgress = [this] { events.push_back("resume"); };
    c.OnProgressLabel = [this](std::string_view l) { events.push_back("label " + std::string(l)); };
    c.OnMessage = [this](std::string_view level, std::string_view msg) {
      events.push_back(std::string(level) + ": " + std::string(msg));
    };
    return c;
  }
};

// Calls the operations one by one and expects one event for each, in call order. Logf is expected
// at level "info", and Warn at "warning".
TEST(ConsumerTest, EveryOperationReachesItsCallback) {
  Recorder r;
  Consumer c = r.Make();
  c.Progress(0.5);
  c.PauseProgress();
  c.ResumeProgress();
  c.ProgressLabel("file.bin");
  c.Debug("d");
  c.Debugf("d{}", 1);
  c.Info("i");
  c.Infof("i{}", 2);
  c.Logf("l{}", 3);
  c.Warn("w");
  c.Warnf("w{}", 4);
  c.Error("e");
  c.Errorf("e{}", 5);
  // An empty message is still delivered, with nothing after the level.
  c.Infof("");
  const std::vector<std::string> want = {
      "progress 0.500000", "pause", "resume", "label file.bin", "debug: d", "debug: d1", "info: i",
      "info: i2", "info: l3", "warning: w", "warning: w4", "error: e", "error: e5", "info: ",
  };
  EXPECT_EQ(r.events, want);
}

TEST(ConsumerTest, SignedLinesUseTheCurrentTheme) {
  Recorder r;
  Consumer c = r.Make();
  c.Opf("Healing {} dependencies...", 3);
  c.Statf("done in {}", "1s");
  // The expected text is built from the active theme, so the test passes under either locale.
  const ProgressTheme& t = CurrentTheme();
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0], "info: " + t.OpSign + " Healing 3 dependencies...");
  EXPECT_EQ(r.events[1], "info: " + t.StatSign + " done in 1s");
  // With the ascii theme a result line starts with "<" and one blank.
  EXPECT_EQ(Themes().at("ascii").StatSign + " x", "< x");
}

// Formatting an argument of this type counts, so a test can see whether
// the formatting ran.
struct Probe {
  // A pointer, because format receives the probe as const yet has to change the count.
  int* formatted;
};

}  // namespace
}  // namespace quarn::state

// A specialisation of fmt::formatter cannot be declared inside quarn::state, so the namespaces are
// closed around it and reopened for the tests that use it.
template <>
struct fmt::formatter<quarn::state::Probe> {
  // Returning begin consumes no format options, so only a plain "{}" fits.
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const quarn::state::Probe& p, Ctx& ctx) const {
    ++*p.formatted;
    return fmt::format_to(ctx.out(), "probe");
  }
};

namespace quarn::state {
namespace {

// Runs the operations against an empty consumer, then a null one, and expects the probe count to
// stay 0. The later parts set one callback, then all of them, to show that the count can rise and
// that zero is meaningful.
TEST(ConsumerTest, AbsentCallbacksAndConsumersDoNothing) {
  int formatted = 0;
  Probe probe{&formatted};
  Consumer empty;
  empty.Progress(0.5);
  empty.PauseProgress();
  empty.ResumeProgress();
  empty.ProgressLabel("x");
  empty.Info("x");
  empty.Debugf("{}", probe);
  empty.Infof("{}", probe);
  empty.Logf("{}", probe);
  empty.Warnf("{}", probe);
  empty.Errorf("{}", probe);
  empty.Opf("{}", probe);
  empty.Statf("{}", probe);
  // The returned callback must be callable even though OnProgress is empty.
  empty.CountCallback(10)(5);
  EXPECT_EQ(formatted, 0);

  const Consumer* none = nullptr;
  Progress(none, 0.5);
  PauseProgress(none);
  ResumeProgress(none);
  ProgressLabel(none, "x");
  Debug(none, "x");
  Info(none, "x");
  Warn(none, "x");
  Error(none, "x");
  Debugf(none, "{}", probe);
  Infof(none, "{}", probe);
  Logf(none, "{}", probe);
  Warnf(none, "{}", probe);
  Errorf(none, "{}", probe);
  Opf(none, "{}", probe);
  Statf(none, "{}", probe);
  CountCallback(none, 10)(5);
  EXPECT_EQ(formatted, 0);

  // Only the progress callback set: messages stay silent and unformatted.
  std::vector<double> seen;
  Consumer progress_only;
  progress_only.OnProgress = [&](double a) { seen.push_back(a); };
  progress_only.Infof("{}", probe);
  Progress(&progress_only, 0.25);
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(seen, std::vector<double>{0.25});

  // Through a present consumer the free functions do format.
  Recorder r;
  Consumer c = r.Make();
  Warnf(&c, "{}", probe);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(r.events, std::vector<std::string>{"warning: probe"});
}

TEST(ConsumerTest, CountCallback) {
  std::vector<double> seen;
  Consumer c;
  c.OnProgress = [&](double a) { seen.push_back(a); };
  auto cb = c.CountCallback(200);
  cb(50);
  cb(200);
  cb(0);
  // Exact comparison works because 50/200, 200/200 and 0/200 are all exact in binary. A count of 0
  // is reported; only a total of 0 is silent.
  EXPECT_EQ(seen, (std::vector<double>{0.25, 1.0, 0.0}));

  // Large totals divide in double precision.
  seen.clear();
  // 2^53 + 1 has no exact double. Count and total round to the same value, so the quotient is
  // still exactly 1.
  const int64_t big = (int64_t(1) << 53) + 1;
  c.CountCallback(big)(big);
  EXPECT_EQ(seen, std::vector<double>{1.0});

  // A total of 0 has no finite fraction: nothing is reported.
  seen.clear();
  auto zero = c.CountCallback(0);
  zero(0);
  zero(10);
  EXPECT_TRUE(seen.empty());

  // The callback keeps its own copy of OnProgress and outlives the consumer.
  seen.clear();
  CountCallbackFunc kept;
  {
    Consumer temp;
    temp.OnProgress = [&](double a) { seen.push_back(a); };
    kept = CountCallback(&temp, 4);
  }
  // temp is gone by now, so this call works only through the copied OnProgress. The seen vector it
  // captures by reference is still alive.
  kept(1);
  EXPECT_EQ(seen, std::vector<double>{0.25});
}

}  // namespace
}  // namespace quarn::state
