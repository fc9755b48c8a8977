// The tests every resumable decoder runs (core/io/saver_reader.h): every
// truncation, bit flips, a save and resume at every safe point, a refused
// save away from one, a checkpoint resumed over another stream, and damaged
// checkpoints refused with their messages.
//
// A decoder's test file gives its traits and instantiates the suite:
//
//   struct Traits {
//     using Reader = ...;      using Checkpoint = ...;
//     static constexpr bool kChecksummed;   // the format checks its output
//     static Bytes Encode(const Bytes& data);   // one stream, several safe points
//     static std::unique_ptr<Reader> New(core::io::BufferedInput& in);
//     static std::unique_ptr<Reader> Resume(Checkpoint c, core::io::BufferedInput& in);
//     static int64_t ReadOffset(const Checkpoint& c);   // where `in` starts
//     static int64_t WriteOffset(const Checkpoint& c);  // bytes delivered before
//     static bool IsDocumented(const core::Error& e);   // its failure kinds
//     static bool IsTruncation(const core::Error& e);   // those of a cut stream
//     static void Register();                            // record types
//     static Checkpoint GoodCheckpoint();   // a fresh one that resumes (over an empty input)
//     static std::vector<CheckpointDamage<Checkpoint>> Damages();  // each refused
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Flate, SaverReaderContract, Traits);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/input.h"
#include "core/io/saver_reader.h"
#include "core/record/json.h"
#include "testing/decoder_testutil_test.h"

namespace testing_support {

inline core::io::ConstByteSpan View(const Bytes& b) { return {b.data(), b.size()}; }

// One way to spoil a good checkpoint, and the message Resume refuses it
// with (empty: any error).
template <class Checkpoint>
struct CheckpointDamage {
  std::string name;
  std::function<void(Checkpoint&)> change;
  std::string want;
};

// Reads `r` to its end into `out`; the failure that ended it, if any.
template <class Reader>
std::optional<core::Error> DrainReader(Reader& r, Bytes& out, size_t chunk = 4096) {
  Bytes buf(chunk);
  try {
    for (;;) {
      core::io::ReadResult res = r.Read(buf);
      out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(res.n));
      if (res.status == core::io::ReadStatus::kEnd) return std::nullopt;
      if (res.status == core::io::ReadStatus::kReadyToSave) {
        ADD_FAILURE() << "stopped for a save nobody asked for";
        return std::nullopt;
      }
    }
  } catch (const core::Error& e) {
    return e;
  }
}

// A failed reader keeps failing the same way, in Read and in Close.
template <class Reader>
void ExpectSticky(Reader& r, const core::Error& err) {
  Bytes buf(100);
  EXPECT_EQ(ErrorText([&] { r.Read(buf); }), err.Message());
  EXPECT_EQ(ErrorText([&] { r.Close(); }), err.Message());
}

template <class T>
class SaverReaderContract : public ::testing::Test {
 protected:
  void SetUp() override { T::Register(); }
};
TYPED_TEST_SUITE_P(SaverReaderContract);

TYPED_TEST_P(SaverReaderContract, EveryTruncationFailsAfterAPrefix) {
  const Bytes data = MakeData(3000, 3);
  const Bytes z = TypeParam::Encode(data);
  for (size_t cut = 0; cut < z.size(); ++cut) {
    PieceInput in(View(z).first(cut), 7);
    std::unique_ptr<typename TypeParam::Reader> r;
    try {
      r = TypeParam::New(in);  // a reader of a header may fail at once
    } catch (const core::Error& e) {
      EXPECT_TRUE(TypeParam::IsTruncation(e)) << cut << ": " << e.Message();
      continue;
    }
    Bytes got;
    std::optional<core::Error> err = DrainReader(*r, got);
    ASSERT_TRUE(err.has_value()) << cut;
    EXPECT_TRUE(TypeParam::IsTruncation(*err)) << cut << ": " << err->Message();
    ASSERT_LE(got.size(), data.size()) << cut;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << cut;
    ExpectSticky(*r, *err);
  }
}

TYPED_TEST_P(SaverReaderContract, BitFlipsFailCleanlyOrDecode) {
  const Bytes data = MakeData(4000, 4);
  const Bytes z = TypeParam::Encode(data);
  for (size_t bit = 0; bit < z.size() * 8; bit += 5) {
    Bytes bad = z;
    bad[bit / 8] ^= std::byte(1u << (bit % 8));
    core::io::SpanInput in(View(bad));
    std::unique_ptr<typename TypeParam::Reader> r;
    try {
      r = TypeParam::New(in);
    } catch (const core::Error& e) {
      EXPECT_TRUE(TypeParam::IsDocumented(e)) << bit << ": " << e.Message();
      continue;
    }
    Bytes got;
    std::optional<core::Error> err = DrainReader(*r, got);
    if (!err) {
      // Only a format without checksums may decode a flip into other bytes.
      if (TypeParam::kChecksummed) {
        EXPECT_TRUE(got == data) << bit;
      }
      continue;
    }
    EXPECT_TRUE(TypeParam::IsDocumented(*err)) << bit << ": " << err->Message();
    ExpectSticky(*r, *err);
  }
}

// Every safe point is saved (through JSON, as checkpoints are stored) and
// resumed in a fresh reader over the stream from the checkpoint's offset.
TYPED_TEST_P(SaverReaderContract, SaveAndResumeAtEverySafePoint) {
  const Bytes data = MakeData(1200000, 5);
  const Bytes z = TypeParam::Encode(data);
  PieceInput in(View(z), 3000);
  auto r = TypeParam::New(in);
  std::vector<std::string> saved;
  Bytes out, buf(50000);
  r->WantSave();
  for (;;) {
    core::io::ReadResult res = r->Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(res.n));
    if (res.status == core::io::ReadStatus::kEnd) break;
    if (res.status != core::io::ReadStatus::kReadyToSave) continue;
    ASSERT_EQ(res.n, 0u);
    ASSERT_EQ(r->Read(buf).status, core::io::ReadStatus::kReadyToSave) << "the stop lasts until Save";
    std::shared_ptr<typename TypeParam::Checkpoint> c = r->Save();
    EXPECT_EQ(TypeParam::WriteOffset(*c), int64_t(out.size()));
    EXPECT_EQ(TypeParam::ReadOffset(*c), r->InputOffset());
    EXPECT_EQ(TypeParam::ReadOffset(*c), int64_t(in.Offset()));
    saved.push_back(core::record::ToJSON(*c));
    r->WantSave();  // served at the next safe point, not this one
  }
  r->Close();
  ASSERT_TRUE(out == data);
  ASSERT_GE(saved.size(), 3u);

  for (size_t i = 0; i < saved.size(); i++) {
    auto c = core::record::FromJSON<typename TypeParam::Checkpoint>(saved[i]);
    const int64_t from = TypeParam::WriteOffset(c);
    PieceInput rest(View(z), 777, size_t(TypeParam::ReadOffset(c)));
    auto again = TypeParam::Resume(std::move(c), rest);
    Bytes tail;
    std::optional<core::Error> err = DrainReader(*again, tail, 40000);
    ASSERT_FALSE(err) << i << ": " << err->Message();
    ASSERT_EQ(size_t(from) + tail.size(), data.size()) << i;
    ASSERT_TRUE(std::equal(tail.begin(), tail.end(), data.begin() + from)) << i;
  }
}

TYPED_TEST_P(SaverReaderContract, SaveAwayFromASafePointIsRefusedAndKeepsTheRequest) {
  const Bytes data = MakeData(1200000, 6);
  const Bytes z = TypeParam::Encode(data);
  core::io::SpanInput in(View(z));
  auto r = TypeParam::New(in);
  r->WantSave();
  try {
    r->Save();
    ADD_FAILURE() << "saved before the first safe point";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, core::io::ErrNotOnBoundary())) << e.Message();
  }
  Bytes buf(1000);
  core::io::ReadResult res;
  int64_t delivered = 0;
  do {
    res = r->Read(buf);
    delivered += int64_t(res.n);
  } while (res.status == core::io::ReadStatus::kOk);
  ASSERT_EQ(res.status, core::io::ReadStatus::kReadyToSave) << "the request was dropped";
  EXPECT_EQ(TypeParam::WriteOffset(*r->Save()), delivered);
}

// A checkpoint of one stream over the bytes of another, from the same
// offset: a format that checks its output refuses the result.
TYPED_TEST_P(SaverReaderContract, ACheckpointOfAnotherStreamIsRefused) {
  if (!TypeParam::kChecksummed) GTEST_SKIP() << "the format has no checksum to tell";
  const Bytes a = MakeData(1200000, 7), b = MakeData(1200000, 8);
  const Bytes za = TypeParam::Encode(a), zb = TypeParam::Encode(b);
  core::io::SpanInput in(View(za));
  auto r = TypeParam::New(in);
  r->WantSave();
  Bytes buf(50000);
  std::shared_ptr<typename TypeParam::Checkpoint> c;
  for (int stops = 0; stops < 2;) {
    core::io::ReadResult res = r->Read(buf);
    ASSERT_NE(res.status, core::io::ReadStatus::kEnd);
    if (res.status != core::io::ReadStatus::kReadyToSave) continue;
    c = r->Save();
    r->WantSave();
    ++stops;
  }
  ASSERT_LT(size_t(TypeParam::ReadOffset(*c)), zb.size());
  core::io::SpanInput other(View(zb).subspan(size_t(TypeParam::ReadOffset(*c))));
  std::optional<core::Error> err;
  try {
    auto again = TypeParam::Resume(*c, other);
    Bytes got;
    err = DrainReader(*again, got);
  } catch (const core::Error& e) {
    err = e;
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(TypeParam::IsDocumented(*err)) << err->Message();
}

TYPED_TEST_P(SaverReaderContract, DamagedCheckpointsAreRefused) {
  using Checkpoint = typename TypeParam::Checkpoint;
  {
    core::io::SpanInput in({});
    EXPECT_NE(TypeParam::Resume(TypeParam::GoodCheckpoint(), in), nullptr);
  }
  for (const CheckpointDamage<Checkpoint>& d : TypeParam::Damages()) {
    Checkpoint cp = TypeParam::GoodCheckpoint();  // a fresh one: a resume may take from what it shares
    d.change(cp);
    core::io::SpanInput in({});
    try {
      TypeParam::Resume(std::move(cp), in);
      ADD_FAILURE() << d.name << " accepted";
    } catch (const core::Error& e) {
      if (!d.want.empty()) {
        EXPECT_EQ(e.Message(), d.want) << d.name;
      }
    }
  }
}

REGISTER_TYPED_TEST_SUITE_P(SaverReaderContract, EveryTruncationFailsAfterAPrefix,
                            BitFlipsFailCleanlyOrDecode, SaveAndResumeAtEverySafePoint,
                            SaveAwayFromASafePointIsRefusedAndKeepsTheRequest,
                            ACheckpointOfAnotherStreamIsRefused, DamagedCheckpointsAreRefused);

}  // namespace testing_support
