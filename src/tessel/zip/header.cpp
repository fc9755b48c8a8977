/*
 * Translates between the packed fields of a zip entry header and the library's file modes and
 * times. Reading a mode depends on the system recorded in the high byte of CreatorVersion, which
 * selects Unix or MS-DOS attributes; SetMode records Unix and fills both sets. Times pass through
 * the two 16-bit MS-DOS fields, and HeaderFileInfo answers its queries from the header that fh_
 * points to.
 */
#include "tessel/zip/header.h"

#include <ctime>

namespace tessel::zip {

namespace {

using core::io::FileMode;

// Unix type field values of the high 16 bits of ExternalAttrs.
constexpr uint32_t kSIFMT = 0xF000;
constexpr uint32_t kSIFSOCK = 0xC000;
constexpr uint32_t kSIFLNK = 0xA000;
constexpr uint32_t kSIFREG = 0x8000;
constexpr uint32_t kSIFBLK = 0x6000;
constexpr uint32_t kSIFDIR = 0x4000;
constexpr uint32_t kSIFCHR = 0x2000;
constexpr uint32_t kSIFIFO = 0x1000;
constexpr uint32_t kSISUID = 0x800;
constexpr uint32_t kSISGID = 0x400;
constexpr uint32_t kSISVTX = 0x200;

// MS-DOS attribute bits.
constexpr uint32_t kMsdosDir = 0x10;
constexpr uint32_t kMsdosReadOnly = 0x01;

// MS-DOS has no permission bits, so full read and write access is assumed, plus execute for
// directories; read-only removes the write bits.
FileMode MsdosModeToFileMode(uint32_t m) {
  FileMode mode = (m & kMsdosDir) != 0 ? core::io::kModeDir | FileMode(0777) : FileMode(0666);
  if ((m & kMsdosReadOnly) != 0) mode &= ~FileMode(0222);
  return mode;
}

FileMode UnixModeToFileMode(uint32_t m) {
  FileMode mode(m & 0777);
  // The type is a number, not a set of flags, so the whole field is compared: a socket, 0xC000,
  // contains the directory bit 0x4000. Regular files take the default, since they add no type bit.
  switch (m & kSIFMT) {
    case kSIFBLK: mode |= core::io::kModeDevice; break;
    case kSIFCHR: mode |= core::io::kModeDevice | core::io::kModeCharDevice; break;
    case kSIFDIR: mode |= core::io::kModeDir; break;
    case kSIFIFO: mode |= core::io::kModeNamedPipe; break;
    case kSIFLNK: mode |= core::io::kModeSymlink; break;
    case kSIFSOCK: mode |= core::io::kModeSocket; break;
    default: break;
  }
  if ((m & kSISGID) != 0) mode |= core::io::kModeSetgid;
  if ((m & kSISUID) != 0) mode |= core::io::kModeSetuid;
  if ((m & kSISVTX) != 0) mode |= core::io::kModeSticky;
  return mode;
}

uint32_t FileModeToUnixMode(FileMode mode) {
  // Stays in force for a type that matches none of the cases below.
  uint32_t m = kSIFREG;
  FileMode type = mode & core::io::kModeType;
  if (type == core::io::kModeDir) m = kSIFDIR;
  else if (type == core::io::kModeSymlink) m = kSIFLNK;
  else if (type == core::io::kModeNamedPipe) m = kSIFIFO;
  else if (type == core::io::kModeSocket) m = kSIFSOCK;
  else if (type == (core::io::kModeDevice | core::io::kModeCharDevice)) m = kSIFCHR;
  else if (type == core::io::kModeDevice) m = kSIFBLK;
  if ((mode & core::io::kModeSetuid)) m |= kSISUID;
  if ((mode & core::io::kModeSetgid)) m |= kSISGID;
  if ((mode & core::io::kModeSticky)) m |= kSISVTX;
  return m | (mode.Bits() & 0777);
}

}  // namespace

// Fields are read as UTC. timegm normalizes out-of-range values, so a zero date, month -1 and day
// 0, becomes 30 November 1979.
core::Time MsDosTimeToTime(uint16_t dos_date, uint16_t dos_time) {
  std::tm tm{};
  tm.tm_year = 1980 + (dos_date >> 9) - 1900;
  tm.tm_mon = ((dos_date >> 5) & 0xF) - 1;
  tm.tm_mday = dos_date & 0x1F;
  tm.tm_hour = dos_time >> 11;
  tm.tm_min = (dos_time >> 5) & 0x3F;
  tm.tm_sec = (dos_time & 0x1F) * 2;
  return core::Time::FromUnix(int64_t(timegm(&tm)));
}

MsDosDateTime TimeToMsDosTime(const core::Time& t) {
  // Adding the offset makes gmtime_r yield the wall clock of t's own zone.
  time_t local = time_t(t.Unix() + t.Offset());
  std::tm tm{};
  gmtime_r(&local, &tm);
  int year = tm.tm_year + 1900;
  MsDosDateTime r;
  // Seven year bits cover 1980 to 2107. 2020-09-13 packs as 40 * 512 + 9 * 32 + 13 = 20781.
  r.date = uint16_t(tm.tm_mday + (tm.tm_mon + 1) * 32 + (year - 1980) * 512);
  // Seconds are stored in units of two, so an odd second is rounded down.
  r.time = uint16_t(tm.tm_sec / 2 + tm.tm_min * 32 + tm.tm_hour * 2048);
  return r;
}

int32_t TimeZone(int64_t offset_nanos) {
  constexpr int64_t kQuarter = int64_t(15) * 60 * 1000000000;
  int64_t q = offset_nanos / kQuarter;
  int64_t rem = offset_nanos % kQuarter;
  // Rounds to the nearest quarter hour. Division truncates toward zero, so rem has the sign of the
  // offset and each side needs its own test: 3h08m becomes 3h15m, and -3h08m becomes -3h15m.
  if (rem >= kQuarter / 2) q++;
  else if (rem <= -kQuarter / 2) q--;
  int64_t seconds = q * 15 * 60;
  // Tested after rounding, so 14h07m still passes as 14h; anything beyond yields 0.
  if (seconds < -12 * 3600 || seconds > 14 * 3600) return 0;
  return int32_t(seconds);
}

core::Time FileHeader::ModTime() const { return MsDosTimeToTime(ModifiedDate, ModifiedTime); }

void FileHeader::SetModTime(const core::Time& t) {
  // Converted to UTC first, because ModTime reads the MS-DOS fields back as UTC.
  Modified = t.UTC();
  MsDosDateTime d = TimeToMsDosTime(Modified);
  ModifiedDate = d.date;
  ModifiedTime = d.time;
}

FileMode FileHeader::Mode() const {
  FileMode mode;
  switch (CreatorVersion >> 8) {
    case kCreatorUnix:
    case kCreatorMacOSX: mode = UnixModeToFileMode(ExternalAttrs >> 16); break;
    case kCreatorNTFS:
    case kCreatorVFAT:
    case kCreatorFAT: mode = MsdosModeToFileMode(ExternalAttrs); break;
    default: break;
  }
  // A trailing slash marks a directory whatever system wrote the entry.
  if (!Name.empty() && Name.back() == '/') mode |= core::io::kModeDir;
  return mode;
}

void FileHeader::SetMode(FileMode mode) {
  // Keeps the low byte and replaces only the system, so that Mode will decode the high half of
  // ExternalAttrs.
  CreatorVersion = uint16_t((CreatorVersion & 0xFF) | (kCreatorUnix << 8));
  // A directory with mode 0755 ends up as 0x41ED0010: Unix mode above, MS-DOS directory bit below.
  ExternalAttrs = FileModeToUnixMode(mode) << 16;
  if (mode.IsDir()) ExternalAttrs |= kMsdosDir;
  if ((mode.Bits() & 0200) == 0) ExternalAttrs |= kMsdosReadOnly;
}

// Gives the last path component: "a/b/" yields "b", while an empty name or one made only of
// slashes yields ".".
std::string HeaderFileInfo::Name() const {
  std::string_view n = fh_->Name;
  while (!n.empty() && n.back() == '/') n.remove_suffix(1);
  if (n.empty()) return ".";
  size_t slash = n.rfind('/');
  if (slash != std::string_view::npos) n.remove_prefix(slash + 1);
  return std::string(n);
}

int64_t HeaderFileInfo::Size() const {
  // The 32-bit size serves only when the 64-bit one is 0.
  if (fh_->UncompressedSize64 > 0) return int64_t(fh_->UncompressedSize64);
  return int64_t(fh_->UncompressedSize);
}

bool HeaderFileInfo::IsDir() const { return fh_->Mode().IsDir(); }
core::Time HeaderFileInfo::ModTime() const { return fh_->ModTime(); }
core::io::FileMode HeaderFileInfo::Mode() const { return fh_->Mode(); }

}  // namespace tessel::zip
