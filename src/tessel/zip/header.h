// The record of one zip entry, shared by the reader (which fills it from the
// central directory) and the writer (which takes one per new entry), with
// the conversions of its mode word and MS-DOS times.
//
// Thread safety: plain values; one thread at a time per header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/io/mode.h"
#include "core/time.h"

namespace tessel::zip {

// Creator systems in the high byte of CreatorVersion.
inline constexpr uint16_t kCreatorFAT = 0;
inline constexpr uint16_t kCreatorUnix = 3;
inline constexpr uint16_t kCreatorNTFS = 11;
inline constexpr uint16_t kCreatorVFAT = 14;
inline constexpr uint16_t kCreatorMacOSX = 19;

inline constexpr uint16_t kStore = 0;
inline constexpr uint16_t kDeflate = 8;
inline constexpr uint16_t kLZMA = 14;

struct FileHeader;

// A file-information view over a header; borrows it.
class HeaderFileInfo {
 public:
  explicit HeaderFileInfo(const FileHeader& fh) : fh_(&fh) {}
  // The last '/'-separated element, trailing slashes ignored; "." when empty.
  std::string Name() const;
  // UncompressedSize64 when above 0, else UncompressedSize.
  int64_t Size() const;
  bool IsDir() const;
  // The MS-DOS date and time as UTC (Modified is not consulted).
  core::Time ModTime() const;
  core::io::FileMode Mode() const;
  const FileHeader& Sys() const { return *fh_; }

 private:
  const FileHeader* fh_;
};

struct FileHeader {
  std::string Name{};  // '/'-separated; a trailing "/" marks a directory
  std::string Comment{};
  bool NonUTF8 = false;
  uint16_t CreatorVersion = 0;
  uint16_t ReaderVersion = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  core::Time Modified{};  // zero when none is given
  uint16_t ModifiedTime = 0;
  uint16_t ModifiedDate = 0;
  uint32_t CRC32 = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint64_t CompressedSize64 = 0;
  uint64_t UncompressedSize64 = 0;
  std::vector<std::byte> Extra{};
  uint32_t ExternalAttrs = 0;

  // A view that borrows this header. Never fails.
  HeaderFileInfo FileInfo() const { return HeaderFileInfo(*this); }
  // The MS-DOS date and time read as UTC. Never fails.
  core::Time ModTime() const;
  // Modified = t in UTC; the MS-DOS fields from that UTC time.
  void SetModTime(const core::Time& t);
  // The mode word from the external attributes by creator system, plus the
  // directory bit for a name ending in "/". Never fails.
  core::io::FileMode Mode() const;
  // Makes the creator Unix and stores `mode` in the external attributes.
  void SetMode(core::io::FileMode mode);
};

// Calendar normalisation as usual: date 0, time 0 is 1979-11-30 00:00 UTC.
core::Time MsDosTimeToTime(uint16_t dos_date, uint16_t dos_time);

struct MsDosDateTime {
  uint16_t date = 0;
  uint16_t time = 0;
};
// From t's own zone fields (no conversion), kept to 16 bits each.
MsDosDateTime TimeToMsDosTime(const core::Time& t);

// The multiple of 15 minutes nearest to offset_nanos (halves away from
// zero) as a zone offset in seconds; 0 outside -12 h .. +14 h.
int32_t TimeZone(int64_t offset_nanos);

}  // namespace tessel::zip
