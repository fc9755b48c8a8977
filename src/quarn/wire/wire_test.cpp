/*
 * Checks the wire format from both sides: exact bytes and error texts for writing, and values,
 * offsets, errors and resumption for reading. Most reader tests build a stream in memory with a
 * WriteContext, or spell out its bytes, wrap it in a seekable source, resume a ReadContext on it
 * and then read in the order the stream was written. Small helpers give hex dumps, single frames
 * and byte vectors. A forwarding source counts save requests and can report a false resume
 * position, which reaches the checkpoint logic that a well-behaved source would not.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/io/buffer.h"
#include "keplin/seek_source.h"
#include "quarn/wire/messages.h"
#include "quarn/wire/read_context.h"
#include "quarn/wire/write_context.h"
#include "testing/error_of_test.h"

namespace quarn::wire {
namespace {

// Bytes as two lowercase digits with a blank between them and none at the end; empty input gives
// an empty string. Taking each as unsigned char keeps 0xff from becoming a negative number.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Length prefix and body of one message, without a magic, so a test can compare a message's whole
// framed form.
std::string Frame(const Message& m) {
  core::io::BufferWriter w;
  WriteContext ctx(w);
  ctx.WriteMessage(m);
  return std::string(w.String());
}

// Goes by the view's length, not a terminator: a caller that needs an embedded NUL must pass a
// string built with an explicit size.
Bytes B(std::string_view s) {
  auto* p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}

// A source over bytes in memory, resumed at 0.
struct MemSource {
  // The members are initialised in declaration order: `bytes` must hold the data before `reader`
  // views it, and `reader` must exist before `source` is built on it. Reordering them would leave
  // a view of an unset string.
  explicit MemSource(std::string data) : bytes(std::move(data)), reader(std::string_view(bytes)) {
    source = keplin::seeksource::NewWithSize(reader, static_cast<int64_t>(bytes.size()));
  }
  std::string bytes;
  core::io::BytesReader reader;
  std::unique_ptr<keplin::SeekSource> source;
};

using testing_support::ErrorOf;

TEST(FrameTest, GoldenFrames) {
  SyncOp one_block;
  // Field 4 as a varint has tag 4 << 3 = 0x20. The zero type and indexes are left out, so the body
  // is just 20 01.
  one_block.BlockSpan = 1;
  SyncOp done;
  // 2049 needs two varint bytes: the low seven bits are 1, sent as 81 because more follows, and
  // 2049 >> 7 is 16, sent as 10.
  done.Type = SyncOpType::HEY_YOU_DID_IT;
  SyncHeader header;
  // Field 16 is the first number whose tag outgrows one byte: 16 << 3 = 128, written as 80 01.
  header.FileIndex = 1;
  PatchHeader none;
  // A present but empty submessage is still written, as tag 0a and length 00, which differs from
  // an absent one.
  none.Compression.emplace();
  PatchHeader brotli;
  brotli.Compression = CompressionSettings{};
  brotli.Compression->Algorithm = CompressionAlgorithm::BROTLI;
  brotli.Compression->Quality = 1;
  Control eof;
  eof.Eof = true;
  // A negative int64 is sent as its 64-bit two's complement, so -1 takes ten varint bytes. With
  // two tags and the flag the body is 1 + 10 + 1 + 1 = 13, the prefix 0d.
  eof.Seek = -1;
  struct Case {
    const Message* msg;
    const char* hex;
  } cases[] = {
      {&one_block, "02 20 01"},
      {&done, "03 08 81 10"},
      {&header, "03 80 01 01"},
      {&none, "02 0a 00"},
      {&brotli, "06 0a 04 08 01 10 01"},
      {&eof, "0d 18 ff ff ff ff ff ff ff ff ff 01 20 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Frame(*c.msg)), c.hex) << c.msg->Name();
  // Every message holding only zero values is the frame 00.
  WoundsHeader wh;
  Wound w;
  Control c;
  SyncOp z;
  for (const Message* m : std::initializer_list<const Message*>{&wh, &w, &c, &z}) {
    EXPECT_EQ(Hex(Frame(*m)), "00") << m->Name();
  }
}

TEST(FrameTest, MagicIsLittleEndian) {
  struct Case {
    int32_t magic;
    const char* hex;
  } cases[] = {{kPatchMagic, "00 5f ef 0f"},   {kSignatureMagic, "01 5f ef 0f"},
               {kManifestMagic, "02 5f ef 0f"}, {kWoundsMagic, "03 5f ef 0f"},
               {kOverlayMagic, "00 6f ef 0f"}};
  for (const auto& c : cases) {
    core::io::BufferWriter w;
    // The lowest byte goes first, so the bytes 00 5f ef 0f stand for the value 0x0fef5f00.
    WriteContext(w).WriteMagic(c.magic);
    EXPECT_EQ(Hex(w.String()), c.hex);
  }
}

// Writes one stream of different messages and reads it back through a single context. Values are
// picked for the edges of their types, so that a lost sign, a cut integer or a string stopped at
// NUL would show.
TEST(MessagesTest, RoundTripEveryMessage) {
  CompressionSettings cs;
  cs.Algorithm = CompressionAlgorithm::ZSTD;
  // Protobuf widens a negative int32 to 64 bits before writing it, so decoding has to narrow it
  // back to -5.
  cs.Quality = -5;
  PatchHeader ph;
  ph.Compression = cs;
  SignatureHeader sh;
  sh.Compression = cs;
  SyncHeader syh;
  syh.Type = SyncHeaderType::BSDIFF;
  // Beyond 32 bits, so a decoder that narrowed the index would return another number.
  syh.FileIndex = 1234567890123;
  BsdiffHeader bh;
  bh.TargetIndex = 42;
  SyncOp op;
  op.Type = SyncOpType::DATA;
  op.FileIndex = 3;
  op.BlockIndex = 4;
  op.BlockSpan = 5;
  // The explicit size 3 keeps the NUL and the b after it; a plain literal would end at the a.
  op.Data = B(std::string("a\0b", 3));
  BlockHash bk;
  // Above the int32 maximum, so the value must be carried as unsigned.
  bk.WeakHash = 0xfffffffe;
  bk.StrongHash = B("0123456789abcdef");
  ManifestHeader mh;
  mh.Compression = cs;
  mh.Algorithm = HashAlgorithm::CRC32C;
  ManifestBlockHash mbh;
  mbh.Hash = B("xyz");
  Wound wd;
  wd.Index = 1;
  wd.Start = 2;
  wd.End = 3;
  wd.Kind = WoundKind::CLOSED_FILE;
  Control ctl;
  ctl.Add = B("add");
  ctl.Copy = B("copy");
  ctl.Seek = -70000;
  ctl.Eof = true;
  Sample sm;
  sm.Data = B("d");
  sm.Number = -1;
  sm.Eof = true;
  // Frames carry no type, so the reader has to know what comes next: the check calls below must
  // follow this order exactly.
  std::vector<const Message*> msgs{&cs, &ph, &sh, &syh, &bh, &op, &bk, &mh, &mbh, &wd, &ctl, &sm};
  core::io::BufferWriter w;
  WriteContext wc(w);
  wc.WriteMagic(kPatchMagic);
  for (auto* m : msgs) wc.WriteMessage(*m);
  wc.Close();  // a buffer cannot be closed: nothing happens

  MemSource mem(std::string(w.String()));
  ReadContext rc(*mem.source);
  rc.Resume(nullptr);
  rc.ExpectMagic(kPatchMagic);
  // Compares the text form and the re-encoded frame. Both come from the message's own methods, so
  // a few fields are also compared directly below.
  auto check = [&](Message& fresh, const Message& want) {
    rc.ReadMessage(fresh);
    EXPECT_EQ(fresh.ToString(), want.ToString()) << want.Name();
    EXPECT_EQ(Frame(fresh), Frame(want)) << want.Name();
  };
  CompressionSettings cs2;
  check(cs2, cs);
  EXPECT_EQ(cs2, cs);
  PatchHeader ph2;
  check(ph2, ph);
  SignatureHeader sh2;
  check(sh2, sh);
  SyncHeader syh2;
  check(syh2, syh);
  BsdiffHeader bh2;
  check(bh2, bh);
  SyncOp op2;
  check(op2, op);
  EXPECT_EQ(op2.Data, op.Data);
  BlockHash bk2;
  check(bk2, bk);
  ManifestHeader mh2;
  check(mh2, mh);
  ManifestBlockHash mbh2;
  check(mbh2, mbh);
  Wound wd2;
  check(wd2, wd);
  Control ctl2;
  check(ctl2, ctl);
  EXPECT_EQ(ctl2.Seek, -70000);
  Sample sm2;
  check(sm2, sm);
  // The magic, the prefixes and the bodies are all counted, so after the last frame the offset
  // equals the stream's length.
  EXPECT_EQ(rc.Offset(), static_cast<int64_t>(mem.bytes.size()));
  // A stream that ends exactly after a frame: plain end of stream.
  Sample more;
  try {
    rc.ReadMessage(more);
    FAIL() << "no error";
  } catch (const core::Error& e) {
    // The error arrives wrapped with a stack, so it is tested both by its root cause's text and by
    // matching through the wrapping.
    EXPECT_TRUE(core::RootCause(e).Message() == core::ErrEOF().Message() &&
                core::Is(e, core::ErrEOF()));
  }
}

TEST(MessagesTest, TextForms) {
  CompressionSettings cs;
  cs.Algorithm = CompressionAlgorithm::ZSTD;
  cs.Quality = 9;
  EXPECT_EQ(SettingsString(cs), "ZSTD-q9");
  // A number outside the enum's list is kept and printed in decimal, so 7 with quality 1 gives
  // 7-q1.
  cs.Algorithm = static_cast<CompressionAlgorithm>(7);
  cs.Quality = 1;
  EXPECT_EQ(SettingsString(cs), "7-q1");
  EXPECT_EQ(ToString(CompressionAlgorithm::GZIP), "GZIP");
  EXPECT_EQ(ToString(SyncOpType::HEY_YOU_DID_IT), "HEY_YOU_DID_IT");
  SyncOp op;
  op.Type = SyncOpType::DATA;
  op.Data = B("a\"\n");
  // The quote is escaped with a backslash and the newline as octal 012, while fields holding zero,
  // such as the indexes, do not appear.
  EXPECT_EQ(op.ToString(), "type:DATA data:\"a\\\"\\012\"");
  PatchHeader ph;
  ph.Compression = CompressionSettings{};
  ph.Compression->Algorithm = CompressionAlgorithm::BROTLI;
  ph.Compression->Quality = 1;
  EXPECT_EQ(ph.ToString(), "compression:{algorithm:BROTLI quality:1}");
}

TEST(MessagesTest, UnknownFieldsAndOpenEnums) {
  // SyncHeader{type: BSDIFF, fileIndex: 5} with unknown fields of every
  // wire type around it, and field 1 once with the wrong wire type.
  std::string body = std::string("\x18\x07", 2)                  // 3: varint
                     + std::string("\x08\x01", 2)                // 1: BSDIFF
                     + std::string("\x22\x02hi", 4)              // 4: bytes
                     + std::string("\x2d\x01\x02\x03\x04", 5)    // 5: fixed32
                     + std::string("\x31\x01\x02\x03\x04\x05\x06\x07\x08", 9)  // 6: fixed64
                     + std::string("\x0a\x01z", 3)               // 1 as bytes: ignored
                     + std::string("\x80\x01\x05", 3);           // 16: 5
  // A tag is the field number times 8 plus the wire type: 18 is field 3 as a varint and 0a is
  // field 1 as bytes. The latter must be skipped without disturbing the BSDIFF already read from
  // 08 01.
  SyncHeader h;
  h.Decode(body);
  EXPECT_EQ(h.Type, SyncHeaderType::BSDIFF);
  EXPECT_EQ(h.FileIndex, 5);

  CompressionSettings cs;
  cs.Decode(std::string("\x08\x07", 2));
  // An unlisted enum value survives decoding as its number instead of failing or falling back to
  // zero.
  EXPECT_EQ(static_cast<int32_t>(cs.Algorithm), 7);
  EXPECT_EQ(ToString(cs.Algorithm), "7");
}

TEST(MessagesTest, CorruptBodiesFail) {
  const std::string bad[] = {
      std::string("\x08", 1),          // varint cut
      std::string("\x0a\x05zz", 4),    // bytes longer than the body
      std::string("\x00\x01", 2),      // field number 0
      std::string("\x0b", 1),          // group wire type
  };
  for (const auto& b : bad) {
    SyncOp op;
    // Finding the text at position 0 with rfind is a starts-with test, which leaves room for
    // details after the common part.
    EXPECT_EQ(ErrorOf([&] { op.Decode(b); }).rfind("proto: cannot parse invalid wire-format data", 0), 0u)
        << Hex(b);
    // Nested: a PatchHeader whose settings are the bad bytes.
    PatchHeader ph;
    // Tag 0a, a length byte, then the bad bytes. One length byte is enough because each case is
    // far below 128 bytes. Only the presence of an error is required here, not its text.
    EXPECT_NE(ErrorOf([&] { ph.Decode(std::string("\x0a", 1) + char(b.size()) + b); }), "no error")
        << Hex(b);
  }
}

// protoc must read the bodies we write the way we mean them.
TEST(MessagesTest, ProtocDecodesOurBodies) {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc missing";
  SyncOp op;
  op.Type = SyncOpType::HEY_YOU_DID_IT;
  SyncHeader sh;
  sh.FileIndex = 3;
  PatchHeader ph;
  ph.Compression = CompressionSettings{};
  ph.Compression->Algorithm = CompressionAlgorithm::BROTLI;
  ph.Compression->Quality = 1;
  Control ctl;
  ctl.Seek = -2;
  ctl.Copy = B("hey");
  struct Case {
    const Message* msg;
    const char* want;
  } cases[] = {
      {&op, "1: 2049\n"},
      {&sh, "16: 3\n"},
      {&ph, "1 {\n  1: 1\n  2: 1\n}\n"},
      {&ctl, "2: \"hey\"\n3: 18446744073709551614\n"},
  };
  for (const auto& c : cases) {
    std::string body;
    // Encode gives the bare body; the length prefix that Frame adds would be misread as a field
    // tag.
    c.msg->Encode(body);
    // A writable array, because mkstemp replaces the trailing X characters in place with the name
    // it creates.
    char path[] = "/tmp/wire_protoc_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    // Raw decoding has no schema, so enums appear as numbers and a negative varint as unsigned: -2
    // prints as 2^64 - 2 = 18446744073709551614.
    std::string cmd = fmt::format("protoc --decode_raw < {}", path);
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Waits for the command to finish, so its input file is removed only afterwards, and requires
    // a zero exit status.
    EXPECT_EQ(pclose(p), 0);
    unlink(path);
    EXPECT_EQ(out, c.want) << c.msg->Name();
  }
}

TEST(ReadContextTest, MagicErrors) {
  struct Case {
    std::string bytes;
    const char* want;
  } cases[] = {
      {"", "EOF"},
      {std::string("\x00\x5f", 2), "unexpected EOF"},
      {std::string("\x01\x5f\xef\x0f", 4), "wrong magic (invalid input file)"},
  };
  for (const auto& c : cases) {
    MemSource mem(c.bytes);
    ReadContext rc(*mem.source);
    rc.Resume(nullptr);
    try {
      rc.ExpectMagic(kPatchMagic);
      FAIL() << "no error";
    } catch (const core::Error& e) {
      // The exact comparison also shows that wrapping the error with a stack does not change its
      // text.
      EXPECT_STREQ(e.what(), c.want);
    }
  }
  MemSource mem(std::string("\x01\x5f\xef\x0f", 4));
  ReadContext rc(*mem.source);
  rc.Resume(nullptr);
  try {
    // The stream holds the signature magic, one below the value expected here, so the mismatch
    // must still match ErrFormat through the wrapping.
    rc.ExpectMagic(kSignatureMagic + 1);
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, ErrFormat()));
  }
}

// Every truncation of a real stream fails cleanly: end of stream at frame
// boundaries and inside a prefix, "unexpected EOF" inside a body.
TEST(ReadContextTest, EveryTruncation) {
  core::io::BufferWriter w;
  WriteContext wc(w);
  wc.WriteMagic(kSignatureMagic);
  std::vector<Sample> msgs(3);
  // The body is 1 tag byte, 2 length bytes and 300 of data, 303 in all, which is over 127 and so
  // takes a two-byte frame prefix.
  msgs[0].Data = B(std::string(300, 'x'));  // a two-byte prefix
  msgs[1].Number = 7;
  msgs[2].Data = B("tail");
  std::vector<size_t> ends;
  for (auto& m : msgs) {
    wc.WriteMessage(m);
    // The stream size after each frame, which is the offset where the next one begins.
    ends.push_back(w.Size());
  }
  const std::string full(w.String());
  // The test happens before the decrement, so sizes run from one byte short of the full stream
  // down to 4, the bare magic. Cuts inside the magic are left to MagicErrors.
  for (size_t size = full.size(); size-- > 4;) {
    MemSource mem(full.substr(0, size));
    ReadContext rc(*mem.source);
    rc.Resume(nullptr);
    rc.ExpectMagic(kSignatureMagic);
    size_t read = 0;
    std::string err;
    for (;;) {
      Sample s;
      try {
        rc.ReadMessage(s);
        read++;
      } catch (const core::Error& e) {
        err = e.what();
        break;
      }
    }
    size_t complete = 0;
    while (complete < ends.size() && ends[complete] <= size) complete++;
    EXPECT_EQ(read, complete) << size;
    // Where the cut frame begins: right after the magic for the first, otherwise at the end of the
    // last complete one.
    size_t start = complete == 0 ? 4 : ends[complete - 1];
    size_t prefix_len = complete == 0 ? 2 : 1;
    // At size 6 the first frame has its two prefix bytes and no body, giving EOF; at size 7 one
    // body byte has arrived, giving unexpected EOF.
    bool in_prefix = size - start <= prefix_len;  // no body byte yet
    EXPECT_EQ(err, in_prefix ? "EOF" : "unexpected EOF") << size;
  }
}

// The first case sets a continuation bit on the tenth byte, the second needs bit 64. The other two
// are valid varints that exceed the frame limit: 81 80 80 80 01 is 1 + (1 << 28) = 268435457.
TEST(ReadContextTest, VarintOverflowAndFrameCap) {
  struct Case {
    std::string prefix;
    std::string want_start;
  } cases[] = {
      {std::string(10, '\xff') + "\x01", "binary: varint overflows a 64-bit integer"},
      {std::string(9, '\xff') + "\x02", "binary: varint overflows a 64-bit integer"},
      {"\x81\x80\x80\x80\x01", "wire: frame of 268435457 bytes"},  // 256 MiB + 1
      {std::string(9, '\xff') + "\x01", "wire: frame of 18446744073709551615 bytes"},
  };
  for (const auto& c : cases) {
    // Bytes follow the prefix so that a failure cannot come from the stream running out.
    MemSource mem(c.prefix + "rest");
    ReadContext rc(*mem.source);
    rc.Resume(nullptr);
    Sample s;
    EXPECT_EQ(ErrorOf([&] { rc.ReadMessage(s); }).rfind(c.want_start, 0), 0u) << Hex(c.prefix);
  }
  // A frame that claims 200 MiB but holds 10 bytes: cut, and the buffer
  // has not grown to the claimed size.
  MemSource mem(std::string("\x80\x80\x80\x64", 4) + "0123456789");
  ReadContext rc(*mem.source);
  rc.Resume(nullptr);
  Sample s;
  EXPECT_EQ(ErrorOf([&] { rc.ReadMessage(s); }), "unexpected EOF");
  // Growth needs the first 32768 bytes to be filled, and only ten arrive.
  EXPECT_EQ(rc.BufferCapacity(), 32768u);
}

TEST(ReadContextTest, BufferGrowsByPowersOfTwo) {
  core::io::BufferWriter w;
  WriteContext wc(w);
  size_t sizes[] = {40000, 70000, 100};
  // 40000 rounds up to 65536 and 70000 to 131072. The 100-byte frame leaves the buffer as it is,
  // since it never shrinks.
  size_t caps[] = {65536, 131072, 131072};
  for (size_t n : sizes) {
    ManifestBlockHash m;
    m.Hash.assign(n - 4, std::byte{1});  // tag + 3-byte length + data = n
    std::string body;
    m.Encode(body);
    // The four-byte overhead holds only when the data length needs three varint bytes, from 16384
    // up. For 100 the length takes one byte, so the body is 98 rather than 100.
    if (n > 16384) {
      ASSERT_EQ(body.size(), n);
    }
    wc.WriteMessage(m);
  }
  MemSource mem(std::string(w.String()));
  ReadContext rc(*mem.source);
  rc.Resume(nullptr);
  EXPECT_EQ(rc.BufferCapacity(), 32768u);
  for (size_t i = 0; i < 3; i++) {
    ManifestBlockHash m;
    rc.ReadMessage(m);
    EXPECT_EQ(m.Hash.size(), sizes[i] - 4);
    EXPECT_EQ(rc.BufferCapacity(), caps[i]);
  }
}

// Wraps a seek source to count WantSave calls and fake its resume position.
class SpySource final : public keplin::Source {
 public:
  explicit SpySource(keplin::SeekSource& inner) : inner_(inner) {}
  keplin::SourceFeatures Features() const override { return inner_.Features(); }
  double Progress() const override { return inner_.Progress(); }
  // The inner source really is resumed; only the reported position is replaced, and any negative
  // fake_position turns that off.
  int64_t Resume(std::shared_ptr<keplin::SourceCheckpoint> c) override {
    int64_t pos = inner_.Resume(std::move(c));
    return fake_position >= 0 ? fake_position : pos;
  }
  void SetSourceSaveConsumer(std::shared_ptr<keplin::SourceSaveConsumer> ssc) override {
    // The consumer goes straight to the inner source, so checkpoints reach the context without
    // passing through the spy.
    inner_.SetSourceSaveConsumer(std::move(ssc));
  }
  void WantSave() override {
    want_saves++;
    inner_.WantSave();
  }
  core::io::ConstByteSpan Borrow() override { return inner_.Borrow(); }
  void Consume(size_t n) override { inner_.Consume(n); }
  int want_saves = 0;
  int64_t fake_position = -1;

 private:
  keplin::SeekSource& inner_;
};

std::string TenSamples() {
  core::io::BufferWriter w;
  WriteContext wc(w);
  wc.WriteMagic(kPatchMagic);
  // Numbers start at 1 and rise, so a test can tell from Number alone which message a resumed
  // reader has reached. Lengths differ, so a misplaced offset is unlikely to land on a frame by
  // chance.
  for (int i = 1; i <= 10; i++) {
    Sample s;
    s.Number = i;
    s.Data = B(std::string(static_cast<size_t>(i * 100), 'a'));
    wc.WriteMessage(s);
  }
  return std::string(w.String());
}

TEST(ReadContextTest, CheckpointBetweenMessagesAndResume) {
  MemSource mem(TenSamples());
  SpySource spy(*mem.source);
  ReadContext rc(spy);
  rc.Resume(nullptr);
  rc.ExpectMagic(kPatchMagic);
  Sample s;
  rc.ReadMessage(s);
  rc.WantSave();
  // A request is already pending, so this one must not reach the source.
  rc.WantSave();
  EXPECT_EQ(spy.want_saves, 1);
  EXPECT_EQ(rc.PopCheckpoint(), nullptr);  // the source has not read since
  rc.ReadMessage(s);                       // delivers at its next read
  rc.ReadMessage(s);
  auto cp = rc.PopCheckpoint();
  ASSERT_NE(cp, nullptr);
  // The offset is that of the pop, after message 3, and not the place where the source took its
  // own checkpoint.
  EXPECT_EQ(cp->Offset, rc.Offset());
  EXPECT_LT(cp->SourceCheckpoint->Offset, cp->Offset);  // inside an earlier frame
  EXPECT_EQ(rc.PopCheckpoint(), nullptr);
  // Popping made the context idle again, so a new request goes through to the source.
  rc.WantSave();
  EXPECT_EQ(spy.want_saves, 2);

  // A new reader over a new source continues with message 4.
  MemSource mem2(mem.bytes);
  ReadContext rc2(*mem2.source);
  rc2.Resume(cp);
  EXPECT_EQ(rc2.Offset(), cp->Offset);
  for (int want = 4; want <= 10; want++) {
    rc2.ReadMessage(s);
    EXPECT_EQ(s.Number, want);
  }

  // A source checkpoint 100 bytes before the offset: exactly 100 dropped.
  auto early = std::make_shared<MessageReaderCheckpoint>();
  early->Offset = cp->Offset;
  early->SourceCheckpoint = std::make_shared<keplin::SourceCheckpoint>();
  early->SourceCheckpoint->Offset = cp->Offset - 100;
  MemSource mem3(mem.bytes);
  ReadContext rc3(*mem3.source);
  rc3.Resume(early);
  rc3.ReadMessage(s);
  EXPECT_EQ(s.Number, 4);
  // The source's own position agrees with the count, so neither the discard nor the read took a
  // byte too many.
  EXPECT_EQ(mem3.source->Tell(), rc3.Offset());
}

TEST(ReadContextTest, ResumeErrors) {
  MemSource mem(TenSamples());
  SpySource spy(*mem.source);
  ReadContext rc(spy);
  spy.fake_position = 7;
  EXPECT_EQ(ErrorOf([&] { rc.Resume(nullptr); }), "ReadContext: expected source to resume at 0 but got 7");
  // Back to honest positions, because the cases below depend on where the inner source really
  // resumes.
  spy.fake_position = -1;

  auto missing = std::make_shared<MessageReaderCheckpoint>();
  missing->Offset = 10;
  EXPECT_EQ(ErrorOf([&] { rc.Resume(missing); }), "wire.ReadContext: missing sourceCheckpoint");

  auto after = std::make_shared<MessageReaderCheckpoint>();
  after->Offset = 10;
  after->SourceCheckpoint = std::make_shared<keplin::SourceCheckpoint>();
  // The difference is 10 - 20 = -10: the bytes between were already passed and cannot be read
  // again.
  after->SourceCheckpoint->Offset = 20;
  EXPECT_EQ(ErrorOf([&] { rc.Resume(after); }),
            "wire.ReadContext: source (20) resumed after our offset (10), can't recover from that");

  auto beyond = std::make_shared<MessageReaderCheckpoint>();
  // Five bytes past the end with a source at 0, so the discard itself runs out of input and its
  // error comes through.
  beyond->Offset = static_cast<int64_t>(mem.bytes.size()) + 5;
  beyond->SourceCheckpoint = std::make_shared<keplin::SourceCheckpoint>();
  beyond->SourceCheckpoint->Offset = 0;
  EXPECT_EQ(ErrorOf([&] { rc.Resume(beyond); }), "EOF");
}

TEST(WriteContextTest, WriterErrorsAreWrapped) {
  struct Failing final : core::io::Writer {
    void Write(core::io::ConstByteSpan) override { throw core::New("disk full"); }
  } failing;
  WriteContext wc(failing);
  EXPECT_EQ(ErrorOf([&] { wc.WriteMagic(kPatchMagic); }), "disk full");
  Sample s;
  // Errors from a message gain a prefix that says what was being written, while those from the
  // magic keep the writer's text alone.
  EXPECT_EQ(ErrorOf([&] { wc.WriteMessage(s); }), "wire: writing message: disk full");
}

TEST(WriteContextTest, LongPrefixes) {
  std::string out;
  // Nine bytes carry 63 bits, which leaves a single bit for the tenth, hence the final 01.
  AppendUvarint(out, ~uint64_t{0});
  EXPECT_EQ(Hex(out), "ff ff ff ff ff ff ff ff ff 01");
  out.clear();
  // Bit 56 is the lowest of the ninth group of seven, so eight empty continuation bytes come
  // before it.
  AppendUvarint(out, uint64_t{1} << 56);
  EXPECT_EQ(out.size(), 9u);
}

}  // namespace
}  // namespace quarn::wire
