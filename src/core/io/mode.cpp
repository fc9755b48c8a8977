/*
 * Renders a mode word as text and translates a POSIX st_mode into the same layout.
 */
#include "core/io/mode.h"

#include <sys/stat.h>

namespace core::io {

std::string FileMode::String() const {
  static constexpr char kLetters[] = "dalTLDpSugct?";
  static constexpr char kRwx[] = "rwxrwxrwx";
  std::string out;
  // Room for the longest result: 13 letters and 9 permission characters.
  out.reserve(22);
  for (int i = 0; i < 13; ++i) {
    // Letter i stands for bit 31 - i: 'd' for bit 31, '?' for bit 19.
    if (bits_ & (1u << (31 - i))) out += kLetters[i];
  }
  if (out.empty()) out += '-';
  for (int i = 0; i < 9; ++i) out += (bits_ & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

FileMode ModeFromUnix(uint32_t st_mode) {
  FileMode m = st_mode & 0777u;
  // The POSIX type is one value within a mask, not separate flags, so it is compared whole. A
  // regular file adds no bit.
  switch (st_mode & S_IFMT) {
    case S_IFBLK: m |= kModeDevice; break;
    case S_IFCHR: m |= kModeDevice | kModeCharDevice; break;
    case S_IFDIR: m |= kModeDir; break;
    case S_IFIFO: m |= kModeNamedPipe; break;
    case S_IFLNK: m |= kModeSymlink; break;
    case S_IFSOCK: m |= kModeSocket; break;
    default: break;
  }
  if (st_mode & S_ISUID) m |= kModeSetuid;
  if (st_mode & S_ISGID) m |= kModeSetgid;
  if (st_mode & S_ISVTX) m |= kModeSticky;
  return m;
}

}  // namespace core::io
