/*
 * Exercises the binary codec through EncodeBinary and both DecodeBinary forms. Small described
 * records give it a type to fill, BodyBuilder and Frame make inputs byte by byte, and ChunkReader
 * and ZeroReader control how a stream delivers them. The tests go from round trips and fixed bytes
 * to struct changes, damaged input, false length claims and limits. Several of them run the same
 * bytes from memory and from a stream and expect the same outcome. The fixture registers the
 * variant type before each test, which the records holding a FlateState depend on.
 */
#include "core/record/binary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "core/record/value.h"

namespace core::record {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::byte>;

// --- records under test ---

struct Window {
  int64_t Woffset = 0;
  uint32_t B = 0;
  std::vector<std::byte> Hist;
  bool Full = false;
};
VESTORIA_RECORD_DECL(Window);
VESTORIA_RECORD(Window) {
  FIELD(Woffset);
  FIELD(B);
  FIELD(Hist);
  FIELD(Full);
}

// The one type registered as a variant. Its Dict holds uint8_t where Window holds std::byte, so
// both vector types that the decoder fills in place get used.
struct FlateState {
  int64_t Roffset = 0;
  std::vector<uint8_t> Dict;
};
VESTORIA_RECORD_DECL(FlateState);
VESTORIA_RECORD(FlateState) {
  FIELD(Roffset);
  FIELD(Dict);
}

struct Entry {
  std::string Path;
  uint32_t Mode = 0;
  std::optional<int64_t> Size;
};
VESTORIA_RECORD_DECL(Entry);
VESTORIA_RECORD(Entry) {
  FIELD(Path);
  FIELD(Mode);
  FIELD(Size);
}

// Every kind the codec knows, with a checkpoint's shape.
struct Checkpoint {
  int64_t Offset = 0;
  uint64_t Big = 0;
  int8_t Small = 0;
  uint16_t Port = 0;
  float Ratio = 0;
  double Progress = 0;
  std::string Name;
  bool Done = false;
  core::Time At;
  core::Duration Took;
  Window Dict;
  std::vector<Entry> Entries;
  // Three states must stay apart here: null, empty and filled.
  std::optional<std::vector<int64_t>> Dists;
  std::map<std::string, int32_t> Counts;
  std::shared_ptr<Window> Shared;
  std::optional<std::string> Note;
  Variant Data;
  Value Extra;
};
VESTORIA_RECORD_DECL(Checkpoint);
VESTORIA_RECORD(Checkpoint) {
  FIELD(Offset);
  FIELD(Big);
  FIELD(Small);
  FIELD(Port);
  FIELD(Ratio);
  FIELD(Progress);
  FIELD(Name).Secret();  // secret only matters to logs: still stored
  FIELD(Done);
  FIELD(At);
  FIELD(Took);
  FIELD(Dict).Embed();
  FIELD(Entries);
  FIELD(Dists);
  FIELD(Counts);
  FIELD(Shared);
  FIELD(Note).NoJSON();
  FIELD(Data);
  FIELD(Extra);
}

// Described but not registered as a variant, so a Value that holds one is written as an object.
struct Pos {
  int64_t Offset = 0;
  bool Full = false;
};
VESTORIA_RECORD_DECL(Pos);
VESTORIA_RECORD(Pos) {
  FIELD(Offset);
  FIELD(Full);
}

// The target of the hand-made inputs.
struct Holder {
  std::vector<std::byte> Hist;
  std::vector<int64_t> Dists;
  Variant Data;
  Value Extra;
  // Unsigned here and signed in Checkpoint, so the same bytes can be tried against both ranges.
  uint8_t Small = 0;
  float F = 0;
  core::Time At;
  std::map<std::string, int32_t> Counts;
};
VESTORIA_RECORD_DECL(Holder);
VESTORIA_RECORD(Holder) {
  FIELD(Hist);
  FIELD(Dists);
  FIELD(Data);
  FIELD(Extra);
  FIELD(Small);
  FIELD(F);
  FIELD(At);
  FIELD(Counts);
}

// Two versions of one struct, as a later build changes it.
struct Gone {
  // StateV2 has no field of this type, so decoding a StateV1 record into it walks all of these
  // through SkipValue.
  std::vector<Entry> Entries;
  std::map<std::string, std::string> Meta;
  Variant Data;
  std::vector<std::byte> Blob;
  core::Time At;
  Value Any;
};
VESTORIA_RECORD_DECL(Gone);
VESTORIA_RECORD(Gone) {
  FIELD(Entries);
  FIELD(Meta);
  FIELD(Data);
  FIELD(Blob);
  FIELD(At);
  FIELD(Any);
}

struct StateV1 {
  int64_t A = 0;
  std::string Removed;
  Gone Old;
  int32_t B = 0;
  int64_t Maybe = 0;
};
VESTORIA_RECORD_DECL(StateV1);
VESTORIA_RECORD(StateV1) {
  FIELD(A);
  FIELD(Removed);
  FIELD(Old);
  FIELD(B);
  FIELD(Maybe);
}

// No field sits at the same index as its StateV1 namesake: A moves from 0 to 2, B from 3 to 0 and
// Maybe from 4 to 1. Decoding therefore has to find them by name.
struct StateV2 {
  int16_t B = 0;               // moved and narrowed
  std::optional<int64_t> Maybe;  // became optional
  uint64_t A = 0;              // became unsigned
  int64_t Added = 7;           // new, with a default
};
VESTORIA_RECORD_DECL(StateV2);
VESTORIA_RECORD(StateV2) {
  FIELD(B);
  FIELD(Maybe);
  FIELD(A);
  FIELD(Added);
}

struct Node {
  int64_t Value = 0;
  std::shared_ptr<Node> Next;
};
VESTORIA_RECORD_DECL(Node);
VESTORIA_RECORD(Node) {
  FIELD(Value);
  FIELD(Next);
}

constexpr std::string_view kFlateName = "test.flate";

void RegisterTestVariants() { RegisterVariant<FlateState>(kFlateName); }

// --- helpers ---

Bytes Pattern(size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so the same arguments give the same
  // bytes on each platform.
  Bytes out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = std::byte(rng() & 0xff);
  return out;
}

Checkpoint Sample(size_t window) {
  Checkpoint c;
  // Zigzag maps this to the largest uint64_t, so it takes the full ten varint bytes.
  c.Offset = std::numeric_limits<int64_t>::min();
  c.Big = std::numeric_limits<uint64_t>::max();
  c.Small = -128;
  c.Port = 65535;
  c.Ratio = -0.0f;
  c.Progress = 0.1;
  // The length is given because the zero byte would end a C string after two characters. The last
  // byte is not valid UTF-8, so text has to pass through as raw bytes.
  c.Name = std::string("na\0me\xff", 6);
  c.Done = true;
  // An offset of 5400 seconds, one and a half hours, is a zone that whole hours could not express.
  c.At = Time::FromUnix(1700000000, 123456789, 3600 + 1800);
  c.Took = Duration(-90 * kSecond.Nanoseconds());
  c.Dict = {.Woffset = 42, .B = 0xdeadbeef, .Hist = Pattern(window, 1), .Full = true};
  // The last entry has a present zero for Size and the one before it has none, so null and 0 must
  // stay apart.
  c.Entries = {{"a/b.txt", 0644, 12}, {"c", 0755, std::nullopt}, {"", 0, 0}};
  c.Dists = std::vector<int64_t>{};  // present but empty: not null
  c.Counts = {{"x", -1}, {"", 2}, {"\xe2\x80\xa8", 3}};
  c.Shared = std::make_shared<Window>(Window{.Woffset = -1, .B = 1, .Hist = {}, .Full = false});
  c.Note = std::nullopt;
  c.Data = Variant::Of(FlateState{.Roffset = 99, .Dict = {1, 2, 3}});
  Value extra = Value::MakeObject();
  // The last number is above the int64_t range, so it has to come back as unsigned.
  extra["z"] = Value(Array{1, -2, 3.5, "x", nullptr, true, std::numeric_limits<uint64_t>::max()});
  extra["a"] = Value::MakeObject();
  extra["r"] = Value::FromRecord(FlateState{.Roffset = 5, .Dict = {}});  // registered: a variant
  c.Extra = extra;
  return c;
}

void ExpectSameCheckpoint(const Checkpoint& got, const Checkpoint& want) {
  EXPECT_EQ(got.Offset, want.Offset);
  EXPECT_EQ(got.Big, want.Big);
  EXPECT_EQ(got.Small, want.Small);
  EXPECT_EQ(got.Port, want.Port);
  // The sample is minus zero, which == cannot tell from zero, so the sign is compared instead.
  EXPECT_EQ(std::signbit(got.Ratio), std::signbit(want.Ratio));
  EXPECT_EQ(got.Progress, want.Progress);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Done, want.Done);
  EXPECT_TRUE(got.At == want.At) << got.At.Format3339Nano();
  EXPECT_EQ(got.Took, want.Took);
  EXPECT_EQ(got.Dict.Woffset, want.Dict.Woffset);
  EXPECT_EQ(got.Dict.B, want.Dict.B);
  EXPECT_EQ(got.Dict.Hist, want.Dict.Hist);
  EXPECT_EQ(got.Dict.Full, want.Dict.Full);
  // The loop indexes both lists, so a size mismatch must stop here. ASSERT returns from this
  // helper only; the calling test goes on.
  ASSERT_EQ(got.Entries.size(), want.Entries.size());
  for (size_t i = 0; i < got.Entries.size(); ++i) {
    EXPECT_EQ(got.Entries[i].Path, want.Entries[i].Path);
    EXPECT_EQ(got.Entries[i].Mode, want.Entries[i].Mode);
    EXPECT_EQ(got.Entries[i].Size, want.Entries[i].Size);
  }
  EXPECT_EQ(got.Dists, want.Dists);
  EXPECT_EQ(got.Counts, want.Counts);
  ASSERT_EQ(got.Shared != nullptr, want.Shared != nullptr);
  if (got.Shared) {
    EXPECT_EQ(got.Shared->Woffset, want.Shared->Woffset);
  }
  EXPECT_EQ(got.Note, want.Note);
  ASSERT_EQ(got.Data.Kind(), want.Data.Kind());
  // The kinds are equal by now, so want.Data holds a FlateState whenever got.Data does.
  if (const auto* f = got.Data.As<FlateState>()) {
    EXPECT_EQ(f->Roffset, want.Data.As<FlateState>()->Roffset);
    EXPECT_EQ(f->Dict, want.Data.As<FlateState>()->Dict);
  }
  // Values are compared through their JSON text. Whether a held record is still a record is
  // checked in ValueKeepsMemberOrderAndHeldRecords.
  EXPECT_EQ(ToJSON(got.Extra), ToJSON(want.Extra));
}

// A whole encoding around a hand-made body.
Bytes Frame(const Bytes& body) {
  // The length is computed from the body, so decoding gets past the header and errors come from
  // the body itself. A body of 300 bytes gets the length bytes AC 02: the low seven bits with the
  // high bit set, then 300 >> 7.
  Bytes out(std::begin(kBinaryMagic), std::end(kBinaryMagic));
  out.push_back(std::byte{kBinaryVersion});
  uint64_t n = body.size();
  while (n >= 0x80) {
    out.push_back(std::byte(static_cast<uint8_t>(n | 0x80)));
    n >>= 7;
  }
  out.push_back(std::byte(static_cast<uint8_t>(n)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Builds bodies: bytes, varints and names.
struct BodyBuilder {
  Bytes b;
  // Takes ints so that calls can mix hex numbers and characters without casts; each is cut to its
  // low byte.
  BodyBuilder& Raw(std::initializer_list<int> bytes) {
    for (int x : bytes) b.push_back(std::byte(static_cast<uint8_t>(x)));
    return *this;
  }
  BodyBuilder& Uvarint(uint64_t v) {
    while (v >= 0x80) {
      b.push_back(std::byte(static_cast<uint8_t>(v | 0x80)));
      v >>= 7;
    }
    b.push_back(std::byte(static_cast<uint8_t>(v)));
    return *this;
  }
  BodyBuilder& Name(std::string_view s) {
    Uvarint(s.size());
    for (char c : s) b.push_back(std::byte(static_cast<uint8_t>(c)));
    return *this;
  }
  BodyBuilder& Field(std::string_view name, std::initializer_list<int> value) { return Name(name).Raw(value); }
};

// The header's length varint starts at this offset.
constexpr size_t kLengthAt = 5;

// The body of an encoding made by EncodeBinary.
Bytes BodyOf(const Bytes& encoding) {
  // Length bytes with the high bit set are followed by more; the first one without it is the last,
  // and i + 1 steps over it.
  size_t i = kLengthAt;
  while (static_cast<uint8_t>(encoding[i]) >= 0x80) ++i;
  return Bytes(encoding.begin() + static_cast<ptrdiff_t>(i + 1), encoding.end());
}

std::string DecodeError(const Bytes& data, const RecordDesc& desc) {
  // A fresh target each time, so no state carries over between cases. Exceptions other than Error
  // are not caught and fail the test.
  std::shared_ptr<void> target = desc.New();
  try {
    DecodeBinary(data, desc, target.get());
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

template <class T>
std::string DecodeError(const Bytes& data) {
  return DecodeError(data, Describe<T>());
}

// Hands out at most `chunk` bytes per Read and counts what was taken.
class ChunkReader final : public io::Reader {
 public:
  ChunkReader(const Bytes& data, size_t chunk) : data_(data), chunk_(chunk) {}
  size_t Read(io::ByteSpan buf) override {
    // At the end of the data this gives 0, which the decoder takes as the end of the stream.
    // chunk_ must be above 0 for the same reason.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t Position() const { return pos_; }

 private:
  const Bytes& data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Claims an endless stream of zero bytes.
class ZeroReader final : public io::Reader {
 public:
  // Never returns 0 for a non-empty buffer, so a decoder that believed a claimed length would keep
  // filling memory.
  size_t Read(io::ByteSpan buf) override {
    std::memset(buf.data(), 0, buf.size());
    return buf.size();
  }
};

class RecordingWriter final : public io::Writer {
 public:
  void Write(io::ConstByteSpan data) override {
    out.insert(out.end(), data.begin(), data.end());
    largest = std::max(largest, data.size());
    ++calls;
  }
  Bytes out;
  size_t largest = 0;
  int calls = 0;
};

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterTestVariants(); }
};

// --- round trips ---

TEST_F(BinaryTest, RoundTripKeepsEveryKindExactly) {
  Checkpoint want = Sample(1000);
  Bytes data = EncodeBinary(want);

  Checkpoint got;
  got.Offset = 5;                        // replaced
  got.Note = "stale";                    // absent in the stream: reset
  got.Entries.resize(10);                // replaced, not appended to
  DecodeBinary(data, &got);
  ExpectSameCheckpoint(got, want);
  // The same bytes again show that nothing the encoder stores was lost, including details
  // ExpectSameCheckpoint does not compare.
  EXPECT_EQ(EncodeBinary(got), data) << "the writer is canonical";

  // A null list stays null; an absent optional stays absent.
  want.Dists.reset();
  want.Shared.reset();
  want.Data.Reset();
  want.Extra = Value();
  // got still holds the values of the first round, so each null in the stream has to clear
  // something.
  DecodeBinary(EncodeBinary(want), &got);
  ExpectSameCheckpoint(got, want);
  EXPECT_FALSE(got.Dists.has_value());
  EXPECT_TRUE(got.Data.Empty());
}

TEST_F(BinaryTest, ValueKeepsMemberOrderAndHeldRecords) {
  Checkpoint c = Sample(0);
  c.Extra["p"] = Value::FromRecord(Pos{.Offset = 3, .Full = true});  // not registered: an object
  Checkpoint got;
  DecodeBinary(EncodeBinary(c), &got);
  ASSERT_TRUE(got.Extra.IsObject());
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.Extra.AsObject()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("z", "a", "r", "p"));
  // The registered record comes back as a record, the other one as the
  // object its JSON makes.
  ASSERT_TRUE(got.Extra.Find("r")->IsRecord());
  EXPECT_EQ(got.Extra.Find("r")->AsRecord().desc, &Describe<FlateState>());
  const Value* p = got.Extra.Find("p");
  ASSERT_TRUE(p->IsObject());
  // An object made from a record uses the JSON names, lower case here, while a binary record body
  // uses Offset and Full.
  EXPECT_EQ(p->Find("offset")->AsInt(), 3);
  EXPECT_TRUE(p->Find("full")->AsBool());
  EXPECT_EQ(got.Extra.Find("z")->AsArray()[6].AsUint(), std::numeric_limits<uint64_t>::max());
}

TEST_F(BinaryTest, GoldenEncoding) {
  // The example of docs/formats/binary-records.md.
  Bytes want = Frame(BodyBuilder()
                         .Uvarint(2)
                         .Field("Offset", {0x05, 0x05})
                         .Field("Full", {0x03})
                         .b);
  EXPECT_EQ(EncodeBinary(Pos{.Offset = -3, .Full = true}), want);
  // The 0x10 is the body length: 1 byte for the field count, 9 for Offset (length, six letters,
  // tag, one payload byte) and 6 for Full, which is a tag without payload.
  const std::vector<int> header = {0x89, 'V', 'R', 'B', 0x01, 0x10};
  for (size_t i = 0; i < header.size(); ++i) EXPECT_EQ(static_cast<int>(want[i]), header[i]) << i;

  // Times keep their zone and nanoseconds; variants their registered name.
  Holder h;
  h.At = Time::FromUnix(-1, 5, -60);
  h.Data = Variant::Of(FlateState{.Roffset = -1, .Dict = {7}});
  Bytes data = EncodeBinary(h);
  Bytes body = BodyOf(data);
  // Seconds -1 zigzags to 1, 5 nanoseconds is stored as it is, and the offset -60 zigzags to 119,
  // which is 0x77.
  Bytes at = BodyBuilder().Name("At").Raw({0x0A, 0x01, 0x05, 0x77}).b;
  EXPECT_NE(std::search(body.begin(), body.end(), at.begin(), at.end()), body.end());
  // The registered name is followed by the record body at once, starting with its count of 2. In
  // Roffset, tag 05 and payload 01 stand for -1; in Dict, tag 09, length 1 and the byte 7.
  Bytes variant = BodyBuilder()
                      .Name("Data")
                      .Raw({0x0F})
                      .Name(kFlateName)
                      .Uvarint(2)
                      .Field("Roffset", {0x05, 0x01})
                      .Field("Dict", {0x09, 0x01, 0x07})
                      .b;
  EXPECT_NE(std::search(body.begin(), body.end(), variant.begin(), variant.end()), body.end());
}

TEST_F(BinaryTest, StreamsMatchMemoryAndStopAtTheRecordEnd) {
  Checkpoint want = Sample(300000);
  Bytes data = EncodeBinary(want);

  RecordingWriter w;
  EncodeBinary(w, want);
  EXPECT_EQ(w.out, data);
  EXPECT_GE(w.largest, want.Dict.Hist.size()) << "the window goes to the writer without a copy";

  // Bytes behind the record would be taken by a decoder that buffers too far ahead. The chunk
  // sizes run from one byte per read to more than the whole stream.
  Bytes stream = data;
  const Bytes tail = {std::byte{0xAA}, std::byte{0xBB}};
  stream.insert(stream.end(), tail.begin(), tail.end());
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    ChunkReader r(stream, chunk);
    Checkpoint got;
    DecodeBinary(r, &got);
    ExpectSameCheckpoint(got, want);
    EXPECT_EQ(r.Position(), data.size()) << "chunk " << chunk << ": read past the record";
  }
}

TEST_F(BinaryTest, LaterStructVersionsReadOlderRecords) {
  StateV1 v1;
  v1.A = 41;
  v1.Removed = "old";
  v1.Old.Entries = {{"p", 1, 2}};
  v1.Old.Meta = {{"k", "v"}};
  v1.Old.Data = Variant::Of(FlateState{.Roffset = 1, .Dict = {1}});
  v1.Old.Blob = Pattern(70000, 3);  // skipped through the stream path too
  v1.Old.At = Time::FromUnix(5);
  v1.Old.Any = Value(Array{Value::MakeObject(), "x"});
  v1.B = -300;
  v1.Maybe = 9;
  Bytes data = EncodeBinary(v1);

  // A removed field may hold a variant whose type is no longer registered.
  Bytes renamed = data;
  auto at = std::search(renamed.begin(), renamed.end(), reinterpret_cast<const std::byte*>(kFlateName.data()),
                        reinterpret_cast<const std::byte*>(kFlateName.data() + kFlateName.size()));
  ASSERT_NE(at, renamed.end());
  // Index 5 is the f. Changing one byte in place keeps the name length and the body length right,
  // so only the name is unknown.
  at[5] = std::byte{'X'};  // "test.Xlate"

  for (const Bytes* input : {&data, &renamed}) {
    StateV2 v2;
    DecodeBinary(*input, &v2);
    EXPECT_EQ(v2.A, 41u);
    EXPECT_EQ(v2.B, -300);
    EXPECT_EQ(v2.Maybe, 9);
    EXPECT_EQ(v2.Added, 7) << "a field the stream lacks keeps its default";

    ChunkReader r(*input, 1000);
    StateV2 streamed;
    DecodeBinary(r, &streamed);
    EXPECT_EQ(streamed.A, 41u);
    EXPECT_EQ(r.Position(), input->size());
  }

  // And back: the older struct reads the newer record; the optional's
  // absence is a kind mismatch for the plain field.
  StateV2 v2{.B = 1, .Maybe = 2, .A = 3, .Added = 4};
  StateV1 back;
  DecodeBinary(EncodeBinary(v2), &back);
  EXPECT_EQ(back.A, 3);
  EXPECT_EQ(back.B, 1);
  EXPECT_EQ(back.Maybe, 2);
  v2.Maybe.reset();
  EXPECT_EQ(DecodeError<StateV1>(EncodeBinary(v2)),
            "binary record: StateV1.Maybe: kind mismatch: stream has null, record has int64");
}

TEST_F(BinaryTest, RepeatedFieldNamesLastOneWins) {
  // Offset is first the zigzag number 1, then the unsigned 7. The third name comes at an index
  // past Pos's two fields, so it is found through the lookup by name.
  Bytes data = Frame(BodyBuilder()
                         .Uvarint(3)
                         .Field("Offset", {0x05, 0x02})
                         .Field("Full", {0x03})
                         .Field("Offset", {0x04, 0x07})
                         .b);
  Pos p;
  DecodeBinary(data, &p);
  EXPECT_EQ(p.Offset, 7);
  EXPECT_TRUE(p.Full);
}

// --- damaged input ---

TEST_F(BinaryTest, GoldenErrors) {
  auto body = [] { return BodyBuilder(); };
  const Bytes magic(std::begin(kBinaryMagic), std::end(kBinaryMagic));
  auto with = [](Bytes b, std::initializer_list<int> more) {
    for (int x : more) b.push_back(std::byte(static_cast<uint8_t>(x)));
    return b;
  };
  Bytes deep = body().Uvarint(1).Name("Extra").b;
  // Each pair is a list with one element, so this nests 70 lists with a null in the middle.
  for (int i = 0; i < 70; ++i) deep.insert(deep.end(), {std::byte{0x0D}, std::byte{0x01}});
  deep.push_back(std::byte{0x01});
  // The name claims 2000 bytes and 2001 follow, so the check against the bytes left passes and the
  // limit of 1024 is what fails.
  Bytes long_name = body().Uvarint(1).Uvarint(2000).b;
  long_name.resize(long_name.size() + 2001, std::byte{'a'});

  struct Case {
    const char* name;
    Bytes input;
    std::string want;
  };
  // Cases with a broken header or a wrong body length name no record; errors inside the body add
  // the path. In "element", 0D 02 opens a list of two, 05 02 is the number 1, and 08 is a text
  // tag, so the error names index 1. In "inside variant", the path goes through the held record
  // without naming its type. In "time", one billion nanoseconds is a full second, the first value
  // refused.
  const Case cases[] = {
      {"empty", {}, "binary record: EOF"},
      {"not ours", with({}, {'{', '"', 'a', '"'}), "binary record: wrong magic (not a binary record)"},
      {"half magic", with({}, {0x89, 'V'}), "binary record: unexpected EOF"},
      {"version", with(magic, {0x02, 0x00}), "binary record: unsupported version 2 (this program reads version 1)"},
      {"no length", with(magic, {0x01}), "binary record: unexpected EOF"},
      {"length overflow", with(magic, {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
       "binary record: varint overflows 64 bits"},
      {"short body", with(magic, {0x01, 0x05, 0x00, 0x00}), "binary record: body has 2 of 5 bytes: unexpected EOF"},
      {"after body", with(Frame(body().Uvarint(0).b), {0x00}), "binary record: 1 bytes after the record"},
      {"inside body", Frame(body().Uvarint(0).Raw({0x00, 0x00}).b), "binary record: 2 bytes after the record"},
      {"field count", Frame(body().Uvarint(1000).b), "binary record: Holder: count 1000 exceeds the 0 bytes left"},
      {"huge bytes", Frame(body().Uvarint(1).Name("Hist").Raw({0x09}).Uvarint(uint64_t{1} << 60).b),
       "binary record: Holder.Hist: length 1152921504606846976 exceeds the 0 bytes left"},
      {"huge list", Frame(body().Uvarint(1).Name("Dists").Raw({0x0D}).Uvarint(uint64_t{1} << 60).Raw({0x05}).b),
       "binary record: Holder.Dists: count 1152921504606846976 exceeds the 1 bytes left"},
      {"long name", Frame(long_name), "binary record: Holder: length 2000 exceeds the limit of 1024 bytes"},
      {"cut value", Frame(body().Uvarint(1).Name("Small").Raw({0x04}).b), "binary record: Holder.Small: unexpected EOF"},
      {"range", Frame(body().Uvarint(1).Name("Small").Raw({0x04}).Uvarint(300).b),
       "binary record: Holder.Small: value 300 out of range for uint8"},
      {"negative", Frame(body().Uvarint(1).Name("Small").Raw({0x05, 0x01}).b),
       "binary record: Holder.Small: value -1 out of range for uint8"},
      {"mismatch", Frame(body().Uvarint(1).Name("Small").Raw({0x08, 0x00}).b),
       "binary record: Holder.Small: kind mismatch: stream has text, record has uint8"},
      {"null bytes", Frame(body().Uvarint(1).Name("Hist").Raw({0x01}).b),
       "binary record: Holder.Hist: kind mismatch: stream has null, record has []byte"},
      {"bad tag", Frame(body().Uvarint(1).Name("Small").Raw({0x3f}).b),
       "binary record: Holder.Small: unknown value tag 0x3f"},
      {"zero tag", Frame(body().Uvarint(1).Name("Small").Raw({0x00}).b),
       "binary record: Holder.Small: unknown value tag 0x00"},
      {"value overflow",
       Frame(body().Uvarint(1).Name("Small").Raw({0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}).b),
       "binary record: Holder.Small: varint overflows 64 bits"},
      {"float", Frame(body().Uvarint(1).Name("F").Raw({0x07, 0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f}).b),
       "binary record: Holder.F: float64 value 0.1 is not exact as float32"},
      {"time", Frame(body().Uvarint(1).Name("At").Raw({0x0A, 0x00}).Uvarint(1000000000).Raw({0x00}).b),
       "binary record: Holder.At: invalid time"},
      {"variant", Frame(body().Uvarint(1).Name("Data").Raw({0x0F}).Name("nope").Uvarint(0).b),
       "binary record: Holder.Data: unknown variant type \"nope\""},
      {"element", Frame(body().Uvarint(1).Name("Dists").Raw({0x0D, 0x02, 0x05, 0x02, 0x08, 0x00}).b),
       "binary record: Holder.Dists[1]: kind mismatch: stream has text, record has int64"},
      {"map value", Frame(body().Uvarint(1).Name("Counts").Raw({0x0E, 0x01}).Name("a").Raw({0x08, 0x00}).b),
       "binary record: Holder.Counts[\"a\"]: kind mismatch: stream has text, record has int32"},
      {"value kind", Frame(body().Uvarint(1).Name("Extra").Raw({0x09, 0x00}).b),
       "binary record: Holder.Extra: kind mismatch: stream has bytes, record has any"},
      {"inside variant",
       Frame(body().Uvarint(1).Name("Data").Raw({0x0F}).Name(kFlateName).Uvarint(1).Name("Dict").Raw({0x05, 0x00}).b),
       "binary record: Holder.Data.Dict: kind mismatch: stream has int, record has []byte"},
      {"unknown field", Frame(body().Uvarint(1).Name("Gone").Raw({0x0D, 0x01, 0x3f}).b),
       "binary record: Holder.Gone: unknown value tag 0x3f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeError<Holder>(c.input), c.want) << c.name;
  }

  std::string err = DecodeError<Holder>(Frame(deep));
  // The record is level 1, so 63 lists fit below it and the 64th is refused. The path names the
  // outermost steps first.
  EXPECT_THAT(err, HasSubstr("nesting deeper than 64 levels")) << err;
  EXPECT_THAT(err, ::testing::StartsWith("binary record: Holder.Extra[0][0]")) << err;
  // The same depth in a field nobody reads.
  deep = body().Uvarint(1).Name("Gone").b;
  for (int i = 0; i < 70; ++i) deep.insert(deep.end(), {std::byte{0x0D}, std::byte{0x01}});
  deep.push_back(std::byte{0x01});
  EXPECT_EQ(DecodeError<Holder>(Frame(deep)), "binary record: Holder.Gone: nesting deeper than 64 levels");
}

TEST_F(BinaryTest, TruncationsFailCleanly) {
  Bytes data = EncodeBinary(Sample(200));
  Bytes body = BodyOf(data);
  // Each proper prefix must fail: an empty input as EOF, a longer one as unexpected EOF, because
  // either the header is cut or the body is shorter than the header says.
  for (size_t size = 0; size < data.size(); ++size) {
    Bytes cut(data.begin(), data.begin() + static_cast<ptrdiff_t>(size));
    Checkpoint c;
    try {
      DecodeBinary(cut, &c);
      ADD_FAILURE() << "prefix of " << size << " bytes decoded";
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, size == 0 ? ErrEOF() : ErrUnexpectedEOF())) << size << ": " << e.what();
    }
  }
  // With the header's length fixed, so that the body's own checks are reached,
  // from memory and from a stream.
  for (size_t size = 0; size < body.size(); ++size) {
    // Frame declares the shortened length, so the header agrees with the data. Some cuts are then
    // caught by a count or length check instead of an end of input, so only Error is expected.
    Bytes framed = Frame(Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(size)));
    Checkpoint c;
    EXPECT_THROW(DecodeBinary(framed, &c), Error) << size;
    ChunkReader r(framed, 64);
    EXPECT_THROW(DecodeBinary(r, &c), Error) << size;
  }
}

TEST_F(BinaryTest, BitFlipsNeverCrash) {
  Bytes data = EncodeBinary(Sample(64));
  int decoded = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = data;
      bad[i] ^= std::byte(static_cast<uint8_t>(1u << bit));
      Checkpoint c;
      try {
        DecodeBinary(bad, &c);
        ++decoded;  // a flip inside a value's payload is not detectable
      } catch (const Error&) {
        // Refused: the flip was detected.
      }
    }
  }
  // Some flips must pass and some must fail: a changed window byte cannot be noticed, while a
  // changed magic byte has to be.
  EXPECT_GT(decoded, 0);
  EXPECT_LT(decoded, static_cast<int>(data.size()) * 8);

  // Several random changes at once, through both inputs.
  std::mt19937 rng(7);
  for (int round = 0; round < 1500; ++round) {
    Bytes bad = data;
    int changes = 1 + static_cast<int>(rng() % 4);
    // The offset starts two bytes after kLengthAt, which clears a length of two varint bytes
    // (bodies of 128 to 16383 bytes), so the damage lands in the body and not in the header.
    for (int k = 0; k < changes; ++k) bad[kLengthAt + 2 + rng() % (bad.size() - kLengthAt - 2)] = std::byte(rng() & 0xff);
    // Read whole or in chunks, the same bytes give the same outcome.
    Checkpoint whole, chunked;
    std::string whole_error, chunked_error;
    try {
      DecodeBinary(bad, &whole);
    } catch (const Error& e) {
      whole_error = e.Message();
      EXPECT_FALSE(whole_error.empty());
    }
    // At least one byte per read, because a read of 0 would mean the end.
    ChunkReader r(bad, 1 + rng() % 50);
    try {
      DecodeBinary(r, &chunked);
    } catch (const Error& e) {
      chunked_error = e.Message();
    }
    EXPECT_EQ(whole_error, chunked_error) << "round " << round;
    if (whole_error.empty() && chunked_error.empty()) {
      // Encoded bytes are compared, so a NaN made by a random change still matches itself.
      EXPECT_TRUE(EncodeBinary(whole) == EncodeBinary(chunked)) << "round " << round;
    }
  }
}

TEST_F(BinaryTest, LengthClaimsAreCheckedBeforeAllocating) {
  // A stream declares a huge body and then a blob it does not carry: the
  // reader gives zeros forever, so only the limit stops the claim.
  Bytes head(std::begin(kBinaryMagic), std::end(kBinaryMagic));
  head.push_back(std::byte{kBinaryVersion});
  // With a body of 2^62 bytes declared, a blob of 2^59 passes the check against the bytes left,
  // and the limit of 2^30 has to refuse it.
  Bytes tail = BodyBuilder().Uvarint(uint64_t{1} << 62).b;
  head.insert(head.end(), tail.begin(), tail.end());
  Bytes claim = BodyBuilder().Uvarint(1).Name("Hist").Raw({0x09}).Uvarint(uint64_t{1} << 59).b;
  head.insert(head.end(), claim.begin(), claim.end());

  class Then final : public io::Reader {
   public:
    Then(const Bytes& first, io::Reader& rest) : first_(first, first.size()), rest_(rest) {}
    size_t Read(io::ByteSpan buf) override {
      // Serves the prepared bytes until they run out, then hands over to rest_ for good.
      size_t n = first_.Read(buf);
      return n > 0 ? n : rest_.Read(buf);
    }

   private:
    ChunkReader first_;
    io::Reader& rest_;
  };
  ZeroReader zeros;
  Then huge(head, zeros);
  Holder h;
  try {
    DecodeBinary(huge, &h);
    ADD_FAILURE() << "decoded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "binary record: Holder.Hist: length 576460752303423488 exceeds the limit of 1073741824 bytes");
  }

  // Below the limit, a stream that ends early never made the buffer its
  // claim asked for: it grows as bytes arrive.
  Bytes lying = head;
  lying.resize(lying.size() - claim.size());
  // 900 MiB is 943718400 bytes, below the limit of 1073741824, so the length is accepted; 1000
  // bytes follow and then the reader ends.
  claim = BodyBuilder().Uvarint(1).Name("Hist").Raw({0x09}).Uvarint(900 << 20).b;
  lying.insert(lying.end(), claim.begin(), claim.end());
  lying.resize(lying.size() + 1000, std::byte{1});
  ChunkReader r(lying, 1 << 20);
  try {
    DecodeBinary(r, &h);
    ADD_FAILURE() << "decoded";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrUnexpectedEOF())) << e.what();
    EXPECT_STREQ(e.what(), "binary record: Holder.Hist: unexpected EOF");
  }
  // Allowing 64 MiB leaves room for a first allocation but would catch a buffer of the claimed 900
  // MiB.
  EXPECT_LE(h.Hist.capacity(), size_t{64} << 20);
}

TEST_F(BinaryTest, IntegersConvertWithinRange) {
  struct Table {
    const char* name;
    Bytes value;  // tag and payload of field "V"
    bool fits_int8, fits_uint8;
  };
  // In the first row, fe 01 is 0x7e + 128 = 254, which unzigzags to 127; ff 01 is 255 and gives
  // -128, and 81 02 is 257 and gives -129. The uint rows hold their numbers directly.
  const Table cases[] = {
      {"int 127", {std::byte{0x05}, std::byte{0xfe}, std::byte{0x01}}, true, true},
      {"int -128", {std::byte{0x05}, std::byte{0xff}, std::byte{0x01}}, true, false},
      {"int -129", {std::byte{0x05}, std::byte{0x81}, std::byte{0x02}}, false, false},
      {"uint 255", {std::byte{0x04}, std::byte{0xff}, std::byte{0x01}}, false, true},
      {"uint 256", {std::byte{0x04}, std::byte{0x80}, std::byte{0x02}}, false, false},
  };
  for (const Table& c : cases) {
    Bytes body = BodyBuilder().Uvarint(1).Name("Small").b;
    body.insert(body.end(), c.value.begin(), c.value.end());
    // Holder.Small is uint8.
    std::string err = DecodeError<Holder>(Frame(body));
    EXPECT_EQ(err == "(no error)", c.fits_uint8) << c.name << ": " << err;
    // Checkpoint.Small is int8.
    body = BodyBuilder().Uvarint(1).Name("Small").b;
    body.insert(body.end(), c.value.begin(), c.value.end());
    err = DecodeError<Checkpoint>(Frame(body));
    EXPECT_EQ(err == "(no error)", c.fits_int8) << c.name << ": " << err;
  }
}

TEST_F(BinaryTest, EncodingRefusesCyclesAndUnreadableValues) {
  auto a = std::make_shared<Node>();
  a->Next = std::make_shared<Node>();
  a->Next->Next = a;  // a cycle
  try {
    EncodeBinary(*a);
    ADD_FAILURE() << "encoded a cycle";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("nesting deeper than 64 levels"));
    EXPECT_THAT(e.what(), ::testing::StartsWith("binary record: Node.Next.Next.Next"));
  }
  // Besides making a chain of two that can be encoded, this lets the shared pointers free the
  // nodes, which the cycle prevented.
  a->Next->Next.reset();
  Node back;
  DecodeBinary(EncodeBinary(*a), &back);
  ASSERT_TRUE(back.Next);
  EXPECT_FALSE(back.Next->Next);

  // What the writer writes, the reader reads: the limits are the same.
  Holder h;
  h.Extra = Value::MakeObject();
  Value* v = &h.Extra;
  // Holder is level 1 and Extra's object level 2, so 62 more objects reach level 64, the deepest
  // allowed. The one added below is level 65.
  for (int i = 0; i < 62; ++i) v = &((*v)["k"] = Value::MakeObject());
  Holder got;
  DecodeBinary(EncodeBinary(h), &got);
  (*v)["k"] = Value::MakeObject();
  EXPECT_THROW(EncodeBinary(h), Error);
}

}  // namespace
}  // namespace core::record
