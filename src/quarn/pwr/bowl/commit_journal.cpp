/*
 * Keeps an append-only file that tells a restarted commit how many of its steps are complete. Open
 * ties the file to one plan through its step count and digest, reads back the records and cuts off
 * whatever follows the last good one. Record then appends one entry per finished step, so the n-th
 * record holds n and the file's length follows from the count.
 */
#include "quarn/pwr/bowl/commit_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "core/error.h"
#include "core/io/le.h"

namespace quarn::pwr::bowl {

namespace {

// "VBJ1", then the step count and the plan digest; then one 8-byte record
// per step done: the count of steps done and its complement.
constexpr std::array<char, 4> kMagic = {'V', 'B', 'J', '1'};
constexpr size_t kHeaderSize = 16;
constexpr size_t kRecordSize = 8;

void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
}
using core::io::Le32;
using core::io::Le64;

// Loops because write may take only part of the buffer or be interrupted by a signal.
void WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw core::ErrnoError("write", path);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

uint64_t Fnv1a(uint64_t h, std::string_view bytes) {
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

CommitJournal CommitJournal::Open(const std::string& path, uint64_t digest, int64_t steps) {
  CommitJournal j;
  j.path_ = path;
  // O_APPEND matters: pread leaves the file offset at 0, so without it a resumed journal's next
  // record would overwrite the header.
  j.fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!j.fd_.Valid()) throw core::ErrnoError("open", path);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::pread(j.fd_.Get(), buf, sizeof buf, static_cast<off_t>(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::ErrnoError("read", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() < kHeaderSize) {
    // New, or cut before its header was whole: nothing was done yet.
    if (::ftruncate(j.fd_.Get(), 0) != 0) throw core::ErrnoError("truncate", path);
    char header[kHeaderSize];
    std::memcpy(header, kMagic.data(), kMagic.size());
    PutU32(header + 4, static_cast<uint32_t>(steps));
    PutU64(header + 8, digest);
    WriteAll(j.fd_.Get(), header, sizeof header, path);
    return j;
  }
  if (std::memcmp(data.data(), kMagic.data(), kMagic.size()) != 0 ||
      Le32(data.data() + 4) != static_cast<uint32_t>(steps) || Le64(data.data() + 8) != digest) {
    throw core::Errorf("{}: journal of another commit; the folder it describes may be half patched", path);
  }
  // Set even with no records, since step 0 may have begun before the cut.
  j.resumed_ = true;
  for (size_t at = kHeaderSize; at + kRecordSize <= data.size(); at += kRecordSize) {
    const uint32_t done = Le32(data.data() + at);
    // The complement rejects a zero-filled record, and the count must be exactly one more than the
    // last.
    if (Le32(data.data() + at + 4) != ~done || done != static_cast<uint32_t>(j.done_ + 1) ||
        done > static_cast<uint32_t>(steps)) {
      break;
    }
    j.done_ = done;
  }
  // Later records follow the last whole one.
  const auto keep = static_cast<off_t>(kHeaderSize + kRecordSize * static_cast<size_t>(j.done_));
  // With 29 bytes, one good record and 5 torn bytes, keep is 24; leaving the tail would misalign
  // every later record.
  if (static_cast<off_t>(data.size()) != keep && ::ftruncate(j.fd_.Get(), keep) != 0) {
    throw core::ErrnoError("truncate", path);
  }
  return j;
}

void CommitJournal::Record(int64_t done) {
  done_ = done;
  // A default-constructed journal has no file, so only the count in memory advances.
  if (!fd_.Valid()) return;
  char rec[kRecordSize];
  PutU32(rec, static_cast<uint32_t>(done));
  PutU32(rec + 4, ~static_cast<uint32_t>(done));
  WriteAll(fd_.Get(), rec, sizeof rec, path_);
}

}  // namespace quarn::pwr::bowl
