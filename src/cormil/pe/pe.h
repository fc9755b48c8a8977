// A reader of Windows executables and COFF objects (the PE/COFF layout,
// little-endian): file header, PE32 or PE32+ optional header, section table
// with relocations and a view of each section's bytes, COFF string and
// symbol tables, and the imported libraries' names.
//
// The source is outside input: no count read from it sizes an allocation
// beyond the bytes the source holds, and every section read stays inside
// the section's stored bytes.
//
// Thread safety: a File and its sections may be read from several threads
// when the source's ReadAt allows it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/io/io.h"

namespace cormil::pe {

inline constexpr uint16_t kMachineUnknown = 0x0;
inline constexpr uint16_t kMachineI386 = 0x14c;
inline constexpr uint16_t kMachineAMD64 = 0x8664;

inline constexpr int kDirectoryEntryImport = 1;
inline constexpr int kDirectoryEntryResource = 2;

struct FileHeader {  // 20 bytes as stored
  uint16_t Machine = 0;
  uint16_t NumberOfSections = 0;
  uint32_t TimeDateStamp = 0;
  uint32_t PointerToSymbolTable = 0;
  uint32_t NumberOfSymbols = 0;
  uint16_t SizeOfOptionalHeader = 0;
  uint16_t Characteristics = 0;
};

struct DataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};

// The fields common to both optional headers, widened where PE32+ has 64 bits.
template <class Word>
struct OptionalHeaderOf {
  uint16_t Magic = 0;
  uint8_t MajorLinkerVersion = 0;
  uint8_t MinorLinkerVersion = 0;
  uint32_t SizeOfCode = 0;
  uint32_t SizeOfInitializedData = 0;
  uint32_t SizeOfUninitializedData = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t BaseOfCode = 0;
  uint32_t BaseOfData = 0;  // PE32 only (0 in PE32+)
  Word ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint16_t MajorOperatingSystemVersion = 0;
  uint16_t MinorOperatingSystemVersion = 0;
  uint16_t MajorImageVersion = 0;
  uint16_t MinorImageVersion = 0;
  uint16_t MajorSubsystemVersion = 0;
  uint16_t MinorSubsystemVersion = 0;
  uint32_t Win32VersionValue = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t CheckSum = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  Word SizeOfStackReserve = 0;
  Word SizeOfStackCommit = 0;
  Word SizeOfHeapReserve = 0;
  Word SizeOfHeapCommit = 0;
  uint32_t LoaderFlags = 0;
  uint32_t NumberOfRvaAndSizes = 0;
  std::array<pe::DataDirectory, 16> DataDirectory{};
};
using OptionalHeader32 = OptionalHeaderOf<uint32_t>;  // 224 bytes, magic 0x10b
using OptionalHeader64 = OptionalHeaderOf<uint64_t>;  // 240 bytes, magic 0x20b
inline constexpr uint16_t kSizeOfOptionalHeader32 = 224;
inline constexpr uint16_t kSizeOfOptionalHeader64 = 240;

struct SectionHeader {
  std::string Name;
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;    // size of raw data
  uint32_t Offset = 0;  // pointer to raw data
  uint32_t PointerToRelocations = 0;
  uint32_t PointerToLineNumbers = 0;
  uint16_t NumberOfRelocations = 0;
  uint16_t NumberOfLineNumbers = 0;
  uint32_t Characteristics = 0;
};

struct Reloc {  // 10 bytes as stored
  uint32_t VirtualAddress = 0;
  uint32_t SymbolTableIndex = 0;
  uint16_t Type = 0;
};

// The COFF string table's bytes after its 4-byte length field.
struct StringTable {
  std::vector<std::byte> Bytes;

  // The zero-terminated text at `offset` (which counts the length field).
  // Throws "offset %d is before the start of string table" below 4 and
  // "offset %d is beyond the end of string table" (showing offset - 4) past
  // the stored bytes.
  std::string String(uint32_t offset) const;
};

struct COFFSymbol {  // 18 bytes as stored
  std::array<uint8_t, 8> Name{};
  uint32_t Value = 0;
  int16_t SectionNumber = 0;
  uint16_t Type = 0;
  uint8_t StorageClass = 0;
  uint8_t NumberOfAuxSymbols = 0;

  // The name: from the string table when the first four bytes are zero,
  // else the 8 bytes up to the first zero. Throws StringTable::String's errors.
  std::string FullName(const StringTable& st) const;
};

struct Symbol {
  std::string Name;
  uint32_t Value = 0;
  int16_t SectionNumber = 0;
  uint16_t Type = 0;
  uint8_t StorageClass = 0;
};

// One section: its header, relocations, and a random-access view of its
// stored bytes (offsets relative to the section's start). A section whose
// pointer to raw data is 0 reads as Size zero bytes. Borrows the file's
// source.
class Section final : public core::io::ReaderAt {
 public:
  Section(core::io::ReaderAt& source, int64_t source_size, SectionHeader header);

  SectionHeader Header;
  std::vector<Reloc> Relocs;

  // Reads within the stored bytes; fewer (0 at or past the end) only there.
  // Throws "section reader: negative offset" for offset < 0, and the
  // source's own read errors.
  size_t ReadAt(core::io::ByteSpan buf, int64_t offset) override;

  // The stored bytes that the source holds: Size bytes, or fewer when the
  // source ends before them (or, for a zero section, when Size exceeds the
  // source's size, so that a count from the file never sizes a buffer past
  // it). `*short_read` (optional) is set to ErrUnexpectedEOF then.
  std::vector<std::byte> Data(std::optional<core::Error>* short_read = nullptr);
  // A fresh seekable stream over the same bytes; borrows this section.
  std::unique_ptr<core::io::ReadSeeker> Open();
  // The bytes the view can give: Size, cut at the source's end for a stored
  // section.
  int64_t StoredSize() const { return stored_; }

 private:
  core::io::ReaderAt* source_;
  int64_t stored_;        // readable bytes of the view
  int64_t source_limit_;  // the source's size
};

class File {
 public:
  pe::FileHeader FileHeader;
  std::variant<std::monostate, OptionalHeader32, OptionalHeader64> OptionalHeader;
  std::vector<std::unique_ptr<pe::Section>> Sections;  // in table order
  std::vector<pe::Symbol> Symbols;
  std::vector<COFFSymbol> COFFSymbols;
  pe::StringTable StringTable;
  int64_t base = 0;  // file offset of the COFF file header

  // Nothing to close: a File made by NewFile borrows its source.
  void Close() {}

  // The first section, in table order, named exactly `name`; nullptr when none.
  pe::Section* Section(std::string_view name) const;

  // The import directory's library names in order; empty when the file has
  // no optional header, no import directory or no section holding it. Stops
  // at the end of the section's stored bytes with the names read so far.
  // Throws only the source's own read errors.
  std::vector<std::string> ImportedLibraries() const;

  // The data directory `index` of whichever optional header the file has;
  // nullopt without one.
  std::optional<pe::DataDirectory> Directory(int index) const;
};

// Reads the headers of the PE or COFF file in `source`, which holds `size`
// bytes. The File borrows `source`, which must outlive it. Throws the
// messages of the format checks ("Invalid PE COFF file signature of [0 0 0
// 0].", "Unrecognised COFF file header machine value of 0x%x.", "not a PE
// file: a Mach-O binary" (or "universal binary"), "pe32
// optional header has unexpected Magic of 0x%x", ...), "fail to read ...:
// %v" around short reads, and the source's errors; no partial File.
struct NewFileOptions {
  // False: the symbol table is read and checked all the same (the same
  // errors, in the same order), but Symbols and COFFSymbols stay empty. A
  // table of some 50,000 symbols costs megabytes to keep.
  bool Symbols = true;
};
std::unique_ptr<File> NewFile(core::io::ReaderAt& source, int64_t size, NewFileOptions options = {});

}  // namespace cormil::pe
