#include "cormil/pe/pe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/io/buffer.h"
#include "cormil/pe/build_test.h"
#include "cormil/pe/samples_test.h"

namespace cormil::pe {
namespace {

using testing::Build;
using testing::TestPE;
using testing::TestSection;

std::unique_ptr<File> Open(std::span<const uint8_t> bytes, core::io::BytesReader* r) {
  *r = core::io::BytesReader(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  return NewFile(*r, int64_t(bytes.size()));
}

// The same over a copy the reader owns (for temporaries).
std::unique_ptr<File> OpenOwned(const std::vector<uint8_t>& bytes, core::io::BytesReader* r) {
  auto p = reinterpret_cast<const std::byte*>(bytes.data());
  *r = core::io::BytesReader(std::vector<std::byte>(p, p + bytes.size()));
  return NewFile(*r, int64_t(bytes.size()));
}

std::string OpenError(const std::vector<uint8_t>& bytes) {
  core::io::BytesReader r;
  try {
    Open(bytes, &r);
  } catch (const core::Error& e) {
    return e.Message();
  }
  return "";
}

TEST(NewFile, Refusals) {
  TestPE unknown;
  unknown.mz = false;
  unknown.machine = 0x1c0;
  TestPE zero_signature;
  std::vector<uint8_t> zeros = Build(zero_signature);
  std::memset(&zeros[0x40], 0, 4);
  TestPE magic;
  magic.opt_size = 240;
  magic.magic = 0x10b;
  TestPE magic32;
  magic32.opt_size = 224;
  magic32.magic = 0x20b;
  TestPE bad_name;
  bad_name.sections = {TestSection{.name = "/x"}};
  TestPE long_name;
  long_name.sections = {TestSection{.name = "/4"}};
  long_name.symbols = {4, 0, 0, 0};  // a string table of length 4: empty

  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      {std::vector<uint8_t>(95, 0), "EOF"},
      {Build(unknown), "Unrecognised COFF file header machine value of 0x1c0."},
      {zeros, "Invalid PE COFF file signature of [0 0 0 0]."},
      {Build(magic), "pe32+ optional header has unexpected Magic of 0x10b"},
      {Build(magic32), "pe32 optional header has unexpected Magic of 0x20b"},
      {Build(bad_name), "parsing section name offset \"x\": invalid syntax"},
      {Build(long_name), "offset 0 is beyond the end of string table"},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenError(c.bytes), c.want);
}

// A Mach-O file is said to be one, not read as a COFF object with an odd
// machine value; a Java class file (same first bytes as a fat Mach-O, a
// version where the architecture count would be) stays a COFF refusal.
TEST(NewFile, MachOIsNotAPeFile) {
  auto bytes = [](std::vector<uint8_t> head) {
    head.resize(128, 0);
    return head;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      {bytes({0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 2}), "not a PE file: a Mach-O universal binary"},
      {bytes({0xca, 0xfe, 0xba, 0xbf, 0, 0, 0, 1}), "not a PE file: a Mach-O universal binary"},
      {bytes({0xcf, 0xfa, 0xed, 0xfe, 7, 0, 0, 1}), "not a PE file: a Mach-O binary"},
      {bytes({0xce, 0xfa, 0xed, 0xfe, 7, 0, 0, 0}), "not a PE file: a Mach-O binary"},
      {bytes({0xfe, 0xed, 0xfa, 0xcf, 1, 0, 0, 7}), "not a PE file: a Mach-O binary"},
      {bytes({0xfe, 0xed, 0xfa, 0xce, 0, 0, 0, 7}), "not a PE file: a Mach-O binary"},
      {bytes({0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 0x34}), "Unrecognised COFF file header machine value of 0xfeca."},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenError(c.bytes), c.want);
}

TEST(NewFile, CountsBeyondTheSourceFailWithoutAllocating) {
  TestPE t;
  t.symbols = {0, 0, 0, 0};
  std::vector<uint8_t> b = Build(t);
  // Four billion symbols in a file of a few hundred bytes.
  testing::Put32(b, 0x44 + 12, 0xffffffff);
  EXPECT_EQ(OpenError(b), "fail to read string table length: EOF");
  // A string table length of 4 GiB.
  t.symbols = {0xff, 0xff, 0xff, 0xff, 1, 2, 3};
  EXPECT_EQ(OpenError(Build(t)), "fail to read string table: unexpected EOF");
}

TEST(NewFile, SectionsAndStringTable) {
  TestPE t;
  t.opt_size = 0;  // an object file
  t.sections = {TestSection{.name = "/4", .data = {1, 2, 3}},
                TestSection{.name = ".bss", .va = 0x2000, .data = std::vector<uint8_t>(300, 7), .zero = true}};
  t.symbols = {9, 0, 0, 0, 'l', 'o', 'n', 'g', 0};
  core::io::BytesReader r;
  auto f = OpenOwned(Build(t), &r);
  ASSERT_EQ(f->Sections.size(), 2u);
  EXPECT_EQ(f->Sections[0]->Header.Name, "long");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(f->OptionalHeader));
  EXPECT_EQ(f->Section("long"), f->Sections[0].get());
  EXPECT_EQ(f->Section(".text"), nullptr);
  std::optional<core::Error> err;
  std::vector<std::byte> bss = f->Section(".bss")->Data(&err);
  EXPECT_FALSE(err);
  ASSERT_EQ(bss.size(), 300u);
  EXPECT_EQ(bss[299], std::byte{0});
  EXPECT_TRUE(f->ImportedLibraries().empty());
  EXPECT_EQ(f->StringTable.String(4), "long");
  EXPECT_THROW(f->StringTable.String(3), core::Error);
}

// An 18-byte symbol record named `name` (8 bytes at most), or pointing at
// `offset` in the string table when `name` is empty.
std::vector<uint8_t> SymbolRecord(std::string name, uint32_t offset, uint8_t aux = 0) {
  std::vector<uint8_t> b(18, 0);
  if (name.empty()) {
    testing::Put32(b, 4, offset);
  } else {
    std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 8));
  }
  b[17] = aux;
  return b;
}

// Reading without keeping the symbols fails exactly where keeping them does.
TEST(NewFile, SymbolsCheckedWithoutKeepingThem) {
  auto table = [](std::vector<std::vector<uint8_t>> records) {
    TestPE t;
    for (const auto& r : records) t.symbols.insert(t.symbols.end(), r.begin(), r.end());
    t.nsyms = uint32_t(records.size());
    const uint8_t strings[] = {11, 0, 0, 0, 'l', 'o', 'n', 'g', 'e', 'r', 0};
    t.symbols.insert(t.symbols.end(), std::begin(strings), std::end(strings));
    return Build(t);
  };
  // Past one piece of the check, with an auxiliary record across its edge.
  std::vector<std::vector<uint8_t>> many(4000, SymbolRecord("s", 0));
  many[3639] = SymbolRecord("f", 0, 1);
  many[3640] = SymbolRecord("", 99);  // the auxiliary record: not a name
  std::vector<std::vector<uint8_t>> many_bad = many;
  many_bad[3999] = SymbolRecord("", 12);
  std::vector<uint8_t> truncated = table({SymbolRecord("a", 0), SymbolRecord("b", 0)});
  testing::Put32(truncated, 0x44 + 12, 3);  // one more symbol than stored: the strings move past the end

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;  // "" for success
    size_t symbols;
  } cases[] = {
      {"short and long names", table({SymbolRecord("main", 0), SymbolRecord("", 4, 1), SymbolRecord("", 1)}), "", 2},
      {"offset past the strings", table({SymbolRecord("a", 0), SymbolRecord("", 11)}),
       "offset 7 is beyond the end of string table", 0},
      {"offset inside the length", table({SymbolRecord("", 2)}), "offset 2 is before the start of string table", 0},
      {"many", table(many), "", 3999},
      {"many, the last one bad", table(many_bad), "offset 8 is beyond the end of string table", 0},
      {"count past the stored records", truncated, "fail to read string table length: EOF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool keep : {true, false}) {
      core::io::BytesReader r(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(c.bytes.data()), c.bytes.size()));
      std::string err;
      std::unique_ptr<File> f;
      try {
        f = NewFile(r, int64_t(c.bytes.size()), {.Symbols = keep});
      } catch (const core::Error& e) {
        err = e.Message();
      }
      EXPECT_EQ(err, c.want) << keep;
      if (f) {
        EXPECT_EQ(f->Symbols.size(), keep ? c.symbols : 0u);
        EXPECT_EQ(f->COFFSymbols.empty(), !keep || c.symbols == 0);
      }
    }
  }
}

// The import directory of a crafted file: descriptors, then names.
std::vector<uint8_t> ImportSection(uint32_t va, const std::vector<std::string>& names, bool terminate) {
  std::vector<uint8_t> d(20 * (names.size() + 1), 0);
  for (size_t i = 0; i < names.size(); i++) {
    testing::Put32(d, 20 * i, 1);  // OriginalFirstThunk
    testing::Put32(d, 20 * i + 12, uint32_t(va + d.size()));
    // Names follow one another after the descriptors.
    d.insert(d.end(), names[i].begin(), names[i].end());
    d.push_back(0);
  }
  // Fix up: each name's address was taken before earlier names were added.
  uint32_t at = uint32_t(va + 20 * (names.size() + 1));
  for (size_t i = 0; i < names.size(); i++) {
    testing::Put32(d, 20 * i + 12, at);
    at += uint32_t(names[i].size() + 1);
  }
  if (!terminate) d.resize(20 * names.size());  // no zero descriptor, no names
  return d;
}

TEST(ImportedLibraries, CraftedDirectories) {
  TestPE t;
  std::vector<uint8_t> idata = ImportSection(0x3000, {"KERNEL32.dll", "USER32.dll"}, true);
  t.sections = {TestSection{.name = ".idata", .va = 0x3000, .data = idata}};
  t.import_va = 0x3000;
  t.import_size = 40;
  core::io::BytesReader r;
  auto f = OpenOwned(Build(t), &r);
  EXPECT_EQ(f->ImportedLibraries(), (std::vector<std::string>{"KERNEL32.dll", "USER32.dll"}));

  // Directory in no section: none, no error.
  t.import_va = 0x9000;
  f = OpenOwned(Build(t), &r);
  EXPECT_TRUE(f->ImportedLibraries().empty());

  // Descriptors that run to the end of the stored bytes (virtual size
  // larger than the raw data): the names read so far, all empty here since
  // their text lies past the stored bytes.
  t.import_va = 0x3000;
  t.sections[0].data = ImportSection(0x3000, {"A.dll", "B.dll"}, false);
  t.sections[0].vsize = 0x1000;
  f = OpenOwned(Build(t), &r);
  EXPECT_EQ(f->ImportedLibraries(), (std::vector<std::string>{"", ""}));

  // A directory that begins past the stored bytes.
  t.import_va = 0x3800;
  f = OpenOwned(Build(t), &r);
  EXPECT_TRUE(f->ImportedLibraries().empty());
}

TEST(NewFile, RealExecutables) {
  for (bool x64 : {false, true}) {
    testing::Sample s = testing::BuildSample("plain.exe", x64, false, "");
    core::io::BytesReader r;
    auto f = Open(s.bytes, &r);
    EXPECT_EQ(f->FileHeader.Machine, x64 ? kMachineAMD64 : kMachineI386);
    if (x64) {
      EXPECT_TRUE(std::holds_alternative<OptionalHeader64>(f->OptionalHeader));
    } else {
      EXPECT_TRUE(std::holds_alternative<OptionalHeader32>(f->OptionalHeader));
    }
    EXPECT_EQ(f->ImportedLibraries(), testing::ObjdumpImports(s.path));
    EXPECT_NE(f->Section(".text"), nullptr);
  }
}

// For every truncation of a real file, and every flipped byte of its
// headers, the reader gives a clean error or a correct read, never a crash.
TEST(NewFile, TruncationsAndBitFlips) {
  testing::Sample s = testing::BuildSample("plain.exe", true, false, "");
  core::io::BytesReader whole_r;
  auto whole = Open(s.bytes, &whole_r);
  const std::vector<std::string> imports = whole->ImportedLibraries();
  ASSERT_FALSE(imports.empty());
  auto le32 = [&](size_t at) {
    return uint32_t(s.bytes[at]) | uint32_t(s.bytes[at + 1]) << 8 | uint32_t(s.bytes[at + 2]) << 16 |
           uint32_t(s.bytes[at + 3]) << 24;
  };
  const size_t pe_at = le32(0x3c);
  const size_t headers_end = pe_at + 4 + 20 + whole->FileHeader.SizeOfOptionalHeader +
                             40 * size_t(whole->FileHeader.NumberOfSections);
  ASSERT_LT(headers_end, s.bytes.size());
  // The COFF symbol and string tables are read with the headers.
  size_t tables_end = 0;
  if (uint32_t at = whole->FileHeader.PointerToSymbolTable; at != 0) {
    size_t strings = at + 18 * size_t(whole->FileHeader.NumberOfSymbols);
    tables_end = strings + le32(strings);
    ASSERT_LE(tables_end, s.bytes.size());
  }

  // Cut inside the headers or those tables: an error. Cut elsewhere: the headers read as
  // before, each section gives at most the bytes the cut file still holds,
  // and the imports are the whole file's or an error.
  // Every cut within the headers, and near every boundary past them; a sample
  // of the rest (each cut reads every section).
  std::vector<size_t> bounds = {headers_end, tables_end, s.bytes.size()};
  for (auto& sect : whole->Sections) {
    bounds.push_back(sect->Header.Offset);
    bounds.push_back(size_t(sect->Header.Offset) + sect->Header.Size);
  }
  auto near_bound = [&](size_t size) {
    for (size_t b : bounds)
      if (size + 2 >= b && size <= b + 2) return true;
    return false;
  };
  for (size_t size = s.bytes.size(); size > 0; size--) {
    if (size > headers_end + 64 && size % 97 != 0 && !near_bound(size)) continue;
    core::io::BytesReader r;
    std::unique_ptr<File> f;
    try {
      f = Open(std::span(s.bytes).first(size), &r);
    } catch (const core::Error& e) {
      EXPECT_TRUE(size < headers_end || size < tables_end) << size << ": " << e.Message();
      EXPECT_FALSE(e.Message().empty());
      continue;
    }
    ASSERT_GE(size, std::max(headers_end, tables_end)) << "opened a file cut inside its headers";
    EXPECT_EQ(f->Sections.size(), whole->Sections.size());
    for (size_t i = 0; i < f->Sections.size(); i++) {
      auto& sect = *f->Sections[i];
      std::optional<core::Error> short_read;
      std::vector<std::byte> data = sect.Data(&short_read);
      uint64_t end = uint64_t(sect.Header.Offset) + sect.Header.Size;
      if (sect.Header.Offset != 0 && end > size) {
        EXPECT_TRUE(short_read.has_value()) << "section " << i << " cut at " << size;
        EXPECT_EQ(data.size(), size > sect.Header.Offset ? size - sect.Header.Offset : 0);
      } else if (sect.Header.Offset != 0) {
        EXPECT_FALSE(short_read.has_value());
        EXPECT_EQ(data.size(), sect.Header.Size);
      }
    }
    try {
      EXPECT_EQ(f->ImportedLibraries(), imports) << "cut at " << size;
    } catch (const core::Error& e) {
      EXPECT_FALSE(e.Message().empty());
    }
  }

  // A flip in the fields a loader never reads changes nothing: the DOS
  // header between its magic and e_lfanew, and the DOS stub. Any other flip
  // ends in a clean error, or in a file whose parts read whole or fail.
  int opened = 0, refused = 0;
  for (size_t i = 0; i < std::min<size_t>(s.bytes.size(), 0x400); i++) {
    bool unread = (i >= 2 && i < 0x3c) || (i >= 0x40 && i < pe_at);
    for (uint8_t bit : {0x01, 0x80}) {
      std::vector<uint8_t> flipped = s.bytes;
      flipped[i] ^= bit;
      core::io::BytesReader r;
      std::unique_ptr<File> f;
      try {
        f = Open(flipped, &r);
      } catch (const core::Error& e) {
        EXPECT_FALSE(unread) << "flip at " << i << ": " << e.Message();
        EXPECT_FALSE(e.Message().empty());
        refused++;
        continue;
      }
      opened++;
      if (unread) {
        EXPECT_EQ(f->ImportedLibraries(), imports) << "flip at " << i;
        continue;
      }
      try {
        f->ImportedLibraries();
      } catch (const core::Error& e) {
        EXPECT_FALSE(e.Message().empty());
      }
      for (auto& sect : f->Sections) {
        std::optional<core::Error> short_read;
        std::vector<std::byte> data = sect->Data(&short_read);
        EXPECT_LE(int64_t(data.size()), sect->StoredSize());
        if (!short_read) {
          EXPECT_EQ(int64_t(data.size()), sect->StoredSize());
        }
      }
    }
  }
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace cormil::pe
