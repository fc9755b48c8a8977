/*
 * Checks the sources against the contract they share: no reads before Resume, checkpoints made
 * before the bytes that follow them, and the same output whether read in one pass or rebuilt from
 * checkpoints. Plain sources are tested on small counted bytes, where offsets can be worked out by
 * hand. The decoding sources run over data packed by helpers or command line tools, and each
 * checkpoint goes through JSON so that no live state is carried over. The last tests cover refused
 * checkpoints, errors thrown by a save consumer, file sources and skipping.
 */
#include "keplin/keplin.h"

#include <gtest/gtest.h>

#include "core/io/buffer.h"
#include "core/record/json.h"
#include "keplin/brotli_source.h"
#include "keplin/bzip2_source.h"
#include "keplin/file_source.h"
#include "keplin/flate_source.h"
#include "keplin/gzip_source.h"
#include "keplin/seek_source.h"
#include "testing/decoder_testutil_test.h"

namespace keplin {
namespace {

using testing_support::Bytes;

core::io::ConstByteSpan View(const Bytes& b) { return {b.data(), b.size()}; }

// Each byte is its index modulo 256, so a wrong offset shows in the content.
Bytes Iota(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>(i);
  return b;
}

Bytes ReadAll(Source& s) {
  Bytes out, buf(1000);
  while (size_t n = s.Read(buf)) out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

TEST(SeekSource, ResumeSectionsAndSaves) {
  Bytes ten = Iota(10);
  core::io::BytesReader rs{View(ten)};
  auto s = seeksource::NewWithSize(rs, 10);
  Bytes buf(4);
  EXPECT_THROW(s->Read(buf), core::Error);
  auto at = std::make_shared<SourceCheckpoint>();
  // An offset equal to the size is valid: Resume accepts it and the next read gives 0 bytes.
  at->Offset = 10;
  EXPECT_EQ(s->Resume(at), 10);
  EXPECT_EQ(s->Read(buf), 0u);
  at->Offset = 4;
  EXPECT_EQ(s->Resume(at), 4);
  EXPECT_EQ(ReadAll(*s), Bytes(ten.begin() + 4, ten.end()));
  EXPECT_EQ(s->Tell(), 10);
  EXPECT_DOUBLE_EQ(s->Progress(), 1.0);
  at->Offset = -1;
  EXPECT_THROW(s->Resume(at), core::Error);

  std::vector<int64_t> saved;
  s->SetSourceSaveConsumer(std::make_shared<CallbackSourceSaveConsumer>(
      [&](std::shared_ptr<SourceCheckpoint> c) { saved.push_back(c->Offset); }));
  s->Resume(nullptr);
  s->Read(core::io::ByteSpan(buf.data(), 3));
  // Raised at offset 3. The next Read saves before lending bytes, hence 3 and not 7, and the read
  // after it finds no request left.
  s->WantSave();
  s->Read(buf);
  s->Read(buf);
  EXPECT_EQ(saved, std::vector<int64_t>{3}) << "one checkpoint, before the read that served it";

  Bytes forty = Iota(40);
  core::io::BytesReader rs40{View(forty)};
  auto whole = seeksource::NewWithSize(rs40, 30);
  // The outer section is a temporary that is gone after this statement; the inner one still works
  // because it refers to rs40 itself. Its window begins at 10 + 2 = 12 and ends before 17.
  auto sec = whole->Section(10, 20)->Section(2, 5);
  sec->Resume(nullptr);
  EXPECT_EQ(ReadAll(*sec), Bytes(forty.begin() + 12, forty.begin() + 17));
  try {
    // Refused by the section's own size of 20, although the source under it has 30 bytes.
    whole->Section(10, 20)->Section(0, 21);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "section too large: start+size (21) > original size (20)");
  }
  EXPECT_THROW(whole->Section(-1, 2), core::Error);
  EXPECT_THROW(whole->Section(1, -2), core::Error);
  core::io::BytesReader none;
  EXPECT_EQ(seeksource::NewWithSize(none, 0)->Progress(), 0.0);
}

TEST(CountingSource, ReportsEvery128KiBInOuterTerms) {
  Bytes data = Iota(600000);
  core::io::BytesReader rs{View(data)};
  auto base = seeksource::NewWithSize(rs, static_cast<int64_t>(data.size()));
  std::vector<int64_t> calls;
  auto c = countingsource::New(*base, [&](int64_t off) { calls.push_back(off); });
  c->Resume(nullptr);
  EXPECT_EQ(ReadAll(*c), data);
  // Reads are at most 1000 bytes, so a report takes between 131073 and 132072 of them. Four need
  // at most 528288 of the 600000 bytes, and a fifth would need more than 655360.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_GT(calls[0], 131072);
  EXPECT_LE(calls[0], 131072 + 4096);
  calls.clear();
  auto sec = c->Section(1000, 300000);
  sec->Resume(nullptr);
  ReadAll(*sec);
  ASSERT_FALSE(calls.empty());
  // The section counts from zero, and its start of 1000 is added to what it reports.
  EXPECT_GT(calls[0], 1000 + 131072);
}

// One compressed format: make builds the decoding source over a borrowed inner source, and
// compress produces input for it.
struct Kind {
  const char* name;
  std::unique_ptr<Source> (*make)(Source&);
  Bytes (*compress)(const Bytes&);
};

// Packs through the bzip2 command line tool, which must be installed where the test runs; a
// non-zero exit status fails the test.
Bytes Bzip2(const Bytes& data) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "in", data);
  std::string cmd = "bzip2 -c -9 " + (dir / "in") + " > " + (dir / "out");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return testing_support::ReadFile(dir / "out");
}

// Works as Bzip2 does, and needs the brotli command line tool.
Bytes Brotli(const Bytes& data) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "in", data);
  std::string cmd = "brotli -c -q 5 -w 20 " + (dir / "in") + " > " + (dir / "out");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return testing_support::ReadFile(dir / "out");
}

const Kind kKinds[] = {
    {"flate", flatesource::New, [](const Bytes& d) { return testing_support::RawDeflate(d, 6); }},
    {"gzip", gzipsource::New,
     [](const Bytes& d) {
       // Two members: saves in the second start over on resume.
       Bytes a(d.begin(), d.begin() + d.size() * 3 / 4), b(d.begin() + d.size() * 3 / 4, d.end());
       // Gzip members placed one after another decode to their joined contents. For 2500000 bytes
       // the second member begins at output offset 1875000.
       Bytes out = testing_support::Gzip(a, 6), more = testing_support::Gzip(b, 6);
       out.insert(out.end(), more.begin(), more.end());
       return out;
     }},
    {"bzip2", bzip2source::New, Bzip2},
    {"brotli", brotlisource::New, Brotli},
};

// A chain seek source -> decoding source, rebuilt from the JSON of every
// checkpoint as a new process would, gives the bytes of one pass.
TEST(DecoderSources, ResumeFromEveryCheckpointThroughJSON) {
  RegisterTypes();
  Bytes data = testing_support::MakeData(2500000, 41);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Bytes packed = k.compress(data);
    core::io::BytesReader rs{View(packed)};
    std::unique_ptr<SeekSource> inner;
    std::unique_ptr<Source> src;
    std::string last;
    // Builds the whole chain anew, so that only the checkpoint passed in links it to the one
    // before. The consumer writes the next checkpoint into last as JSON.
    auto build = [&](std::shared_ptr<SourceCheckpoint> from) {
      inner = seeksource::NewWithSize(rs, static_cast<int64_t>(packed.size()));
      src = k.make(*inner);
      src->SetSourceSaveConsumer(std::make_shared<CallbackSourceSaveConsumer>(
          [&](std::shared_ptr<SourceCheckpoint> c) { last = core::record::ToJSON(*c); }));
      return src->Resume(std::move(from));
    };
    EXPECT_EQ(build(nullptr), 0);
    Bytes got, buf(32768);
    int resumes = 0, restarts = 0;
    while (true) {
      if (restarts == 0) src->WantSave();  // a restart would come back here again
      size_t n = src->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + n);
      // A checkpoint was made during this Read. The bytes just read may lie beyond it, so the
      // chain is rebuilt there and got is cut back to the same place.
      if (!last.empty()) {
        auto c = std::make_shared<SourceCheckpoint>(core::record::FromJSON<SourceCheckpoint>(last));
        last.clear();
        ASSERT_LE(c->Offset, static_cast<int64_t>(got.size()));
        int64_t at = build(c);
        // Only two answers are allowed: the exact checkpoint offset, or 0 for a fresh start.
        ASSERT_TRUE(at == c->Offset || at == 0) << at;
        (at == c->Offset ? resumes : restarts)++;
        // Drops what the rebuilt source will deliver again; without this those bytes would appear
        // twice.
        got.resize(static_cast<size_t>(at));
        continue;
      }
      // Tested after the checkpoint, so a save made during a read that gave 0 bytes is resumed
      // from as well.
      if (n == 0) break;
    }
    EXPECT_TRUE(got == data) << got.size() << " vs " << data.size();
    EXPECT_GT(resumes, 0);
    // Only the gzip input has a second member, so only there is a restart required.
    if (std::string(k.name) == "gzip") {
      EXPECT_GT(restarts, 0);
    }
  }
}

TEST(DecoderSources, UnusableCheckpointsStartOver) {
  RegisterTypes();
  Bytes data = testing_support::MakeData(100000, 2);
  Bytes raw = testing_support::RawDeflate(data, 6);
  core::io::BytesReader rs{View(raw)};
  auto inner = seeksource::NewWithSize(rs, static_cast<int64_t>(raw.size()));
  auto src = flatesource::New(*inner);
  Bytes buf(10);
  try {
    src->Read(buf);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "tried to read from source before Resume() was called");
  }
  // Another kind's data.
  auto other = std::make_shared<SourceCheckpoint>();
  other->Offset = 500;
  other->Data = core::record::Variant::Of(gzipsource::GzipSourceCheckpoint{});
  // Data of a foreign kind is not an error: the source answers 0, not the 500 in the checkpoint,
  // and decodes from the beginning.
  EXPECT_EQ(src->Resume(other), 0);
  EXPECT_EQ(ReadAll(*src), data);
  // An inner checkpoint past Roffset.
  auto fc = std::make_shared<flatesource::FlateSourceCheckpoint>();
  fc->SourceCheckpoint = std::make_shared<SourceCheckpoint>();
  fc->SourceCheckpoint->Offset = 50;
  fc->FlateCheckpoint = std::make_shared<zolder::flate::Checkpoint>();
  // The inner offset of 50 lies past this 10, so the two cannot be used together, and Resume is
  // expected to answer 0 rather than 99.
  fc->FlateCheckpoint->Roffset = 10;
  fc->FlateCheckpoint->Woffset = 99;
  fc->FlateCheckpoint->DictDecoderHist.resize(zolder::flate::kWindowSize);
  auto c = std::make_shared<SourceCheckpoint>();
  c->Offset = 99;
  c->Data = core::record::Variant::Of(fc);
  EXPECT_EQ(src->Resume(c), 0);
  EXPECT_EQ(ReadAll(*src), data);
  // A decoder checkpoint it refuses.
  fc->SourceCheckpoint->Offset = 0;
  fc->FlateCheckpoint->Nb = 99;
  EXPECT_EQ(src->Resume(c), 0);
  EXPECT_EQ(ReadAll(*src), data);

  // A bad gzip header: Resume fails and the source stays unset.
  auto gz = gzipsource::New(*inner);
  try {
    gz->Resume(nullptr);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, zolder::gzip::ErrHeader())) << e.Message();
  }
  EXPECT_THROW(gz->Read(buf), core::Error);
}

TEST(DecoderSources, SaveConsumerErrorsLeaveTheRead) {
  RegisterTypes();
  Bytes data = testing_support::MakeData(400000, 3);
  Bytes raw = testing_support::RawDeflate(data, 6);
  core::io::BytesReader rs{View(raw)};
  auto inner = seeksource::NewWithSize(rs, static_cast<int64_t>(raw.size()));
  auto src = flatesource::New(*inner);
  src->Resume(nullptr);
  src->SetSourceSaveConsumer(
      std::make_shared<CallbackSourceSaveConsumer>([](std::shared_ptr<SourceCheckpoint>) { throw ErrStop(); }));
  src->WantSave();
  Bytes buf(4096);
  try {
    // The save happens inside one of these reads, and its error must come out of that read.
    // Reaching the end of the loop means the request was not served.
    while (src->Read(buf) > 0) {
    }
    ADD_FAILURE() << "no save happened";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, ErrStop()));
  }
}

TEST(FileSource, OpensResumedAndCloses) {
  testing_support::TempDir dir;
  Bytes data = Iota(5000);
  testing_support::WriteFile(dir / "f", data);
  auto s = filesource::Open(dir / "f");
  EXPECT_EQ(s->Size(), 5000);
  EXPECT_EQ(s->Features().Name, "seek");
  // Read without a Resume here, since Open hands back a source that is already resumed.
  EXPECT_EQ(ReadAll(*s), data);
  s->Close();
  EXPECT_THROW(filesource::OpenPaused(dir / "missing"), core::Error);
}

TEST(Keplin, DiscardByReadFailsWhenTheSourceEndsFirst) {
  Bytes data = Iota(9000);
  core::io::BytesReader rs{View(data)};
  auto s = seeksource::NewWithSize(rs, 9000);
  s->Resume(nullptr);
  DiscardByRead(*s, 0);
  DiscardByRead(*s, 8000);
  EXPECT_EQ(s->Tell(), 8000);
  // Only 1000 of the 9000 bytes are left, so the source ends before 2000 are dropped.
  EXPECT_THROW(DiscardByRead(*s, 2000), core::Error);
  EXPECT_EQ(ToString(ResumeSupportBlock), "block");
  EXPECT_EQ(ToString(static_cast<ResumeSupport>(7)), "unknown resume support");
}

}  // namespace
}  // namespace keplin
