/*
 * Checks the stored form of extraction checkpoints, the text forms of results, and the
 * stop-and-resume cycle built on a SaveConsumer. The format tests compare exact JSON, so a renamed
 * or reordered field fails here before it breaks stored checkpoints. The cycle test reads through
 * a source chain, asks for saves as bytes are copied, stops at a save, and builds everything anew
 * from the saved JSON. Only that JSON, the packed input and the simulated disk pass from one
 * attempt to the next.
 */
#include "keplin/save_consumer.h"

#include <gtest/gtest.h>

#include "core/io/buffer.h"
#include "core/record/binary.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "keplin/flate_source.h"
#include "keplin/gzip_source.h"
#include "keplin/seek_source.h"
#include "testing/decoder_testutil_test.h"
#include "testing/error_of_test.h"

namespace keplin {

// Stands in for an extractor's own state (a tar extractor keeps the result
// so far in its Data).
struct ExtractorStateForTest {
  std::shared_ptr<ExtractorResult> Result;
};
VESTORIA_RECORD_DECL(ExtractorStateForTest);
VESTORIA_RECORD(ExtractorStateForTest) {
  FIELD(Result);
}

namespace {

using testing_support::Bytes;

// Variants are looked up by name when decoding, so types must be registered first. The lookup
// before registering lets several tests in one process call this.
void Register() {
  RegisterTypes();
  if (core::record::FindVariant("ExtractorStateForTest") == nullptr) {
    core::record::RegisterVariant<ExtractorStateForTest>("ExtractorStateForTest");
  }
}

// CompressedSize, WriteOffset and Linkname keep their defaults, which appear as 0, 0 and "" in the
// JSON below.
std::shared_ptr<Entry> MakeEntry(std::string path, EntryKind kind, uint32_t mode, int64_t size) {
  auto e = std::make_shared<Entry>();
  e->CanonicalPath = std::move(path);
  e->Kind = kind;
  e->Mode = mode;
  e->UncompressedSize = size;
  return e;
}

using testing_support::ErrorOf;

TEST(ExtractorCheckpoint, JSONKeysAndVariantsAsStored) {
  Register();
  ExtractorCheckpoint c;
  // Two offsets in two streams: the gzip source has delivered 1048576 bytes, while the source
  // under it has delivered 4096 compressed ones.
  auto inner = std::make_shared<SourceCheckpoint>();
  inner->Offset = 4096;
  gzipsource::GzipSourceCheckpoint gz;
  gz.Offset = 1048576;
  gz.SourceCheckpoint = inner;
  c.SourceCheckpoint = std::make_shared<SourceCheckpoint>();
  c.SourceCheckpoint->Offset = 1048576;
  c.SourceCheckpoint->Data = core::record::Variant::Of(gz);
  c.EntryIndex = 3;
  c.Entry = MakeEntry("dir/a \"b\".bin", EntryKindFile, 0644, 2097152);
  c.Entry->CompressedSize = 5000;
  c.Entry->WriteOffset = 1048576;
  c.Progress = 0.25;
  auto state = std::make_shared<ExtractorStateForTest>();
  state->Result = std::make_shared<ExtractorResult>();
  // The mode has its top bit set: 0x80000000 | 0755 is 2147483648 + 493 = 2147484141. It does not
  // fit a signed 32-bit number, so the JSON shows that it is written as unsigned.
  state->Result->Entries.push_back(MakeEntry("dir", EntryKindDir, 0x80000000u | 0755, 0));
  auto link = MakeEntry("dir/l", EntryKindSymlink, 0x08000000u | 0777, 0);
  link->Linkname = "../x";
  state->Result->Entries.push_back(link);
  c.Data = core::record::Variant::Of(state);

  // Keys are the field names with a small first letter, in declaration order. A variant is an
  // object of "kind" and "value", a null pointer is null, and modes are decimal: 0644 gives 420.
  const std::string want =
      R"({"sourceCheckpoint":{"offset":1048576,"data":{"kind":"GzipSourceCheckpoint","value":)"
      R"({"offset":1048576,"sourceCheckpoint":{"offset":4096,"data":null},"gzipCheckpoint":null}}},)"
      R"("entryIndex":3,"entry":{"canonicalPath":"dir/a \"b\".bin","kind":2,"mode":420,"compressedSize":5000,)"
      R"("uncompressedSize":2097152,"writeOffset":1048576,"linkname":""},"progress":0.25,)"
      R"("data":{"kind":"ExtractorStateForTest","value":{"result":{"entries":[)"
      R"({"canonicalPath":"dir","kind":0,"mode":2147484141,"compressedSize":0,"uncompressedSize":0,"writeOffset":0,"linkname":""},)"
      R"({"canonicalPath":"dir/l","kind":1,"mode":134218239,"compressedSize":0,"uncompressedSize":0,"writeOffset":0,"linkname":"../x"}]}}}})";
  std::string json = core::record::ToJSON(c);
  EXPECT_EQ(json, want);

  // Encoding the decoded record again and comparing text covers each stored field without
  // comparing them one by one.
  auto back = core::record::FromJSON<ExtractorCheckpoint>(json);
  EXPECT_EQ(core::record::ToJSON(back), want);
  auto* back_gz = back.SourceCheckpoint->Data.As<gzipsource::GzipSourceCheckpoint>();
  ASSERT_NE(back_gz, nullptr);
  EXPECT_EQ(back_gz->SourceCheckpoint->Offset, 4096);
  EXPECT_EQ(back_gz->GzipCheckpoint, nullptr);
  auto* back_state = back.Data.As<ExtractorStateForTest>();
  ASSERT_NE(back_state, nullptr);
  ASSERT_EQ(back_state->Result->Entries.size(), 2u);
  EXPECT_EQ(back_state->Result->Entries[1]->Linkname, "../x");

  // The binary form carries the same.
  ExtractorCheckpoint from_binary;
  core::record::DecodeBinary(core::record::EncodeBinary(c), &from_binary);
  EXPECT_EQ(core::record::ToJSON(from_binary), want);

  // Absent records and empty states are null, and read back absent.
  ExtractorCheckpoint empty;
  const std::string empty_json = R"({"sourceCheckpoint":null,"entryIndex":0,"entry":null,"progress":0,"data":null})";
  EXPECT_EQ(core::record::ToJSON(empty), empty_json);
  auto empty_back = core::record::FromJSON<ExtractorCheckpoint>(empty_json);
  EXPECT_EQ(empty_back.SourceCheckpoint, nullptr);
  EXPECT_EQ(empty_back.Entry, nullptr);
  EXPECT_TRUE(empty_back.Data.Empty());
  // A record made by its registered name must equal a default-constructed one.
  EXPECT_EQ(core::record::ToJSON(*core::record::Variant::Make("ExtractorCheckpoint").As<ExtractorCheckpoint>()),
            empty_json);

  // Files another program (or version) wrote.
  EXPECT_EQ(ErrorOf([] { core::record::FromJSON<ExtractorCheckpoint>(R"({"data":{"kind":"ZstdState","value":{}}})"); }),
            "json: unknown variant kind \"ZstdState\" in ExtractorCheckpoint.data");
  // Kinds are stored as numbers (a file is 2), so the text "file" is refused, and the error names
  // the full path of the field.
  EXPECT_EQ(ErrorOf([] { core::record::FromJSON<ExtractorCheckpoint>(R"({"entry":{"kind":"file"}})"); }),
            "json: cannot decode string into ExtractorCheckpoint.entry.kind of type int32");
}

TEST(ExtractorResult, TextForms) {
  struct KindCase {
    EntryKind kind;
    const char* text;
  };
  // The values 3 and -1 lie just outside the known kinds 0 to 2 and must give the fallback text.
  for (const KindCase& k : {KindCase{EntryKindDir, "dir"}, KindCase{EntryKindSymlink, "symlink"},
                            KindCase{EntryKindFile, "file"}, KindCase{3, "<unknown entry kind>"},
                            KindCase{-1, "<unknown entry kind>"}}) {
    EXPECT_EQ(EntryKindString(k.kind), k.text);
  }
  EXPECT_EQ(ToString(*MakeEntry("a/b.txt", EntryKindFile, 0644, 2048)), "a/b.txt (2.00 KiB file)");
  EXPECT_EQ(ToString(*MakeEntry("a", EntryKindDir, 0755, 0)), "a (0 B dir)");

  ExtractorResult r;
  EXPECT_EQ(r.Size(), 0);
  EXPECT_EQ(r.Stats(), "0 B (in 0 files, 0 dirs, 0 symlinks)");
  r.Entries = {MakeEntry("f", EntryKindFile, 0644, 2048), MakeEntry("d", EntryKindDir, 0755, 0)};
  EXPECT_EQ(r.Size(), 2048);
  EXPECT_EQ(r.Stats(), "2.00 KiB (in 1 files, 1 dirs, 0 symlinks)");
  r.Entries.push_back(MakeEntry("l", EntryKindSymlink, 0777, 3));
  // The two files add up to 2048 + 3 * 1048576 - 2048 = 3145728 bytes, exactly 3.00 MiB. The
  // link's 3 bytes are too few to show at two decimals.
  r.Entries.push_back(MakeEntry("g", EntryKindFile, 0644, 3 * 1048576 - 2048));
  EXPECT_EQ(r.Stats(), "3.00 MiB (in 2 files, 1 dirs, 1 symlinks)");
}

TEST(NopSaveConsumer, NeverAsksAndContinues) {
  auto nop = NopSaveConsumer();
  EXPECT_FALSE(nop->ShouldSave(0));
  EXPECT_FALSE(nop->ShouldSave(int64_t{1} << 40));
  EXPECT_EQ(nop->Save(ExtractorCheckpoint{}), AfterSaveContinue);
  EXPECT_EQ(nop, NopSaveConsumer());
}

// A save consumer as the install engine writes one: asks every `every`
// bytes, keeps each checkpoint as JSON, and answers stop at the
// `stop_at`-th save.
class RecordingSaveConsumer final : public SaveConsumer {
 public:
  RecordingSaveConsumer(int64_t every, int stop_at) : every_(every), stop_at_(stop_at) {}

  // Counts bytes since the last request and starts again from 0, dropping any excess. With every =
  // 100000 and full reads of 32768 bytes, three reads make 98304 and give false; the fourth makes
  // 131072 and gives true.
  bool ShouldSave(int64_t copied) override {
    since_ += copied;
    if (since_ < every_) return false;
    since_ = 0;
    return true;
  }
  // Serialises at once, because the caller goes on changing the checkpoint it lent. The new save
  // is counted before the comparison, so stop_at = 2 stops at the second one.
  AfterSaveAction Save(const ExtractorCheckpoint& c) override {
    saved.push_back(core::record::ToJSON(c));
    return static_cast<int>(saved.size()) == stop_at_ ? AfterSaveStop : AfterSaveContinue;
  }

  std::vector<std::string> saved;

 private:
  int64_t every_;
  int stop_at_;
  int64_t since_ = 0;
};

// One attempt of a single-entry extraction: the save chain as extractors run
// it, with `disk` as the entry's file. Returns whether it was stopped.
bool Attempt(Source& src, const std::shared_ptr<ExtractorCheckpoint>& live, SaveConsumer& sc, Bytes& disk) {
  bool stop = false;
  // Runs inside src.Read, before that read's bytes are added to WriteOffset below. The entry and
  // the source checkpoint therefore describe the same position. The lambda holds references to
  // locals of this function, so src must not serve a save after Attempt returns.
  src.SetSourceSaveConsumer(std::make_shared<CallbackSourceSaveConsumer>([&](std::shared_ptr<SourceCheckpoint> c) {
    live->SourceCheckpoint = std::move(c);
    live->Progress = src.Progress();
    // Stopping only sets a flag: the read that saved still finishes and its bytes reach disk,
    // beyond the saved WriteOffset. The next attempt has to cut them off.
    if (sc.Save(*live) == AfterSaveStop) stop = true;
  }));
  Bytes buf(32768);
  while (!stop) {
    size_t n = src.Read(buf);
    disk.insert(disk.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    live->Entry->WriteOffset += static_cast<int64_t>(n);
    if (n == 0) return false;
    // Only raises the request; the checkpoint is made in a later Read, at the source's next safe
    // point.
    if (sc.ShouldSave(static_cast<int64_t>(n))) src.WantSave();
  }
  return true;
}

// One source chain to test: pack turns the entry's bytes into the archive's bytes, and wrap puts a
// decoding source over the seek source, which it borrows.
struct Chain {
  const char* name;
  Bytes (*pack)(const Bytes&);
  std::unique_ptr<Source> (*wrap)(Source&);  // null: the seek source itself
};

// Extraction stopped at every second save, each attempt rebuilt from the
// last checkpoint's JSON as a new process would, gives the entry's bytes.
TEST(RecordingSaveConsumer, StopsAndResumesThroughTheSources) {
  Register();
  const Bytes data = testing_support::MakeData(2500000, 7);
  const Chain chains[] = {
      {"seek", [](const Bytes& d) { return d; }, nullptr},
      {"flate", [](const Bytes& d) { return testing_support::RawDeflate(d, 6); }, flatesource::New},
      {"gzip", [](const Bytes& d) { return testing_support::Gzip(d, 6); }, gzipsource::New},
  };
  for (const Chain& chain : chains) {
    SCOPED_TRACE(chain.name);
    Bytes packed = chain.pack(data);
    core::io::BytesReader rs{core::io::ConstByteSpan(packed.data(), packed.size())};
    Bytes disk;
    std::string last;  // the last checkpoint file
    int attempts = 0;
    while (true) {
      // Guards against a cycle that makes no headway. With full reads, the seek chain's second
      // save stands 262144 bytes after the attempt's start, so 2500000 bytes take about ten
      // attempts.
      ASSERT_LT(++attempts, 100);
      auto base = seeksource::NewWithSize(rs, static_cast<int64_t>(packed.size()));
      std::unique_ptr<Source> wrapped = chain.wrap ? chain.wrap(*base) : nullptr;
      Source& src = wrapped ? *wrapped : *base;
      auto live = std::make_shared<ExtractorCheckpoint>();
      // An empty string means no save yet: the first attempt starts with a null source checkpoint,
      // at the beginning.
      if (!last.empty()) *live = core::record::FromJSON<ExtractorCheckpoint>(last);
      if (live->Entry == nullptr) live->Entry = MakeEntry("payload.bin", EntryKindFile, 0644, 2500000);
      // A source may resume earlier than asked, at 0 for instance, but must not stand past the
      // bytes already on disk, as that would leave a gap.
      int64_t at = src.Resume(live->SourceCheckpoint);
      ASSERT_LE(at, live->Entry->WriteOffset);
      // What a crash left beyond the checkpoint is written again.
      disk.resize(static_cast<size_t>(live->Entry->WriteOffset));
      // Skips output that disk already holds. This happens before Attempt sets a consumer or asks
      // for a save, so the skipped part makes no checkpoints.
      DiscardByRead(src, live->Entry->WriteOffset - at);
      RecordingSaveConsumer sc(100000, 2);
      bool stopped = Attempt(src, live, sc, disk);
      // Attempt returns false only at the end of the stream, so disk is complete here.
      if (!stopped) break;
      ASSERT_EQ(sc.saved.size(), 2u);
      last = sc.saved.back();
      // The consumer kept what Save saw, not the record as it went on.
      auto kept = core::record::FromJSON<ExtractorCheckpoint>(last);
      ASSERT_NE(kept.SourceCheckpoint, nullptr);
      // Holds because the save came before the serving read's bytes were counted.
      EXPECT_EQ(kept.Entry->WriteOffset, kept.SourceCheckpoint->Offset);
      EXPECT_GT(kept.Progress, 0.0);
      EXPECT_LE(kept.Progress, 1.0);
      // The seek source stores nothing but an offset; the decoding sources need state of their own
      // to go on.
      if (std::string(chain.name) != "seek") {
        EXPECT_FALSE(kept.SourceCheckpoint->Data.Empty());
      }
      // Simulate bytes written after the save and lost with the process.
      disk.resize(disk.size() + 123, std::byte{0xee});
    }
    // At least three attempts mean that two or more of them started from a checkpoint.
    EXPECT_GT(attempts, 2);
    EXPECT_TRUE(disk == data) << disk.size() << " vs " << data.size();
  }
}

}  // namespace
}  // namespace keplin
