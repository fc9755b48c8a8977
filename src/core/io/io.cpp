/*
 * Drives the stream helpers with loops over Read and Write in which a read of 0 is the one sign of
 * end of stream. The overloads without a buffer allocate one and pass it to the overload that does
 * the work. Errors unwind through these loops to the caller; only CloseOnExit catches them.
 */
#include "core/io/io.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "core/error.h"

namespace core::io {

namespace {
constexpr size_t kCopyBufferSize = 32 * 1024;

class DiscardWriter final : public Writer {
 public:
  void Write(ConstByteSpan) override {}
};
}  // namespace

void ReadFull(Reader& r, ByteSpan buf) {
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = r.Read(buf.subspan(done));
    if (n == 0) throw done == 0 ? ErrEOF() : ErrUnexpectedEOF();
    done += n;
  }
}

std::vector<std::byte> ReadAll(Reader& r) {
  std::vector<std::byte> out(512);
  size_t used = 0;
  for (;;) {
    // Growing before the read keeps the span non-empty. With an empty span Read returns 0, and a
    // full buffer would pass for end of stream.
    if (used == out.size()) out.resize(out.size() * 2);
    size_t n = r.Read(ByteSpan(out).subspan(used));
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  return out;
}

std::string ReadAllString(Reader& r) {
  std::vector<std::byte> bytes = ReadAll(r);
  return std::string(AsString(bytes));
}

int64_t Copy(Writer& w, Reader& r) {
  std::vector<std::byte> buf(kCopyBufferSize);
  return Copy(w, r, buf);
}

int64_t Copy(Writer& w, Reader& r, ByteSpan buf) {
  assert(!buf.empty());
  int64_t total = 0;
  for (;;) {
    size_t n = r.Read(buf);
    if (n == 0) return total;
    w.Write(buf.first(n));
    total += int64_t(n);
  }
}

int64_t CopyN(Writer& w, Reader& r, int64_t n) {
  if (n <= 0) return 0;
  // A short copy allocates only what it can use: n = 10 gives a 10-byte buffer, not 32 KiB.
  std::vector<std::byte> buf(size_t(std::min<int64_t>(n, kCopyBufferSize)));
  return CopyN(w, r, n, buf);
}

int64_t CopyN(Writer& w, Reader& r, int64_t n, ByteSpan buf) {
  assert(!buf.empty());
  int64_t total = 0;
  while (total < n) {
    // Never asks for more than is still owed, so the bytes after n stay in r. With n = 10 and a
    // 4-byte buffer, full reads ask for 4, 4 and 2.
    size_t want = size_t(std::min<int64_t>(n - total, int64_t(buf.size())));
    size_t got = r.Read(buf.first(want));
    if (got == 0) break;
    w.Write(buf.first(got));
    total += int64_t(got);
  }
  return total;
}

size_t LimitedReader::Read(ByteSpan buf) {
  if (remaining_ <= 0 || buf.empty()) return 0;
  if (int64_t(buf.size()) > remaining_) buf = buf.first(size_t(remaining_));
  size_t n = r_->Read(buf);
  remaining_ -= int64_t(n);
  return n;
}

void MultiWriter::Write(ConstByteSpan data) {
  for (Writer* w : writers_) w->Write(data);
}

Writer& Discard() {
  static DiscardWriter discard;
  return discard;
}

CloseOnExit::~CloseOnExit() {
  if (c_ == nullptr) return;
  try {
    c_->Close();
  } catch (const core::Error&) {
    // A file opened to be read loses nothing on a failed close.
  }
}

}  // namespace core::io
