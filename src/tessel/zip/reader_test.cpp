#include "tessel/zip/reader.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <random>
#include <optional>
#include <thread>

#include "core/io/buffer.h"
#include "tessel/zip/lzma_support.h"
#include "tessel/zip/writer.h"
#include "tessel/zip/zip_impl.h"
#include "tessel/zip/zip_test_util.h"
#include "testing/error_of_test.h"

namespace tessel::zip {
namespace {

using namespace testing;

std::string Slurp(const File& f) {
  auto rc = f.Open();
  std::string s = core::io::ReadAllString(*rc);
  rc->Close();
  return s;
}

std::string ErrorOf(const std::function<void()>& fn) { return testing_support::ErrorOf(fn, ""); }

struct Archive {
  std::string bytes;
  core::io::BytesReader in;
  std::unique_ptr<Reader> z;
  explicit Archive(std::string b) : bytes(std::move(b)), in(std::string_view(bytes)) {
    z = NewReader(in, int64_t(bytes.size()));
  }
};

void EnsureLzma() {
  static bool once = [] {
    RegisterLzmaSupport();
    return true;
  }();
  (void)once;
}

// Files a.txt (text), b.bin (random), empty, sub/c.txt in dir.
std::map<std::string, std::string> MakeTree(const TempDir& dir) {
  std::map<std::string, std::string> files = {
      {"a.txt", TextData(100000, 1)},
      {"b.bin", RandomData(70000, 2)},
      {"empty", ""},
      {"sub/c.txt", TextData(5000, 3)},
  };
  Sh(dir.Path(), "mkdir -p src/sub");
  for (auto& [name, data] : files) WriteFile(dir / ("src/" + name), data);
  return files;
}

TEST(ZipReaderTest, ReadsArchivesOfRealTools) {
  EnsureLzma();
  TempDir dir;
  auto files = MakeTree(dir);
  struct Tool {
    const char* name;
    std::string cmd;
  };
  const std::vector<Tool> tools = {
      {"zip -0", "cd src && zip -q -0 -r ../out.zip ."},
      {"zip -1", "cd src && zip -q -1 -r ../out.zip ."},
      {"zip -9", "cd src && zip -q -9 -r ../out.zip ."},
      {"7z deflate", "cd src && 7z a -bd -tzip ../out.zip . >/dev/null"},
      {"7z lzma", "cd src && 7z a -bd -tzip -mm=LZMA ../out.zip . >/dev/null"},
      {"python zip64", "cd src && /usr/bin/python3 -c \"import zipfile,os\n"
                       "z=zipfile.ZipFile('../out.zip','w',zipfile.ZIP_DEFLATED)\n"
                       "for n in sorted(['a.txt','b.bin','empty','sub/c.txt']):\n"
                       "  with open(n,'rb') as f, z.open(n,'w',force_zip64=True) as o: o.write(f.read())\n"
                       "z.close()\""},
  };
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.name);
    Sh(dir.Path(), "rm -f out.zip && " + t.cmd);
    Archive a(ReadFile(dir / "out.zip"));
    std::map<std::string, std::string> got;
    for (auto& f : a.z->File) {
      if (f->Name.back() == '/') continue;
      got[f->Name] = Slurp(*f);
      EXPECT_EQ(f->DataOffset(), f->headerOffset + f->findBodyOffset());
    }
    EXPECT_EQ(got, files);
  }
}

TEST(ZipReaderTest, DataDescriptorsOfStreamedEntries) {
  TempDir dir;
  std::string data = TextData(100000, 4);
  WriteFile(dir / "in", data);
  // zip reading stdin writes a data descriptor after the entry.
  Sh(dir.Path(), "zip -q - - < in | cat > out.zip");
  Archive a(ReadFile(dir / "out.zip"));
  ASSERT_EQ(a.z->File.size(), 1u);
  EXPECT_TRUE(a.z->File[0]->hasDataDescriptor());
  EXPECT_EQ(Slurp(*a.z->File[0]), data);
}

TEST(ZipReaderTest, PrependedAndCutData) {
  TempDir dir;
  auto files = MakeTree(dir);
  Sh(dir.Path(), "cd src && zip -q -r ../out.zip .");
  std::string zip = ReadFile(dir / "out.zip");
  Archive plain(zip);

  Archive pre(std::string(1000, 'X') + zip);
  ASSERT_EQ(pre.z->File.size(), plain.z->File.size());
  for (size_t i = 0; i < plain.z->File.size(); i++) {
    EXPECT_EQ(pre.z->File[i]->headerOffset, plain.z->File[i]->headerOffset + 1000);
    EXPECT_EQ(pre.z->File[i]->DataOffset(), plain.z->File[i]->DataOffset() + 1000);
    if (pre.z->File[i]->Name.back() != '/') {
      EXPECT_EQ(Slurp(*pre.z->File[i]), files[pre.z->File[i]->Name]);
    }
  }

  Archive cut(zip.substr(10));
  ASSERT_EQ(cut.z->File.size(), plain.z->File.size());
  for (size_t i = 0; i < plain.z->File.size(); i++) {
    const File& f = *cut.z->File[i];
    EXPECT_EQ(f.headerOffset, plain.z->File[i]->headerOffset - 10);
    if (f.headerOffset < 0) {
      EXPECT_NE(ErrorOf([&] { f.Open(); }), "");
    } else if (f.Name.back() != '/') {
      EXPECT_EQ(Slurp(f), files[f.Name]);
    }
  }
}

TEST(ZipReaderTest, NotAZipFile) {
  const std::vector<std::string> inputs = {"", "PK", std::string(21, '\0'), TextData(100000, 5)};
  for (const std::string& in : inputs) {
    core::io::BytesReader r{std::string_view(in)};
    EXPECT_EQ(ErrorOf([&] { NewReader(r, int64_t(in.size())); }), "zip: not a valid zip file") << in.size();
  }
  // An end record only is an empty archive.
  std::string empty("PK\x05\x06", 4);
  empty += std::string(18, '\0');
  Archive a(empty);
  EXPECT_TRUE(a.z->File.empty());
}

TEST(ZipReaderTest, ImpossibleCountAndBadComment) {
  std::string end("PK\x05\x06\0\0\0\0\xff\x00\xff\x00\0\0\0\0\0\0\0\0\0\0", 22);
  core::io::BytesReader r{std::string_view(end)};
  EXPECT_EQ(ErrorOf([&] { NewReader(r, 22); }), "archive/zip: TOC declares impossible 255 files in 22 byte zip");
}

std::string ZipOf(const TempDir& dir, const std::string& name, const std::string& data, const std::string& opts) {
  WriteFile(dir / name, data);
  Sh(dir.Path(), "rm -f t.zip && zip -q " + opts + " t.zip " + name);
  return ReadFile(dir / "t.zip");
}

TEST(ZipReaderTest, ChecksumSizeAndMethodErrors) {
  TempDir dir;
  std::string data = TextData(2000, 6);
  std::string stored = ZipOf(dir, "s.txt", data, "-0");
  // A changed byte of stored data fails the CRC check at the end.
  {
    std::string bad = stored;
    bad[30 + 5 + 28 + 100] ^= 1;  // inside the data (header, name, extra)
    Archive a(bad);
    auto rc = a.z->File[0]->Open();
    EXPECT_EQ(ErrorOf([&] { core::io::ReadAll(*rc); }), "zip: checksum error");
    std::byte b[10];
    EXPECT_EQ(ErrorOf([&] { rc->Read(b); }), "zip: checksum error");  // it stays
  }
  // A declared size larger than the data: "unexpected EOF", also when asked again.
  {
    Archive a(stored);
    a.z->File[0]->UncompressedSize64 += 1;
    auto rc = a.z->File[0]->Open();
    EXPECT_EQ(ErrorOf([&] { core::io::ReadAll(*rc); }), "s.txt: unexpected EOF");
    std::byte b[10];
    EXPECT_EQ(ErrorOf([&] { rc->Read(b); }), "s.txt: unexpected EOF");
  }
  // A declared size smaller than the data: refused before any byte past it
  // is handed out, for stored and deflated entries alike.
  for (const char* flag : {"-0", "-6"}) {
    Archive a(ZipOf(dir, std::string("small") + flag + ".txt", data, flag));
    a.z->File[0]->UncompressedSize64 = 1000;
    auto rc = a.z->File[0]->Open();
    std::string got;
    std::string err = ErrorOf([&] {
      std::byte b[300];
      for (size_t n; (n = rc->Read(b)) > 0;) got.append(reinterpret_cast<const char*>(b), n);
    });
    EXPECT_EQ(err, fmt::format("entry small{}.txt is larger than its header says (1000 bytes)", flag));
    EXPECT_LE(got.size(), 1000u) << flag;
    EXPECT_EQ(got, data.substr(0, got.size()));
  }
  EXPECT_EQ(MaxUncompressedSize(kStore, 531), 531);
  EXPECT_EQ(MaxUncompressedSize(kDeflate, 531), 531 * 1032);
  EXPECT_EQ(MaxUncompressedSize(kDeflate, 0), 0);
  EXPECT_EQ(MaxUncompressedSize(kDeflate, INT64_MAX / 2), INT64_MAX);
  // CRC 0 without a data descriptor: no comparison.
  {
    Archive a(stored);
    a.z->File[0]->CRC32 = 0;
    EXPECT_EQ(Slurp(*a.z->File[0]), data);
  }
  // Unknown method.
  {
    Archive a(stored);
    a.z->File[0]->Method = 12;
    EXPECT_EQ(ErrorOf([&] { a.z->File[0]->Open(); }), "zip: unsupported compression algorithm");
  }
  // A per-reader decompressor wins over the registry.
  {
    Archive a(stored);
    a.z->RegisterDecompressor(0, [](std::unique_ptr<core::io::Reader>, const File&) -> std::unique_ptr<core::io::ReadCloser> {
      throw core::New("override");
    });
    EXPECT_EQ(ErrorOf([&] { a.z->File[0]->Open(); }), "override");
  }
  // A data descriptor whose CRC differs from the directory's.
  {
    core::io::BufferWriter out;
    auto w = Writer::NewWriter(out);
    FileHeader h{.Name = "d.txt", .Method = kStore};
    w->CreateHeader(h).Write(core::io::AsBytes(data));
    w->Close();
    std::string bytes(core::io::AsString(out.Bytes()));
    Archive good(bytes);
    EXPECT_EQ(Slurp(*good.z->File[0]), data);
    bytes[size_t(good.z->File[0]->DataOffset()) + data.size() + 4] ^= 1;
    Archive bad(bytes);
    EXPECT_EQ(ErrorOf([&] { Slurp(*bad.z->File[0]); }), "zip: checksum error");
  }
  // A second registration stops the program.
  EXPECT_THROW(RegisterDecompressor(0, {}), core::Panic);
}

TEST(ZipReaderTest, PooledInflatersAcrossThreads) {
  TempDir dir;
  auto files = MakeTree(dir);
  Sh(dir.Path(), "cd src && zip -q -r ../out.zip .");
  Archive a(ReadFile(dir / "out.zip"));
  // Entries of one reader decoded on several threads at once, twice over,
  // so that pooled decoders are reused.
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int round = 0; round < 2; round++) {
        for (auto& f : a.z->File) {
          if (f->Name.back() != '/' && Slurp(*f) != files.at(f->Name)) bad++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // A closed entry refuses further reads.
  for (auto& f : a.z->File) {
    if (f->Method != kDeflate) continue;
    auto rc = f->Open();
    rc->Close();
    std::byte b[10];
    EXPECT_EQ(ErrorOf([&] { rc->Read(b); }), "Read after Close");
    break;
  }
}

TEST(ZipReaderTest, EveryTruncationFailsCleanly) {
  TempDir dir;
  std::string zip = ZipOf(dir, "t.txt", TextData(3000, 7), "-9");
  for (size_t size = zip.size(); size-- > 0;) {
    std::string part = zip.substr(0, size);
    core::io::BytesReader r{std::string_view(part)};
    std::string err = ErrorOf([&] {
      auto z = NewReader(r, int64_t(part.size()));
      for (auto& f : z->File) Slurp(*f);
    });
    // Losing the tail loses the end record; losing the front is found.
    EXPECT_FALSE(err.empty()) << size;
  }
}

uint32_t Le32At(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = char(v >> (8 * i));
}
uint16_t Le16At(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// zlib's inflate of a raw deflate stream: the reference for a flipped one
// (nullopt where zlib refuses it or it does not end inside `in`).
std::optional<std::string> ZlibInflateRaw(std::string_view in) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  bool ended = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!ended) return std::nullopt;
  return out;
}

// A flipped bit anywhere ends in a clean error or a correct read. A flip in
// the compressed data gets its checksum and sizes mended in both headers, so
// the reader's inflate meets the flip instead of stopping at the CRC-32: its
// output must then be zlib's, or both refuse the stream.
TEST(ZipReaderTest, BitFlipsEndInAnErrorOrACorrectRead) {
  TempDir dir;
  std::string data = TextData(20000, 8);
  std::string zip = ZipOf(dir, "t.txt", data, "-6");
  ASSERT_EQ(Le32At(zip, 0), 0x04034b50u);
  size_t data_at = 30 + Le16At(zip, 26) + Le16At(zip, 28);
  size_t data_len = Le32At(zip, 18);
  size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  size_t cd = Le32At(zip, eocd + 16);
  ASSERT_EQ(Le32At(zip, cd), 0x02014b50u);
  std::mt19937 rng(9);
  int data_reads = 0, data_errors = 0, other_reads = 0, other_errors = 0;
  for (int i = 0; i < 600; i++) {
    std::string bad = zip;
    bool in_data = i % 2 == 0;
    size_t at = in_data ? data_at + rng() % data_len : rng() % bad.size();
    if (!in_data && at >= data_at && at < data_at + data_len) at = rng() % data_at;
    bad[at] ^= char(1 << (rng() % 8));
    std::optional<std::string> want;
    if (in_data) {
      want = ZlibInflateRaw(std::string_view(bad).substr(data_at, data_len));
      if (want) {
        uint32_t crc = uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(want->data()), want->size()));
        for (size_t h : {size_t(14), cd + 16}) {
          PutLe32(bad, h, crc);
          PutLe32(bad, h + 8, uint32_t(want->size()));
        }
      }
    } else {
      want = data;  // nothing but the original text can match its checksum
    }
    std::string got;
    bool ok = false;
    try {
      core::io::BytesReader r{std::string_view(bad)};
      auto z = NewReader(r, int64_t(bad.size()));
      ASSERT_EQ(z->File.size(), 1u);
      got = Slurp(*z->File[0]);
      ok = true;
    } catch (const core::Error& e) {
      EXPECT_FALSE(std::string(e.what()).empty()) << "flip at " << at;
    }
    if (in_data) {
      EXPECT_EQ(ok, want.has_value()) << "flip at " << at;
      if (ok && want) {
        EXPECT_TRUE(got == *want) << "flip at " << at;
      }
      (ok ? data_reads : data_errors)++;
    } else {
      if (ok) {
        EXPECT_TRUE(got == data) << "flip at " << at;
      }
      (ok ? other_reads : other_errors)++;
    }
  }
  // Both ends of each kind are reached: the loop is not all errors.
  EXPECT_GT(data_reads, 0);
  EXPECT_GT(data_errors, 0);
  EXPECT_GT(other_reads, 0);
  EXPECT_GT(other_errors, 0);
}

TEST(ZipReaderTest, LzmaEntries) {
  EnsureLzma();
  TempDir dir;
  std::string data = TextData(200000, 10);
  WriteFile(dir / "l.txt", data);
  Sh(dir.Path(), "7z a -bd -tzip -mm=LZMA l.zip l.txt >/dev/null");
  std::string zip = ReadFile(dir / "l.zip");
  {
    Archive a(zip);
    ASSERT_EQ(a.z->File[0]->Method, kLZMA);
    EXPECT_EQ(Slurp(*a.z->File[0]), data);
    a.z->File[0]->Open()->Close();  // never read: nothing to close
  }
  // Data cut early: a short output, and "unexpected EOF" from the size check.
  {
    Archive a(zip);
    a.z->File[0]->CompressedSize64 /= 2;
    auto rc = a.z->File[0]->Open();
    EXPECT_EQ(ErrorOf([&] { core::io::ReadAll(*rc); }), "l.txt: unexpected EOF");
  }
  // Data ending inside the framing prefix.
  for (uint64_t n : {1, 3}) {
    Archive a(zip);
    a.z->File[0]->CompressedSize64 = n;
    auto rc = a.z->File[0]->Open();
    EXPECT_EQ(ErrorOf([&] { core::io::ReadAll(*rc); }),
              n == 1 ? "while reading LZMA zip entry version info: unexpected EOF"
                     : "while reading LZMA zip entry properties size: unexpected EOF");
  }
}

// Builds an archive with the given raw (non-UTF-8) names through python.
std::string ZipWithRawNames(const TempDir& dir, const std::vector<std::string>& hex_names) {
  std::string list;
  for (auto& h : hex_names) list += "'" + h + "',";
  Sh(dir.Path(), "/usr/bin/python3 -c \"import zipfile\n"
                  "names=[bytes.fromhex(h) for h in [" + list + "]]\n"
                  "class ZI(zipfile.ZipInfo):\n"
                  "  __slots__=('raw',)\n"
                  "  def _encodeFilenameFlags(self): return self.raw, 0\n"
                  "z=zipfile.ZipFile('n.zip','w')\n"
                  "for i,n in enumerate(names):\n"
                  "  zi=ZI('x%d'%i)\n"
                  "  zi.raw=n\n"
                  "  z.writestr(zi, b'data')\n"
                  "z.close()\"");
  return ReadFile(dir / "n.zip");
}

std::string Hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(ZipReaderTest, NamesInLegacyCharsets) {
  TempDir dir;
  // "日本語のファイル.txt" and "テスト/資料.txt" in Shift_JIS.
  std::string sjis1, sjis2;
  ASSERT_TRUE(detail::DecodeCharset("UTF-8", "x", sjis1));
  {
    iconv_t cd = iconv_open("SHIFT_JIS", "UTF-8");
    auto conv = [&](std::string in) {
      std::string out(in.size() * 2, '\0');
      char* s = in.data();
      size_t sl = in.size();
      char* d = out.data();
      size_t dl = out.size();
      iconv(cd, &s, &sl, &d, &dl);
      out.resize(out.size() - dl);
      return out;
    };
    sjis1 = conv("日本語のファイル名前です.txt");
    sjis2 = conv("テスト資料フォルダ/説明書きの文書.txt");
    iconv_close(cd);
  }
  {
    Archive a(ZipWithRawNames(dir, {Hex(sjis1), Hex(sjis2), Hex("plain.txt")}));
    ASSERT_EQ(a.z->File.size(), 3u);
    EXPECT_EQ(a.z->File[0]->Name, "日本語のファイル名前です.txt");
    EXPECT_EQ(a.z->File[1]->Name, "テスト資料フォルダ/説明書きの文書.txt");
    EXPECT_TRUE(a.z->File[0]->NonUTF8);
    EXPECT_EQ(a.z->File[2]->Name, "plain.txt");
  }
  // "Déjà vu.txt" in code page 437.
  {
    Archive a(ZipWithRawNames(dir, {"44826a85207675" + Hex(".txt")}));
    EXPECT_EQ(a.z->File[0]->Name, "Déjà vu.txt");
  }
  // Only valid names with a backslash: nothing is detected or changed.
  {
    int calls = 0;
    detail::SetCharsetDetectorForTesting([&](std::string_view) {
      calls++;
      return detail::Detected{};
    });
    Archive a(ZipWithRawNames(dir, {Hex("a\\b.txt")}));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(a.z->File[0]->Name, "a\\b.txt");
    EXPECT_TRUE(a.z->File[0]->NonUTF8);
    detail::SetCharsetDetectorForTesting(nullptr);
  }
  // The detector's confidence decides: above 70 Shift_JIS, else code page 437.
  for (int confidence : {70, 71}) {
    detail::SetCharsetDetectorForTesting(
        [&](std::string_view) { return detail::Detected{"Shift_JIS", confidence}; });
    Archive a(ZipWithRawNames(dir, {Hex(sjis1), Hex("a\\b.txt")}));
    std::string cp437;
    ASSERT_TRUE(detail::DecodeCharset("CP437", sjis1, cp437));
    EXPECT_EQ(a.z->File[0]->Name, confidence == 71 ? "日本語のファイル名前です.txt" : cp437);
    // Flagged valid names are decoded too; a backslash is the same in both.
    EXPECT_EQ(a.z->File[1]->Name, confidence == 71 ? "a\xc2\xa5" "b.txt" : "a\\b.txt");
    detail::SetCharsetDetectorForTesting(nullptr);
  }
}

// Archives whose records share bytes: many central records over one local
// header (a zip bomb of a few KB declaring gigabytes), data running over the
// next local header or into the central directory. Each is refused when
// opened, and, with overlaps allowed (the audit's view), listed.
TEST(ZipReaderTest, OverlappingEntriesAreRefused) {
  const std::string zeros(1 << 20, '\0');
  const std::string packed = Deflate(zeros);
  const uint32_t zcrc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), uInt(zeros.size())));
  const std::string hello = "hello";
  const uint32_t hcrc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(hello.data()), uInt(hello.size())));

  struct Case {
    const char* what;
    std::function<std::string()> make;
    std::string error;                 // empty: opens
    std::vector<std::string> overlaps;  // with overlaps allowed: "first/second@offset" ("" names the directory)
  };
  const std::vector<Case> cases = {
      {"twenty records over one local header",
       [&] {
         RawZip z;
         z.Local("a", kDeflate, packed, zcrc, uint32_t(zeros.size()));
         for (int i = 0; i < 20; i++) z.Central(fmt::format("f{:02}", i), kDeflate, zcrc, uint32_t(packed.size()), uint32_t(zeros.size()), 0);
         EXPECT_LT(z.Bytes().size(), 3000u);
         return z.Bytes();
       },
       "zip: entries f00 and f01 overlap at offset 0: invalid zip file with overlapped components (possible zip bomb)",
       {"f00/f01@0", "f00/f02@0", "f00/f03@0", "f00/f04@0", "f00/f05@0", "f00/f06@0", "f00/f07@0",
        "f00/f08@0", "f00/f09@0", "f00/f10@0", "f00/f11@0", "f00/f12@0", "f00/f13@0", "f00/f14@0",
        "f00/f15@0", "f00/f16@0", "f00/f17@0", "f00/f18@0", "f00/f19@0"}},
      {"data running over the next local header",
       [&] {
         RawZip z;
         uint32_t a = z.Local("a", kStore, hello, hcrc, 5);
         uint32_t b = z.Local("b", kStore, hello, hcrc, 5);
         z.Central("a", kStore, hcrc, 5 + 36, 5, a);
         z.Central("b", kStore, hcrc, 5, 5, b);
         return z.Bytes();
       },
       "zip: entries a and b overlap at offset 36: invalid zip file with overlapped components (possible zip bomb)",
       {"a/b@36"}},
      {"data running into the central directory",
       [&] {
         RawZip z;
         z.Central("a", kStore, hcrc, 5 + 2, 5, z.Local("a", kStore, hello, hcrc, 5));
         return z.Bytes();
       },
       "zip: entry a overlaps the central directory at offset 36: invalid zip file with overlapped components "
       "(possible zip bomb)",
       {"a/@36"}},
      {"two entries one after the other",
       [&] {
         RawZip z;
         uint32_t a = z.Local("a", kStore, hello, hcrc, 5);
         uint32_t b = z.Local("b", kStore, hello, hcrc, 5);
         z.Central("b", kStore, hcrc, 5, 5, b);
         z.Central("a", kStore, hcrc, 5, 5, a);
         return z.Bytes();
       },
       "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.make();
    core::io::BytesReader in{std::string_view(bytes)};
    std::optional<core::Error> err;
    try {
      NewReader(in, int64_t(bytes.size()));
    } catch (const core::Error& e) {
      err = e;
    }
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message(), c.error);
      EXPECT_TRUE(core::Is(*err, ErrOverlap()));
    }
    auto z = NewReader(in, int64_t(bytes.size()), ReaderOptions{.AllowOverlaps = true});
    std::vector<std::string> got;
    for (const Overlap& o : z->Overlaps()) {
      got.push_back(fmt::format("{}/{}@{}", o.First->Name, o.Second ? o.Second->Name : "", o.Offset));
    }
    EXPECT_EQ(got, c.overlaps);
  }
}

// A local header whose extra field holds the next entry: the central
// records do not overlap, the bytes the local header claims do. Opening
// that entry is refused; the one inside stays readable.
TEST(ZipReaderTest, LocalHeaderReachingOverTheNextEntryIsRefused) {
  const std::string hello = "hello";
  const uint32_t hcrc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(hello.data()), uInt(hello.size())));
  RawZip inner;
  inner.Local("b", kStore, hello, hcrc, 5);
  RawZip z;
  z.Local("a", kStore, "", 0, 0, uint16_t(inner.locals.size()));
  z.locals += inner.locals;
  z.locals += "x";  // a's one byte, after its "extra field"
  z.Central("a", kStore, 0, 1, 1, 0);
  z.Central("b", kStore, hcrc, 5, 5, 31);
  Archive a(z.Bytes());
  ASSERT_EQ(a.z->File.size(), 2u);
  const std::string want =
      "zip: entry a overlaps entry b at offset 31: invalid zip file with overlapped components (possible zip bomb)";
  EXPECT_EQ(ErrorOf([&] { a.z->File[0]->Open(); }), want);
  EXPECT_EQ(ErrorOf([&] { a.z->File[0]->DataOffset(); }), want);
  EXPECT_EQ(Slurp(*a.z->File[1]), hello);
}

TEST(ZipReaderTest, DetectUTF8) {
  struct Case {
    std::string in;
    bool valid, require;
  };
  const std::vector<Case> cases = {
      {"plain", true, false}, {"a~b", true, true},   {"a\\b", true, true}, {"caf\xc3\xa9", true, true},
      {"\xff", false, false}, {"\xed\xa0\x80", false, false}, {"tab\t", true, true}, {"", true, false},
  };
  for (const Case& c : cases) {
    Utf8Test t = detectUTF8(c.in);
    EXPECT_EQ(t.valid, c.valid) << c.in;
    EXPECT_EQ(t.require, c.require) << c.in;
  }
}

}  // namespace
}  // namespace tessel::zip
