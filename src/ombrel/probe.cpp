// The ELF reads over elfutils' libelf, whose headers stay in this file.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <map>

#include "core/error.h"
#include "core/io/os_file.h"
#include <gelf.h>
#include <libelf.h>

#include "ombrel/arch_impl.h"
#include "ombrel/ombrel.h"
#include "ombrel/version/version.h"

namespace ombrel {

namespace {

// Ends the libelf descriptor when the handle goes. Strings and data that libelf hands out belong
// to that descriptor, so the readers below copy names into std::string.
struct ElfEnd {
  void operator()(Elf* e) const { elf_end(e); }
};
using ElfHandle = std::unique_ptr<Elf, ElfEnd>;

// One symbol the file expects from elsewhere. Version stays empty when the symbol has no version
// entry or its index is not among the needed versions.
struct ImportedSymbol {
  std::string Name;
  std::string Version;
};

// Argument -1 asks libelf for its most recent error, so call this before another libelf call can
// replace it.
std::string ElfError() { return elf_errmsg(-1) ? elf_errmsg(-1) : "unknown libelf error"; }

// Returns the first section of `type` with its header in *shdr. After a null result *shdr holds
// nothing of use, so callers test the result first.
Elf_Scn* SectionOfType(Elf* e, uint32_t type, GElf_Shdr* shdr) {
  for (Elf_Scn* scn = elf_nextscn(e, nullptr); scn; scn = elf_nextscn(e, scn)) {
    if (gelf_getshdr(scn, shdr) && shdr->sh_type == type) return scn;
  }
  return nullptr;
}

// Go's DynString(DT_NEEDED): no dynamic section gives no names.
std::optional<std::vector<std::string>> Needed(Elf* e) {
  GElf_Shdr shdr;
  Elf_Scn* scn = SectionOfType(e, SHT_DYNAMIC, &shdr);
  if (!scn) return std::nullopt;
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (!data) throw core::Errorf("reading dynamic section: {}", ElfError());
  std::vector<std::string> names;
  // The entry size depends on the file's class: 8 bytes for 32-bit and 16 for 64-bit, so 480 bytes
  // hold 60 or 30 entries.
  const size_t n = data->d_size / gelf_fsize(e, ELF_T_DYN, 1, EV_CURRENT);
  for (size_t i = 0; i < n; i++) {
    GElf_Dyn dyn;
    if (!gelf_getdyn(data, int(i), &dyn)) break;
    // DT_NULL ends the table; what follows is padding up to the section's size.
    if (dyn.d_tag == DT_NULL) break;
    if (dyn.d_tag != DT_NEEDED) continue;
    // The value is an offset into the string table that the section's sh_link names. An offset
    // outside it gives null, and that name is left out.
    if (const char* s = elf_strptr(e, shdr.sh_link, dyn.d_un.d_val)) names.emplace_back(s);
  }
  // A dynamic section without names reads like no section at all: Imports stays null instead of
  // becoming an empty list.
  if (names.empty()) return std::nullopt;
  return names;
}

// Version names of the needed versions by their index (vna_other).
std::map<uint32_t, std::string> NeededVersions(Elf* e) {
  std::map<uint32_t, std::string> need;
  GElf_Shdr shdr;
  Elf_Scn* scn = SectionOfType(e, SHT_GNU_verneed, &shdr);
  // Without the table every symbol keeps an empty version; that is no error.
  if (!scn) return need;
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (!data) return need;
  size_t off = 0;
  // Each step moves forward; the count bounds a chain that loops back.
  for (size_t k = 0; k < data->d_size; k++) {
    GElf_Verneed vn;
    if (!gelf_getverneed(data, int(off), &vn)) break;
    // Offsets in this table are relative to the record that holds them. For a record at 0 with
    // vn_aux 16 the first entry is read at 16, and its vna_next of 16 leads to 32.
    size_t aoff = off + vn.vn_aux;
    for (unsigned j = 0; j < vn.vn_cnt; j++) {
      GElf_Vernaux aux;
      if (!gelf_getvernaux(data, int(aoff), &aux)) break;
      // vna_other is the number that the symbol version table repeats for each symbol, so it
      // serves as the key in ImportedSymbols.
      if (const char* s = elf_strptr(e, shdr.sh_link, aux.vna_name)) need[aux.vna_other] = s;
      if (aux.vna_next == 0) break;
      aoff += aux.vna_next;
    }
    if (vn.vn_next == 0) break;
    off += vn.vn_next;
  }
  return need;
}

// Walks the dynamic symbols and the version table in step: entry i of one describes entry i of the
// other, and the number found there is turned into a name by NeededVersions.
std::vector<ImportedSymbol> ImportedSymbols(Elf* e) {
  GElf_Shdr shdr;
  Elf_Scn* scn = SectionOfType(e, SHT_DYNSYM, &shdr);
  // ProbeElf turns this into a warning, as for a static executable.
  if (!scn) throw core::Error("no symbol section");
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (!data) throw core::Errorf("reading dynamic symbols: {}", ElfError());
  std::map<uint32_t, std::string> need = NeededVersions(e);
  GElf_Shdr vshdr;
  Elf_Data* versym = nullptr;
  if (Elf_Scn* vs = SectionOfType(e, SHT_GNU_versym, &vshdr)) versym = elf_getdata(vs, nullptr);
  const size_t n = data->d_size / gelf_fsize(e, ELF_T_SYM, 1, EV_CURRENT);
  std::vector<ImportedSymbol> out;
  for (size_t i = 1; i < n; i++) {  // entry 0 is the null symbol
    GElf_Sym sym;
    if (!gelf_getsym(data, int(i), &sym)) break;
    const int bind = GELF_ST_BIND(sym.st_info);
    // An import is a global or weak symbol without a section of its own; locals and the file's own
    // definitions are passed over.
    if ((bind != STB_GLOBAL && bind != STB_WEAK) || sym.st_shndx != SHN_UNDEF) continue;
    ImportedSymbol s;
    if (const char* name = elf_strptr(e, shdr.sh_link, sym.st_name)) s.Name = name;
    GElf_Versym v;
    // Indexes 0 and 1 are reserved for local and unversioned global symbols, so named versions
    // start at 2.
    if (versym && gelf_getversym(versym, int(i), &v) && v >= 2) {
      auto it = need.find(v);
      if (it != need.end()) s.Version = it->second;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Takes `e`, refusing what is not an ELF file with its first bytes shown.
ElfHandle Checked(Elf* e, std::span<const std::byte> magic) {
  // Owned before the first check, so that each throw below still ends `e`.
  ElfHandle h(e);
  if (!e) throw core::Errorf("elf: {}", ElfError());
  // libelf also gives a descriptor for archives and for data it does not recognise, so a non-null
  // `e` does not yet mean ELF.
  if (elf_kind(e) != ELF_K_ELF) {
    std::vector<int> shown;
    // Converted to int so that the bytes print as decimal numbers: "MZ" shows as 77 90.
    for (std::byte b : magic) shown.push_back(int(b));
    throw core::Errorf("bad magic number [{}] in record at byte 0x0", fmt::join(shown, " "));
  }
  GElf_Ehdr ehdr;
  // Refuses an unreadable header here; ArchOf would otherwise report it as an unknown machine.
  if (!gelf_getehdr(e, &ehdr)) throw core::Errorf("elf: {}", ElfError());
  return h;
}

ElfHandle OpenElfMemory(std::string* image);

// Opens `file` as ELF: by descriptor for a local file, else from its bytes,
// read into *image (which must outlive the handle). Throws "bad magic number
// [...] in record at byte 0x0" for other files and "elf: <libelf message>".
ElfHandle OpenElf(core::io::File& file, std::string* image) {
  // libelf requires elf_version before its other calls. The static runs it once, also when several
  // threads arrive together.
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  if (!ready) throw core::Error("elf: libelf refuses this library version");
  Elf* e = nullptr;
  if (auto* os = dynamic_cast<core::io::OsFile*>(&file)) {
    // elf_end does not close the descriptor, so `file` stays open for its owner.
    e = elf_begin(os->Fd(), ELF_C_READ_MMAP, nullptr);
  } else {
    const int64_t size = file.Stat().Size();
    image->resize(size_t(size));
    // Cuts the buffer to what was really read, so a short read leaves no zero bytes at the end for
    // libelf to parse.
    image->resize(file.ReadAt(std::as_writable_bytes(std::span(*image)), 0));
    return OpenElfMemory(image);
  }
  std::byte magic[4] = {};
  // Needed for the error text alone; a file shorter than four bytes shows fewer numbers.
  size_t got = file.ReadAt(magic, 0);
  return Checked(e, std::span(magic, got));
}

// The same over bytes in memory; *image must outlive the handle.
ElfHandle OpenElfMemory(std::string* image) {
  // Repeated here because ProbeMemory comes in without passing through OpenElf.
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  if (!ready) throw core::Error("elf: libelf refuses this library version");
  Elf* e = elf_memory(image->data(), image->size());
  auto magic = std::as_bytes(std::span(*image)).first(std::min<size_t>(4, image->size()));
  return Checked(e, magic);
}

// "386", "amd64" or empty, from the machine type.
std::string ArchOf(Elf* e) {
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(e, &ehdr)) return "";
  // The machine type decides alone; the file's class (32 or 64 bits) is not looked at.
  if (ehdr.e_machine == EM_386) return "386";
  if (ehdr.e_machine == EM_X86_64) return "amd64";
  return "";
}

ElfInfo ProbeElf(Elf* elf, const ProbeParams* params);

}  // namespace

// Turns every core::Error, a missing file included, into nullopt, so that the tracer can go on to
// the next folder.
std::optional<std::string> ArchAtPath(const std::string& path) {
  try {
    core::io::OsFile f = core::io::Open(path);
    std::string image;
    ElfHandle e = OpenElf(f, &image);
    return ArchOf(e.get());
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

ElfInfo Probe(core::io::File& file, const ProbeParams* params) {
  // Declared before the handle and so destroyed after it: for a file that is not local, libelf
  // reads from this buffer until elf_end.
  std::string image;
  ElfHandle e = OpenElf(file, &image);
  return ProbeElf(e.get(), params);
}

ElfInfo ProbeMemory(std::string_view image, const ProbeParams* params) {
  std::string copy(image);  // libelf may write to the image it is given
  ElfHandle e = OpenElfMemory(&copy);
  return ProbeElf(e.get(), params);
}

namespace {

// The imports and the symbols are read independently, so a failure in one still leaves the other's
// result, and a file can give two warnings.
ElfInfo ProbeElf(Elf* e, const ProbeParams* params) {
  ElfInfo info;
  info.Arch = ArchOf(e);
  auto warn = [&](const core::Error& err) {
    if (params) params->Consumer.Warnf("Could not get ELF imported libraries: {}", err);
  };
  try {
    info.Imports = Needed(e);
  } catch (const core::Error& err) {
    warn(err);
  }
  std::vector<ImportedSymbol> syms;
  try {
    syms = ImportedSymbols(e);
  } catch (const core::Error& err) {
    warn(err);
  }
  // Keeps a running maximum for each prefix. The versions 2.2.5, 2.14, 2.3.4 in that order leave
  // 2.14, since 14 is above both 2 and 3 as a number. After a failed symbol read the list is empty
  // and both versions stay empty.
  for (const ImportedSymbol& s : syms) {
    std::string_view v = s.Version;
    // The underscore belongs to the prefix, so GLIBCXX_ names do not match.
    if (v.starts_with("GLIBC_")) {
      v.remove_prefix(6);
      if (info.GlibcVersion.empty() || version::GTOrEq(v, info.GlibcVersion)) info.GlibcVersion = v;
    } else if (v.starts_with("CXXABI_")) {
      v.remove_prefix(7);
      if (info.CxxAbiVersion.empty() || version::GTOrEq(v, info.CxxAbiVersion)) info.CxxAbiVersion = v;
    }
  }
  return info;
}

}  // namespace

}  // namespace ombrel
