/*
 * Holds Duration and Time to tables of inputs with the exact text or number expected of them.
 * Parsing and formatting are also run against each other, so that a value must survive the trip to
 * text and back. The ends of the 64-bit nanosecond range, times before 1970 and cut-off input have
 * checks of their own. The tests share only the two limits below and do not depend on their order;
 * the one that changes TZ puts it back before it ends.
 */
#include "core/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>

#include "core/error.h"

namespace core {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// This lies one further from zero than kMax, so the negative end needs its own rows.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationTest, String) {
  struct Case {
    const char* want;
    Duration d;
  };
  // Below one second the largest fitting unit is used; above it, zero parts between or after
  // larger ones are still written, as in "1h0m0s". The last row guards the sign handling: the
  // magnitude of kMin, 9223372036854775808, does not fit in int64_t, so plain negation would
  // overflow.
  const Case cases[] = {
      {"0s", Duration(0)},
      {"1ns", Duration(1)},
      {"999ns", Duration(999)},
      {"1.1\u00b5s", Duration(1100)},
      {"2\u00b5s", kMicrosecond * 2},
      {"2.2ms", kMicrosecond * 2200},
      {"1.234567ms", Duration(1234567)},
      {"500ms", kMillisecond * 500},
      {"3.3s", kMillisecond * 3300},
      {"1m30.5s", kMinute + kMillisecond * 30500},
      {"4m5s", kMinute * 4 + kSecond * 5},
      {"4m5.001s", kMinute * 4 + kMillisecond * 5001},
      {"5h6m7.001s", kHour * 5 + kMinute * 6 + kMillisecond * 7001},
      {"8m0.000000001s", kMinute * 8 + kNanosecond},
      {"1h0m0s", kHour},
      {"-1.5s", Duration(-1500000000)},
      {"-1ns", Duration(-1)},
      {"2562047h47m16.854775807s", Duration(kMax)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.String(), c.want) << c.d.Nanoseconds();
}

TEST(DurationTest, ParseValid) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // Units add up in whatever order they come: "10.5s4m" is 240 s plus 10.5 s. "9007199254740993ns"
  // is 2^53 + 1, which a double cannot hold, so whole numbers must not pass through one. The last
  // two rows have more fraction digits than 64 bits can take and must still come out right to the
  // nanosecond.
  const Case cases[] = {
      {"0", 0},
      {"5s", 5 * kSecond.Nanoseconds()},
      {"-5s", -5 * kSecond.Nanoseconds()},
      {"+5s", 5 * kSecond.Nanoseconds()},
      {"-0", 0},
      {"5.6s", 5600000000},
      {"5.s", 5000000000},
      {".5s", 500000000},
      {"1.004s", 1004000000},
      {"100.00100s", 100001000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\u00b5s", 12000},
      {"12\u03bcs", 12000},
      {"13ms", 13000000},
      {"15m", 15 * kMinute.Nanoseconds()},
      {"16h", 16 * kHour.Nanoseconds()},
      {"3h30m", (3 * 60 + 30) * kMinute.Nanoseconds()},
      {"10.5s4m", 4 * kMinute.Nanoseconds() + 10500000000},
      {"-2m3.4s", -(2 * kMinute.Nanoseconds() + 3400000000)},
      {"1h2m3s4ms5us6ns", kHour.Nanoseconds() + 2 * kMinute.Nanoseconds() + 3004005006},
      {"0.3333333333333333333h", 20 * kMinute.Nanoseconds()},
      {"9007199254740993ns", (int64_t(1) << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", 6 * kMinute.Nanoseconds()},
      {"0.830103483285477580700h", 49 * kMinute.Nanoseconds() + 48 * kSecond.Nanoseconds() + 372539827},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDuration(c.in).Nanoseconds(), c.want) << c.in;
  }
  // String and ParseDuration are inverses.
  for (int64_t ns : {int64_t(0), int64_t(1), int64_t(1500), int64_t(90500000000), kMax, kMin}) {
    // For example, 90500000000 is written as "1m30.5s" and must be read back as the same count.
    EXPECT_EQ(ParseDuration(Duration(ns).String()).Nanoseconds(), ns);
  }
}

TEST(DurationTest, ParseInvalid) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The limits are tried from just outside: 9223372036854775808ns is one too many, though the same
  // digits are valid after a minus sign, and 9223372036854776us is 193 ns too many. The literals
  // with "\xff" are split in two because the hex escape would otherwise swallow the letters f that
  // follow it.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"1.5\"x", R"(time: unknown unit "\"x" in duration "1.5\"x")"},
  };
  for (const Case& c : cases) {
    try {
      ParseDuration(c.in);
      // Reached only when nothing was thrown; without it, input that is wrongly accepted would
      // pass the test.
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const Error& e) {
      EXPECT_EQ(e.Message(), c.want);
    }
  }
}

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  // The product, -62135596800 times 10^9, is far below the 64-bit range; adding 2^64 three times
  // gives this value.
  EXPECT_EQ(zero.UnixNano(), -6795364578871345152);  // wrapped, as Go gives
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_TRUE(Time::Parse3339("0001-01-01T00:00:00Z").IsZero());
  EXPECT_EQ(Time::Parse3339("0001-01-01T00:00:00Z"), zero);
}

TEST(TimeTest, Rfc3339RoundTrip) {
  struct Case {
    const char* in;
    int64_t unix_seconds;
    int32_t offset;
    const char* nano;  // Format3339Nano of the parsed value
    const char* plain;  // Format3339
  };
  // The offset is taken off to get the instant: for +05:30, 1136214245 - 19800 = 1136194445. Half
  // a second before the epoch is second -1 plus 500000000 ns, as the fraction counts forward.
  // "+00:00" comes back as "Z", because only the offset's value is kept. The year 9999 row already
  // lies in year 10000 in UTC, yet must print in its own zone.
  const Case cases[] = {
      {"2009-11-10T23:00:00Z", 1257894000, 0, "2009-11-10T23:00:00Z", "2009-11-10T23:00:00Z"},
      {"2006-01-02T15:04:05.123456789+05:30", 1136194445, 19800,
       "2006-01-02T15:04:05.123456789+05:30", "2006-01-02T15:04:05+05:30"},
      {"2006-01-02T15:04:05.120-07:00", 1136239445, -25200, "2006-01-02T15:04:05.12-07:00",
       "2006-01-02T15:04:05-07:00"},
      {"2006-01-02T15:04:05.000000001Z", 1136214245, 0, "2006-01-02T15:04:05.000000001Z",
       "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.000Z", 1136214245, 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      // Digits past the ninth are dropped, as Go does.
      {"2006-01-02T15:04:05.1234567899Z", 1136214245, 0, "2006-01-02T15:04:05.123456789Z",
       "2006-01-02T15:04:05Z"},
      {"1969-12-31T23:59:59.5Z", -1, 0, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {"2000-02-29T00:00:00+00:00", 951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"9999-12-31T23:59:59-23:59", 253402387139, -86340, "9999-12-31T23:59:59-23:59",
       "9999-12-31T23:59:59-23:59"},
  };
  for (const Case& c : cases) {
    Time t = Time::Parse3339(c.in);
    EXPECT_EQ(t.Unix(), c.unix_seconds) << c.in;
    EXPECT_EQ(t.Offset(), c.offset) << c.in;
    EXPECT_EQ(t.Format3339Nano(), c.nano) << c.in;
    EXPECT_EQ(t.Format3339(), c.plain) << c.in;
    // Compared with == and not Equal, so that a lost offset fails too.
    EXPECT_EQ(Time::Parse3339(t.Format3339Nano()), t) << c.in;
    ASSERT_TRUE(Time::TryParse3339(c.in).has_value());
  }
  // The same instant in two zones: Equal, but not ==.
  Time a = Time::Parse3339("2006-01-02T15:04:05+01:00");
  Time b = Time::Parse3339("2006-01-02T14:04:05Z");
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.UTC(), b);
  // UnixNano carries no offset, so 3600 has to be given again for == to hold.
  EXPECT_EQ(Time::FromUnixNano(a.UnixNano(), 3600), a);
}

TEST(TimeTest, Rfc3339Invalid) {
  // The middle part of the syntax errors; out-of-range and extra-text errors go without it.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": )";
  struct Case {
    const char* in;
    std::string want;
  };
  // The quoted remainder shows how far parsing got: "2006-1-02T15:04:05Z" stops at
  // "1-02T15:04:05Z", where a two-digit month is due. Fields of the right shape but with
  // impossible values get a range message instead, as 29 February does because 2006 is no leap
  // year. "+24:00" and "+25:00" are refused in different words, so neither row can stand in for
  // the other.
  const Case cases[] = {
      {"", R"(parsing time "")" + as + R"(cannot parse "" as "2006")"},
      {"2006", R"(parsing time "2006")" + as + R"(cannot parse "" as "-")"},
      {"06-01-02T15:04:05Z", R"(parsing time "06-01-02T15:04:05Z")" + as + R"(cannot parse "06-01-02T15:04:05Z" as "2006")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z")" + as + R"(cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02 15:04:05Z", R"(parsing time "2006-01-02 15:04:05Z")" + as + R"(cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05")" + as + R"(cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05_abc", R"(parsing time "2006-01-02T15:04:05_abc")" + as + R"(cannot parse "_abc" as "Z07:00")"},
      {"2006-01-02T15:04:05Z_abc", R"(parsing time "2006-01-02T15:04:05Z_abc": extra text: "_abc")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-01-32T15:04:05Z", R"(parsing time "2006-01-32T15:04:05Z": day out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T1:04:05Z", R"(parsing time "2006-01-02T1:04:05Z")" + as + R"(cannot parse "1" as "15")"},
      {"2006-01-02T15:04:05+24:00", R"(parsing time "2006-01-02T15:04:05+24:00": timezone hour out of range)"},
      {"2006-01-02T15:04:05+23:60", R"(parsing time "2006-01-02T15:04:05+23:60": timezone minute out of range)"},
      {"2006-01-02T15:04:05+25:00", R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05*01:00", R"(parsing time "2006-01-02T15:04:05*01:00")" + as + R"(cannot parse "*01:00" as "Z07:00")"},
      {"2006-01-02T15:04:05,5Z", R"(parsing time "2006-01-02T15:04:05,5Z")" + as + R"(cannot parse "2006-01-02T15:04:05,5Z" as "2006-01-02T15:04:05Z07:00")"},
      {"2006-01-02T15:04:05.Z", R"(parsing time "2006-01-02T15:04:05.Z")" + as + R"(cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02t15:04:05z", R"(parsing time "2006-01-02t15:04:05z")" + as + R"(cannot parse "t15:04:05z" as "T")"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Time::TryParse3339(c.in).has_value()) << c.in;
    try {
      Time::Parse3339(c.in);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const Error& e) {
      EXPECT_EQ(e.Message(), c.want);
    }
  }
  // Every truncation of a valid stamp is refused without a crash.
  const std::string full = "2006-01-02T15:04:05.123456789+05:30";
  // The loop stops short of the full length, since the whole stamp is valid. The zone comes last,
  // so each cut lacks at least a part of it.
  for (size_t n = 0; n < full.size(); ++n) {
    std::string cut = full.substr(0, n);
    EXPECT_THROW(Time::Parse3339(cut), Error) << cut;
  }
}

TEST(TimeTest, Arithmetic) {
  Time t = Time::FromUnix(10, 900000000);
  // 900000000 + 200000000 is 1100000000 ns, so one second is carried and 100000000 ns remain.
  Time u = t.Add(Duration(200000000));
  EXPECT_EQ(u.Unix(), 11);
  EXPECT_EQ(u.UnixNano(), 11100000000);
  EXPECT_EQ(u.Sub(t).Nanoseconds(), 200000000);
  EXPECT_EQ(t.Add(Duration(-1000000000)).UnixNano(), 9900000000);
  // 900000000 - 900000001 leaves -1, so a second is borrowed: 9 s and 999999999 ns.
  EXPECT_EQ(t.Add(Duration(-900000001)).UnixNano(), 9999999999);
  EXPECT_TRUE(t.Before(u));
  EXPECT_TRUE(u.After(t));
  EXPECT_EQ(u.UnixMilli(), 11100);
  // Sub saturates instead of wrapping.
  EXPECT_EQ(Time::FromUnix(int64_t(1) << 40).Sub(Time()).Nanoseconds(), kMax);
  // 2^40 seconds are about 1.1e21 ns, over a hundred times what a Duration can hold.
  EXPECT_EQ(Time().Sub(Time::FromUnix(int64_t(1) << 40)).Nanoseconds(), kMin);
  auto tp = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1257894000123456789));
  EXPECT_EQ(Time::FromSystem(tp).UnixNano(), 1257894000123456789);
}

TEST(TimeTest, LocalAndStrftime) {
  const char* old_tz = getenv("TZ");
  // Copied, because the setenv below may invalidate the string that getenv returned.
  std::string saved = old_tz ? old_tz : "";
  // POSIX TZ: "UTC-2" is two hours east of UTC.
  setenv("TZ", "XST-2", 1);
  // localtime_r is not required to look at TZ again by itself, so tzset has to follow each change
  // of it.
  tzset();
  Time t = Time::Parse3339("2009-11-10T23:00:00.000001Z");
  Time local = t.Local();
  EXPECT_EQ(local.Offset(), 7200);
  EXPECT_TRUE(local.Equal(t));
  // Two hours on from 23:00 cross midnight, so the date moves as well.
  EXPECT_EQ(local.Format3339Nano(), "2009-11-11T01:00:00.000001+02:00");
  // The blank that ends this format is the caller's and must survive the one that Strftime adds
  // and cuts off.
  EXPECT_EQ(local.Strftime("%Y/%m/%d %H:%M:%S.%f "), "2009/11/11 01:00:00.000001 ");
  EXPECT_EQ(t.Strftime("%Y/%m/%d %H:%M:%S.%f "), "2009/11/10 23:00:00.000001 ");
  // The first ten months of 2009 have 304 days, so 10 November is day 314.
  EXPECT_EQ(t.Strftime("%a %b %e %j %z %Z %%f"), "Tue Nov 10 314 +0000 UTC %f");
  EXPECT_EQ(local.Strftime("%z"), "+0200");
  EXPECT_EQ(t.Strftime(""), "");
  // A TZ that was not set must be unset again, because an empty value is not the same as none.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace core
