// Files the program reads back whole: a checkpoint, a receipt, a plan, a
// resume file, a record in a folder. Each is a small regular file. Opening
// one never waits (a FIFO would block open(2) until a writer came, so it
// is opened with O_NONBLOCK and refused), a device, socket or folder is
// refused (/dev/zero would be read until memory ran out), and so is content
// past a bound. ReadFile of os_file.h is ReadFile(path, kMaxReadFileSize).
//
// Thread safety: the functions share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io/os_file.h"

namespace core::io {

class Root;

// "not a regular file": the cause of every such refusal.
const Error& ErrNotRegular();
// "file too large": the cause when the content passes its bound.
const Error& ErrTooLarge();

// The bound of ReadFile unless its caller gives one: far above any file
// the program reads back whole.
inline constexpr int64_t kMaxReadFileSize = int64_t(256) << 20;

// Opens `path` (links followed) for reading, without waiting, when it is a
// regular file. Throws ErrnoError("open", path) (core::IsNotExist tells a
// missing file) or "<path>: not a regular file" (cause ErrNotRegular()).
OsFile OpenRegular(const std::string& path);

// Root::OpenBeneath (which never waits) for a regular file only: throws
// its errors or "<root>/<path>: not a regular file" (cause ErrNotRegular()).
OsFile OpenRegularBeneath(const Root& root, std::string_view path);

// Throws "<name>: not a regular file" (cause ErrNotRegular()) unless `f`
// is one; ErrnoError("stat", name) when it cannot tell.
void RequireRegular(OsFile& f);

// The rest of `f`, at most `max` bytes (one byte more is never kept).
// Throws "<name>: larger than <max>" (cause ErrTooLarge(); <max> as
// "1 MiB", "4 KiB" or "1000 bytes") or the read error.
std::vector<std::byte> ReadBounded(OsFile& f, int64_t max);

// The whole content of the regular file at `path`, at most `max` bytes:
// OpenRegular, then ReadBounded. Throws their errors.
std::vector<std::byte> ReadFile(const std::string& path, int64_t max);

}  // namespace core::io
