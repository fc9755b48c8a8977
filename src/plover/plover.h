// Apple disk images through the disk-image tool: an image's description,
// its resource fork, the licence agreement it carries for a language, and
// mounting and unmounting. Each operation runs one command through a
// hdiutil::Host and decodes its property list into the records below (the
// key of each field is its JSON name).
//
// Thread safety: records are plain values; operations run on the caller's
// thread and block while the tool runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record/record.h"
#include "core/record/value.h"
#include "plover/hdiutil/hdiutil.h"

namespace plover {

struct Partition {
  std::string Hint;         // "partition-hint"
  std::string Name;         // "partition-name"
  int64_t Length = 0;       // "partition-length"
  bool Synthesized = false; // "synthesized"
  std::map<std::string, core::record::Value> Filesystems;  // "partition-filesystems"
};
VESTORIA_RECORD_DECL(Partition);

struct Partitions {
  std::vector<Partition> List;  // "partitions"
};
VESTORIA_RECORD_DECL(Partitions);

struct DiskProperties {
  bool SoftwareLicenseAgreement = false;  // "Software License Agreement"
  bool Checksummed = false;
  bool Compressed = false;
  bool Encrypted = false;
};
VESTORIA_RECORD_DECL(DiskProperties);

struct DiskSizeInformation {
  int64_t CompressedBytes = 0;     // "Compressed Bytes"
  int64_t TotalBytes = 0;          // "Total Bytes"
  int64_t TotalNonEmptyBytes = 0;  // "Total Non-Empty Bytes"
};
VESTORIA_RECORD_DECL(DiskSizeInformation);

struct DiskInfo {
  std::string Format;             // "Format"
  std::string FormatDescription;  // "Format Description"
  plover::Partitions Partitions;  // "partitions"
  DiskProperties Properties;      // "Properties"
  DiskSizeInformation SizeInformation;  // "Size Information"

  // "%s image" with the format and " [checksum]", " [compress]",
  // " [encrypt]", " [sla]" as they apply; "Format:\t%s"; "Size:\t%s
  // compressed, %s decompressed"; one "FS:\t%s" per partition with
  // filesystems (their names joined by "-"). Lines joined by "\n".
  std::string String() const;
};
VESTORIA_RECORD_DECL(DiskInfo);

struct SystemEntity {
  std::string MountPoint;            // "mount-point"
  bool PotentiallyMountable = false; // "potentially-mountable"
  std::string UnmappedContentHint;   // "unmapped-content-hint"
  std::string VolumeKind;            // "volume-kind"
  std::string ContentHint;           // "content-hint"
  std::string DevEntry;              // "dev-entry"
};
VESTORIA_RECORD_DECL(SystemEntity);

struct MountResult {
  std::vector<SystemEntity> SystemEntities;  // "system-entities"
};
VESTORIA_RECORD_DECL(MountResult);

struct UDIFResource {
  std::vector<std::byte> Data;  // "Data"
  std::string ID;               // "ID", the id in decimal
  std::string Name;             // "Name"
  std::string Attributes;       // "Attributes"

  std::string StringData() const;
};
VESTORIA_RECORD_DECL(UDIFResource);

// The resources of one type, in the order of the fork.
using UDIFResourceGroup = std::vector<UDIFResource>;
// The first resource of `group` whose ID is exactly `id`; null when none.
const UDIFResource* ByIDString(const UDIFResourceGroup& group, std::string_view id);
// ByIDString of the number in decimal (5000 finds "5000", not "05000").
const UDIFResource* ByID(const UDIFResourceGroup& group, int64_t id);

using Language = int32_t;

// The Mac OS Script Manager name of `code` without its "lang" prefix
// ("English", "TradChinese", "Unspecified"); "Invalid" for codes it lacks.
std::string LanguageString(Language code);

struct LPicEntry {
  plover::Language Language = 0;
  int32_t RelativeResourceID = 0;
  bool MultibyteLanguage = false;
};

struct LPic {
  bool Missing = false;
  Language DefaultLanguage = 0;
  std::vector<LPicEntry> Entries;
  // The first entry for `language`; null when none.
  const LPicEntry* ByLanguage(Language language) const;
};

// Parses the bytes of an "LPic" resource (big-endian 16-bit fields: default
// language, count n, then n entries of language, relative id, multibyte
// flag). A count of 0 or less gives no entries; bytes after the n-th entry
// are ignored. Throws core::ErrUnexpectedEOF() (with a stack) when the
// bytes end before the announced entries.
LPic ParseLPic(std::span<const std::byte> data);

struct UDIFResources {
  UDIFResourceGroup LPic;     // "LPic"
  UDIFResourceGroup StrHash;  // "STR#"
  UDIFResourceGroup Text;     // "TEXT"
  UDIFResourceGroup Tmpl;     // "TMPL"
  UDIFResourceGroup Plst;     // "plst"
  UDIFResourceGroup Styl;     // "styl"

  // Resource 5000 of the "LPic" group, parsed; without one, Missing is set.
  // Throws what ParseLPic throws.
  plover::LPic ParsedLPic() const;
};
VESTORIA_RECORD_DECL(UDIFResources);

struct SLA {
  plover::Language Language = 0;
  std::string Text;  // the resource's bytes unchanged
};

// The agreement for `language`: nullopt when there is no "LPic", no entry
// for the language or no "TEXT" resource 5000 + its relative id. Throws
// the "LPic" parse error.
std::optional<SLA> GetSLA(const UDIFResources& resources, Language language);
// GetSLA for the "LPic" resource's default language.
std::optional<SLA> GetDefaultSLA(const UDIFResources& resources);

// "imageinfo -plist <image>". Paths are made absolute first, so none reads
// as an option. Throws the tool's or the decoder's error with a stack.
DiskInfo GetDiskInfo(hdiutil::Host& host, const std::string& image);
// "udifderez -xml <image>".
UDIFResources GetUDIFResources(hdiutil::Host& host, const std::string& image);
// "attach ... -mountpoint <mount point> -readonly -noidme <image>" with "Y"
// on standard input.
MountResult Mount(hdiutil::Host& host, const std::string& image, const std::string& mount_point);
// "detach <mount point>".
void Unmount(hdiutil::Host& host, const std::string& mount_point);

}  // namespace plover
