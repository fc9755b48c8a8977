// A build described as a container: every regular file, directory and
// symbolic link with its '/'-separated path below the build's root and its
// mode (the layout of core/io/mode.h), every file's size and its offset in
// the concatenation of all file contents, and the sum of the file sizes.
//
// A file's index is its position in Files; patches, signatures, wounds and
// pools name files by that index, so the order of Files is part of every
// file format that carries a container.
//
// Thread safety: value types. A container may be read by several threads
// at once; changing it while others read it is not allowed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/io.h"

namespace quarn::wsync {
class Pool;
}  // namespace quarn::wsync

namespace quarn::tlc {

struct File {
  std::string Path;
  uint32_t Mode = 0;
  int64_t Size = 0;
  int64_t Offset = 0;

  // "<mode string> <size, right-aligned in 10 columns> <path>".
  std::string ToString() const;
  friend bool operator==(const File&, const File&) = default;
};

struct Dir {
  std::string Path;
  uint32_t Mode = 0;

  // "<mode string>          - <path>/".
  std::string ToString() const;
  friend bool operator==(const Dir&, const Dir&) = default;
};

struct Symlink {
  std::string Path;
  uint32_t Mode = 0;
  std::string Dest;  // the link text as stored, never resolved

  // "<mode string>          - <path> -> <dest>".
  std::string ToString() const;
  friend bool operator==(const Symlink&, const Symlink&) = default;
};

// One line of output, without its line break.
using LineFunc = std::function<void(std::string_view line)>;

class Container {
 public:
  std::vector<File> Files;
  std::vector<Dir> Dirs;
  std::vector<Symlink> Symlinks;
  int64_t Size = 0;  // sum of the sizes of Files

  friend bool operator==(const Container&, const Container&) = default;

  // Back to the empty container.
  void Reset();

  // "%d files, %d dirs, %d symlinks".
  std::string Stats() const;

  // The display form: "<formatted total size> (<Stats>)", e.g.
  // "12 B (1 files, 0 dirs, 0 symlinks)".
  std::string String() const;

  // True exactly when there is one file, no directory and no link.
  bool IsSingleFile() const;

  // Calls `out` once per line: every directory, then every link, then every
  // file, each group in container order, formatted by ToString.
  void Print(const LineFunc& out) const;

  // Checks that every path may be turned into a file-system path below a
  // folder: relative and clean (no "", ".", ".." elements, no leading or
  // trailing '/', no NUL byte), unique across the three lists, and never
  // below a file or a link of the container. Throws "invalid container
  // path %q: <reason>" for the first offender. Never changes anything.
  void Validate() const;

  // Lays the skeleton out under `folder` (made with its parents, 0755):
  // every directory made and given its mode, every file created when
  // missing (an existing file keeps its first bytes) and cut or extended to
  // its size with its mode, every link made anew with its text (whatever
  // stood at its place is removed first). Validate runs first, so nothing
  // is made for a refused path; everything else is opened beneath a
  // descriptor of `folder` without following links. Modes go through the
  // mode policy (nine permission bits; setuid, setgid, sticky dropped).
  // Throws the first failure; what was made before it stays.
  void Prepare(const std::string& folder) const;

  // Sets the three execute bits of every file of at least 4 bytes whose
  // first 4 bytes are an ELF or Mach-O header or start with "#!", reading
  // them sequentially from `pool`, which must be a pool over this container.
  // Throws the first failure to get a reader or read 4 bytes (modes changed
  // before it stay). The pool is closed on every exit (its close error is
  // ignored).
  void FixPermissions(wsync::Pool& pool);

  // Compares this (expected) with `actual` by the sorted paths of the
  // directory, link and file lists, link texts and file sizes; modes and
  // offsets are not compared. Throws a plain error naming the first
  // difference ("expected 2 dirs, got 1 dirs", "expected file a to have
  // size 3, had size 4", ...); returns when both describe the same tree.
  void EnsureEqual(const Container& actual) const;
};

// The standard protobuf binary encoding: files (1), dirs (2), symlinks (3),
// size (16); in each record path (1), mode (2), then size (3) and offset
// (4) for files, dest (3) for links. Zero values and empty strings are not
// written. Never fails.
std::string Marshal(const Container& c);
void MarshalTo(const Container& c, std::string& out);

// Entries (files, dirs and links together) a decoded container may hold;
// the caller bounds it by what the container's stream carried, so a frame
// that a few compressed bytes blew up is refused before it is built.
inline constexpr int64_t kUnboundedEntries = INT64_MAX;

// Decodes the encoding above; unknown fields are skipped. Each entry is
// checked as it is decoded, before the next is read: its path is not
// empty, a file's size is not negative and the sizes do not overflow, and
// there are at most `max_entries` entries. Throws "tlc: malformed
// container: <reason>" for the first that fails and on bytes that do not
// parse.
Container Unmarshal(core::io::ConstByteSpan data, int64_t max_entries = kUnboundedEntries);

// The compact text form, one record per field list: files:{path:"a"
// mode:420 size:3} dirs:{...} size:3.
std::string TextForm(const Container& c);

// The indexes of the four messages in the schema's descriptor.
inline constexpr int kContainerDescriptorIndex = 0;
inline constexpr int kDirDescriptorIndex = 1;
inline constexpr int kFileDescriptorIndex = 2;
inline constexpr int kSymlinkDescriptorIndex = 3;

}  // namespace quarn::tlc
