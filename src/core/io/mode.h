// File modes in the platform-neutral 32-bit layout that archives, containers
// and file information share, and the one policy for handing modes that came
// from outside data to the operating system.
//
// Layout: bits 0-8 are the permission bits (0777); bits 19-31 are type and
// flag bits, listed below with the letter the mode string uses.
//
// Thread safety: value type.
#pragma once

#include <cstdint>
#include <string>

namespace core::io {

class FileMode {
 public:
  constexpr FileMode() = default;
  // Implicit from a raw mode word, so `mode | 0644` and stored uint32 fields
  // read naturally.
  constexpr FileMode(uint32_t bits) : bits_(bits) {}  // NOLINT: implicit on purpose

  constexpr uint32_t Bits() const { return bits_; }
  constexpr explicit operator bool() const { return bits_ != 0; }

  constexpr bool IsDir() const;
  // No type bit set (directory, link, device, pipe, socket, char device,
  // irregular).
  constexpr bool IsRegular() const;
  constexpr bool IsSymlink() const;
  // The permission bits (0777).
  constexpr FileMode Perm() const;
  // The type bits alone.
  constexpr FileMode Type() const;

  // "drwxr-xr-x", "-rw-r--r--", "Lrwxrwxrwx", "dugtrwxrwx": one letter of
  // "dalTLDpSugct?" per type and flag bit set (bit 31 first), or "-" when
  // none is, then the nine permission characters.
  std::string String() const;

  friend constexpr FileMode operator|(FileMode a, FileMode b) { return FileMode(a.bits_ | b.bits_); }
  friend constexpr FileMode operator&(FileMode a, FileMode b) { return FileMode(a.bits_ & b.bits_); }
  friend constexpr FileMode operator~(FileMode a) { return FileMode(~a.bits_); }
  constexpr FileMode& operator|=(FileMode o) {
    bits_ |= o.bits_;
    return *this;
  }
  constexpr FileMode& operator&=(FileMode o) {
    bits_ &= o.bits_;
    return *this;
  }
  friend constexpr bool operator==(FileMode a, FileMode b) = default;

 private:
  uint32_t bits_ = 0;
};

inline constexpr FileMode kModeDir = 1u << 31;         // d
inline constexpr FileMode kModeAppend = 1u << 30;      // a
inline constexpr FileMode kModeExclusive = 1u << 29;   // l
inline constexpr FileMode kModeTemporary = 1u << 28;   // T
inline constexpr FileMode kModeSymlink = 1u << 27;     // L
inline constexpr FileMode kModeDevice = 1u << 26;      // D
inline constexpr FileMode kModeNamedPipe = 1u << 25;   // p
inline constexpr FileMode kModeSocket = 1u << 24;      // S
inline constexpr FileMode kModeSetuid = 1u << 23;      // u
inline constexpr FileMode kModeSetgid = 1u << 22;      // g
inline constexpr FileMode kModeCharDevice = 1u << 21;  // c
inline constexpr FileMode kModeSticky = 1u << 20;      // t
inline constexpr FileMode kModeIrregular = 1u << 19;   // ?
// 0x8F280000: the bits that make an entry something other than a file.
inline constexpr FileMode kModeType = kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket |
                                      kModeDevice | kModeCharDevice | kModeIrregular;
inline constexpr FileMode kModePerm = 0777;

constexpr bool FileMode::IsDir() const { return (*this & kModeDir) == kModeDir; }
constexpr bool FileMode::IsRegular() const { return (*this & kModeType) == FileMode(); }
constexpr bool FileMode::IsSymlink() const { return (*this & kModeSymlink) == kModeSymlink; }
constexpr FileMode FileMode::Perm() const { return *this & kModePerm; }
constexpr FileMode FileMode::Type() const { return *this & kModeType; }

// The mode word of a POSIX st_mode: permission bits, the type (block device
// -> device, char device -> device + char device, fifo -> named pipe, ...)
// and setuid, setgid, sticky.
FileMode ModeFromUnix(uint32_t st_mode);

// The POSIX permission bits for a mode that came from outside data (archive
// entries, containers, patches): the nine permission bits of `mode`, plus
// `at_least` (e.g. 0666 for files a folder sink creates, 0644 for files a
// pool writes); setuid, setgid and sticky are always dropped, whatever
// either argument holds. Every place that creates or chmods something from
// such a mode goes through here.
constexpr uint32_t OsPermissions(FileMode mode, uint32_t at_least = 0) {
  return (mode.Bits() | at_least) & 0777u;
}

}  // namespace core::io
