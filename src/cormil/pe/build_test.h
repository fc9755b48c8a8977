// Crafted PE files for the reader's and the probe's tests: an MS-DOS header, the
// "PE\0\0" signature at 0x40, a file header, an optional header and the
// sections' bytes one after another at 0x200 steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace cormil::pe::testing {

struct TestSection {
  std::string name{};  // up to 8 bytes, stored as is
  uint32_t va = 0x1000;
  std::vector<uint8_t> data{};
  int64_t vsize = -1;      // -1: the data's size
  bool zero = false;       // pointer to raw data 0 (reads as zeros)
  int64_t raw_size = -1;   // -1: the data's size
};

struct TestPE {
  bool mz = true;
  uint16_t machine = 0x8664;
  uint16_t opt_size = 240;  // 224, 240 or anything else (no optional header)
  uint16_t magic = 0x20b;
  uint32_t import_va = 0, import_size = 0;
  uint32_t rsrc_va = 0, rsrc_size = 0;
  std::vector<TestSection> sections{};
  // Appended after the sections; when `symbols` is set its offset becomes
  // PointerToSymbolTable with `nsyms` records.
  std::vector<uint8_t> symbols{};
  uint32_t nsyms = 0;
};

inline void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xffff);
  Put16(b, at + 2, v >> 16);
}

inline std::vector<uint8_t> Build(const TestPE& t) {
  std::vector<uint8_t> b(0x200, 0);
  size_t fh = 0;
  if (t.mz) {
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3c, 0x40);
    std::memcpy(&b[0x40], "PE\0\0", 4);
    fh = 0x44;
  }
  Put16(b, fh, t.machine);
  Put16(b, fh + 2, uint32_t(t.sections.size()));
  Put16(b, fh + 16, t.opt_size);
  size_t opt = fh + 20;
  size_t table = opt;
  if (t.opt_size == 224 || t.opt_size == 240) {
    Put16(b, opt, t.magic);
    size_t dirs = opt + (t.opt_size == 240 ? 112 : 96);
    Put32(b, dirs - 4, 16);  // NumberOfRvaAndSizes
    Put32(b, dirs + 8, t.import_va);
    Put32(b, dirs + 12, t.import_size);
    Put32(b, dirs + 16, t.rsrc_va);
    Put32(b, dirs + 20, t.rsrc_size);
    table = opt + t.opt_size;
  }
  if (table + 40 * t.sections.size() > b.size()) b.resize(table + 40 * t.sections.size(), 0);
  size_t data_at = (b.size() + 0x1ff) & ~size_t(0x1ff);
  for (size_t i = 0; i < t.sections.size(); i++) {
    const TestSection& s = t.sections[i];
    size_t h = table + 40 * i;
    std::memcpy(&b[h], s.name.data(), std::min<size_t>(8, s.name.size()));
    Put32(b, h + 8, uint32_t(s.vsize >= 0 ? s.vsize : int64_t(s.data.size())));
    Put32(b, h + 12, s.va);
    Put32(b, h + 16, uint32_t(s.raw_size >= 0 ? s.raw_size : int64_t(s.data.size())));
    if (!s.zero) {
      Put32(b, h + 20, uint32_t(data_at));
      b.resize(data_at, 0);
      b.insert(b.end(), s.data.begin(), s.data.end());
      data_at = (b.size() + 0x1ff) & ~size_t(0x1ff);
    }
  }
  if (!t.symbols.empty()) {
    Put32(b, fh + 8, uint32_t(b.size()));
    Put32(b, fh + 12, t.nsyms);
    b.insert(b.end(), t.symbols.begin(), t.symbols.end());
  }
  if (b.size() < 96) b.resize(96, 0);
  return b;
}

}  // namespace cormil::pe::testing
