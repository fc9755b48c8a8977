/*
 * Checks the archive writer at three levels: raw bytes at fixed offsets in an in-memory output, a
 * round trip through this package's reader, and extraction by unzip and Python's zipfile. Further
 * cases cover the flags and times put into caller-owned headers, the thresholds where Zip64
 * records appear, destruction without Close, and the error texts. Offsets counted back from the
 * end rely on the 22-byte end record, so those tests set no archive comment.
 */
#include "tessel/zip/writer.h"

#include <gtest/gtest.h>

#include "core/io/buffer.h"
#include "tessel/zip/reader.h"
#include "tessel/zip/zip_impl.h"
#include "tessel/zip/zip_test_util.h"
#include "testing/error_of_test.h"

namespace tessel::zip::writer_test {
namespace {

using namespace testing;
using detail::Le16;
using detail::Le32;

// Gives the message of the error fn throws, or an empty string when it throws none, which is how
// the accepted cases below are checked.
std::string ErrorOf(const std::function<void()>& fn) { return testing_support::ErrorOf(fn, ""); }

const std::byte* At(const core::io::BufferWriter& out, size_t off) { return out.Bytes().data() + off; }

TEST(ZipWriterTest, OneDeflatedEntryLayout) {
  core::io::BufferWriter out;
  auto w = Writer::NewWriter(out);
  w->Create("a.txt").Write(core::io::AsBytes("abc"));
  w->Close();
  // Local header.
  EXPECT_EQ(Le32(At(out, 0)), detail::kFileHeaderSignature);
  EXPECT_EQ(Le16(At(out, 4)), 20);     // version needed
  EXPECT_EQ(Le16(At(out, 6)), 0x8);    // flags
  EXPECT_EQ(Le16(At(out, 8)), 8);      // method
  EXPECT_EQ(Le32(At(out, 14)), 0u);    // CRC
  EXPECT_EQ(Le32(At(out, 18)), 0u);    // sizes
  EXPECT_EQ(Le32(At(out, 22)), 0u);
  // The directory and the descriptor agree with the real values.
  core::io::BytesReader in(out.Bytes());
  auto z = NewReader(in, int64_t(out.Size()));
  ASSERT_EQ(z->File.size(), 1u);
  const File& f = *z->File[0];
  EXPECT_EQ(f.CRC32, uint32_t(0x352441c2));
  EXPECT_EQ(f.UncompressedSize64, 3u);
  // The descriptor begins where the compressed data stops. Its uncompressed size is at +12, after
  // signature, CRC and compressed size, and with a single entry the directory follows at +16.
  size_t desc = size_t(f.DataOffset()) + f.CompressedSize64;
  EXPECT_EQ(Le32(At(out, desc)), detail::kDataDescriptorSignature);
  EXPECT_EQ(Le32(At(out, desc + 4)), f.CRC32);
  EXPECT_EQ(Le32(At(out, desc + 12)), 3u);
  EXPECT_EQ(Le32(At(out, desc + 16)), detail::kDirectoryHeaderSignature);
  // The end record is 22 bytes long, so 12 from the end is its byte 10, the total entry count.
  EXPECT_EQ(Le16(At(out, out.Size() - 12)), 1);  // entries in the end record
  auto rc = f.Open();
  EXPECT_EQ(core::io::ReadAllString(*rc), "abc");
}

TEST(ZipWriterTest, RealToolsAcceptOurArchives) {
  TempDir dir;
  std::string big = TextData(1 << 20, 1) + RandomData(100000, 2);
  {
    core::io::BufferWriter out;
    auto w = Writer::NewWriter(out);
    FileHeader d{.Name = "dir/", .Method = kStore};
    d.SetMode(core::io::kModeDir | core::io::FileMode(0755));
    w->CreateHeader(d);
    FileHeader s{.Name = "dir/stored.txt", .Method = kStore};
    s.Modified = core::Time::FromUnix(1600000000, 0, 2 * 3600);
    w->CreateHeader(s).Write(core::io::AsBytes("stored bytes\n"));
    FileHeader b{.Name = "big.bin", .Method = kDeflate};
    auto& bw = w->CreateHeader(b);
    // Feeds one entry through many Write calls; substr shortens the last piece to what is left.
    for (size_t i = 0; i < big.size(); i += 100000) {
      bw.Write(core::io::AsBytes(std::string_view(big).substr(i, 100000)));
    }
    w->Create("caf\xc3\xa9.txt").Write(core::io::AsBytes("utf-8 name"));
    // Nothing is written to this entry, so it is ended by Close with a raw count of zero.
    w->Create("empty");
    w->SetComment("archive comment");
    w->Close();
    WriteFile(dir / "ours.zip", std::string(core::io::AsString(out.Bytes())));
  }
  std::string test = Sh(dir.Path(), "unzip -t ours.zip");
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  std::string py = Sh(dir.Path(),
                      "/usr/bin/python3 -c \"import zipfile,hashlib\n"
                      "z=zipfile.ZipFile('ours.zip')\n"
                      "assert z.testzip() is None\n"
                      "print(z.comment.decode())\n"
                      "for i in z.infolist(): print(i.filename, i.file_size, i.date_time[3], hashlib.md5(z.read(i)).hexdigest()[:8])\"");
  EXPECT_NE(py.find("archive comment\n"), std::string::npos) << py;
  // The 13 is the length of the stored text. Unix time 1600000000 is 12:26:40 UTC, hence hour 14
  // at UTC+2.
  EXPECT_NE(py.find("dir/stored.txt 13 14 "), std::string::npos) << py;  // local time of the header's zone
  EXPECT_NE(py.find(fmt::format("big.bin {} ", big.size())), std::string::npos) << py;
  // Python decodes the name correctly only if the UTF-8 flag was set; 10 is the length of "utf-8
  // name".
  EXPECT_NE(py.find("café.txt 10 "), std::string::npos) << py;
  Sh(dir.Path(), "mkdir x && cd x && unzip -q ../ours.zip");
  EXPECT_EQ(ReadFile(dir / "x/big.bin"), big);
  EXPECT_EQ(ReadFile(dir / "x/dir/stored.txt"), "stored bytes\n");
}

TEST(ZipWriterTest, HeaderFieldsAndTimes) {
  core::io::BufferWriter out;
  auto w = Writer::NewWriter(out);
  FileHeader d{.Name = "dir/", .Method = kStore};
  w->CreateHeader(d);
  FileHeader accent{.Name = "\xc3\xa9t\xc3\xa9", .Method = kStore};
  w->CreateHeader(accent);
  FileHeader forced{.Name = "\xc3\xa9", .NonUTF8 = true, .Flags = 0x800, .Method = kStore};
  w->CreateHeader(forced);
  FileHeader ascii{.Name = "plain", .Flags = 0x800, .Method = kStore};
  w->CreateHeader(ascii);
  FileHeader timed{.Name = "timed", .Method = kStore};
  timed.Modified = core::Time::FromUnix(1577872800, 0, 2 * 3600);  // 2020-01-01 12:00 at UTC+2
  w->CreateHeader(timed);
  w->Close();
  EXPECT_EQ(d.Flags, 0x8);
  EXPECT_EQ(d.CRC32, 0u);
  EXPECT_EQ(d.CompressedSize64, 0u);
  // 0x8 announces the data descriptor and 0x800 UTF-8 text. The accented name gains the second
  // bit, NonUTF8 strips it from `forced`, and `ascii` keeps the one it was given.
  EXPECT_EQ(accent.Flags, 0x808);
  EXPECT_EQ(forced.Flags, 0x8);
  EXPECT_EQ(ascii.Flags, 0x808);
  // DOS time holds the hour from bit 11 up, so noon is 12 * 2048 with zero minutes and seconds.
  EXPECT_EQ(timed.ModifiedTime, 12 * 2048);
  // Tag 2, size 2, flag 1 and seconds 4 make 9 bytes, which puts the seconds at offset 5.
  ASSERT_EQ(timed.Extra.size(), 9u);
  EXPECT_EQ(Le32(timed.Extra.data() + 5), 1577872800u);  // 10:00 UTC

  core::io::BytesReader in(out.Bytes());
  auto z = NewReader(in, int64_t(out.Size()));
  ASSERT_EQ(z->File.size(), 5u);
  // The archive stores 12:00 local and 10:00 UTC; the zone is the two-hour difference.
  EXPECT_EQ(z->File[4]->Modified.Offset(), 2 * 3600);
  EXPECT_TRUE(z->File[4]->Modified.Equal(core::Time::FromUnix(1577872800)));
  EXPECT_TRUE(z->File[0]->Mode().IsDir());
}

TEST(ZipWriterTest, Zip64EndRecordsFromTheEntryCount) {
  // 65534 is the largest count the 16-bit field can hold as a plain number, since 65535 is the
  // Zip64 marker.
  for (int n : {65534, 65535}) {
    core::io::BufferWriter out;
    auto w = Writer::NewWriter(out);
    // Sized up front because the writer keeps pointers to the headers; growing the vector would
    // move them.
    std::vector<FileHeader> hs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      hs[size_t(i)].Name = std::to_string(i);
      w->CreateHeader(hs[size_t(i)]);
    }
    w->Close();
    size_t end = out.Size() - 22;
    EXPECT_EQ(Le16(At(out, end + 10)), n == 65535 ? 0xFFFF : n);
    // The 20-byte Zip64 locator, when there is one, sits directly before the end record.
    bool zip64 = Le32(At(out, end - 20)) == detail::kDirectory64LocSignature;
    EXPECT_EQ(zip64, n == 65535);
    core::io::BytesReader in(out.Bytes());
    EXPECT_EQ(NewReader(in, int64_t(out.Size()))->File.size(), size_t(n));
  }
}

TEST(ZipWriterTest, Zip64FromAnOffset) {
  core::io::BufferWriter out;
  auto w = Writer::NewWriter(out);
  // Starting at 5 GiB pushes offsets past 32 bits without writing that much data.
  w->SetOffset(int64_t(5) << 30);
  uint64_t dir_offset = 0;
  w->testHookCloseSizeOffset = [&](uint64_t, uint64_t off) { dir_offset = off; };
  FileHeader h{.Name = "x", .Method = kStore};
  w->CreateHeader(h).Write(core::io::AsBytes("data"));
  w->Close();
  // Local header 30, name 1, stored data 4 and descriptor 16: the directory starts 51 bytes after
  // the entry.
  EXPECT_EQ(dir_offset, (uint64_t(5) << 30) + 30 + 1 + 4 + 16);
  ASSERT_EQ(h.Extra.size(), 28u);
  // The entry's offset comes after 4 bytes of tag and size and two 8-byte sizes, so at 20.
  EXPECT_EQ(detail::Le64(h.Extra.data() + 20), uint64_t(5) << 30);
  size_t end = out.Size() - 22;
  EXPECT_EQ(Le32(At(out, end + 16)), 0xFFFFFFFFu);
  EXPECT_EQ(Le32(At(out, end - 20)), detail::kDirectory64LocSignature);
  EXPECT_THROW(w->SetOffset(1), core::Panic);
}

TEST(ZipWriterTest, AbandonedWriterIsSafe) {
  core::io::BufferWriter out;
  std::string data = TextData(1 << 20, 3);
  {
    auto w = Writer::NewWriter(out);
    // The entry is still open when the writer is destroyed, so the compressor may write while
    // being torn down. `out` is declared outside this scope because it has to outlive that.
    w->Create("a").Write(core::io::AsBytes(data));  // blocks still in flight
  }
  SUCCEED();
}

TEST(ZipWriterTest, Errors) {
  core::io::BufferWriter out;
  auto w = Writer::NewWriter(out);
  EXPECT_EQ(ErrorOf([&] { w->SetComment(std::string(65535, 'c')); }), "");
  EXPECT_EQ(ErrorOf([&] { w->SetComment(std::string(65536, 'c')); }), "zip: Writer.Comment too long");
  core::io::Writer& first = w->Create("a");
  w->Create("b");
  EXPECT_EQ(ErrorOf([&] { first.Write(core::io::AsBytes("x")); }), "zip: write to closed file");
  // The built-in registry has store and deflate, and nothing in this test adds a compressor for
  // kLZMA.
  FileHeader lz{.Name = "l", .Method = kLZMA};
  EXPECT_EQ(ErrorOf([&] { w->CreateHeader(lz); }), "zip: unsupported compression algorithm");
  FileHeader h{.Name = "h", .Method = kStore};
  w->CreateHeader(h);
  EXPECT_EQ(ErrorOf([&] { w->CreateHeader(h); }), "archive/zip: invalid duplicate FileHeader");
  FileHeader long_name{.Name = std::string(65536, 'n'), .Method = kStore};
  EXPECT_EQ(ErrorOf([&] { w->CreateHeader(long_name); }), "zip: FileHeader.Name too long");
  w->Close();
  EXPECT_EQ(ErrorOf([&] { w->Close(); }), "zip: writer closed twice");
  // The method number alone decides: kStore is taken, so even an empty function is refused.
  EXPECT_THROW(RegisterCompressor(kStore, {}), core::Panic);
}

}  // namespace
}  // namespace tessel::zip::writer_test
