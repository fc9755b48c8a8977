/*
 * Reads whole files into memory, refusing what is not a regular file or exceeds a byte bound.
 * ReadFile chains the steps: open, check the type, read with the bound, close. The sentinel errors
 * travel as causes, so callers can tell the refusals apart without parsing messages.
 */
#include "core/io/read_back.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/io/confine.h"

namespace core::io {

const Error& ErrNotRegular() {
  static const Error e = Sentinel("not a regular file");
  return e;
}

const Error& ErrTooLarge() {
  static const Error e = Sentinel("file too large");
  return e;
}

namespace {

// Uses the largest unit that divides n exactly: 3072 gives "3 KiB", 1536 stays "1536 bytes". Zero
// divides evenly too, so n > 0 keeps it as "0 bytes".
std::string SizeText(int64_t n) {
  if (n > 0 && n % (int64_t(1) << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n > 0 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

}  // namespace

void RequireRegular(OsFile& f) {
  struct ::stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(f.Fd(), &st) != 0) throw ErrnoError("stat", f.Name());
  if (!S_ISREG(st.st_mode)) throw WithCause(fmt::format("{}: not a regular file", f.Name()), ErrNotRegular());
}

OsFile OpenRegular(const std::string& path) {
  // O_NONBLOCK means nothing to a regular file once it is open.
  OsFile f = OpenFile(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  RequireRegular(f);
  return f;
}

OsFile OpenRegularBeneath(const Root& root, std::string_view path) {
  OsFile f = root.OpenBeneath(path);
  RequireRegular(f);
  return f;
}

std::vector<std::byte> ReadBounded(OsFile& f, int64_t max) {
  // A negative max counts as 0, which only an empty file passes.
  const size_t bound = size_t(std::max<int64_t>(max, 0));
  struct ::stat st {};
  const int64_t hint = ::fstat(f.Fd(), &st) == 0 ? int64_t(st.st_size) : 0;
  // Reading one byte past the size (or past the bound) tells the end, also
  // of a file that grows meanwhile.
  std::vector<std::byte> data(std::min(size_t(std::max<int64_t>(hint, 0)), bound) + 1);
  size_t got = 0;
  for (;;) {
    const size_t n = f.Read(ByteSpan(data.data() + got, data.size() - got));
    if (n == 0) break;
    got += n;
    if (got == data.size()) {
      if (got > bound) break;
      // With a bound of 10 and a reported size of 4 the buffer grows 5, 10, 11; a filled eleventh
      // byte proves the content too large.
      data.resize(std::min(bound + 1, 2 * got));
    }
  }
  if (got > bound) throw WithCause(fmt::format("{}: larger than {}", f.Name(), SizeText(max)), ErrTooLarge());
  data.resize(got);
  return data;
}

std::vector<std::byte> ReadFile(const std::string& path, int64_t max) {
  OsFile f = OpenRegular(path);
  std::vector<std::byte> data = ReadBounded(f, max);
  f.Close();
  return data;
}

}  // namespace core::io
