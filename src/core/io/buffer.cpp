/*
 * Serves reads and writes from memory, and puts fixed buffers between small calls and a slower
 * source or destination. Buffered reading keeps its unread bytes in [start_, end_): Fill adds at
 * the end, the read calls advance the start. Buffered writing gathers bytes in [0, used_) and
 * hands them on through Pass. On both buffered sides the first Error from the other end is stored
 * and thrown again until Reset.
 */
#include "core/io/buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace core::io {

// --- BytesReader ---

BytesReader::BytesReader(std::vector<std::byte>&& owned) : owned_(std::move(owned)), data_(owned_) {}

// The bytes are copied, since a string cannot give its block to a vector of std::byte. owned_ must
// stay declared before data_, which views it.
BytesReader::BytesReader(std::string&& owned) : owned_(AsBytes(owned).begin(), AsBytes(owned).end()), data_(owned_) {}

// A vector's move keeps its heap block, so data_ stays valid when it views
// owned_; the moved-from reader is left empty.
BytesReader::BytesReader(BytesReader&& other) noexcept
    : owned_(std::move(other.owned_)), data_(other.data_), pos_(other.pos_) {
  other.owned_.clear();
  other.data_ = {};
  other.pos_ = 0;
}

// data_ is copied rather than rebuilt from owned_, because a borrowing reader has an empty owned_.
// Without the self test, the clearing below would wipe the reader itself.
BytesReader& BytesReader::operator=(BytesReader&& other) noexcept {
  if (this != &other) {
    owned_ = std::move(other.owned_);
    data_ = other.data_;
    pos_ = other.pos_;
    other.owned_.clear();
    other.data_ = {};
    other.pos_ = 0;
  }
  return *this;
}

size_t BytesReader::Read(ByteSpan buf) {
  // Seek may leave pos_ past the end; returning here keeps the unsigned subtraction below from
  // wrapping.
  if (pos_ >= Size()) return 0;
  size_t n = std::min(buf.size(), size_t(Size() - pos_));
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += int64_t(n);
  return n;
}

std::optional<std::byte> BytesReader::ReadByte() {
  if (pos_ >= Size()) return std::nullopt;
  return data_[size_t(pos_++)];
}

size_t BytesReader::ReadAt(ByteSpan buf, int64_t offset) {
  if (offset < 0) throw New("bytes reader: negative offset");
  if (offset >= Size()) return 0;
  size_t n = std::min(buf.size(), size_t(Size() - offset));
  if (n > 0) std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

int64_t BytesReader::Seek(int64_t offset, Whence whence) {
  int64_t base = 0;
  switch (whence) {
    case Whence::kStart: base = 0; break;
    case Whence::kCurrent: base = pos_; break;
    case Whence::kEnd: base = Size(); break;
  }
  int64_t target = base + offset;
  // Checked before pos_ changes, so a failed seek keeps the old position.
  if (target < 0) throw New("bytes reader: negative position");
  pos_ = target;
  return pos_;
}

int64_t BytesReader::Len() const { return pos_ >= Size() ? 0 : Size() - pos_; }

// --- BufferWriter ---

void BufferWriter::Write(ConstByteSpan data) { buf_.insert(buf_.end(), data.begin(), data.end()); }

// --- BufferedReader ---

BufferedReader::BufferedReader(Reader* source, size_t size) : source_(source), buf_(size) {
  assert(size > 0);
}

void BufferedReader::Reset(Reader* source) {
  source_ = source;
  start_ = end_ = 0;
  err_.reset();
}

void BufferedReader::ThrowIfFailed() const {
  if (err_) throw *err_;
}

// Slides unread bytes to the front, then reads once into the room behind them: with size 8, start_
// 5 and end_ 8, three bytes move and up to five are read. A full buffer gives true without a read.
// Spans handed out earlier become stale.
bool BufferedReader::Fill() {
  ThrowIfFailed();
  assert(source_ != nullptr);
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) return true;
  size_t n;
  try {
    n = source_->Read(ByteSpan(buf_).subspan(end_));
  } catch (const Error& e) {
    err_ = e;
    throw;
  }
  end_ += n;
  return n > 0;
}

size_t BufferedReader::Read(ByteSpan buf) {
  if (buf.empty()) return 0;
  if (start_ == end_) {
    ThrowIfFailed();
    assert(source_ != nullptr);
    // With 3 bytes buffered, a read of 10,000 first returns those 3; only the next call comes this
    // way.
    if (buf.size() >= buf_.size()) {
      try {
        return source_->Read(buf);
      } catch (const Error& e) {
        err_ = e;
        throw;
      }
    }
    start_ = end_ = 0;
    if (!Fill()) return 0;
  }
  size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

std::optional<std::byte> BufferedReader::ReadByte() {
  while (start_ == end_) {
    start_ = end_ = 0;
    if (!Fill()) return std::nullopt;
  }
  return buf_[start_++];
}

ConstByteSpan BufferedReader::Peek(size_t n) {
  assert(n <= buf_.size());
  while (end_ - start_ < n) {
    if (!Fill()) break;
  }
  // Taken after the loop, because Fill moves the bytes.
  return ConstByteSpan(buf_).subspan(start_, std::min(n, end_ - start_));
}

ConstByteSpan BufferedReader::Borrow() {
  while (start_ == end_) {
    start_ = end_ = 0;
    if (!Fill()) return {};
  }
  return ConstByteSpan(buf_).subspan(start_, end_ - start_);
}

void BufferedReader::Consume(size_t n) {
  assert(n <= end_ - start_);
  start_ += n;
}

size_t BufferedReader::Discard(size_t n) {
  size_t done = 0;
  while (done < n) {
    if (start_ == end_) {
      start_ = end_ = 0;
      if (!Fill()) break;
    }
    size_t k = std::min(n - done, end_ - start_);
    start_ += k;
    done += k;
  }
  return done;
}

// --- BufferedWriter ---

BufferedWriter::BufferedWriter(Writer* dest, size_t size) : dest_(dest), buf_(size) { assert(size > 0); }

void BufferedWriter::Reset(Writer* dest) {
  dest_ = dest;
  used_ = 0;
  err_.reset();
}

void BufferedWriter::ThrowIfFailed() const {
  if (err_) throw *err_;
}

void BufferedWriter::Pass(ConstByteSpan data) {
  assert(dest_ != nullptr);
  try {
    dest_->Write(data);
  } catch (const Error& e) {
    err_ = e;
    throw;
  }
}

// With size 8 and 6 used, writing 20 bytes copies 2, flushes 8 and passes the other 18 directly;
// writing 5 leaves 3 buffered. Exactly filling the buffer does not flush it.
void BufferedWriter::Write(ConstByteSpan data) {
  ThrowIfFailed();
  while (data.size() > Available()) {
    if (used_ == 0) {
      // Nothing buffered: a large write goes straight through.
      Pass(data);
      return;
    }
    size_t k = Available();
    std::memcpy(buf_.data() + used_, data.data(), k);
    used_ += k;
    data = data.subspan(k);
    Flush();
  }
  if (!data.empty()) std::memcpy(buf_.data() + used_, data.data(), data.size());
  used_ += data.size();
}

void BufferedWriter::WriteByte(std::byte b) {
  ThrowIfFailed();
  if (Available() == 0) Flush();
  buf_[used_++] = b;
}

void BufferedWriter::Flush() {
  ThrowIfFailed();
  if (used_ == 0) return;
  Pass(ConstByteSpan(buf_).first(used_));
  // Reached only when Pass succeeded.
  used_ = 0;
}

}  // namespace core::io
