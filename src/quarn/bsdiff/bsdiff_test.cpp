/*
 * Tests the diff, the patch and the suffix search beneath the diff, singly and as a round trip.
 * Diff turns two byte strings into a list of controls, passing each through its wire encoding, and
 * Apply plays such a list back over the old bytes. Some tests check exact controls, others the
 * rebuilt file, an error's text or the progress labels. The generators have fixed seeds, so each
 * run sees the same bytes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/buffer.h"
#include "quarn/bsdiff/diff.h"
#include "quarn/bsdiff/patch.h"
#include "quarn/bsdiff/psa.h"
#include "quarn/state/consumer.h"
#include "quarn/wire/messages.h"
#include "testing/error_of_test.h"
#include "webrig/progress/format.h"

namespace quarn::bsdiff {
namespace {

using Bytes = std::vector<std::byte>;

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = std::byte(static_cast<uint8_t>(rng()));
  return v;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t len) { return Bytes(b.begin() + from, b.begin() + from + len); }

// Mutates about one byte in `every`, like a rebuilt binary's shifted addresses.
Bytes Sprinkle(Bytes b, size_t every, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < b.size(); i += every) {
    // Picks one place in each window of `every` bytes. For 10 bytes and every 4 the windows start
    // at 0, 4 and 8, and a pick of 10 or 11 in the last one changes nothing. The XOR value is not
    // zero, so a picked byte does change.
    size_t j = i + rng() % every;
    if (j < b.size()) b[j] ^= std::byte{0x5a};
  }
  return b;
}


// The series as it would travel: every control encoded, decoded again.
std::vector<wire::Control> Diff(const Bytes& old_data, const Bytes& new_data, int partitions,
                                DiffStats* stats = nullptr) {
  DiffContext dc;
  dc.Partitions = partitions;
  dc.Stats = stats;
  core::io::BytesReader o{core::io::ConstByteSpan(old_data)};
  core::io::BytesReader n{core::io::ConstByteSpan(new_data)};
  std::vector<wire::Control> out;
  dc.Do(o, n, [&](const wire::Message& m) {
    std::string enc;
    m.Encode(enc);
    wire::Control c;
    c.Decode(enc);
    out.push_back(std::move(c));
  }, nullptr);
  return out;
}

Bytes Apply(const Bytes& old_data, const std::vector<wire::Control>& series, int64_t new_size) {
  PatchContext pc;
  core::io::BytesReader o{core::io::ConstByteSpan(old_data)};
  core::io::BufferWriter w;
  size_t next = 0;
  pc.Patch(o, w, new_size, [&](wire::Message& m) {
    auto& c = dynamic_cast<wire::Control&>(m);
    if (next >= series.size()) throw core::ErrEOF();
    c = series[next++];
  });
  // A patch that returns without error must have taken the whole list, the Eof control included.
  EXPECT_EQ(next, series.size());
  return Bytes(w.Bytes().begin(), w.Bytes().end());
}

wire::Control Ctl(Bytes add, Bytes copy, int64_t seek, bool eof = false) {
  wire::Control c;
  c.Add = std::move(add);
  c.Copy = std::move(copy);
  c.Seek = seek;
  c.Eof = eof;
  return c;
}

struct Pair {
  const char* name;
  Bytes old_data;
  Bytes new_data;
};

// Each pair sets up another relation between old and new. "grown" inserts 40000 new bytes at
// offset 100000; "shrunk" keeps 0 to 50000, 120000 to 220000 and 250000 to 300000 of the base.
std::vector<Pair> Pairs() {
  Bytes base = Random(300 * 1024, 1);
  return {
      {"random", Random(200 * 1024, 2), Random(250 * 1024, 3)},
      {"shifted", base, Cat({Random(777, 4), base})},
      {"grown", base, Cat({Slice(base, 0, 100000), Random(40000, 5), Slice(base, 100000, base.size() - 100000)})},
      {"shrunk", base, Cat({Slice(base, 0, 50000), Slice(base, 120000, 100000), Slice(base, 250000, 50000)})},
      {"edited", base, Sprinkle(base, 997, 6)},
      {"identical", base, base},
      {"zero-filled", Bytes(400 * 1024), Bytes(333 * 1024)},
      {"zeros to data", Bytes(64 * 1024), base},
      {"old empty", {}, Random(1000, 7)},
      {"new empty", base, {}},
      {"both empty", {}, {}},
      {"one byte each", Bytes{std::byte{1}}, Bytes{std::byte{2}}},
  };
}

// Checks the shape of the series as well as the result: Eof stands on the last control alone, and
// Add and Copy together never exceed 128 KiB in one control. The partition count, 0 included, must
// make no difference to the rebuilt file.
TEST(Bsdiff, DiffThenApplyGivesNewFile) {
  for (const Pair& pair : Pairs()) {
    for (int partitions : {0, 1, 3, 8}) {
      SCOPED_TRACE(std::string(pair.name) + " partitions " + std::to_string(partitions));
      auto series = Diff(pair.old_data, pair.new_data, partitions);
      ASSERT_FALSE(series.empty());
      EXPECT_TRUE(series.back().Eof);
      for (size_t i = 0; i + 1 < series.size(); ++i) {
        ASSERT_FALSE(series[i].Eof);
        ASSERT_LE(series[i].Add.size() + series[i].Copy.size(), 128u * 1024);
      }
      EXPECT_EQ(Apply(pair.old_data, series, static_cast<int64_t>(pair.new_data.size())), pair.new_data);
    }
  }
}

TEST(Bsdiff, SimilarDataMakesSmallCopies) {
  Bytes base = Random(300 * 1024, 11);
  Bytes edited = Sprinkle(base, 4096, 12);
  // 300 KiB in windows of 4096 makes 75 edits at most, so the limit leaves room for some copying
  // around each, yet lies far below the 307200 bytes of the file.
  size_t copied = 0;
  for (const auto& c : Diff(base, edited, 2)) copied += c.Copy.size();
  EXPECT_LT(copied, 4096u) << "edits in place should travel as add data, not copies";
}

TEST(Bsdiff, IdenticalDataIsOneZeroAdd) {
  Bytes data = Random(1000, 21);
  // Add holds new minus old, so equal data gives 1000 zero bytes, which is what Bytes(1000) is.
  auto series = Diff(data, data, 1);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].Add, Bytes(1000));
  EXPECT_TRUE(series[0].Copy.empty());
  EXPECT_EQ(series[0].Seek, 0);
  EXPECT_TRUE(series[1].Eof);
  EXPECT_TRUE(series[1].Add.empty());
}

TEST(Bsdiff, MatchFarIntoOldStartsWithSeek) {
  Bytes old_data = Random(10000, 22);
  Bytes new_data = Slice(old_data, 5000, 1000);
  auto series = Diff(old_data, new_data, 1);
  // A control's Seek moves the old position after its Add and Copy, so reaching offset 5000 before
  // the first Add takes a control that does nothing else.
  ASSERT_EQ(series.size(), 3u);
  EXPECT_TRUE(series[0].Add.empty());
  EXPECT_TRUE(series[0].Copy.empty());
  EXPECT_EQ(series[0].Seek, 5000);
  EXPECT_EQ(series[1].Add, Bytes(1000));
  EXPECT_TRUE(series[2].Eof);
}

TEST(Bsdiff, EveryBlockStartsAtOldZero) {
  // One byte over 128 KiB makes two blocks. The first Add leaves the old position at 131072, and
  // the Seek of -131072 takes it back to 0 for the second.
  Bytes data = Random(128 * 1024 + 1, 23);
  auto series = Diff(data, data, 1);
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].Add.size(), 128u * 1024);
  EXPECT_EQ(series[0].Seek, -128 * 1024) << "the second block's first match reads from old position 0";
  EXPECT_EQ(Apply(data, series, static_cast<int64_t>(data.size())), data);
}

TEST(Bsdiff, EmptyNewIsOneEmptyControl) {
  auto series = Diff(Random(100, 24), {}, 1);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_TRUE(series[0].Add.empty() && series[0].Copy.empty() && series[0].Seek == 0 && !series[0].Eof);
  EXPECT_TRUE(series[1].Eof);
}

// The callback throws on its first, third or twentieth call. Do must pass that error up unchanged
// and make no further call: the lambda refers to `calls` and `fail_at`, which are gone once the
// loop moves on.
TEST(Bsdiff, FailingWriterStopsEveryThread) {
  Bytes base = Random(2 * 1024 * 1024, 31);
  Bytes edited = Sprinkle(base, 300, 32);
  for (int fail_at : {1, 3, 20}) {
    DiffContext dc;
    dc.Partitions = 2;
    core::io::BytesReader o{core::io::ConstByteSpan(base)};
    core::io::BytesReader n{core::io::ConstByteSpan(edited)};
    int calls = 0;
    std::string err = testing_support::ErrorOf([&] {
      dc.Do(o, n, [&](const wire::Message&) {
        if (++calls == fail_at) throw core::New("upload broke");
      }, nullptr);
    });
    EXPECT_EQ(err, "upload broke");
    EXPECT_EQ(calls, fail_at) << "no callback after the failing one";
  }
}

TEST(Bsdiff, StatsAccumulate) {
  DiffStats stats;
  Bytes old_data = Random(50000, 41);
  // The first 30000 bytes repeat the old data and the last 100 are random, so the longest Add is
  // 30000. The second Diff shares `stats`: its 10-byte inputs cannot raise the maximum, while the
  // two times are sums and must grow.
  Bytes new_data = Cat({Slice(old_data, 0, 30000), Random(100, 42)});
  Diff(old_data, new_data, 1, &stats);
  EXPECT_EQ(stats.BiggestAdd, 30000);
  core::Duration sorting = stats.TimeSpentSorting;
  core::Duration scanning = stats.TimeSpentScanning;
  EXPECT_GT(sorting.Nanoseconds(), 0);
  EXPECT_GT(scanning.Nanoseconds(), 0);
  Diff(Random(10, 43), Random(10, 44), 1, &stats);
  EXPECT_EQ(stats.BiggestAdd, 30000) << "a maximum over calls";
  EXPECT_GT(stats.TimeSpentSorting.Nanoseconds(), sorting.Nanoseconds());
  EXPECT_GT(stats.TimeSpentScanning.Nanoseconds(), scanning.Nanoseconds());
}

TEST(Bsdiff, ProgressLabelsNameBlocks) {
  struct Case {
    size_t old_len, new_len;
    int partitions;
    std::string scanning;
  };
  // With 4 partitions, 10 bytes go in blocks of 2 B, which makes five, and 3 bytes in blocks of 1
  // B, not 0. 131073 bytes need a second block for the one byte over, though the label still
  // rounds the size to 128.00 KiB.
  const Case cases[] = {
      {1000, 10, 1, "Scanning 10 B (1 blocks of 128.00 KiB)..."},
      {6, 10, 4, "Scanning 10 B (5 blocks of 2 B)..."},
      {100, 3, 4, "Scanning 3 B (3 blocks of 1 B)..."},
      {1000, 128 * 1024 + 1, 1, "Scanning 128.00 KiB (2 blocks of 128.00 KiB)..."},
      {1000, 0, 1, "Scanning 0 B (0 blocks of 128.00 KiB)..."},
  };
  for (const Case& c : cases) {
    Bytes old_data = Random(c.old_len, 91);
    Bytes new_data = Random(c.new_len, 92);
    std::vector<std::string> labels;
    state::Consumer consumer;
    consumer.OnProgressLabel = [&](std::string_view l) { labels.emplace_back(l); };
    DiffContext dc;
    dc.Partitions = c.partitions;
    core::io::BytesReader o{core::io::ConstByteSpan(old_data)};
    core::io::BytesReader n{core::io::ConstByteSpan(new_data)};
    dc.Do(o, n, [](const wire::Message&) {}, &consumer);
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0], "Sorting " + webrig::progress::FormatBytes(static_cast<int64_t>(c.old_len)) + "...");
    EXPECT_EQ(labels[1], "Preparing to scan " + webrig::progress::FormatBytes(static_cast<int64_t>(c.new_len)) + "...");
    EXPECT_EQ(labels[2], c.scanning);
  }
}

TEST(Bsdiff, MemoryLimitIsAClearError) {
  Bytes data = Random(100000, 51);
  // 50000 is less than one of the 100000-byte inputs. 300000 holds both, so that case is refused
  // only if the memory needed beyond the inputs counts too. In neither may a control reach the
  // callback.
  for (int64_t limit : {int64_t{50000}, int64_t{300000}}) {
    DiffContext dc;
    dc.MemoryLimit = limit;
    core::io::BytesReader o{core::io::ConstByteSpan(data)};
    core::io::BytesReader n{core::io::ConstByteSpan(data)};
    bool called = false;
    std::string err = testing_support::ErrorOf([&] { dc.Do(o, n, [&](const wire::Message&) { called = true; }, nullptr); });
    EXPECT_NE(err.find("exceeds the memory limit"), std::string::npos) << err;
    EXPECT_FALSE(called);
  }
}

TEST(Bsdiff, UnseekableInputsGrowAsTheyCome) {
  struct Stream final : core::io::Reader {
    explicit Stream(const Bytes& b) : r(core::io::ConstByteSpan(b)) {}
    // Returns at most 70000 bytes a call, so the old data of 3145745 bytes takes at least 45
    // reads, and nothing in the type tells its length beforehand.
    size_t Read(core::io::ByteSpan buf) override { return r.Read(buf.first(std::min<size_t>(buf.size(), 70000))); }
    core::io::BytesReader r;
  };
  Bytes old_data = Random(3 * 1024 * 1024 + 17, 101);
  Bytes new_data = Cat({Random(5000, 102), old_data});
  Stream o(old_data), n(new_data);
  DiffContext dc;
  std::vector<wire::Control> series;
  dc.Do(o, n, [&](const wire::Message& m) { series.push_back(dynamic_cast<const wire::Control&>(m)); }, nullptr);
  EXPECT_EQ(Apply(old_data, series, static_cast<int64_t>(new_data.size())), new_data);
}

TEST(Bsdiff, ReadErrorPassesUp) {
  struct Broken final : core::io::Reader {
    size_t Read(core::io::ByteSpan) override { throw core::New("read failed"); }
  } broken;
  core::io::BytesReader n{std::string_view("abc")};
  DiffContext dc;
  EXPECT_EQ(testing_support::ErrorOf([&] { dc.Do(broken, n, [](const wire::Message&) {}, nullptr); }), "read failed");
}

TEST(Psa, Partitions) {
  Bytes six = Random(6, 61);
  SuffixStorage storage;
  auto span = std::span(reinterpret_cast<const uint8_t*>(six.data()), six.size());
  PSA psa = NewPSA(4, span, storage);
  // 6 / 4 rounds down to 1, so three partitions hold one suffix each and the last takes the other
  // three, 3 to 6.
  EXPECT_EQ(psa.boundaries(), (std::vector<int64_t>{0, 1, 2, 3, 6}));
}

TEST(Psa, SearchQuirks) {
  auto u8 = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  // "abc" sorted: a(0) bc(1) c(2). "zzz" sorts above all: greatest suffix, length 1.
  std::string abc = "abc";
  int32_t sa[3] = {0, 1, 2};
  // The expected length is 1 although "zzz" and "c" share no byte, so code that calls search
  // cannot read a nonzero length as proof of a match.
  SearchResult r = search(sa, u8(abc), u8("zzz"), 0, 3);
  EXPECT_EQ(r.pos, 2);
  EXPECT_EQ(r.len, 1);
  r = search(sa, u8(abc), u8("bcd"), 0, 3);
  EXPECT_EQ(r.pos, 1);
  EXPECT_EQ(r.len, 2);
  std::string one = "q";
  int32_t sa1[1] = {0};
  r = search(sa1, u8(one), u8("x"), 0, 1);
  EXPECT_EQ(r.pos, 0);
  EXPECT_EQ(r.len, 1);
  EXPECT_EQ(matchlen(u8("abcdefghijkl"), u8("abcdefghijXl")), 10);
  EXPECT_EQ(matchlen(u8("abc"), u8("abcdef")), 3);

  SuffixStorage storage;
  PSA empty = NewPSA(1, {}, storage);
  r = empty.Search(u8("abc"));
  EXPECT_EQ(r.len, 0);
}

TEST(Patch, HostileSeries) {
  Bytes old_data = Random(100, 71);
  struct Case {
    const char* name;
    std::vector<wire::Control> series;
    int64_t new_size;
    std::string want;  // error text, or "" for success
  };
  // After a seek to 96 in the 100 old bytes, 4 of the 10 Add bytes can be read. An offset of -5 is
  // an error once a control with data follows, but not when just the Eof does. Two seeks of
  // INT64_MAX must stop at that value instead of wrapping round. The last two cases compare the
  // bytes written, 90 and 101, with the expected 100.
  const Case cases[] = {
      {"only eof", {Ctl({}, {}, 0, true)}, 0, ""},
      {"seek only moves", {Ctl({}, {}, 90), Ctl(Bytes(10), {}, 0), Ctl({}, {}, 0, true)}, 10, ""},
      {"add past end", {Ctl({}, {}, 96), Ctl(Bytes(10), {}, 0), Ctl({}, {}, 0, true)}, 10,
       "bsdiff-add: expected to copy 10 bytes but copied 4"},
      {"negative offset", {Ctl({}, {}, -5), Ctl({}, Bytes(1), 0), Ctl({}, {}, 0, true)}, 1,
       "invalid seek to -5, must be in [0,100]"},
      {"negative offset unused", {Ctl({}, {}, -5), Ctl({}, {}, 0, true)}, 0, ""},
      {"seek overflow", {Ctl({}, {}, INT64_MAX), Ctl({}, {}, INT64_MAX), Ctl(Bytes(1), {}, 0), Ctl({}, {}, 0, true)}, 1,
       "invalid seek to 9223372036854775807, must be in [0,100]"},
      {"short", {Ctl({}, Bytes(90), 0), Ctl({}, {}, 0, true)}, 100,
       "bsdiff: expected new file to be 100, was 90 (10 B difference)"},
      {"long", {Ctl({}, Bytes(101), 0), Ctl({}, {}, 0, true)}, 100,
       "bsdiff: expected new file to be 100, was 101 (-1 B difference)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = testing_support::ErrorOf([&] { Apply(old_data, c.series, c.new_size); });
    EXPECT_EQ(err, c.want.empty() ? "no error" : c.want);
  }
}

TEST(Patch, AddIsModulo256) {
  Bytes old_data{std::byte{0xff}, std::byte{0x10}};
  // 0xff + 0x02 is 0x101 and keeps 0x01; 0x10 + 0xf0 is 0x100 and keeps 0x00. The copied x follows
  // the added bytes.
  auto got = Apply(old_data, {Ctl({std::byte{0x02}, std::byte{0xf0}}, {std::byte{'x'}}, 0), Ctl({}, {}, 0, true)}, 3);
  EXPECT_EQ(got, (Bytes{std::byte{0x01}, std::byte{0x00}, std::byte{'x'}}));
}

TEST(Patch, ResumesFromSavedOffset) {
  Bytes old_data = Random(400 * 1024, 81);
  Bytes new_data = Cat({Slice(old_data, 200000, 150000), Random(5000, 82), Slice(old_data, 10, 100000)});
  auto series = Diff(old_data, new_data, 1);
  ASSERT_GT(series.size(), 3u);
  const size_t cut = series.size() / 2;

  PatchContext pc;
  core::io::BytesReader o{core::io::ConstByteSpan(old_data)};
  core::io::BufferWriter first;
  auto ipc = pc.NewIndividualPatchContext(o, 0, first);
  for (size_t i = 0; i < cut; ++i) ipc.Apply(series[i]);
  // The one value carried over to the second context, along with the controls from `cut` on.
  const int64_t saved = ipc.OldOffset;

  core::io::BufferWriter rest;
  auto resumed = pc.NewIndividualPatchContext(o, saved, rest);
  for (size_t i = cut; i + 1 < series.size(); ++i) resumed.Apply(series[i]);
  Bytes got(first.Bytes().begin(), first.Bytes().end());
  got.insert(got.end(), rest.Bytes().begin(), rest.Bytes().end());
  EXPECT_EQ(got, new_data);
}

}  // namespace
}  // namespace quarn::bsdiff

namespace quarn::bsdiff {
namespace {

// The setting is read once per process, so the check runs in a fresh one.
TEST(PatchDeathTest, HitRateLineWithLruStats) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each of the four controls adds one byte and seeks back by one, so old byte 0 is read four
  // times: one miss and three hits, 75%. The threadsafe style starts the test binary anew, so the
  // variable is set before the patch code reads it. stdout is flushed by hand because _Exit need
  // not do it.
  EXPECT_EXIT(
      {
        setenv("BOLVIN_LRU_STATS", "1", 1);
        dup2(2, 1);  // the line goes to standard output; death tests read standard error
        Bytes old_data = Random(100, 111);
        std::vector<wire::Control> series(4, Ctl(Bytes(1), {}, -1));
        series.push_back(Ctl({}, {}, 0, true));
        Apply(old_data, series, 4);
        std::fflush(stdout);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\n75\\.00% hit rate\n$");
}

}  // namespace
}  // namespace quarn::bsdiff
