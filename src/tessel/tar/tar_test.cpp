#include "tessel/tar/tar.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/io/input.h"
#include "core/record/json.h"
#include "tessel/tar/reader_impl.h"

namespace tessel::tar {
namespace {

namespace fs = std::filesystem;
using core::io::ByteSpan;

core::io::ConstByteSpan Bytes(const std::string& s) { return core::io::AsBytes(s); }

struct Item {
  Header h;
  std::string data;
};

// Reads every entry (data in chunks of `chunk` bytes).
template <class R>
std::vector<Item> ReadItems(R& r, size_t chunk = 4096) {
  std::vector<Item> items;
  std::string buf(chunk, '\0');
  while (std::optional<Header> h = r.Next()) {
    Item it{*h, {}};
    for (;;) {
      size_t n = r.Read(ByteSpan(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
      if (n == 0) break;
      it.data.append(buf.data(), n);
    }
    items.push_back(std::move(it));
  }
  return items;
}

std::vector<Item> ReadArchive(const std::string& archive, size_t chunk = 4096) {
  core::io::SpanInput in(Bytes(archive));
  Reader r(in);
  return ReadItems(r, chunk);
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// --- Hand-made archives ---

struct Spec {
  std::string name = "file";
  char type = '0';
  int64_t size = -1;  // -1: the data's size
  int64_t mode = 0644;
  std::string linkname = "";
  Format format = Format::kUSTAR;
  int64_t mtime = 1600000000;
};

std::string HeaderBlock(const Spec& s, size_t data_size) {
  Block b;
  Formatter f;
  f.FormatString(b.At(kName), kName.len, s.name);
  f.FormatOctal(b.At(kMode), kMode.len, s.mode);
  f.FormatOctal(b.At(kUid), kUid.len, 1000);
  f.FormatOctal(b.At(kGid), kGid.len, 1000);
  f.FormatOctal(b.At(kSize), kSize.len, s.size >= 0 ? s.size : static_cast<int64_t>(data_size));
  f.FormatOctal(b.At(kModTime), kModTime.len, s.mtime);
  b.bytes[kTypeflag.off] = s.type;
  f.FormatString(b.At(kLinkname), kLinkname.len, s.linkname);
  b.SetFormat(s.format);
  return std::string(b.bytes.data(), kBlockSize);
}

std::string Padded(std::string data) {
  data.resize((data.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
  return data;
}

std::string Entry(const Spec& s, const std::string& data = "") {
  return HeaderBlock(s, data.size()) + Padded(data);
}

std::string PaxRecord(const std::string& key, const std::string& value) {
  const size_t body = key.size() + value.size() + 3;  // space, '=', newline
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

std::string Pax(const std::vector<std::pair<std::string, std::string>>& recs) {
  std::string out;
  for (const auto& [k, v] : recs) out += PaxRecord(k, v);
  return out;
}

const std::string kEnd(2 * kBlockSize, '\0');

// Expects `fn` to throw an error whose chain holds `target`.
template <class Fn>
void ExpectError(Fn fn, const core::Error& target) {
  try {
    fn();
    ADD_FAILURE() << "no error; expected " << target.Message();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, target)) << e.Message();
  }
}

TEST(TarHeaders, EdgeCases) {
  const std::string block0(kBlockSize, '\0');
  // A zero block, then the end of input: a clean end, as after two.
  EXPECT_TRUE(ReadArchive(Entry({}, "abc") + block0).size() == 1);
  // An archive that ends right after an entry's padding.
  EXPECT_EQ(ReadArchive(Entry({}, "abc")).size(), 1u);
  // A zero block, then a header.
  ExpectError([&] { ReadArchive(block0 + Entry({}, "x")); }, ErrHeader());
  // A truncated header block.
  ExpectError([&] { ReadArchive(Entry({}, "abc") + std::string(100, 'a')); }, core::ErrUnexpectedEOF());
  // Data shorter than announced.
  ExpectError([&] { ReadArchive(HeaderBlock({.size = 2000}, 0) + std::string(700, 'a')); },
              core::ErrUnexpectedEOF());

  // A symbolic link with a non-zero size: no data is skipped after it.
  auto items = ReadArchive(HeaderBlock({.name = "ln", .type = '2', .size = 5000, .linkname = "t"}, 0) +
                           Entry({.name = "after"}, "data") + kEnd);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].h.Linkname, "t");
  EXPECT_EQ(items[0].data, "");
  EXPECT_EQ(items[1].h.Name, "after");
  EXPECT_TRUE(items[0].h.FileInfo().Mode().IsSymlink());

  // Checksum computed over signed bytes is accepted too.
  {
    std::string blk = HeaderBlock({.name = "\xe9t\xe9"}, 0);
    Block b;
    std::memcpy(b.bytes.data(), blk.data(), kBlockSize);
    std::memcpy(b.At(kName), "\xe9t\xe9", 3);  // FormatString drops non-ASCII
    int64_t u = 0, s = 0;
    b.ComputeChecksum(&u, &s);
    Formatter f;
    f.FormatOctal(b.At(kChksum), 7, s);
    EXPECT_NE(u, s);
    auto got = ReadArchive(std::string(b.bytes.data(), kBlockSize) + kEnd);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h.Name, "\xe9t\xe9");
    // A checksum matching neither sum.
    f.FormatOctal(b.At(kChksum), 7, s + 1);
    ExpectError([&] { ReadArchive(std::string(b.bytes.data(), kBlockSize) + kEnd); }, ErrHeader());
  }
}

TEST(TarHeaders, MetaEntriesFold) {
  const std::string xlong = Entry({.name = "x", .type = 'x'}, Pax({{"path", "pax/name"}}));
  const std::string llong = Entry({.name = "././@LongLink", .type = 'L'}, std::string("gnu/long/name\0junk", 18));
  // 'L' then 'x': the PAX set replaces the long name; 'x' then 'L': the long name wins.
  EXPECT_EQ(ReadArchive(llong + xlong + Entry({.name = "short"}) + kEnd)[0].h.Name, "pax/name");
  EXPECT_EQ(ReadArchive(xlong + llong + Entry({.name = "short"}) + kEnd)[0].h.Name, "gnu/long/name");

  // Records: an empty value removes an earlier one; times and xattrs.
  auto items = ReadArchive(Entry({.name = "x", .type = 'x'},
                                 Pax({{"uname", "alice"},
                                      {"uname", ""},
                                      {"gname", "staff"},
                                      {"mtime", "-1.5"},
                                      {"atime", "12.12345678901"},
                                      {"SCHILY.xattr.user.k", "v"},
                                      {"size", "3"}})) +
                           HeaderBlock({.name = "f", .size = 0}, 0) + Padded("abc") + kEnd);
  ASSERT_EQ(items.size(), 1u);
  const Header& h = items[0].h;
  EXPECT_EQ(h.Uname, "");
  EXPECT_EQ(h.Gname, "staff");
  EXPECT_EQ(h.ModTime.UnixNano(), -1'500'000'000);
  EXPECT_EQ(h.AccessTime.UnixNano(), 12'123'456'789);
  ASSERT_TRUE(h.Xattrs.has_value());
  EXPECT_EQ(h.Xattrs->at("user.k"), "v");
  EXPECT_EQ(items[0].data, "abc");  // "size" record changed the data size

  // A global header is an ordinary entry whose records are not applied.
  items = ReadArchive(Entry({.name = "g", .type = 'g'}, Pax({{"path", "nope"}})) + Entry({.name = "f"}) + kEnd);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].h.Name, "f");
}

TEST(TarHeaders, MalformedMetaIsHeaderError) {
  const std::vector<std::string> bad_pax = {
      "00005 a=b\n",                              // length 5 leaves no room for its own digits
      "10 key=value",                             // no final newline
      "x key=value\n",                            // length not a number
      "30 key=value\n",                           // length past the data
      "9 keyval\n",                               // no '='
      PaxRecord("GNU.sparse.numbytes", "1"),      // numbytes before offset
      PaxRecord("GNU.sparse.offset", "1,2"),      // comma in a value
      PaxRecord("uid", "12a"),                    // unparsable value of a key we use
      PaxRecord("mtime", "1.2x"),
  };
  for (const std::string& p : bad_pax) {
    SCOPED_TRACE(p);
    ExpectError([&] { ReadArchive(Entry({.type = 'x'}, p) + Entry({}) + kEnd); }, ErrHeader());
  }
  // Meta data over the limit is refused before it is read.
  ExpectError([&] { ReadArchive(HeaderBlock({.type = 'x', .size = kMaxMetaBytes + 1}, 0)); }, ErrHeader());
  // A base-256 field with more than 8 significant bytes.
  std::string blk = HeaderBlock({}, 0);
  Block b;
  std::memcpy(b.bytes.data(), blk.data(), kBlockSize);
  std::memset(b.At(kSize), 0, kSize.len);
  b.bytes[kSize.off] = static_cast<char>(0x80);
  for (size_t i = 2; i < kSize.len; ++i) b.bytes[kSize.off + i] = 1;
  b.SetFormat(Format::kUSTAR);
  ExpectError([&] { ReadArchive(std::string(b.bytes.data(), kBlockSize) + kEnd); }, ErrHeader());
  // Type 'S' outside the GNU format.
  ExpectError([&] { ReadArchive(Entry({.type = 'S'}) + kEnd); }, ErrHeader());
}

TEST(TarHeaders, Base256Numbers) {
  struct Case {
    std::vector<unsigned char> field;
    int64_t want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1, true},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -1, true},
      {{0x80, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, INT64_MAX, true},
      {{0x80, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false},  // 9 significant bytes
  };
  for (const Case& c : cases) {
    Parser p;
    int64_t v = p.ParseNumeric(std::string_view(reinterpret_cast<const char*>(c.field.data()), c.field.size()));
    EXPECT_EQ(!p.Failed(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.want);
    }
  }
  Parser p;
  EXPECT_EQ(p.ParseNumeric(std::string_view(" 0755 \0\0", 8)), 0755);
  EXPECT_EQ(p.ParseNumeric(std::string_view("\0\0\0\0", 4)), 0);
  EXPECT_FALSE(p.Failed());
  p.ParseNumeric("0789");
  EXPECT_TRUE(p.Failed());
}

TEST(TarSparse, PaxMapsAndChecks) {
  auto sparse_entry = [](const std::vector<std::pair<std::string, std::string>>& recs, const std::string& stored) {
    return Entry({.type = 'x'}, Pax(recs)) + Entry({.name = "GNUSparseFile.0/s"}, stored) + kEnd;
  };
  // 0.1: two fragments and a trailing hole.
  auto items = ReadArchive(sparse_entry({{"GNU.sparse.name", "s"},
                                         {"GNU.sparse.size", "20"},
                                         {"GNU.sparse.numblocks", "2"},
                                         {"GNU.sparse.map", "2,3,10,2"}},
                                        "abcde"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].h.Name, "s");
  EXPECT_EQ(items[0].h.Size, 20);
  EXPECT_EQ(items[0].data, std::string("\0\0abc\0\0\0\0\0de\0\0\0\0\0\0\0\0", 20));
  // 0.0: offset/numbytes records alternate.
  items = ReadArchive(sparse_entry({{"GNU.sparse.size", "6"},
                                    {"GNU.sparse.numblocks", "1"},
                                    {"GNU.sparse.offset", "4"},
                                    {"GNU.sparse.numbytes", "2"}},
                                   "zz"));
  EXPECT_EQ(items.at(0).data, std::string("\0\0\0\0zz", 6));
  // 1.0 with a count of 0: the whole entry reads as zeros.
  items = ReadArchive(sparse_entry({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "7"}},
                                   Padded("0\n")));
  EXPECT_EQ(items.at(0).data, std::string(7, '\0'));
  // 1.0 map in the data, then the stored fragment.
  items = ReadArchive(sparse_entry({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "5"}},
                                   Padded("1\n1\n3\n") + "xyz"));
  EXPECT_EQ(items.at(0).data, std::string("\0xyz\0", 5));

  const std::vector<std::vector<std::pair<std::string, std::string>>> bad = {
      {{"GNU.sparse.name", "s"}, {"GNU.sparse.size", "20"}, {"GNU.sparse.numblocks", "0"}, {"GNU.sparse.map", ""}},
      {{"GNU.sparse.name", "s"}, {"GNU.sparse.size", "20"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "1,2,3"}},
      {{"GNU.sparse.name", "s"}, {"GNU.sparse.size", "4"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "2,3"}},
      {{"GNU.sparse.name", "s"}, {"GNU.sparse.size", "20"}, {"GNU.sparse.numblocks", "2"}, {"GNU.sparse.map", "5,3,6,1"}},
      {{"GNU.sparse.name", "s"}, {"GNU.sparse.size", "20"}, {"GNU.sparse.numblocks", "-1"}, {"GNU.sparse.map", "1,1"}},
      {{"GNU.sparse.name", "s"}, {"GNU.sparse.size", "x"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "1,1"}},
  };
  for (const auto& recs : bad) {
    ExpectError([&] { ReadArchive(sparse_entry(recs, "abc")); }, ErrHeader());
  }
  // A 1.0 map that runs past the entry's data.
  ExpectError([&] {
    ReadArchive(sparse_entry({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "5"}},
                             Padded("3\n1\n")));
  }, core::ErrUnexpectedEOF());
}

// Reads the current entry as a seeking sink would: SkipHole before every
// Read. Holes show as "<n>", data as it is; `read` (may be null) counts the
// bytes that came through Read.
template <class R>
std::string SkippingHoles(R& r, int64_t* read = nullptr, size_t chunk = 3) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    if (int64_t hole = r.SkipHole(); hole > 0) {
      out += "<" + std::to_string(hole) + ">";
      continue;
    }
    size_t n = r.Read(ByteSpan(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
    if (n == 0) return out;
    if (read != nullptr) *read += static_cast<int64_t>(n);
    out.append(buf.data(), n);
  }
}

// "<n>" back to n zero bytes.
std::string Expand(const std::string& skipped) {
  std::string out;
  for (size_t i = 0; i < skipped.size();) {
    if (skipped[i] != '<') {
      out += skipped[i++];
      continue;
    }
    size_t end = skipped.find('>', i);
    out.append(std::stoull(skipped.substr(i + 1, end - i - 1)), '\0');
    i = end + 1;
  }
  return out;
}

TEST(TarSparse, HolesAreSkippedAndSavedAcross) {
  auto pax01 = [](const std::string& size, const std::string& map, int n, const std::string& stored) {
    return Entry({.type = 'x'}, Pax({{"GNU.sparse.name", "s"},
                                     {"GNU.sparse.size", size},
                                     {"GNU.sparse.numblocks", std::to_string(n)},
                                     {"GNU.sparse.map", map}})) +
           Entry({.name = "GNUSparseFile.0/s"}, stored);
  };
  auto pax10 = [](const std::string& size, const std::string& stored) {
    return Entry({.type = 'x'}, Pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"},
                                     {"GNU.sparse.name", "s"}, {"GNU.sparse.realsize", size}})) +
           Entry({.name = "GNUSparseFile.0/s"}, stored);
  };
  struct Case {
    const char* name;
    std::string entry;
    std::string want;  // as SkippingHoles gives it
  };
  const Case cases[] = {
      {"holes at the start, middle and end", pax01("30", "10,5,17,3", 2, "abcdefgh"), "<10>abcde<2>fgh<10>"},
      {"data first", pax01("12", "0,3,10,2", 2, "abcde"), "abc<7>de"},
      {"empty fragments", pax01("10", "5,0,8,2", 2, "xy"), "<8>xy"},
      // A terabyte of nothing: passed at once, never expanded.
      {"only a hole", pax10("1099511627776", Padded("0\n")), "<1099511627776>"},
      {"not sparse", Entry({.name = "r"}, "plain"), "plain"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string archive = tc.entry + Entry({.name = "next"}, "after") + kEnd;
    {
      core::io::SpanInput in(Bytes(archive));
      Reader r(in);
      ASSERT_TRUE(r.Next().has_value());
      EXPECT_EQ(SkippingHoles(r), tc.want);
      EXPECT_EQ(r.SkipHole(), 0);
      EXPECT_EQ(r.Next()->Name, "next");
      EXPECT_EQ(r.SkipHole(), 0);
    }
    if (tc.want.size() > 1000 || tc.want.starts_with("<1099511627776>")) continue;
    const std::string logical = Expand(tc.want);
    // Saved after k steps of either kind: a Read of two bytes (zeros inside
    // a hole) or a SkipHole; the resumed reader skips the rest.
    for (size_t k = 0; k < 12; ++k) {
      for (bool reads : {true, false}) {
        core::io::SpanInput in(Bytes(archive));
        auto sr = NewSaverReader(in);
        ASSERT_TRUE(sr->Next().has_value());
        std::string got;
        for (size_t i = 0; i < k; ++i) {
          std::string b(2, '\0');
          if (!reads) {
            if (int64_t hole = sr->SkipHole(); hole > 0) {
              got.append(static_cast<size_t>(hole), '\0');
              continue;
            }
          }
          got.append(b.data(), sr->Read(ByteSpan(reinterpret_cast<std::byte*>(b.data()), b.size())));
        }
        Checkpoint c = core::record::FromJSON<Checkpoint>(core::record::ToJSON(sr->Save()));
        core::io::SpanInput tail(Bytes(archive).subspan(static_cast<size_t>(c.Roffset)));
        auto again = c.Resume(tail);
        got += Expand(SkippingHoles(*again));
        EXPECT_TRUE(got == logical) << "after " << k << (reads ? " reads" : " steps");
        EXPECT_EQ(again->Next()->Name, "next");
      }
    }
  }
}

// --- Archives made by the real tar ---

class TarTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tar_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "src/sub/deeper");
    std::mt19937 rng(7);
    auto random_text = [&](size_t n) {
      std::string s(n, '\0');
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
      return s;
    };
    Write("src/empty", "");
    Write("src/one", "1");
    Write("src/block", random_text(512));
    Write("src/sub/big", random_text(300'001));
    Write("src/sub/deeper/odd", random_text(513));
    fs::create_symlink("../one", dir_ / "src/sub/link");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& rel, const std::string& data) {
    std::ofstream(dir_ / rel, std::ios::binary) << data;
    files_[rel.substr(4)] = data;
  }
  std::string Tar(const std::string& flags, const std::string& what = "src") {
    std::string cmd = "cd '" + dir_.string() + "' && tar -c " + flags + " -f out.tar " + what + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return Slurp(dir_ / "out.tar");
  }
  // Every file of the tree appears with its bytes (compared by size and
  // hash, so that a failure prints short lines).
  void ExpectTree(const std::vector<Item>& items) {
    using Digest = std::pair<size_t, size_t>;
    auto digest = [](const std::string& d) { return Digest(d.size(), std::hash<std::string>()(d)); };
    std::map<std::string, Digest> got, want;
    for (const auto& [name, data] : files_) want[name] = digest(data);
    for (const Item& it : items) {
      const bool file = it.h.Typeflag == kTypeReg || it.h.Typeflag == kTypeRegA;
      if (file && !it.h.Name.ends_with("/")) got[it.h.Name.substr(4)] = digest(it.data);
      if (it.h.Typeflag == kTypeSymlink) {
        EXPECT_EQ(it.h.Linkname, "../one");
      }
    }
    EXPECT_EQ(got, want);
  }

  fs::path dir_;
  std::map<std::string, std::string> files_;
};

TEST_F(TarTool, EveryFormatReadsBack) {
  // USTAR holds a long folder in its prefix; PAX and GNU also long names.
  const std::string long_dir = std::string(90, 'd') + "/" + std::string(90, 'e');
  for (const std::string format : {"v7", "ustar", "pax", "gnu", "oldgnu"}) {
    SCOPED_TRACE(format);
    if (format == "ustar") {
      fs::create_directories(dir_ / "src" / long_dir);
      Write("src/" + long_dir + "/f", "in a long folder");
    }
    if (format == "pax") Write("src/sub/" + std::string(120, 'n'), "long name");
    std::string archive = Tar("--format=" + format);
    for (size_t chunk : {1, 4096, 1 << 20}) {
      auto items = ReadArchive(archive, chunk);
      ExpectTree(items);
      for (const Item& it : items) {
        EXPECT_EQ(it.h.Typeflag == kTypeDir, it.h.FileInfo().IsDir());
        if (it.h.Name == "src/one") {
          EXPECT_EQ(it.h.FileInfo().Mode().Perm().Bits() & 0600u, 0600u);
        }
      }
    }
  }
}

TEST_F(TarTool, SparseFilesExpand) {
  // Holes, data at odd offsets, a trailing hole; enough fragments for the
  // old GNU format's extension blocks.
  std::string logical(3 << 20, '\0');
  {
    int fd = ::open((dir_ / "src/sparse").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int64_t off = 100'003; off < 2'900'000; off += 90'001) {
      std::string chunk(9000, static_cast<char>('A' + off % 23));
      ASSERT_EQ(pwrite(fd, chunk.data(), chunk.size(), off), static_cast<ssize_t>(chunk.size()));
      logical.replace(static_cast<size_t>(off), chunk.size(), chunk);
    }
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(logical.size())), 0);
    ::close(fd);
  }
  for (const char* flags : {"--format=gnu -S", "--format=oldgnu -S", "--format=pax -S --sparse-version=0.0",
                            "--format=pax -S --sparse-version=0.1", "--format=pax -S --sparse-version=1.0"}) {
    SCOPED_TRACE(flags);
    auto items = ReadArchive(Tar(flags, "src/sparse"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].h.Name, "src/sparse");
    EXPECT_EQ(items[0].h.Size, static_cast<int64_t>(logical.size()));
    EXPECT_TRUE(items[0].data == logical);
    // Holes passed, not read: only the stored fragments (whole file-system
    // blocks, as tar finds them) come through Read.
    const std::string archive = Tar(flags, "src/sparse");
    core::io::SpanInput in(Bytes(archive));
    Reader r(in);
    ASSERT_TRUE(r.Next().has_value());
    int64_t read = 0;
    const std::string skipped = Expand(SkippingHoles(r, &read, 1 << 16));
    EXPECT_TRUE(skipped == logical);
    EXPECT_LE(read, 32 * (9000 + 8192));
  }
}

// Saves at many points (after Next and between reads, inside holes and
// fragments), resumes each checkpoint read back from JSON, and checks that
// the rest of the archive reads exactly as in one pass.
TEST_F(TarTool, SaveAndResumeEverywhere) {
  {
    int fd = ::open((dir_ / "src/sparse").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::string chunk(5000, 'S');
    ASSERT_EQ(pwrite(fd, chunk.data(), chunk.size(), 70'000), 5000);
    ASSERT_EQ(ftruncate(fd, 200'000), 0);
    ::close(fd);
  }
  for (const char* flags : {"--format=gnu -S", "--format=pax -S --sparse-version=1.0", "--format=ustar"}) {
    SCOPED_TRACE(flags);
    const std::string archive = Tar(flags);
    const auto whole = ReadArchive(archive);
    // The rest of the archive as one text, from entry `index` at data offset `at`.
    auto rest = [&](size_t index, size_t at) {
      std::string out = whole[index].data.substr(at);
      for (size_t i = index + 1; i < whole.size(); ++i) out += "|" + whole[i].h.Name + "|" + whole[i].data;
      return out;
    };
    core::io::SpanInput in(Bytes(archive));
    auto sr = NewSaverReader(in);
    size_t index = 0, checked = 0;
    std::string buf(3001, '\0');
    while (std::optional<Header> h = sr->Next()) {
      size_t at = 0;
      for (;;) {
        Checkpoint c = core::record::FromJSON<Checkpoint>(core::record::ToJSON(sr->Save()));
        if ((at / buf.size()) % 5 == 0) {
          ASSERT_LE(c.Roffset, static_cast<int64_t>(archive.size()));
          core::io::SpanInput tail(Bytes(archive).subspan(static_cast<size_t>(c.Roffset)));
          auto again = c.Resume(tail);
          std::string got;
          std::string b2(7777, '\0');
          for (size_t n; (n = again->Read(ByteSpan(reinterpret_cast<std::byte*>(b2.data()), b2.size()))) > 0;) {
            got.append(b2.data(), n);
          }
          for (const Item& it : ReadItems(*again)) got += "|" + it.h.Name + "|" + it.data;
          ASSERT_TRUE(got == rest(index, at)) << h->Name << " at " << at;
          ++checked;
        }
        size_t n = sr->Read(ByteSpan(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
        if (n == 0) break;
        at += n;
      }
      ++index;
    }
    EXPECT_EQ(index, whole.size());
    EXPECT_GT(checked, 20u);
  }
}

TEST(TarCheckpoint, BeforeFirstNextAndTwice) {
  const std::string archive = Entry({.name = "a"}, "hello") + Entry({.name = "b"}, "world") + kEnd;
  core::io::SpanInput in(Bytes(archive));
  auto sr = NewSaverReader(in);
  Checkpoint c = sr->Save();
  EXPECT_EQ(c, Checkpoint{});
  ASSERT_TRUE(sr->Next().has_value());
  c = sr->Save();
  EXPECT_EQ(c.CurrType, kCurrRegular);
  EXPECT_EQ(c.RegNb, 5);
  EXPECT_EQ(c.Pad, 507);
  EXPECT_EQ(c.Roffset, 512);
  for (int i = 0; i < 2; ++i) {
    core::io::SpanInput tail(Bytes(archive).subspan(512));
    auto again = c.Resume(tail);
    auto items = ReadItems(*again);
    // Data of the current entry first, then the next entry.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].h.Name, "b");
  }
  {
    core::io::SpanInput tail(Bytes(archive).subspan(512));
    auto again = c.Resume(tail);
    std::string b(10, '\0');
    EXPECT_EQ(again->Read(ByteSpan(reinterpret_cast<std::byte*>(b.data()), b.size())), 5u);
    EXPECT_EQ(b.substr(0, 5), "hello");
  }
  RegisterTypes();
  RegisterTypes();  // twice is harmless
  EXPECT_NE(core::record::FindVariant("Checkpoint"), nullptr);
}

TEST(TarCheckpoint, CorruptCheckpointsAreRefused) {
  const std::vector<Checkpoint> bad = {
      {.Roffset = -1},
      {.Pad = 512},
      {.CurrType = 3},
      {.CurrType = kCurrRegular, .RegNb = -5},
      {.CurrType = kCurrSparse, .SparsePos = 11, .SparseTotal = 10},
      {.CurrType = kCurrSparse, .SparseSp = {{5, 3}, {4, 1}}, .SparseTotal = 10},
      {.CurrType = kCurrSparse, .SparseSp = {{5, 30}}, .SparseTotal = 10},
      {.CurrType = kCurrSparse, .SparseSp = {{INT64_MAX, 1}}, .SparseTotal = INT64_MAX},
  };
  core::io::SpanInput in({});
  for (const Checkpoint& c : bad) {
    try {
      c.Resume(in);
      ADD_FAILURE() << core::record::ToJSON(c);
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Message().starts_with("tar: invalid checkpoint: ")) << e.Message();
    }
  }
}

// Every truncation and many single-byte changes of a real archive end in a
// clean end, ErrHeader or "unexpected EOF"; never a crash.
TEST_F(TarTool, TruncationsAndBitFlips) {
  const std::string archive = Tar("--format=pax", "src/one src/sub/deeper src/sub/link");
  auto outcome_ok = [](const std::string& data) {
    try {
      ReadArchive(data, 1000);
    } catch (const core::Error& e) {
      if (!core::Is(e, ErrHeader()) && !core::Is(e, core::ErrUnexpectedEOF())) {
        ADD_FAILURE() << e.Message();
      }
    }
  };
  for (size_t n = archive.size(); n-- > 0;) outcome_ok(archive.substr(0, n));
  std::mt19937 rng(1);
  for (int i = 0; i < 3000; ++i) {
    std::string flipped = archive;
    flipped[rng() % 4096] ^= static_cast<char>(1u << (rng() % 8));
    outcome_ok(flipped);
  }
}

}  // namespace
}  // namespace tessel::tar
