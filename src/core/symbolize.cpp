// Symbolize over elfutils' libdwfl and libelf, loaded on first use (a start
// that prints no stack maps none of them). The library finds the modules and
// their sections; the look-ups it makes dear on a large executable are made
// here from the raw sections instead, each table read once: the unit of an
// address (.debug_aranges in one sorted table, where the library makes a
// record per range), the function symbol of an address (one sorted table,
// where the library scans all symbols per look-up), the nesting of an
// address in its unit (one walk that steps over every entry whose code
// misses it, where the library walks the unit twice) and the file names of
// a unit's line table (from the table's header, where the library decodes
// the whole line program first). What these readers do not know sends the
// look-up back to the library.
#include "core/symbolize.h"

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/core/demangle.hpp>

namespace core::detail {

namespace {

// The functions used, bound from libdw.so.1.
struct DwFns {
  decltype(&dwfl_begin) begin;
  decltype(&dwfl_report_begin_add) report_begin_add;
  decltype(&dwfl_linux_proc_report) proc_report;
  decltype(&dwfl_linux_proc_find_elf) proc_find_elf;
  decltype(&dwfl_report_end) report_end;
  decltype(&dwfl_addrmodule) addrmodule;
  decltype(&dwfl_module_addrname) addrname;
  decltype(&dwfl_module_addrdie) addrdie;
  decltype(&dwfl_module_getsrc) getsrc;
  decltype(&dwfl_lineinfo) lineinfo;
  decltype(&dwarf_getscopes) getscopes;
  decltype(&dwarf_getscopes_die) getscopes_die;
  decltype(&dwarf_tag) tag;
  decltype(&dwarf_attr) attr;
  decltype(&dwarf_attr_integrate) attr_integrate;
  decltype(&dwarf_formstring) formstring;
  decltype(&dwarf_formudata) formudata;
  decltype(&dwarf_diename) diename;
  decltype(&dwarf_getsrcfiles) getsrcfiles;
  decltype(&dwarf_filesrc) filesrc;
  decltype(&dwfl_module_getdwarf) getdwarf;
  decltype(&dwarf_getelf) getelf;
  decltype(&dwarf_next_unit) next_unit;
  decltype(&dwarf_offdie) offdie;
  // libelf's, which libdw loads.
  decltype(&elf_getshdrstrndx) getshdrstrndx;
  decltype(&elf_nextscn) nextscn;
  decltype(&gelf_getshdr) getshdr;
  decltype(&elf_strptr) strptr;
  decltype(&elf_getdata) getdata;
};

template <class Fn>
bool BindDw(void* lib, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return *fn != nullptr;
}

// Separate debug files are not looked for: the executable carries its own,
// and a look-up must never leave the machine or read large files that a
// system's debug packages put elsewhere.
int NoSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                        char**) {
  return -1;
}

// Bounds-checked reading of little-endian DWARF data: a read past the end
// fails the whole reading (ok() turns false) and yields zeros.
class DwarfBytes {
 public:
  DwarfBytes(std::string_view data, uint64_t pos) : d_(data), pos_(pos), ok_(pos <= data.size()) {}
  bool ok() const { return ok_; }
  uint64_t U(size_t n) {
    if (!Need(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(d_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  int64_t Sleb() {
    uint64_t v = 0;
    int shift = 0;
    for (;;) {
      if (!Need(1)) return 0;
      uint8_t b = uint8_t(d_[pos_++]);
      if (shift < 64) v |= uint64_t(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) {
        if (shift < 64 && (b & 0x40) != 0) v |= ~uint64_t(0) << shift;
        return int64_t(v);
      }
    }
  }
  uint64_t pos() const { return pos_; }
  void Seek(uint64_t pos) {
    if (pos > d_.size()) ok_ = false;
    if (ok_) pos_ = pos;
  }
  void Fail() { ok_ = false; }
  uint64_t Uleb() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (!Need(1)) return 0;
      uint8_t b = uint8_t(d_[pos_++]);
      if (shift < 64) v |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  std::string_view Str() {
    if (!ok_) return {};
    size_t end = d_.find('\0', pos_);
    if (end == std::string_view::npos) {
      ok_ = false;
      return {};
    }
    std::string_view s = d_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }
  void Skip(uint64_t n) {
    if (Need(n)) pos_ += n;
  }

 private:
  bool Need(uint64_t n) {
    if (ok_ && n <= d_.size() - pos_) return true;
    ok_ = false;
    return false;
  }

  std::string_view d_;
  size_t pos_;
  bool ok_;
};

// The NUL-terminated string at `offset` of a string section.
std::optional<std::string_view> StringAt(std::string_view section, uint64_t offset) {
  DwarfBytes b(section, offset);
  std::string_view s = b.Str();
  if (!b.ok()) return std::nullopt;
  return s;
}

class DwReader {
 public:
  // Null when libdw cannot be loaded or the process's modules not listed.
  static DwReader* Get() {
    static DwReader* reader = Make();  // never destroyed: used on the exit path
    return reader;
  }

  void Resolve(Dwarf_Addr pc, SymbolizedFrame* out) {
    Dwfl_Module* mod = dw_.addrmodule(dwfl_, pc);
    if (mod == nullptr) {
      // A library loaded since the modules were listed: list them again.
      dw_.report_begin_add(dwfl_);
      dw_.proc_report(dwfl_, ::getpid());
      dw_.report_end(dwfl_, nullptr, nullptr);
      mod = dw_.addrmodule(dwfl_, pc);
      if (mod == nullptr) return;
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die cu_die;
    last_unit_.reset();
    Dwarf_Die* cu = UnitOf(mod, pc, &bias, &cu_die);
    // The symbol's name first: it is the full one, where the debug
    // information of a member may hold only its short name.
    const char* name = FunctionAt(mod, pc);
    const char* scope_name = nullptr;
    bool located = false;
    if (cu != nullptr) {
      // The unit's own walk first; the library's where it cannot read it.
      std::optional<Nesting> nest;
      if (std::optional<LineSections>& ls = SectionsOf(mod); ls && last_unit_) {
        nest = WalkUnit(*ls, *last_unit_, pc - bias);
      }
      if (!nest) {
        located = FromScopes(mod, cu, pc - bias, &scope_name, out);
      } else if (nest->inlined) {
        located = CallSite(mod, cu, nest->call_file, nest->call_line, out);
      }
    }
    if (name == nullptr) name = scope_name;
    if (name != nullptr) out->name = boost::core::demangle(name);
    if (!located) {
      if (Dwfl_Line* line = dw_.getsrc(mod, pc)) {
        int lineno = 0;
        if (const char* file = dw_.lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
          out->file = file;
          out->line = lineno;
        }
      }
    }
  }

 private:
  static DwReader* Make() {
    void* lib = ::dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    auto r = std::make_unique<DwReader>();
    DwFns& d = r->dw_;
    bool ok = BindDw(lib, "dwfl_begin", &d.begin) && BindDw(lib, "dwfl_report_begin_add", &d.report_begin_add) &&
              BindDw(lib, "dwfl_linux_proc_report", &d.proc_report) &&
              BindDw(lib, "dwfl_linux_proc_find_elf", &d.proc_find_elf) && BindDw(lib, "dwfl_report_end", &d.report_end) &&
              BindDw(lib, "dwfl_addrmodule", &d.addrmodule) && BindDw(lib, "dwfl_module_addrname", &d.addrname) &&
              BindDw(lib, "dwfl_module_addrdie", &d.addrdie) && BindDw(lib, "dwfl_module_getsrc", &d.getsrc) &&
              BindDw(lib, "dwfl_lineinfo", &d.lineinfo) && BindDw(lib, "dwarf_getscopes", &d.getscopes) &&
              BindDw(lib, "dwarf_getscopes_die", &d.getscopes_die) && BindDw(lib, "dwarf_tag", &d.tag) &&
              BindDw(lib, "dwarf_attr", &d.attr) && BindDw(lib, "dwarf_attr_integrate", &d.attr_integrate) &&
              BindDw(lib, "dwarf_formstring", &d.formstring) && BindDw(lib, "dwarf_formudata", &d.formudata) &&
              BindDw(lib, "dwarf_diename", &d.diename) && BindDw(lib, "dwarf_getsrcfiles", &d.getsrcfiles) &&
              BindDw(lib, "dwarf_filesrc", &d.filesrc) && BindDw(lib, "dwfl_module_getdwarf", &d.getdwarf) &&
              BindDw(lib, "dwarf_getelf", &d.getelf) &&
              BindDw(lib, "dwarf_next_unit", &d.next_unit) && BindDw(lib, "dwarf_offdie", &d.offdie);
    void* elf = ::dlopen("libelf.so.1", RTLD_NOW | RTLD_LOCAL);
    ok = ok && elf != nullptr && BindDw(elf, "elf_getshdrstrndx", &d.getshdrstrndx) &&
         BindDw(elf, "elf_nextscn", &d.nextscn) && BindDw(elf, "gelf_getshdr", &d.getshdr) &&
         BindDw(elf, "elf_strptr", &d.strptr) && BindDw(elf, "elf_getdata", &d.getdata);
    if (!ok) return nullptr;
    r->callbacks_.find_elf = d.proc_find_elf;
    r->callbacks_.find_debuginfo = NoSeparateDebugInfo;
    r->callbacks_.debuginfo_path = &r->debuginfo_path_;
    r->dwfl_ = d.begin(&r->callbacks_);
    if (r->dwfl_ == nullptr) return nullptr;
    d.report_begin_add(r->dwfl_);
    if (d.proc_report(r->dwfl_, ::getpid()) != 0) return nullptr;
    if (d.report_end(r->dwfl_, nullptr, nullptr) != 0) return nullptr;
    return r.release();
  }

  // The outermost function that holds `pc` and, when code was inlined
  // there, the line of the outermost inlined call. False when the units'
  // scopes say nothing about pc.
  bool FromScopes(Dwfl_Module* mod, Dwarf_Die* cu, Dwarf_Addr pc, const char** name, SymbolizedFrame* out) {
    Dwarf_Die* found = nullptr;
    int n = dw_.getscopes(cu, pc, &found);
    if (n <= 0) return false;
    // The concrete nesting of the innermost scope, innermost first.
    Dwarf_Die* chain = nullptr;
    int m = dw_.getscopes_die(&found[0], &chain);
    std::free(found);
    if (m <= 0) return false;
    std::unique_ptr<Dwarf_Die, decltype(&std::free)> hold(chain, &std::free);
    int outer_fn = -1, outer_inline = -1;
    for (int i = 0; i < m; ++i) {
      int tag = dw_.tag(&chain[i]);
      if (tag == DW_TAG_inlined_subroutine) outer_inline = i;
      if (tag == DW_TAG_subprogram) {
        outer_fn = i;
        break;
      }
    }
    if (outer_fn >= 0) {
      Dwarf_Attribute a;
      const char* linkage = nullptr;
      if (dw_.attr_integrate(&chain[outer_fn], DW_AT_linkage_name, &a) != nullptr) linkage = dw_.formstring(&a);
      if (linkage == nullptr && dw_.attr_integrate(&chain[outer_fn], DW_AT_MIPS_linkage_name, &a) != nullptr) {
        linkage = dw_.formstring(&a);
      }
      *name = linkage != nullptr ? linkage : dw_.diename(&chain[outer_fn]);
    }
    if (outer_inline < 0) return false;
    Dwarf_Attribute a;
    Dwarf_Word file_index = 0, line = 0;
    if (dw_.formudata(dw_.attr(&chain[outer_inline], DW_AT_call_file, &a), &file_index) != 0) return false;
    if (dw_.formudata(dw_.attr(&chain[outer_inline], DW_AT_call_line, &a), &line) != 0) return false;
    return CallSite(mod, cu, file_index, line, out);
  }

  // Sets the frame's place to the call at line `line` of file `file_index`
  // of the unit's line table.
  bool CallSite(Dwfl_Module* mod, Dwarf_Die* cu, uint64_t file_index, uint64_t line, SymbolizedFrame* out) {
    std::optional<std::string> file = CallFile(mod, cu, file_index);
    if (!file) {
      // The library's way decodes the unit's whole line program.
      Dwarf_Files* files = nullptr;
      size_t nfiles = 0;
      if (dw_.getsrcfiles(cu, &files, &nfiles) != 0 || file_index >= nfiles) return false;
      const char* name = dw_.filesrc(files, file_index, nullptr, nullptr);
      if (name == nullptr) return false;
      file = name;
    }
    out->file = std::move(*file);
    out->line = int(line);
    return true;
  }


 public:
  // The sections of a module that units and file names are found in.
  struct LineSections {
    std::string_view line, line_str, str, aranges, symtab, strtab;
    std::string_view info, abbrev, addr, rnglists, ranges_v4;
    // The address ranges of the units, by start: read on first use.
    struct Range {
      uint64_t start, end, unit;
    };
    std::optional<std::vector<Range>> ranges;
    // The functions of the symbol table, by address: read on first use.
    struct Function {
      uint64_t start, end;
      uint32_t name;  // offset in strtab
    };
    std::optional<std::vector<Function>> functions;
  };

 private:

  // Found once per module; nullopt when one is compressed or missing.
  std::optional<LineSections>& SectionsOf(Dwfl_Module* mod) {
    auto it = sections_.find(mod);
    if (it != sections_.end()) return it->second;
    std::optional<LineSections> found;
    Dwarf_Addr bias = 0;
    Dwarf* dwarf = dw_.getdwarf(mod, &bias);
    Elf* elf = dwarf != nullptr ? dw_.getelf(dwarf) : nullptr;
    size_t names = 0;
    if (elf != nullptr && dw_.getshdrstrndx(elf, &names) == 0) {
      LineSections ls;
      bool ok = true;
      for (Elf_Scn* scn = dw_.nextscn(elf, nullptr); scn != nullptr; scn = dw_.nextscn(elf, scn)) {
        GElf_Shdr shdr;
        if (dw_.getshdr(scn, &shdr) == nullptr) continue;
        const char* name = dw_.strptr(elf, names, shdr.sh_name);
        if (name == nullptr) continue;
        std::string_view* into = nullptr;
        if (std::strcmp(name, ".debug_line") == 0) into = &ls.line;
        if (std::strcmp(name, ".debug_line_str") == 0) into = &ls.line_str;
        if (std::strcmp(name, ".debug_str") == 0) into = &ls.str;
        if (std::strcmp(name, ".debug_aranges") == 0) into = &ls.aranges;
        if (std::strcmp(name, ".debug_info") == 0) into = &ls.info;
        if (std::strcmp(name, ".debug_abbrev") == 0) into = &ls.abbrev;
        if (std::strcmp(name, ".debug_addr") == 0) into = &ls.addr;
        if (std::strcmp(name, ".debug_rnglists") == 0) into = &ls.rnglists;
        if (std::strcmp(name, ".debug_ranges") == 0) into = &ls.ranges_v4;
        if (std::strcmp(name, ".symtab") == 0 && shdr.sh_entsize == sizeof(Elf64_Sym)) into = &ls.symtab;
        if (std::strcmp(name, ".strtab") == 0) into = &ls.strtab;
        if (into == nullptr) continue;
        Elf_Data* data = dw_.getdata(scn, nullptr);
        if ((shdr.sh_flags & SHF_COMPRESSED) != 0 || data == nullptr || data->d_buf == nullptr) {
          ok = false;
          continue;
        }
        *into = std::string_view(static_cast<const char*>(data->d_buf), data->d_size);
      }
      if (ok && !ls.line.empty()) found = ls;
    }
    return sections_.emplace(mod, found).first->second;
  }

  // The unit holding `pc`, found from the module's address ranges in one
  // sorted table (the library's own look-up makes a record of each range).
  // Sets *bias to the module's, as dwfl_module_addrdie does.
  Dwarf_Die* UnitOf(Dwfl_Module* mod, Dwarf_Addr pc, Dwarf_Addr* bias, Dwarf_Die* mem) {
    std::optional<LineSections>& ls = SectionsOf(mod);
    Dwarf* dwarf = dw_.getdwarf(mod, bias);
    if (!ls || ls->aranges.empty() || dwarf == nullptr) return dw_.addrdie(mod, pc, bias);
    if (!ls->ranges) ls->ranges = ReadRanges(ls->aranges);
    const auto& ranges = *ls->ranges;
    if (ranges.empty()) return dw_.addrdie(mod, pc, bias);
    const uint64_t at = pc - *bias;
    auto it = std::upper_bound(ranges.begin(), ranges.end(), at,
                               [](uint64_t a, const LineSections::Range& r) { return a < r.start; });
    // Code of no unit (a library linked in without debug information).
    if (it == ranges.begin() || at >= std::prev(it)->end) return nullptr;
    const uint64_t unit = std::prev(it)->unit;
    Dwarf_Off next = 0;
    size_t header = 0;
    if (dw_.next_unit(dwarf, unit, &next, &header, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
      return dw_.addrdie(mod, pc, bias);
    }
    last_unit_ = unit;
    return dw_.offdie(dwarf, unit + header, mem);
  }

  // The name of the function symbol holding `pc`. The library's look-up goes through every symbol each time; this
  // one sorts them once.
  const char* FunctionAt(Dwfl_Module* mod, Dwarf_Addr pc) {
    std::optional<LineSections>& ls = SectionsOf(mod);
    Dwarf_Addr bias = 0;
    if (!ls || ls->symtab.empty() || ls->strtab.empty() || dw_.getdwarf(mod, &bias) == nullptr) {
      return dw_.addrname(mod, pc);
    }
    const uint64_t at = pc - bias;
    if (!ls->functions) {
      std::vector<LineSections::Function> fns;
      const size_t n = ls->symtab.size() / sizeof(Elf64_Sym);
      fns.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        Elf64_Sym sym;
        std::memcpy(&sym, ls->symtab.data() + i * sizeof(Elf64_Sym), sizeof(sym));
        const int type = ELF64_ST_TYPE(sym.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_size == 0 || sym.st_shndx == SHN_UNDEF) continue;
        if (sym.st_name >= ls->strtab.size()) continue;
        fns.push_back({sym.st_value, sym.st_value + sym.st_size, sym.st_name});
      }
      // By start, keeping the table's order among names of one address.
      std::stable_sort(fns.begin(), fns.end(),
                       [](const LineSections::Function& a, const LineSections::Function& b) { return a.start < b.start; });
      ls->functions = std::move(fns);
    }
    const auto& fns = *ls->functions;
    auto it = std::upper_bound(fns.begin(), fns.end(), at,
                               [](uint64_t a, const LineSections::Function& f) { return a < f.start; });
    // Functions do not overlap: the one starting last at or before `at`.
    if (it == fns.begin() || at >= std::prev(it)->end) return nullptr;
    const LineSections::Function& f = *std::prev(it);
    // Of several names at one address, the first in the table (its start).
    auto first = std::lower_bound(fns.begin(), fns.end(), f.start,
                                  [](const LineSections::Function& g, uint64_t a) { return g.start < a; });
    return ls->strtab.data() + first->name;
  }

  // The ranges of .debug_aranges, sorted by start; empty when unreadable.
  static std::vector<LineSections::Range> ReadRanges(std::string_view aranges) {
    std::vector<LineSections::Range> out;
    out.reserve(aranges.size() / 16);  // about one range per 16 bytes
    uint64_t set = 0;
    while (set < aranges.size()) {
      DwarfBytes b(aranges, set);
      size_t offset_size = 4;
      uint64_t length = b.U(4);
      if (length == 0xffffffff) {
        offset_size = 8;
        length = b.U(8);
      }
      const uint64_t body = set + (offset_size == 8 ? 12 : 4);
      const uint64_t version = b.U(2);
      const uint64_t unit = b.U(offset_size);
      const uint64_t address_size = b.U(1);
      const uint64_t segment_size = b.U(1);
      if (!b.ok() || version != 2 || (address_size != 4 && address_size != 8) || segment_size != 0 ||
          length > aranges.size() - body) {
        return {};
      }
      const uint64_t end = body + length;
      // The pairs start at a multiple of twice the address size from the set.
      uint64_t pos = body + 2 + offset_size + 2;
      const uint64_t align = 2 * address_size;
      pos = set + (pos - set + align - 1) / align * align;
      DwarfBytes pairs(aranges.substr(0, end), pos);
      for (;;) {
        uint64_t start = pairs.U(address_size), size = pairs.U(address_size);
        if (!pairs.ok()) return {};
        if (start == 0 && size == 0) break;
        if (size != 0) out.push_back({start, start + size, unit});
      }
      set = end;
    }
    std::sort(out.begin(), out.end(),
              [](const LineSections::Range& a, const LineSections::Range& b) { return a.start < b.start; });
    return out;
  }

  // The name of file `index` of the unit's line table, read from the
  // table's header alone, named as the library names it.
  std::optional<std::string> CallFile(Dwfl_Module* mod, Dwarf_Die* cu, Dwarf_Word index) {
    std::optional<LineSections>& ls = SectionsOf(mod);
    if (!ls) return std::nullopt;
    Dwarf_Attribute a;
    Dwarf_Word offset = 0;
    if (dw_.formudata(dw_.attr(cu, DW_AT_stmt_list, &a), &offset) != 0) return std::nullopt;
    const char* comp_dir = dw_.formstring(dw_.attr(cu, DW_AT_comp_dir, &a));
    return LineTableFile(*ls, offset, comp_dir != nullptr ? comp_dir : "", index);
  }


  // Where `pc` lies in its unit: whether code was inlined there, and the
  // outermost inlined call's file index and line.
  struct Nesting {
    bool inlined = false;
    uint64_t call_file = 0, call_line = 0;
  };

  // Walks the unit at `unit` of .debug_info for pc, reading only the
  // entries on the way: those whose code ranges miss pc are stepped over.
  // nullopt when the unit holds something this reader does not know (the
  // library's walk serves then).
  static std::optional<Nesting> WalkUnit(const LineSections& ls, uint64_t unit, uint64_t pc);

  static std::optional<std::string> LineTableFile(const LineSections& ls, uint64_t offset, std::string_view comp_dir,
                                                  uint64_t index);

  std::map<Dwfl_Module*, std::optional<LineSections>> sections_;
  std::optional<uint64_t> last_unit_;  // the unit UnitOf found last, if it read the ranges

  DwFns dw_{};
  Dwfl_Callbacks callbacks_{};
  char* debuginfo_path_ = nullptr;
  Dwfl* dwfl_ = nullptr;
};


namespace {

struct AbbrevEntry {
  uint64_t tag = 0;
  bool children = false;
  std::vector<std::pair<uint64_t, uint64_t>> attrs;  // name, form
  std::vector<int64_t> implicit;                     // per attribute: DW_FORM_implicit_const's value
};

// One unit's reading state.
struct UnitReader {
  const DwReader::LineSections* ls;
  uint64_t version = 0, offset_size = 4, address_size = 8;
  uint64_t addr_base = 8, rnglists_base = 0, base_address = 0;
};

// A value read by its form: numbers, offsets and references as numbers;
// strings and blocks skipped. False for a form not known here.
bool ReadForm(DwarfBytes& b, const UnitReader& u, uint64_t form, int64_t implicit, uint64_t* value) {
  *value = 0;
  switch (form) {
    case DW_FORM_addr: *value = b.U(u.address_size); return true;
    case DW_FORM_block2: b.Skip(b.U(2)); return true;
    case DW_FORM_block4: b.Skip(b.U(4)); return true;
    case DW_FORM_data2: case DW_FORM_ref2: case DW_FORM_strx2: case DW_FORM_addrx2: *value = b.U(2); return true;
    case DW_FORM_data4: case DW_FORM_ref4: case DW_FORM_ref_sup4: case DW_FORM_strx4: case DW_FORM_addrx4:
      *value = b.U(4);
      return true;
    case DW_FORM_data8: case DW_FORM_ref8: case DW_FORM_ref_sig8: case DW_FORM_ref_sup8: *value = b.U(8); return true;
    case DW_FORM_string: b.Str(); return true;
    case DW_FORM_block: case DW_FORM_exprloc: b.Skip(b.Uleb()); return true;
    case DW_FORM_block1: b.Skip(b.U(1)); return true;
    case DW_FORM_data1: case DW_FORM_ref1: case DW_FORM_flag: case DW_FORM_strx1: case DW_FORM_addrx1:
      *value = b.U(1);
      return true;
    case DW_FORM_sdata: *value = uint64_t(b.Sleb()); return true;
    case DW_FORM_strp: case DW_FORM_sec_offset: case DW_FORM_line_strp: case DW_FORM_strp_sup:
    case DW_FORM_GNU_ref_alt: case DW_FORM_GNU_strp_alt:
      *value = b.U(u.offset_size);
      return true;
    case DW_FORM_udata: case DW_FORM_ref_udata: case DW_FORM_strx: case DW_FORM_addrx: case DW_FORM_loclistx:
    case DW_FORM_rnglistx: case DW_FORM_GNU_addr_index: case DW_FORM_GNU_str_index:
      *value = b.Uleb();
      return true;
    case DW_FORM_ref_addr: *value = b.U(u.version <= 2 ? u.address_size : u.offset_size); return true;
    case DW_FORM_flag_present: *value = 1; return true;
    case DW_FORM_implicit_const: *value = uint64_t(implicit); return true;
    case DW_FORM_data16: b.Skip(16); return true;
    case DW_FORM_strx3: case DW_FORM_addrx3: *value = b.U(3); return true;
    default: return false;
  }
}

bool IsAddrx(uint64_t form) {
  return form == DW_FORM_addrx || form == DW_FORM_addrx1 || form == DW_FORM_addrx2 || form == DW_FORM_addrx3 ||
         form == DW_FORM_addrx4 || form == DW_FORM_GNU_addr_index;
}

std::optional<uint64_t> AddrAt(const UnitReader& u, uint64_t index) {
  DwarfBytes b(u.ls->addr, u.addr_base + index * u.address_size);
  uint64_t v = b.U(u.address_size);
  if (!b.ok()) return std::nullopt;
  return v;
}

// What one entry says about code ranges and calls.
struct EntryInfo {
  std::optional<uint64_t> low, high, ranges, sibling;
  bool high_is_offset = false, ranges_is_index = false;
  uint64_t call_file = 0, call_line = 0, addr_base = 0, rnglists_base = 0;
  bool has_addr_base = false, has_rnglists_base = false;
  uint64_t low_form = 0;
};

bool ReadEntry(DwarfBytes& b, const UnitReader& u, const AbbrevEntry& a, EntryInfo* e) {
  for (size_t i = 0; i < a.attrs.size(); ++i) {
    const auto [name, form0] = a.attrs[i];
    uint64_t form = form0;
    if (form == DW_FORM_indirect) form = b.Uleb();
    uint64_t v = 0;
    if (!ReadForm(b, u, form, a.implicit[i], &v)) return false;
    switch (name) {
      case DW_AT_low_pc: e->low = v; e->low_form = form; break;
      case DW_AT_high_pc:
        e->high = v;
        e->high_is_offset = form != DW_FORM_addr && !IsAddrx(form);
        if (IsAddrx(form)) {
          std::optional<uint64_t> h = AddrAt(u, v);
          if (!h) return false;
          e->high = *h;
        }
        break;
      case DW_AT_ranges: e->ranges = v; e->ranges_is_index = form == DW_FORM_rnglistx; break;
      case DW_AT_sibling:
        if (form == DW_FORM_ref_addr || form == DW_FORM_ref_sig8 || form == DW_FORM_GNU_ref_alt) break;
        e->sibling = v;
        break;
      case DW_AT_call_file: e->call_file = v; break;
      case DW_AT_call_line: e->call_line = v; break;
      case DW_AT_addr_base: e->addr_base = v; e->has_addr_base = true; break;
      case DW_AT_rnglists_base: e->rnglists_base = v; e->has_rnglists_base = true; break;
      default: break;
    }
  }
  return b.ok();
}

// Whether the entry's code holds pc: nullopt when it names no code, or
// when its ranges cannot be read (*bad set).
std::optional<bool> Holds(const UnitReader& u, const EntryInfo& e, uint64_t pc, bool* bad) {
  if (e.low && e.high) {
    uint64_t low = *e.low;
    if (IsAddrx(e.low_form)) {
      std::optional<uint64_t> l = AddrAt(u, low);
      if (!l) return *bad = true, std::nullopt;
      low = *l;
    }
    uint64_t high = e.high_is_offset ? low + *e.high : *e.high;
    return low <= pc && pc < high;
  }
  if (!e.ranges) return std::nullopt;
  if (u.version >= 5) {
    uint64_t at = *e.ranges;
    if (e.ranges_is_index) {
      DwarfBytes t(u.ls->rnglists, u.rnglists_base + at * u.offset_size);
      at = u.rnglists_base + t.U(u.offset_size);
      if (!t.ok()) return *bad = true, std::nullopt;
    }
    DwarfBytes b(u.ls->rnglists, at);
    uint64_t base = u.base_address;
    for (int guard = 0; guard < 1 << 20; ++guard) {
      const uint64_t kind = b.U(1);
      uint64_t start = 0, end = 0;
      bool range = true;
      switch (kind) {
        case DW_RLE_end_of_list: return b.ok() ? std::optional(false) : (*bad = true, std::nullopt);
        case DW_RLE_base_addressx: {
          std::optional<uint64_t> a = AddrAt(u, b.Uleb());
          if (!a) return *bad = true, std::nullopt;
          base = *a;
          range = false;
          break;
        }
        case DW_RLE_startx_endx: {
          std::optional<uint64_t> s0 = AddrAt(u, b.Uleb()), e0 = AddrAt(u, b.Uleb());
          if (!s0 || !e0) return *bad = true, std::nullopt;
          start = *s0, end = *e0;
          break;
        }
        case DW_RLE_startx_length: {
          std::optional<uint64_t> s0 = AddrAt(u, b.Uleb());
          if (!s0) return *bad = true, std::nullopt;
          start = *s0, end = start + b.Uleb();
          break;
        }
        case DW_RLE_offset_pair: start = base + b.Uleb(), end = base + b.Uleb(); break;
        case DW_RLE_base_address: base = b.U(u.address_size), range = false; break;
        case DW_RLE_start_end: start = b.U(u.address_size), end = b.U(u.address_size); break;
        case DW_RLE_start_length: start = b.U(u.address_size), end = start + b.Uleb(); break;
        default: return *bad = true, std::nullopt;
      }
      if (!b.ok()) return *bad = true, std::nullopt;
      if (range && start <= pc && pc < end) return true;
    }
    return *bad = true, std::nullopt;
  }
  DwarfBytes b(u.ls->ranges_v4, *e.ranges);
  uint64_t base = u.base_address;
  const uint64_t max = u.address_size == 8 ? ~uint64_t(0) : 0xffffffffu;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    uint64_t start = b.U(u.address_size), end = b.U(u.address_size);
    if (!b.ok()) return *bad = true, std::nullopt;
    if (start == 0 && end == 0) return false;
    if (start == max) {
      base = end;
      continue;
    }
    if (base + start <= pc && pc < base + end) return true;
  }
  return *bad = true, std::nullopt;
}

}  // namespace

std::optional<DwReader::Nesting> DwReader::WalkUnit(const LineSections& ls, uint64_t unit, uint64_t pc) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  if (ls.info.empty() || ls.abbrev.empty()) return std::nullopt;
  UnitReader u;
  u.ls = &ls;
  DwarfBytes b(ls.info, unit);
  uint64_t length = b.U(4);
  if (length == 0xffffffff) {
    u.offset_size = 8;
    length = b.U(8);
  }
  const uint64_t body = b.pos();
  if (!b.ok() || length > ls.info.size() - body) return std::nullopt;
  const uint64_t unit_end = body + length;
  u.version = b.U(2);
  uint64_t abbrev_offset = 0;
  if (u.version >= 5) {
    const uint64_t type = b.U(1);
    if (type != DW_UT_compile && type != DW_UT_partial) return std::nullopt;
    u.address_size = b.U(1);
    abbrev_offset = b.U(u.offset_size);
  } else if (u.version >= 2) {
    abbrev_offset = b.U(u.offset_size);
    u.address_size = b.U(1);
  } else {
    return std::nullopt;
  }
  if (!b.ok() || (u.address_size != 4 && u.address_size != 8)) return std::nullopt;
  u.addr_base = 0;

  // The unit's abbreviations, by code.
  std::vector<AbbrevEntry> abbrevs;
  {
    DwarfBytes a(ls.abbrev, abbrev_offset);
    for (;;) {
      const uint64_t code = a.Uleb();
      if (!a.ok()) return std::nullopt;
      if (code == 0) break;
      if (code > (uint64_t(1) << 20)) return std::nullopt;
      if (abbrevs.size() <= code) abbrevs.resize(code + 1);
      AbbrevEntry& e = abbrevs[code];
      e.tag = a.Uleb();
      e.children = a.U(1) != 0;
      for (;;) {
        const uint64_t name = a.Uleb(), form = a.Uleb();
        if (!a.ok()) return std::nullopt;
        if (name == 0 && form == 0) break;
        e.attrs.emplace_back(name, form);
        e.implicit.push_back(form == DW_FORM_implicit_const ? a.Sleb() : 0);
      }
    }
  }
  auto lookup = [&](uint64_t code) -> const AbbrevEntry* {
    return code < abbrevs.size() && abbrevs[code].tag != 0 ? &abbrevs[code] : nullptr;
  };

  // The unit's own entry: its bases and base address.
  DwarfBytes w(ls.info.substr(0, unit_end), b.pos());
  const AbbrevEntry* cu_abbrev = lookup(w.Uleb());
  if (cu_abbrev == nullptr) return std::nullopt;
  EntryInfo cu;
  if (!ReadEntry(w, u, *cu_abbrev, &cu)) return std::nullopt;
  if (cu.has_addr_base) u.addr_base = cu.addr_base;
  if (cu.has_rnglists_base) u.rnglists_base = cu.rnglists_base;
  if (cu.low) {
    if (IsAddrx(cu.low_form)) {
      std::optional<uint64_t> l = AddrAt(u, *cu.low);
      if (!l) return std::nullopt;
      u.base_address = *l;
    } else {
      u.base_address = *cu.low;
    }
  }
  if (!cu_abbrev->children) return Nesting{};

  // Depth of the next entry; the functions and inlined calls holding pc,
  // outermost first, with their depths.
  struct Held {
    uint64_t tag, depth, call_file, call_line;
  };
  std::vector<Held> chain;
  uint64_t depth = 1;
  while (w.ok() && w.pos() < unit_end) {
    const uint64_t at = w.pos();
    const uint64_t code = w.Uleb();
    if (code == 0) {
      if (--depth == 0) break;
      if (!chain.empty() && depth <= chain.front().depth) break;  // the outermost function ended
      continue;
    }
    const AbbrevEntry* a = lookup(code);
    if (a == nullptr) return std::nullopt;
    EntryInfo e;
    if (!ReadEntry(w, u, *a, &e)) return std::nullopt;
    bool bad = false;
    std::optional<bool> holds = Holds(u, e, pc, &bad);
    if (bad) return std::nullopt;
    if (holds && !*holds) {
      if (!a->children) continue;
      if (e.sibling) {
        const uint64_t next = unit + *e.sibling;
        if (next <= at || next > unit_end) return std::nullopt;
        w.Seek(next);
        continue;
      }
      // Step over the children, entry by entry.
      for (uint64_t inner = 1; inner > 0 && w.ok();) {
        const uint64_t c = w.Uleb();
        if (c == 0) {
          --inner;
          continue;
        }
        const AbbrevEntry* ca = lookup(c);
        if (ca == nullptr) return std::nullopt;
        EntryInfo ce;
        if (!ReadEntry(w, u, *ca, &ce)) return std::nullopt;
        if (!ca->children) continue;
        if (ce.sibling && unit + *ce.sibling > w.pos() && unit + *ce.sibling <= unit_end) {
          w.Seek(unit + *ce.sibling);
        } else {
          ++inner;
        }
      }
      continue;
    }
    if (holds && (a->tag == DW_TAG_subprogram || a->tag == DW_TAG_inlined_subroutine)) {
      chain.push_back({a->tag, depth, e.call_file, e.call_line});
    }
    if (a->children) ++depth;
  }
  if (!w.ok()) return std::nullopt;
  Nesting n;
  if (chain.size() >= 2 && chain[0].tag == DW_TAG_subprogram && chain[1].tag == DW_TAG_inlined_subroutine) {
    n.inlined = true;
    n.call_file = chain[1].call_file;
    n.call_line = chain[1].call_line;
  }
  return n;
}

std::optional<std::string> DwReader::LineTableFile(const LineSections& ls, uint64_t offset, std::string_view comp_dir,
                                                   uint64_t index) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  DwarfBytes b(ls.line, offset);
  size_t offset_size = 4;
  uint64_t length = b.U(4);
  if (length == 0xffffffff) {
    offset_size = 8;
    length = b.U(8);
  }
  const uint64_t version = b.U(2);
  if (!b.ok() || version < 2 || version > 5) return std::nullopt;
  if (version >= 5) b.Skip(2);  // address and segment selector sizes
  b.U(offset_size);             // header length
  b.Skip(version >= 4 ? 5 : 4);  // instruction sizes, is_stmt, line base and range
  const uint64_t opcode_base = b.U(1);
  if (!b.ok() || opcode_base == 0) return std::nullopt;
  b.Skip(opcode_base - 1);

  struct Entry {
    std::string_view path;
    uint64_t dir = 0;
  };
  std::vector<std::optional<std::string_view>> dirs;
  std::vector<Entry> files;
  if (version >= 5) {
    // Each table: its entries' formats, then the entries.
    auto table = [&](std::vector<Entry>* out) {
      const uint64_t nformats = b.U(1);
      std::vector<std::pair<uint64_t, uint64_t>> formats;
      for (uint64_t i = 0; i < nformats && b.ok(); ++i) {
        uint64_t type = b.Uleb();
        formats.emplace_back(type, b.Uleb());
      }
      const uint64_t count = b.Uleb();
      if (count > (uint64_t(1) << 20)) return false;
      for (uint64_t i = 0; i < count && b.ok(); ++i) {
        Entry e;
        for (const auto& [type, form] : formats) {
          std::optional<std::string_view> text;
          uint64_t number = 0;
          switch (form) {
            case DW_FORM_string: text = b.Str(); break;
            case DW_FORM_line_strp: text = StringAt(ls.line_str, b.U(offset_size)); break;
            case DW_FORM_strp: text = StringAt(ls.str, b.U(offset_size)); break;
            case DW_FORM_udata: number = b.Uleb(); break;
            case DW_FORM_data1: number = b.U(1); break;
            case DW_FORM_data2: number = b.U(2); break;
            case DW_FORM_data4: number = b.U(4); break;
            case DW_FORM_data8: number = b.U(8); break;
            case DW_FORM_data16: b.Skip(16); break;
            case DW_FORM_block: b.Skip(b.Uleb()); break;
            default: return false;  // a form no line table of ours uses
          }
          if (type == DW_LNCT_path) {
            if (!text) return false;
            e.path = *text;
          } else if (type == DW_LNCT_directory_index) {
            e.dir = number;
          }
        }
        out->push_back(e);
      }
      return b.ok();
    };
    std::vector<Entry> dir_entries;
    if (!table(&dir_entries) || !table(&files)) return std::nullopt;
    for (const Entry& d : dir_entries) dirs.emplace_back(d.path);
  } else {
    // Folder 0 is the unit's; file 0 names nothing.
    dirs.emplace_back(comp_dir.empty() ? std::nullopt : std::optional(comp_dir));
    for (std::string_view d = b.Str(); b.ok() && !d.empty(); d = b.Str()) dirs.emplace_back(d);
    files.push_back(Entry{"???", 0});
    for (std::string_view f = b.Str(); b.ok() && !f.empty(); f = b.Str()) {
      Entry e{f, b.Uleb()};
      b.Uleb();  // time
      b.Uleb();  // size
      files.push_back(e);
    }
    if (!b.ok()) return std::nullopt;
  }
  if (index >= files.size()) return std::nullopt;
  const Entry& f = files[index];
  if (!f.path.empty() && f.path[0] == '/') return std::string(f.path);
  if (f.dir >= dirs.size()) return std::nullopt;
  std::string name;
  if (dirs[f.dir]) {
    name.append(*dirs[f.dir]);
    name.push_back('/');
  }
  name.append(f.path);
  return name;
}

}  // namespace

bool Symbolize(void* addr, SymbolizedFrame* out) {
  DwReader* r = DwReader::Get();
  if (r == nullptr) return false;
  r->Resolve(reinterpret_cast<Dwarf_Addr>(addr), out);
  if (!out->name.empty() || !out->file.empty()) return true;
  // Nothing about code of this executable (its file replaced since it
  // started, say): the caller's other way reads the running image.
  Dl_info where{}, self{};
  return ::dladdr(addr, &where) == 0 || ::dladdr(reinterpret_cast<void*>(&Symbolize), &self) == 0 ||
         where.dli_fbase != self.dli_fbase;
}

}  // namespace core::detail
