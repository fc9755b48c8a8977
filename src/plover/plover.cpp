/*
 * Describes disk images, mounts them and finds the licence text they carry. The record
 * descriptions tie each struct field to a property-list key, and the image operations run one
 * command on the host and decode its output through them. For an agreement, the fetched resources
 * go to GetSLA or GetDefaultSLA, which parse the language table, pick the entry for the language
 * and follow its relative id to a text resource. Nothing is cached between calls. An absent
 * agreement is an empty result, while a table cut short throws.
 */
#include "plover/plover.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>

#include "core/io/path.h"
#include "core/record/describe.h"
#include "webrig/progress/format.h"

namespace plover {

VESTORIA_RECORD(Partition) {
  FIELD(Hint).Json("partition-hint");
  FIELD(Name).Json("partition-name");
  FIELD(Length).Json("partition-length");
  FIELD(Synthesized).Json("synthesized");
  FIELD(Filesystems).Json("partition-filesystems");
}
// The property list nests a dictionary "partitions" that holds an array "partitions", so this
// wrapper record stands for the outer level.
VESTORIA_RECORD(Partitions) { FIELD(List).Json("partitions"); }
VESTORIA_RECORD(DiskProperties) {
  FIELD(SoftwareLicenseAgreement).Json("Software License Agreement");
  FIELD(Checksummed).Json("Checksummed");
  FIELD(Compressed).Json("Compressed");
  FIELD(Encrypted).Json("Encrypted");
}
VESTORIA_RECORD(DiskSizeInformation) {
  FIELD(CompressedBytes).Json("Compressed Bytes");
  FIELD(TotalBytes).Json("Total Bytes");
  FIELD(TotalNonEmptyBytes).Json("Total Non-Empty Bytes");
}
VESTORIA_RECORD(DiskInfo) {
  FIELD(Format).Json("Format");
  FIELD(FormatDescription).Json("Format Description");
  FIELD(Partitions).Json("partitions");
  FIELD(Properties).Json("Properties");
  FIELD(SizeInformation).Json("Size Information");
}
VESTORIA_RECORD(SystemEntity) {
  FIELD(MountPoint).Json("mount-point");
  FIELD(PotentiallyMountable).Json("potentially-mountable");
  FIELD(UnmappedContentHint).Json("unmapped-content-hint");
  FIELD(VolumeKind).Json("volume-kind");
  FIELD(ContentHint).Json("content-hint");
  FIELD(DevEntry).Json("dev-entry");
}
VESTORIA_RECORD(MountResult) { FIELD(SystemEntities).Json("system-entities"); }
VESTORIA_RECORD(UDIFResource) {
  FIELD(Data).Json("Data");
  FIELD(ID).Json("ID");
  FIELD(Name).Json("Name");
  FIELD(Attributes).Json("Attributes");
}
VESTORIA_RECORD(UDIFResources) {
  FIELD(LPic).Json("LPic");
  FIELD(StrHash).Json("STR#");
  FIELD(Text).Json("TEXT");
  FIELD(Tmpl).Json("TMPL");
  FIELD(Plst).Json("plst");
  FIELD(Styl).Json("styl");
}

std::string DiskInfo::String() const {
  std::string out = Format + " image";
  if (Properties.Checksummed) out += " [checksum]";
  if (Properties.Compressed) out += " [compress]";
  if (Properties.Encrypted) out += " [encrypt]";
  if (Properties.SoftwareLicenseAgreement) out += " [sla]";
  out += "\nFormat:\t" + FormatDescription;
  // The decompressed figure is the non-empty byte count, not TotalBytes.
  out += fmt::format("\nSize:\t{} compressed, {} decompressed", webrig::progress::FormatBytes(SizeInformation.CompressedBytes),
                     webrig::progress::FormatBytes(SizeInformation.TotalNonEmptyBytes));
  for (const Partition& p : Partitions.List) {
    if (p.Filesystems.empty()) continue;
    std::vector<std::string> names;
    // The map iterates in key order, so the joined names come out sorted whatever their order in
    // the property list.
    for (const auto& [k, v] : p.Filesystems) names.push_back(k);
    out += fmt::format("\nFS:\t{}", fmt::join(names, "-"));
  }
  return out;
}

// Passing the length keeps zero bytes inside the data; nothing is cut at a terminator.
std::string UDIFResource::StringData() const {
  return std::string(reinterpret_cast<const char*>(Data.data()), Data.size());
}

// The result points into `group` and holds only while that vector is alive and unchanged.
const UDIFResource* ByIDString(const UDIFResourceGroup& group, std::string_view id) {
  for (const UDIFResource& r : group) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

const UDIFResource* ByID(const UDIFResourceGroup& group, int64_t id) { return ByIDString(group, std::to_string(id)); }

const LPicEntry* LPic::ByLanguage(Language language) const {
  for (const LPicEntry& e : Entries) {
    if (e.Language == language) return &e;
  }
  return nullptr;
}

namespace {

constexpr int64_t kLPicID = 5000;

int16_t BE16(std::span<const std::byte> d, size_t off) {
  if (off + 2 > d.size()) throw core::Wrap(core::ErrUnexpectedEOF(), "reading LPic resource");
  // The bytes are joined unsigned and then read as signed: FF FF is 65535, which becomes -1.
  return int16_t(uint16_t(uint8_t(d[off])) << 8 | uint8_t(d[off + 1]));
}

// Absolute, so that no path the tool is given reads as one of its options.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) throw core::ErrnoError("getcwd", "");
  return core::io::JoinPath(buf, path);
}

}  // namespace

LPic ParseLPic(std::span<const std::byte> data) {
  LPic out;
  out.DefaultLanguage = BE16(data, 0);
  const int16_t n = BE16(data, 2);
  // Entries are added as they are read, so a large count over few bytes throws at the first
  // missing field rather than reserving room for all of them.
  for (int i = 0; i < n; ++i) {
    // The two header fields take 4 bytes and an entry takes 6, so entry 0 starts at 4 and entry 1
    // at 10.
    const size_t at = 4 + 6 * size_t(i);
    out.Entries.push_back({BE16(data, at), BE16(data, at + 2), BE16(data, at + 4) == 1});
  }
  return out;
}

LPic UDIFResources::ParsedLPic() const {
  const UDIFResource* r = ByID(LPic, kLPicID);
  if (r == nullptr) {
    // The qualifier is needed because the member LPic hides the type of that name here.
    plover::LPic missing;
    missing.Missing = true;
    return missing;
  }
  return ParseLPic(r->Data);
}

std::optional<SLA> GetSLA(const UDIFResources& resources, Language language) {
  const plover::LPic lpic = resources.ParsedLPic();
  const LPicEntry* e = lpic.ByLanguage(language);
  if (e == nullptr) return std::nullopt;
  // Relative id 2 leads to "TEXT" resource 5002. `e` points into `lpic`, which must therefore
  // outlive this use.
  const UDIFResource* text = ByID(resources.Text, kLPicID + e->RelativeResourceID);
  if (text == nullptr) return std::nullopt;
  return SLA{e->Language, text->StringData()};
}

std::optional<SLA> GetDefaultSLA(const UDIFResources& resources) {
  // With no table the default language is 0 and the entries are empty, so GetSLA still returns
  // nullopt.
  return GetSLA(resources, resources.ParsedLPic().DefaultLanguage);
}

DiskInfo GetDiskInfo(hdiutil::Host& host, const std::string& image) {
  DiskInfo info;
  host.Command("imageinfo")->WithArgs({"-plist", Absolute(image)}).RunAndDecode(&info);
  return info;
}

UDIFResources GetUDIFResources(hdiutil::Host& host, const std::string& image) {
  UDIFResources res;
  host.Command("udifderez")->WithArgs({"-xml", Absolute(image)}).RunAndDecode(&res);
  return res;
}

MountResult Mount(hdiutil::Host& host, const std::string& image, const std::string& mount_point) {
  MountResult res;
  // Attaching an image with an agreement asks for consent on standard input, which the "Y"
  // answers; the terms are not returned here.
  host.Command("attach")
      ->WithArgs({"-plist", "-nobrowse", "-noverify", "-noautofsck", "-noautoopen", "-mount", "required",
                  "-mountpoint", Absolute(mount_point), "-readonly", "-noidme", Absolute(image)})
      .WithInput("Y")
      .RunAndDecode(&res);
  return res;
}

void Unmount(hdiutil::Host& host, const std::string& mount_point) {
  // A relative mount point is resolved against the current directory, so it names the same mount
  // as in Mount only if the directory has not changed since.
  host.Command("detach")->WithArgs({Absolute(mount_point)}).Run();
}

}  // namespace plover
