// Symbolize over elfutils' libdwfl and libdw, loaded on first use (a start
// that prints no stack maps none of them). The library lists the modules,
// names an address's function symbol, reads the entries and the line
// program of its unit. The library's own look-ups alone made the daemon's
// first error reply take 62 ms (bench/error_reply.py; 330 M instructions to
// resolve its stack), over its 50 ms budget, so this is the smallest reader
// that stays within it (87 M): three look-ups are ours, each made once.
// - The unit of an address: one table of all units' ranges sorted by start,
//   from .debug_aranges where the compiler wrote one (the library makes a
//   record of each range), else from the units' own ranges as the library
//   reads them (clang writes no .debug_aranges; the library then finds no
//   unit at all).
// - The nesting of an address in its unit: one walk that enters only the
//   entries that can hold it and steps over the rest (the library's walks
//   every entry of the unit, twice).
// - The file names of a unit's line table, from the table's header (the
//   library decodes the whole line program first).
// core/error.cpp keeps each frame's answer: a frame is resolved once per
// process.
#include "core/symbolize.h"

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
  decltype(&dwfl_module_info) module_info;
  decltype(&dwarf_get_units) get_units;
  decltype(&dwarf_ranges) ranges;
  decltype(&dwarf_dieoffset) dieoffset;
  decltype(&dwarf_offdie) offdie;
  decltype(&dwarf_next_unit) next_unit;
  decltype(&dwarf_getsrc_die) getsrc_die;
  decltype(&dwarf_linesrc) linesrc;
  decltype(&dwarf_lineno) lineno;
  decltype(&dwarf_child) child;
  decltype(&dwarf_siblingof) siblingof;
  decltype(&dwarf_haspc) haspc;
  decltype(&dwarf_hasattr) hasattr;
  decltype(&dwarf_tag) tag;
  decltype(&dwarf_attr) attr;
  decltype(&dwarf_attr_integrate) attr_integrate;
  decltype(&dwarf_formstring) formstring;
  decltype(&dwarf_formudata) formudata;
  decltype(&dwarf_diename) diename;
  decltype(&dwfl_module_getdwarf) getdwarf;
  decltype(&dwarf_getelf) getelf;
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

// The running executable is read through /proc/self/exe, which stays the
// image that runs when its file was replaced since (a self-upgrade); other
// modules as the library finds them.
int FindElf(Dwfl_Module* mod, void** userdata, const char* name, Dwarf_Addr base, char** file_name, Elf** elfp);

class DwReader;
DwReader* the_reader = nullptr;  // set once, before the library may call FindElf

class DwReader {
 public:
  // Null when libdw cannot be loaded or the process's modules not listed.
  static DwReader* Get() {
    static DwReader* reader = Make();  // never destroyed: used on the exit path
    return reader;
  }

  // Whether `mod` holds this code.
  bool IsSelf(Dwfl_Module* mod) const {
    Dwarf_Addr start = 0, end = 0;
    dw_.module_info(mod, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
    const auto self = reinterpret_cast<Dwarf_Addr>(&Symbolize);
    return start <= self && self < end;
  }
  int FindElfByName(Dwfl_Module* mod, void** userdata, const char* name, Dwarf_Addr base, char** file_name,
                    Elf** elfp) const {
    return dw_.proc_find_elf(mod, userdata, name, base, file_name, elfp);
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
    // The symbol's name first: it is the full one, where the debug
    // information of a member may hold only its short name.
    const char* name = dw_.addrname(mod, pc);
    const char* scope_name = nullptr;
    Dwarf_Addr bias = 0;
    Dwarf* dwarf = dw_.getdwarf(mod, &bias);
    Dwarf_Die cu;
    if (dwarf != nullptr && UnitOf(mod, dwarf, pc - bias, &cu)) {
      if (!FromScopes(mod, &cu, pc - bias, &scope_name, out)) {
        if (Dwarf_Line* line = dw_.getsrc_die(&cu, pc - bias)) {
          int lineno = 0;
          const char* file = dw_.linesrc(line, nullptr, nullptr);
          if (file != nullptr && dw_.lineno(line, &lineno) == 0) {
            out->file = file;
            out->line = lineno;
          }
        }
      }
    }
    if (name == nullptr) name = scope_name;
    if (name != nullptr) out->name = boost::core::demangle(name);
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
              BindDw(lib, "dwfl_module_info", &d.module_info) && BindDw(lib, "dwarf_get_units", &d.get_units) &&
              BindDw(lib, "dwarf_ranges", &d.ranges) && BindDw(lib, "dwarf_dieoffset", &d.dieoffset) &&
              BindDw(lib, "dwarf_offdie", &d.offdie) &&
              BindDw(lib, "dwarf_next_unit", &d.next_unit) && BindDw(lib, "dwarf_getsrc_die", &d.getsrc_die) &&
              BindDw(lib, "dwarf_linesrc", &d.linesrc) && BindDw(lib, "dwarf_lineno", &d.lineno) &&
              BindDw(lib, "dwarf_child", &d.child) &&
              BindDw(lib, "dwarf_siblingof", &d.siblingof) && BindDw(lib, "dwarf_haspc", &d.haspc) &&
              BindDw(lib, "dwarf_hasattr", &d.hasattr) && BindDw(lib, "dwarf_tag", &d.tag) &&
              BindDw(lib, "dwarf_attr", &d.attr) && BindDw(lib, "dwarf_attr_integrate", &d.attr_integrate) &&
              BindDw(lib, "dwarf_formstring", &d.formstring) && BindDw(lib, "dwarf_formudata", &d.formudata) &&
              BindDw(lib, "dwarf_diename", &d.diename) && BindDw(lib, "dwfl_module_getdwarf", &d.getdwarf) &&
              BindDw(lib, "dwarf_getelf", &d.getelf);
    void* elf = ::dlopen("libelf.so.1", RTLD_NOW | RTLD_LOCAL);
    ok = ok && elf != nullptr && BindDw(elf, "elf_getshdrstrndx", &d.getshdrstrndx) &&
         BindDw(elf, "elf_nextscn", &d.nextscn) && BindDw(elf, "gelf_getshdr", &d.getshdr) &&
         BindDw(elf, "elf_strptr", &d.strptr) && BindDw(elf, "elf_getdata", &d.getdata);
    if (!ok) return nullptr;
    r->callbacks_.find_elf = FindElf;
    r->callbacks_.find_debuginfo = NoSeparateDebugInfo;
    r->callbacks_.debuginfo_path = &r->debuginfo_path_;
    r->dwfl_ = d.begin(&r->callbacks_);
    if (r->dwfl_ == nullptr) return nullptr;
    the_reader = r.get();
    d.report_begin_add(r->dwfl_);
    if (d.proc_report(r->dwfl_, ::getpid()) != 0 || d.report_end(r->dwfl_, nullptr, nullptr) != 0) {
      the_reader = nullptr;
      return nullptr;
    }
    return r.release();
  }

  // The outermost function that holds `pc` and, when code was inlined
  // there, the line of the outermost inlined call. False when the units'
  // scopes say nothing about pc.
  bool FromScopes(Dwfl_Module* mod, Dwarf_Die* cu, Dwarf_Addr pc, const char** name, SymbolizedFrame* out) {
    // The concrete nesting of pc, innermost first.
    std::vector<Dwarf_Die> nest;
    if (!Nest(cu, pc, &nest, 0)) return false;
    std::reverse(nest.begin(), nest.end());
    Dwarf_Die* chain = nest.data();
    const int m = int(nest.size());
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
    std::optional<std::string> file = CallFile(mod, cu, file_index);
    if (!file) return false;
    out->file = std::move(*file);
    out->line = int(line);
    return true;
  }

  // Appends to `chain` the entries of code that hold pc below `parent`,
  // outermost first, in one walk that enters only those and the entries
  // that may hold them (namespaces, blocks without code ranges of their
  // own) and steps over the rest. True when one was found.
  bool Nest(Dwarf_Die* parent, Dwarf_Addr pc, std::vector<Dwarf_Die>* chain, int depth) {
    Dwarf_Die child;
    if (depth > 64 || dw_.child(parent, &child) != 0) return false;
    do {
      switch (dw_.tag(&child)) {
        case DW_TAG_namespace:
          if (Nest(&child, pc, chain, depth + 1)) return true;
          break;
        case DW_TAG_lexical_block:
          if (!dw_.hasattr(&child, DW_AT_low_pc) && !dw_.hasattr(&child, DW_AT_ranges)) {
            if (Nest(&child, pc, chain, depth + 1)) return true;
            break;
          }
          [[fallthrough]];
        case DW_TAG_subprogram:
        case DW_TAG_inlined_subroutine:
          if (dw_.haspc(&child, pc) == 1) {
            chain->push_back(child);
            Nest(&child, pc, chain, depth + 1);
            return true;
          }
          break;
        default:
          break;
      }
    } while (dw_.siblingof(&child, &child) == 0);
    return false;
  }

  // The unit holding `pc` (an address of the module's debug information),
  // from one table of the units' ranges sorted by start, made the first time
  // the module is asked about: from .debug_aranges where the compiler wrote
  // one (GCC), else from each unit's ranges as the library reads them
  // (clang writes none; this walk is the slower one).
  bool UnitOf(Dwfl_Module* mod, Dwarf* dwarf, Dwarf_Addr pc, Dwarf_Die* out) {
    auto [it, fresh] = units_.try_emplace(mod);
    std::vector<UnitRange>& table = it->second;
    if (fresh) {
      if (const std::optional<LineSections>& ls = SectionsOf(mod); ls && !ls->aranges.empty()) {
        table = ReadRanges(ls->aranges);
        // Each set names its unit's header; the table keeps the unit's entry.
        std::map<Dwarf_Off, Dwarf_Off> entry;
        for (UnitRange& r : table) {
          auto [e, added] = entry.try_emplace(r.die, 0);
          size_t header = 0;
          Dwarf_Off next = 0;
          if (added && dw_.next_unit(dwarf, r.die, &next, &header, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr) == 0) {
            e->second = r.die + header;
          }
          r.die = e->second;
        }
      }
      if (table.empty()) {
        Dwarf_CU* unit = nullptr;
        Dwarf_Die die;
        uint8_t unit_type = 0;
        while (dw_.get_units(dwarf, unit, &unit, nullptr, &unit_type, &die, nullptr) == 0) {
          Dwarf_Addr base = 0, start = 0, end = 0;
          for (ptrdiff_t off = 0; (off = dw_.ranges(&die, off, &base, &start, &end)) > 0;) {
            if (start < end) table.push_back({start, end, dw_.dieoffset(&die)});
          }
        }
      }
      std::sort(table.begin(), table.end(), [](const UnitRange& a, const UnitRange& b) { return a.start < b.start; });
    }
    auto after = std::upper_bound(table.begin(), table.end(), pc,
                                  [](Dwarf_Addr p, const UnitRange& r) { return p < r.start; });
    // Code of no unit (a library linked in without debug information).
    if (after == table.begin() || pc >= std::prev(after)->end || std::prev(after)->die == 0) return false;
    return dw_.offdie(dwarf, std::prev(after)->die, out) != nullptr;
  }

  struct UnitRange {
    Dwarf_Addr start, end;
    Dwarf_Off die;  // the unit's own entry
  };
  std::map<Dwfl_Module*, std::vector<UnitRange>> units_;

  // The ranges of .debug_aranges with the header offset of their unit,
  // unsorted; empty when unreadable.
  static std::vector<UnitRange> ReadRanges(std::string_view aranges) {
    std::vector<UnitRange> out;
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
    return out;
  }


  // The sections of a module that file names are read from.
  struct LineSections {
    std::string_view line, line_str, str, aranges;
  };

  // Found once per module; nullopt when one is compressed or missing.
  const std::optional<LineSections>& SectionsOf(Dwfl_Module* mod) {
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

  // The name of file `index` of the unit's line table, read from the
  // table's header alone, named as the library names it.
  std::optional<std::string> CallFile(Dwfl_Module* mod, Dwarf_Die* cu, Dwarf_Word index) {
    const std::optional<LineSections>& ls = SectionsOf(mod);
    if (!ls) return std::nullopt;
    Dwarf_Attribute a;
    Dwarf_Word offset = 0;
    if (dw_.formudata(dw_.attr(cu, DW_AT_stmt_list, &a), &offset) != 0) return std::nullopt;
    const char* comp_dir = dw_.formstring(dw_.attr(cu, DW_AT_comp_dir, &a));
    return LineTableFile(*ls, offset, comp_dir != nullptr ? comp_dir : "", index);
  }

  static std::optional<std::string> LineTableFile(const LineSections& ls, uint64_t offset, std::string_view comp_dir,
                                                  uint64_t index);

  std::map<Dwfl_Module*, std::optional<LineSections>> sections_;

  DwFns dw_{};
  Dwfl_Callbacks callbacks_{};
  char* debuginfo_path_ = nullptr;
  Dwfl* dwfl_ = nullptr;
};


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

int FindElf(Dwfl_Module* mod, void** userdata, const char* name, Dwarf_Addr base, char** file_name, Elf** elfp) {
  const DwReader* r = the_reader;
  if (r->IsSelf(mod)) {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      *file_name = ::strdup("/proc/self/exe");
      return fd;
    }
  }
  return r->FindElfByName(mod, userdata, name, base, file_name, elfp);
}

}  // namespace

bool Symbolize(void* addr, SymbolizedFrame* out) {
  DwReader* r = DwReader::Get();
  if (r == nullptr) return false;
  r->Resolve(reinterpret_cast<Dwarf_Addr>(addr), out);
  return true;
}

}  // namespace core::detail
