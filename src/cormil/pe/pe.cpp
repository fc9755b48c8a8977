/*
 * Parses the headers of a PE image or a bare COFF file from a random-access source and gives
 * access to its sections and imported library names. NewFile loads the string table before the
 * symbols and the section table, because names in both may be offsets into it. Counts and sizes
 * from the file are checked against the source's size before memory is set aside for them.
 * Sections keep a pointer to the source and read from it on demand, so the source must outlive the
 * File.
 */
#include "cormil/pe/pe.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/io/le.h"
#include "core/io/section.h"

namespace cormil::pe {

namespace {

// Reads exactly n bytes at `offset` of a source holding `size` bytes, as
// io.ReadFull would: ErrEOF when none is there, ErrUnexpectedEOF when only
// some are. The check comes before the buffer, so a count from the file
// never sizes it past the source.
// Bytes read from the source, not zeroed first (tables run to megabytes).
struct Buf {
  // Null when nothing was asked for, since ReadExact returns a default Buf for a count of 0;
  // data() may be read through only up to size().
  std::unique_ptr<std::byte[]> p;
  size_t n = 0;
  const std::byte* data() const { return p.get(); }
  size_t size() const { return n; }
  std::byte operator[](size_t i) const { return p[i]; }
  const std::byte* begin() const { return p.get(); }
  const std::byte* end() const { return p.get() + n; }
};

Buf ReadExact(core::io::ReaderAt& r, int64_t size, int64_t offset, uint64_t n) {
  // A count of 0 succeeds at any offset, even one past the end, so an empty table never fails.
  if (n == 0) return {};
  if (offset < 0 || offset >= size) throw core::ErrEOF();
  // Subtracting cannot overflow as offset + n could. With size 100, 20 bytes at offset 96 are an
  // unexpected EOF because 4 are there, while offset 100 is a plain EOF.
  if (uint64_t(size - offset) < n) throw core::ErrUnexpectedEOF();
  Buf buf{std::make_unique_for_overwrite<std::byte[]>(n), size_t(n)};
  size_t got = r.ReadAt(std::span(buf.p.get(), buf.n), offset);
  // The source may deliver less than the size it was said to hold, so the count is checked again.
  if (got < n) throw got == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF();
  return buf;
}

// ReadExact into a vector (the string table is kept as bytes).
std::vector<std::byte> ReadVector(core::io::ReaderAt& r, int64_t size, int64_t offset, uint64_t n) {
  if (n == 0) return {};
  if (offset < 0 || offset >= size) throw core::ErrEOF();
  if (uint64_t(size - offset) < n) throw core::ErrUnexpectedEOF();
  std::vector<std::byte> v(n);
  size_t got = r.ReadAt(std::span(v), offset);
  if (got < n) throw got == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF();
  return v;
}

// Wraps a short read as "<what>: <cause>", passing other errors through.
template <class F>
auto Reading(const char* what, F&& f) {
  try {
    return f();
  } catch (const core::Error& e) {
    if (e.SameAs(core::ErrEOF()) || e.SameAs(core::ErrUnexpectedEOF())) {
      throw core::Errorf("{}: {}", what, e.Message());
    }
    throw;
  }
}

// Stops at the first zero byte or after n bytes, so a field filled to its last byte needs no
// terminator.
std::string CString(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) len++;
  return std::string(reinterpret_cast<const char*>(p), len);
}

template <class H>
H ParseOptional(const Buf& b) {
  // The cursor gets no length, so b must hold the complete header of type H. The fields are read
  // in file order, and moving one shifts the rest.
  core::io::LeCursor le(b.data());
  H h;
  h.Magic = le.U16();
  h.MajorLinkerVersion = le.U8();
  h.MinorLinkerVersion = le.U8();
  h.SizeOfCode = le.U32();
  h.SizeOfInitializedData = le.U32();
  h.SizeOfUninitializedData = le.U32();
  h.AddressOfEntryPoint = le.U32();
  h.BaseOfCode = le.U32();
  using W = decltype(h.ImageBase);
  // The type of ImageBase tells the two layouts apart. The 32-bit header has BaseOfData; the
  // 64-bit one drops it and widens ImageBase and the four stack and heap sizes to 8 bytes. That is
  // 5 * 4 - 4 = 16 bytes more, 240 against 224.
  if constexpr (sizeof(W) == 4) h.BaseOfData = le.U32();
  h.ImageBase = le.Next<W>();
  h.SectionAlignment = le.U32();
  h.FileAlignment = le.U32();
  h.MajorOperatingSystemVersion = le.U16();
  h.MinorOperatingSystemVersion = le.U16();
  h.MajorImageVersion = le.U16();
  h.MinorImageVersion = le.U16();
  h.MajorSubsystemVersion = le.U16();
  h.MinorSubsystemVersion = le.U16();
  h.Win32VersionValue = le.U32();
  h.SizeOfImage = le.U32();
  h.SizeOfHeaders = le.U32();
  h.CheckSum = le.U32();
  h.Subsystem = le.U16();
  h.DllCharacteristics = le.U16();
  h.SizeOfStackReserve = le.Next<W>();
  h.SizeOfStackCommit = le.Next<W>();
  h.SizeOfHeapReserve = le.Next<W>();
  h.SizeOfHeapCommit = le.Next<W>();
  h.LoaderFlags = le.U32();
  h.NumberOfRvaAndSizes = le.U32();
  for (auto& d : h.DataDirectory) {
    d.VirtualAddress = le.U32();
    d.Size = le.U32();
  }
  return h;
}

FileHeader ParseFileHeader(const Buf& b) {
  core::io::LeCursor le(b.data());
  FileHeader h;
  h.Machine = le.U16();
  h.NumberOfSections = le.U16();
  h.TimeDateStamp = le.U32();
  h.PointerToSymbolTable = le.U32();
  h.NumberOfSymbols = le.U32();
  h.SizeOfOptionalHeader = le.U16();
  h.Characteristics = le.U16();
  return h;
}

}  // namespace

std::string StringTable::String(uint32_t offset) const {
  if (offset < 4) throw core::Errorf("offset {} is before the start of string table", offset);
  // Offsets count from the table's 4-byte length field, which Bytes leaves out: offset 10 is
  // Bytes[6]. The message below shows the reduced offset.
  uint64_t start = uint64_t(offset) - 4;
  if (start >= Bytes.size()) throw core::Errorf("offset {} is beyond the end of string table", start);
  auto p = reinterpret_cast<const uint8_t*>(Bytes.data()) + start;
  return CString(p, Bytes.size() - start);
}

std::string COFFSymbol::FullName(const StringTable& st) const {
  // Four zero bytes mean that the next four hold a string table offset. Otherwise the name sits in
  // the field itself and may fill all eight bytes.
  if (Name[0] == 0 && Name[1] == 0 && Name[2] == 0 && Name[3] == 0) {
    uint32_t off = core::io::Le32(&Name[4]);
    return st.String(off);
  }
  return CString(Name.data(), Name.size());
}

Section::Section(core::io::ReaderAt& source, int64_t source_size, SectionHeader header)
    : Header(std::move(header)), source_(&source) {
  int64_t size = Header.Size;
  // An offset of 0 means no bytes in the file; such a section reads as zeros for its whole stated
  // size, which the source does not limit.
  if (Header.Offset == 0) {
    stored_ = size;
  } else {
    // Cuts the size to what the source can hold: with 1000 bytes, a section of 512 at offset 900
    // stores 100, and one at offset 2000 stores 0.
    int64_t avail = std::max<int64_t>(0, source_size - int64_t(Header.Offset));
    stored_ = std::min(size, avail);
  }
  source_limit_ = source_size;
}

size_t Section::ReadAt(core::io::ByteSpan buf, int64_t offset) {
  if (offset < 0) throw core::Error("section reader: negative offset");
  if (offset >= stored_) return 0;
  // Clips the request to the stored bytes, so a read never runs into what follows the section in
  // the file. A short count means the section's end or a short source.
  size_t n = size_t(std::min<int64_t>(int64_t(buf.size()), stored_ - offset));
  if (Header.Offset == 0) {
    std::memset(buf.data(), 0, n);
    return n;
  }
  return source_->ReadAt(buf.first(n), int64_t(Header.Offset) + offset);
}

std::vector<std::byte> Section::Data(std::optional<core::Error>* short_read) {
  // A zero section costs no source bytes, so cap it at the source's size.
  int64_t want = stored_;
  if (Header.Offset == 0) want = std::min(want, source_limit_);
  std::vector<std::byte> buf(size_t(std::max<int64_t>(want, 0)));
  size_t got = buf.empty() ? 0 : ReadAt(buf, 0);
  buf.resize(got);
  // Set when fewer bytes came back than the header states, be it from a cut file or the cap on a
  // zero section. It is not cleared otherwise, so the caller should pass an empty optional.
  if (int64_t(got) < int64_t(Header.Size) && short_read) *short_read = core::ErrUnexpectedEOF();
  return buf;
}

std::unique_ptr<core::io::ReadSeeker> Section::Open() {
  // The reader goes through this section's ReadAt, so the section must outlive it.
  return std::make_unique<core::io::SectionReader>(*this, 0, stored_);
}

pe::Section* File::Section(std::string_view name) const {
  // Names may repeat; the first section in table order wins.
  for (const auto& s : Sections) {
    if (s->Header.Name == name) return s.get();
  }
  return nullptr;
}

std::optional<DataDirectory> File::Directory(int index) const {
  // The index is not checked here and must lie within DataDirectory. A file without an optional
  // header has no directories and gives nullopt.
  if (auto* h = std::get_if<OptionalHeader32>(&OptionalHeader)) return h->DataDirectory[size_t(index)];
  if (auto* h = std::get_if<OptionalHeader64>(&OptionalHeader)) return h->DataDirectory[size_t(index)];
  return std::nullopt;
}

std::vector<std::string> File::ImportedLibraries() const {
  std::vector<std::string> names;
  std::optional<DataDirectory> idd = Directory(kDirectoryEntryImport);
  if (!idd) return names;
  pe::Section* ds = nullptr;
  for (const auto& s : Sections) {
    // Widened to 64 bits so that an address plus a size near 4 GiB cannot wrap and match a wrong
    // section. The section must cover the whole directory, not just its start.
    uint64_t start = s->Header.VirtualAddress, end = start + s->Header.VirtualSize;
    if (start <= idd->VirtualAddress && end >= uint64_t(idd->VirtualAddress) + idd->Size) {
      ds = s.get();
      break;
    }
  }
  if (!ds) return names;
  const int64_t dir = int64_t(idd->VirtualAddress) - ds->Header.VirtualAddress;
  const int64_t stored = ds->StoredSize();
  // Descriptors up to the first zero one, or up to the stored bytes' end.
  std::vector<uint32_t> name_rvas;
  // A descriptor takes 20 bytes and is read only if it fits completely: with dir at 0x100 and
  // 0x200 bytes stored, at most 12 are read.
  for (int64_t at = dir; at + 20 <= stored; at += 20) {
    std::byte d[20];
    if (ds->ReadAt(d, at) < sizeof d) break;
    core::io::LeCursor le(d);
    uint32_t original_first_thunk = le.U32();
    if (original_first_thunk == 0) break;
    le.U32();  // TimeDateStamp
    le.U32();  // ForwarderChain
    name_rvas.push_back(le.U32());
  }
  // Names are looked up from the directory on; one outside it or without
  // its zero byte inside the stored bytes is empty.
  std::vector<std::byte> chunk(256);
  for (uint32_t rva : name_rvas) {
    std::string name;
    // First relative to the directory, to refuse names placed before it, then to the section by
    // adding dir. With the section at 0x1f00 and the directory at 0x2000, a name at 0x2040 gives
    // 0x40 and then 0x140.
    int64_t at = int64_t(rva) - idd->VirtualAddress;
    bool terminated = false;
    if (at >= 0) {
      at += dir;
      while (at < stored) {
        size_t got = ds->ReadAt(chunk, at);
        if (got == 0) break;
        auto* p = reinterpret_cast<const char*>(chunk.data());
        const void* z = std::memchr(p, 0, got);
        if (z) {
          name.append(p, size_t(static_cast<const char*>(z) - p));
          terminated = true;
          break;
        }
        // No terminator in this piece, so it is kept and the search goes on; a name may span
        // several pieces.
        name.append(p, got);
        at += int64_t(got);
      }
    }
    // An unreadable name still takes its place as an empty string, so the result has one entry per
    // descriptor.
    names.push_back(terminated ? name : std::string());
  }
  return names;
}

// The checks of the symbol table's read and of its names, without keeping
// it: the table in pieces (a short read fails as the whole read would),
// then the first name that points outside the string table.
void CheckSymbols(core::io::ReaderAt& r, int64_t size, const FileHeader& fh, const StringTable& st) {
  constexpr uint64_t kPerPiece = 3640;  // symbols; under 64 KiB
  const uint64_t count = fh.NumberOfSymbols;
  std::optional<uint32_t> bad_offset;
  Reading("fail to read symbol table", [&] {
    const int64_t offset = fh.PointerToSymbolTable;
    if (offset >= size) throw core::ErrEOF();
    // The count has 32 bits, so 18 times it cannot overflow here.
    if (uint64_t(size - offset) < 18 * count) throw core::ErrUnexpectedEOF();
    auto buf = std::make_unique_for_overwrite<std::byte[]>(18 * std::min(count, kPerPiece));
    // Carried over from piece to piece, because auxiliary records may reach into the next one. If
    // symbol 3639 has two, next becomes 3642 and the second piece starts at its third record.
    uint64_t next = 0;  // the next symbol that is no auxiliary record
    for (uint64_t first = 0; first < count; first += kPerPiece) {
      const uint64_t n = std::min(count - first, kPerPiece);
      const size_t want = size_t(18 * n);
      size_t got = r.ReadAt(std::span(buf.get(), want), offset + int64_t(18 * first));
      if (got < want) throw got == 0 && first == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF();
      for (; next < first + n; next++) {
        const auto* p = reinterpret_cast<const uint8_t*>(buf.get()) + 18 * (next - first);
        if (!bad_offset && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
          uint32_t off = core::io::Le32(p + 4);
          // Must be the same test that StringTable::String makes: the call at the end relies on it
          // to throw. Only the first bad offset is kept, and it is reported after the whole table
          // was read, so a short table is reported first, as when the symbols are kept.
          if (off < 4 || uint64_t(off) - 4 >= st.Bytes.size()) bad_offset = off;
        }
        next += p[17];  // its auxiliary records
      }
    }
    return 0;
  });
  if (bad_offset) st.String(*bad_offset);  // throws its error
}

namespace {

// "universal binary" or "binary" when `head` starts a Mach-O file (either
// byte order, 32 or 64 bits), else null. A fat header's architecture count
// is small, where a Java class file, with the same first bytes, has its
// version (45 and up).
const char* MachOKind(const Buf& head) {
  const auto* p = reinterpret_cast<const uint8_t*>(head.data());
  // Assembled in big-endian order, so head needs at least 8 bytes; NewFile passes 96.
  const uint32_t be = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  const uint32_t count = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
  if ((be == 0xcafebabe || be == 0xcafebabf) && count >= 1 && count < 20) return "universal binary";
  for (uint32_t magic : {0xfeedfaceu, 0xfeedfacfu}) {
    // Covers files in the other byte order: one starting with CF FA ED FE reads as 0xcffaedfe,
    // which is 0xfeedfacf swapped.
    const uint32_t swapped = __builtin_bswap32(magic);
    if (be == magic || be == swapped) return "binary";
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<File> NewFile(core::io::ReaderAt& r, int64_t size, NewFileOptions options) {
  auto f = std::make_unique<File>();
  // A short first read is the source's end of data.
  if (size < 96) throw core::ErrEOF();
  Buf dos = ReadExact(r, size, 0, 96);
  int64_t base = 0;
  // Without "MZ" the base stays 0 and the source is read as a bare COFF file whose header comes
  // first.
  if (dos[0] == std::byte{'M'} && dos[1] == std::byte{'Z'}) {
    core::io::LeCursor le(dos.data() + 0x3c);
    int64_t sign_off = le.U32();
    Buf sign = ReadExact(r, size, sign_off, 4);
    if (sign[0] != std::byte{'P'} || sign[1] != std::byte{'E'} || sign[2] != std::byte{0} || sign[3] != std::byte{0}) {
      std::vector<int> shown;
      for (std::byte b : sign) shown.push_back(int(b));
      throw core::Errorf("Invalid PE COFF file signature of [{}].", fmt::join(shown, " "));
    }
    base = sign_off + 4;
  }
  f->FileHeader = ParseFileHeader(ReadExact(r, size, base, 20));
  const FileHeader& fh = f->FileHeader;
  if (fh.Machine != kMachineUnknown && fh.Machine != kMachineI386 && fh.Machine != kMachineAMD64) {
    // Only chooses a clearer message; the file is refused either way. With an MS-DOS header in
    // front, the first bytes cannot be a Mach-O magic.
    if (base == 0) {
      if (const char* kind = MachOKind(dos)) throw core::Errorf("not a PE file: a Mach-O {}", kind);
    }
    throw core::Errorf("Unrecognised COFF file header machine value of 0x{:x}.", fh.Machine);
  }

  if (fh.PointerToSymbolTable != 0) {
    // The string table follows the symbol table directly: for 10 symbols at 0x400 its length field
    // is at 1024 + 180 = 1204.
    int64_t at = int64_t(fh.PointerToSymbolTable) + 18 * int64_t(fh.NumberOfSymbols);
    Buf len_bytes = Reading("fail to read string table length", [&] { return ReadExact(r, size, at, 4); });
    uint32_t len = core::io::Le32(len_bytes.data());
    // The length includes its own 4 bytes, so up to 4 means an empty table. Without this test len
    // - 4 would wrap for smaller values.
    if (len >= 5) {
      f->StringTable.Bytes =
          Reading("fail to read string table", [&] { return ReadVector(r, size, at + 4, len - 4); });
    }
  }
  // Even when the caller does not want the symbols, the table and its names are checked, so a file
  // is accepted or refused the same way with either option.
  if (fh.PointerToSymbolTable != 0 && fh.NumberOfSymbols != 0 && !options.Symbols) {
    CheckSymbols(r, size, fh, f->StringTable);
  } else if (fh.PointerToSymbolTable != 0 && fh.NumberOfSymbols != 0) {
    Buf raw = Reading("fail to read symbol table", [&] {
      return ReadExact(r, size, fh.PointerToSymbolTable, 18 * uint64_t(fh.NumberOfSymbols));
    });
    f->COFFSymbols.reserve(fh.NumberOfSymbols);
    for (uint32_t i = 0; i < fh.NumberOfSymbols; i++) {
      core::io::LeCursor le(raw.data() + 18 * size_t(i));
      COFFSymbol s;
      le.Bytes(s.Name.data(), 8);
      s.Value = le.U32();
      s.SectionNumber = int16_t(le.U16());
      s.Type = le.U16();
      s.StorageClass = le.U8();
      s.NumberOfAuxSymbols = le.U8();
      f->COFFSymbols.push_back(s);
    }
    f->Symbols.reserve(f->COFFSymbols.size());
    for (size_t i = 0; i < f->COFFSymbols.size(); i++) {
      const COFFSymbol& s = f->COFFSymbols[i];
      f->Symbols.push_back(Symbol{s.FullName(f->StringTable), s.Value, s.SectionNumber, s.Type, s.StorageClass});
      // Skips the auxiliary records, which have no name of their own. COFFSymbols keeps them as
      // raw entries, so its indexes differ from those in Symbols.
      i += s.NumberOfAuxSymbols;
    }
  }

  f->base = base;
  int64_t at = base + 20;
  // Only the two known sizes are parsed, and the Magic must agree with the size. For another size
  // OptionalHeader stays unset and the section table is read right after the file header.
  if (fh.SizeOfOptionalHeader == kSizeOfOptionalHeader32) {
    auto h = ParseOptional<OptionalHeader32>(ReadExact(r, size, at, kSizeOfOptionalHeader32));
    if (h.Magic != 0x10b) throw core::Errorf("pe32 optional header has unexpected Magic of 0x{:x}", h.Magic);
    f->OptionalHeader = h;
    at += kSizeOfOptionalHeader32;
  } else if (fh.SizeOfOptionalHeader == kSizeOfOptionalHeader64) {
    auto h = ParseOptional<OptionalHeader64>(ReadExact(r, size, at, kSizeOfOptionalHeader64));
    if (h.Magic != 0x20b) throw core::Errorf("pe32+ optional header has unexpected Magic of 0x{:x}", h.Magic);
    f->OptionalHeader = h;
    at += kSizeOfOptionalHeader64;
  }

  Buf table = ReadExact(r, size, at, 40 * uint64_t(fh.NumberOfSections));
  for (uint16_t i = 0; i < fh.NumberOfSections; i++) {
    core::io::LeCursor le(table.data() + 40 * size_t(i));
    uint8_t raw_name[8];
    le.Bytes(raw_name, 8);
    SectionHeader h;
    // A name too long for the field is stored as "/" and a decimal offset into the string table:
    // "/4" is its first string. All the characters must be digits, so "/" alone or "/4x" is
    // refused.
    if (raw_name[0] == '/') {
      std::string digits = CString(raw_name + 1, 7);
      uint32_t off = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), off);
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        throw core::Errorf("parsing section name offset \"{}\": invalid syntax", digits);
      }
      h.Name = f->StringTable.String(off);
    } else {
      h.Name = CString(raw_name, 8);
    }
    h.VirtualSize = le.U32();
    h.VirtualAddress = le.U32();
    h.Size = le.U32();
    h.Offset = le.U32();
    h.PointerToRelocations = le.U32();
    h.PointerToLineNumbers = le.U32();
    h.NumberOfRelocations = le.U16();
    h.NumberOfLineNumbers = le.U16();
    h.Characteristics = le.U32();
    // Each section is allocated on its own, so pointers handed out by File::Section stay valid if
    // the vector is moved.
    f->Sections.push_back(std::make_unique<pe::Section>(r, size, std::move(h)));
  }
  for (auto& s : f->Sections) {
    if (s->Header.NumberOfRelocations == 0) continue;
    // Records are packed at 10 bytes each, so they are read field by field and not copied onto a
    // struct.
    Buf raw = Reading("fail to read section relocations", [&] {
      return ReadExact(r, size, s->Header.PointerToRelocations, 10 * uint64_t(s->Header.NumberOfRelocations));
    });
    for (uint16_t i = 0; i < s->Header.NumberOfRelocations; i++) {
      core::io::LeCursor le(raw.data() + 10 * size_t(i));
      Reloc rel;
      rel.VirtualAddress = le.U32();
      rel.SymbolTableIndex = le.U32();
      rel.Type = le.U16();
      s->Relocs.push_back(rel);
    }
  }
  return f;
}

}  // namespace cormil::pe
