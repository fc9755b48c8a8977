/*
 * Reads facts about a Windows executable from random-access bytes: its architecture, the libraries
 * it imports and what its version and manifest resources say. Probe opens the image, then treats
 * imports and resources as separate steps, so that a core::Error in one need not stop the other.
 * The resource step walks the .rsrc tree recursively and hands version and manifest leaves to
 * their parsers, which write straight into the PeInfo being built. Strict turns the failures of
 * these steps into exceptions; otherwise they become warnings and the result holds whatever was
 * gathered until then.
 */
#include <fmt/format.h>

#include <algorithm>

#include "cormil/cormil.h"
#include "cormil/pe/pe.h"
#include "core/error.h"
#include "core/io/le.h"
#include "webrig/progress/format.h"

namespace cormil {

namespace {

// The standard tree has three levels (type, name, language); the limits stop
// a tree that loops back on itself or is made to be walked for long.
constexpr int kMaxResourceDepth = 8;
constexpr int64_t kMaxResourceEntries = 100000;

constexpr uint32_t kResourceVersion = 16;
constexpr uint32_t kResourceManifest = 24;

// Gives null for ids without a name here, which the walk then logs as a numbered unknown type.
const char* ResourceTypeName(uint32_t id) {
  switch (id) {
    case 1: return "Cursor";
    case 2: return "Bitmap";
    case 3: return "Icon";
    case 4: return "Menu";
    case 5: return "Dialog";
    case 6: return "String";
    case 7: return "FontDir";
    case 8: return "Font";
    case 9: return "Accelerator";
    case 10: return "RcData";
    case 11: return "MessageTable";
    case 12: return "GroupCursor";
    case 14: return "GroupIcon";
    case 16: return "Version";
    case 17: return "DlgInclude";
    case 19: return "PlugPlay";
    case 20: return "VXD";
    case 21: return "AniCursor";
    case 22: return "AniIcon";
    case 23: return "HTML";
    case 24: return "Manifest";
    default: return nullptr;
  }
}

using core::io::Le16;
using core::io::Le32;

// One object serves one walk: the entry count builds up over the whole tree, and the section,
// params and info must outlive it.
class ResourceWalk {
 public:
  ResourceWalk(pe::Section& sect, const ProbeParams& params, PeInfo* info)
      : sect_(sect), params_(params), info_(info) {}

  // Offsets of directories and leaf records count from the start of the section. The type is
  // settled by the id at level 0 and passed down unchanged, since ids further down mean names and
  // languages.
  void ReadDirectory(int64_t offset, int level, uint32_t type) {
    if (level >= kMaxResourceDepth) {
      throw core::Errorf("resource directory at offset {} is nested deeper than {} levels", offset,
                         kMaxResourceDepth);
    }
    std::byte dir[16];
    ReadFull(dir, offset);
    // Named and numbered entries are counted apart but stored in one run. With counts 2 and 3,
    // five 8-byte entries follow the 16-byte header, at offset + 16 to offset + 48.
    const int64_t count = int64_t(Le16(dir + 12)) + Le16(dir + 14);
    for (int64_t i = 0; i < count; i++) {
      // Counted before named entries are skipped, so those use up the limit too.
      if (++entries_ > kMaxResourceEntries) {
        throw core::Errorf("resource tree holds more than {} entries", kMaxResourceEntries);
      }
      std::byte entry[8];
      ReadFull(entry, offset + 16 + 8 * i);
      const uint32_t name_id = Le32(entry), data = Le32(entry + 4);
      if (name_id & 0x80000000u) continue;  // named entries are never read
      const uint32_t id = name_id & 0xffff;
      if (level == 0) {
        if (const char* name = ResourceTypeName(id)) {
          Log(level, fmt::format("=> {}", name));
        } else {
          Log(level, fmt::format("=> type #{} (unknown)", id));
        }
      } else {
        Log(level, fmt::format("=> {}", id));
      }
      // The high bit marks a subdirectory, the other 31 bits being its offset; without it the
      // value is the offset of a 16-byte leaf record.
      if (data & 0x80000000u) {
        ReadDirectory(data & 0x7fffffffu, level + 1, level == 0 ? id : type);
        continue;
      }
      std::byte de[16];
      ReadFull(de, data);
      if (type == kResourceVersion || type == kResourceManifest) Handle(type, Le32(de), Le32(de + 4), level);
    }
  }

 private:
  void Log(int level, std::string_view text) const {
    if (params_.Consumer.OnMessage) params_.Consumer.Debugf("{}{}", std::string(2 * size_t(level), ' '), text);
  }

  // A short read is an error here: EOF when nothing came, unexpected EOF when only part did.
  void ReadFull(std::span<std::byte> buf, int64_t offset) {
    size_t got = sect_.ReadAt(buf, offset);
    if (got < buf.size()) throw got == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF();
  }

  void Handle(uint32_t type, uint32_t address, uint32_t size, int level) {
    const uint32_t va = sect_.Header.VirtualAddress;
    Log(level, fmt::format("@ {:x} ({}, {} bytes)", address, webrig::progress::FormatBytes(size), size));
    Log(level, fmt::format("is dataStart 32-bit aligned? {}", (address - va) % 4 == 0));
    // A leaf gives its data as an address in the loaded image, not as a section offset. With the
    // section at 0x3000, address 0x3058 becomes offset 0x58.
    const int64_t at = int64_t(address) - va;
    if (at < 0) throw core::Errorf("resource data at 0x{:x} lies before its section (0x{:x})", address, va);
    // What lies past the stored bytes is not there.
    const int64_t avail = std::clamp<int64_t>(sect_.StoredSize() - at, 0, size);
    // The allocation is bounded by the stored bytes, whatever size the leaf claims: 120 stored
    // bytes, offset 50 and size 100 give 70. An offset past the end gives an empty string.
    std::string bytes(size_t(avail), '\0');
    if (avail > 0) bytes.resize(sect_.ReadAt(std::as_writable_bytes(std::span(bytes)), at));
    if (type == kResourceVersion) {
      HandleVersion(bytes);
    } else {
      HandleManifest(bytes);
    }
  }

  void HandleVersion(std::string_view bytes) {
    try {
      // Properties go directly into the map, so those read before a failure stay, and a later
      // version resource replaces equal names.
      ParseVersion(bytes, &info_->VersionProperties, params_.Consumer.OnMessage ? &params_.Consumer : nullptr);
    } catch (const core::Error& e) {
      if (params_.Strict) throw core::Wrap(e, "while parsing version block");
      params_.Consumer.Warnf("Could not parse resources: {:+}", e);
    }
  }

  void HandleManifest(std::string_view text) {
    if (params_.Consumer.OnMessage) {
      params_.Consumer.Debug(std::string(25, '='));
      size_t from = 0;
      while (true) {
        size_t nl = text.find('\n', from);
        // The last piece has no newline after it; text that ends in a newline therefore logs one
        // empty line at the end.
        params_.Consumer.Debugf("{}", text.substr(from, nl == std::string_view::npos ? nl : nl - from));
        if (nl == std::string_view::npos) break;
        from = nl + 1;
      }
      params_.Consumer.Debug(std::string(25, '='));
    }
    std::string json;
    try {
      json = XMLToJSON(text);
    } catch (const core::Error& e) {
      if (params_.Strict) throw core::Wrap(e, "while converting manifest to json");
      params_.Consumer.Warnf("Could not convert manifest to json: {:+}", e);
      // Without JSON there is nothing to interpret, but the walk goes on to the next entry.
      return;
    }
    try {
      InterpretManifest(json, info_);
    } catch (const core::Error& e) {
      if (params_.Strict) throw core::Wrap(e, "while intepreting manifest");
      params_.Consumer.Warnf("Could not interpret manifest: {:+}", e);
    }
  }

  pe::Section& sect_;
  const ProbeParams& params_;
  PeInfo* info_;
  int64_t entries_ = 0;
};

}  // namespace

PeInfo Probe(core::io::File& file, const ProbeParams* params) {
  if (!params) throw core::Error("params must be set");
  return Probe(file, file.Stat().Size(), params);
}

PeInfo Probe(core::io::ReaderAt& source, int64_t size, const ProbeParams* params) {
  if (!params) throw core::Error("params must be set");
  // The symbols are checked but not kept: nothing here reads them.
  std::unique_ptr<pe::File> pf = pe::NewFile(source, size, {.Symbols = false});
  PeInfo info;
  // Other machine types are no error; Arch then keeps its default.
  if (pf->FileHeader.Machine == pe::kMachineI386) info.Arch = "386";
  if (pf->FileHeader.Machine == pe::kMachineAMD64) info.Arch = "amd64";

  try {
    std::vector<std::string> imports = pf->ImportedLibraries();
    if (!imports.empty()) info.Imports = std::move(imports);
  } catch (const core::Error& e) {
    if (params->Strict) throw core::Wrap(e, "while parsing imported libraries");
    params->Consumer.Warnf("Could not parse imported libraries: {:+}", e);
  }

  if (pe::Section* rsrc = pf->Section(".rsrc")) {
    try {
      params->Consumer.Debugf("Found resource section ({})", webrig::progress::FormatBytes(rsrc->Header.Size));
      // The root starts with type 0, which matches neither parsed type, so a leaf directly under
      // the root is logged but not parsed.
      ResourceWalk(*rsrc, *params, &info).ReadDirectory(0, 0, 0);
    } catch (const core::Error& e) {
      if (params->Strict) throw core::Wrap(e, "while parsing resources");
      params->Consumer.Warnf("Could not parse resources: {:+}", e);
    }
  }
  return info;
}

}  // namespace cormil
