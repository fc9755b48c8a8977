/*
 * Checks the word-wise run search against plain byte loops: both forms get the same buffers and
 * must return the same result. The lengths sit around the steps of 8, 32 and 4096 bytes and around
 * the 8192-byte minimum, where an off-by-one would show. Random buffers come from a fixed seed, so
 * a failing round can be repeated.
 */
#include "quarn/pwr/overlay/runs.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace quarn::pwr::overlay::runs_test {
namespace {

using Runs = std::vector<std::pair<size_t, size_t>>;

size_t SimplePrefix(const std::byte* a, const std::byte* b, size_t n) {
  size_t i = 0;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

size_t SimpleSuffix(const std::byte* a, const std::byte* b, size_t n) {
  size_t k = 0;
  while (k < n && a[n - 1 - k] == b[n - 1 - k]) k++;
  return k;
}

// The byte-at-a-time form the writer used to run.
Runs SimpleRuns(const std::byte* a, const std::byte* b, size_t n, size_t min_len) {
  // `same` counts the equal bytes that end just before i, so a run starts at i - same. A run of
  // exactly min_len is dropped, as in LongRuns.
  Runs out;
  size_t same = 0;
  for (size_t i = 0; i < n; i++) {
    if (a[i] == b[i]) {
      same++;
    } else {
      if (same > min_len) out.emplace_back(i - same, i);
      same = 0;
    }
  }
  // A run that reaches the buffer's end meets no differing byte and is reported here.
  if (same > min_len) out.emplace_back(n - same, n);
  return out;
}

const size_t kLengths[] = {0, 1, 7, 8, 9, 15, 16, 31, 32, 33, 63, 64, 65, 4095, 4096, 4097, 8191, 8192, 8193, 131072};

TEST(Runs, PrefixAndSuffixMatchTheSimpleForm) {
  // The 16 spare bytes leave room for the largest length at the largest shift, 131072 + 7.
  std::vector<std::byte> a(131072 + 16, std::byte{0x5a});
  for (size_t n : kLengths) {
    for (size_t shift : {0, 1, 3, 7}) {  // unaligned starts
      // For n = 0, n - 1 wraps to a huge value that the check below drops. A d equal to n leaves
      // the buffers equal.
      std::vector<size_t> diffs = {0, 1, 7, 8, 31, 32, n / 2, n - 1, n};
      for (size_t d : diffs) {
        if (d > n) continue;
        std::vector<std::byte> b(a);
        if (d < n) b[shift + d] = std::byte{0x5b};
        const std::byte* pa = a.data() + shift;
        const std::byte* pb = b.data() + shift;
        EXPECT_EQ(CommonPrefix(pa, pb, n), SimplePrefix(pa, pb, n)) << "n=" << n << " shift=" << shift << " d=" << d;
        EXPECT_EQ(CommonSuffix(pa, pb, n), SimpleSuffix(pa, pb, n)) << "n=" << n << " shift=" << shift << " d=" << d;
      }
    }
  }
}

// Stretches of equal and differing bytes whose lengths sit around the
// probe distance and the minimum run, at every kind of offset.
TEST(Runs, LongRunsMatchTheSimpleForm) {
  std::mt19937_64 rnd(7);
  const size_t stretches[] = {1, 2, 7, 8, 100, 4095, 4096, 4097, 8191, 8192, 8193, 8194, 12288, 20000, 40000};
  for (int round = 0; round < 400; round++) {
    const size_t n = round % 4 == 0 ? kLengths[rnd() % std::size(kLengths)] : 1 + rnd() % 131072;
    std::vector<std::byte> a(n), b(n);
    for (size_t i = 0; i < n; i++) a[i] = static_cast<std::byte>(rnd());
    b = a;
    for (size_t at = rnd() % 9000; at < n;) {
      // The division varies the lengths further and can give 0, in which case two equal stretches
      // join into one.
      size_t differ = stretches[rnd() % std::size(stretches)] / (1 + rnd() % 3);
      // Flipping one bit makes the byte differ whatever its random value is.
      for (size_t i = at; i < std::min(n, at + differ); i++) b[i] = a[i] ^ std::byte{1};
      at += differ + stretches[rnd() % std::size(stretches)];
    }
    // 4095 is kProbe - 1, the smallest minimum LongRuns accepts.
    for (size_t min_len : {size_t{4095}, size_t{4096}, size_t{8192}}) {
      Runs got;
      LongRuns(a.data(), b.data(), n, min_len, [&](size_t s, size_t e) { got.emplace_back(s, e); });
      EXPECT_EQ(got, SimpleRuns(a.data(), b.data(), n, min_len)) << "round " << round << " n=" << n;
    }
  }
}

TEST(Runs, EdgesOfTheBuffer) {
  for (size_t n : kLengths) {
    std::vector<std::byte> a(n, std::byte{1}), b(n, std::byte{1});
    for (size_t cut : {size_t{0}, size_t{1}, n / 3, n > 0 ? n - 1 : 0}) {
      // Drops cuts outside the buffer, which for n = 0 is all of them.
      if (cut >= n) continue;
      std::vector<std::byte> c(b);
      c[cut] = std::byte{2};
      Runs got;
      LongRuns(a.data(), c.data(), n, 8192, [&](size_t s, size_t e) { got.emplace_back(s, e); });
      EXPECT_EQ(got, SimpleRuns(a.data(), c.data(), n, 8192)) << "n=" << n << " cut=" << cut;
    }
    // Fully equal buffers give the single run [0, n) from 8193 bytes on and none up to 8192.
    Runs all;
    LongRuns(a.data(), b.data(), n, 8192, [&](size_t s, size_t e) { all.emplace_back(s, e); });
    EXPECT_EQ(all, SimpleRuns(a.data(), b.data(), n, 8192)) << "n=" << n;
  }
}

}  // namespace
}  // namespace quarn::pwr::overlay::runs_test
