/*
 * Recycles buffered readers, writers, reader-writer pairs and byte buffers through four lists,
 * each under its own mutex. A Get takes a kept object or makes one, binds stream objects to the
 * caller's stream and wraps the result in a handle. That handle's deleter clears the object and
 * puts it back on its list, so a Put only has to reset the handle.
 */
#include "bufpool/bufpool.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/error.h"

namespace bufpool {
namespace {

// Objects kept per pool; beyond that, returned objects are freed. Enough
// for a few dozen peer streams at once without holding memory forever.
constexpr size_t kMaxKept = 64;

template <class T>
class Pool {
 public:
  // A kept object, or null when none is kept.
  std::unique_ptr<T> Take() {
    std::lock_guard lock(mu_);
    if (kept_.empty()) return nullptr;
    // The last object returned is the first handed out again.
    std::unique_ptr<T> obj = std::move(kept_.back());
    kept_.pop_back();
    return obj;
  }

  // Runs inside the handles' deleters, so it must not throw. With 64 objects already kept, `obj`
  // still owns the 65th, which is freed when the parameter is destroyed.
  void Keep(std::unique_ptr<T> obj) noexcept {
    std::lock_guard lock(mu_);
    if (kept_.size() < kMaxKept) {
      try {
        kept_.push_back(std::move(obj));
      } catch (const std::bad_alloc&) {
        // Out of memory: the object is simply freed.
      }
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> kept_;
};

// Never destroyed: handles may be returned during static destruction.
Pool<core::io::BufferedReader>& Readers() {
  static auto* pool = new Pool<core::io::BufferedReader>;
  return *pool;
}
Pool<core::io::BufferedWriter>& Writers() {
  static auto* pool = new Pool<core::io::BufferedWriter>;
  return *pool;
}
Pool<ReadWriter>& ReadWriters() {
  static auto* pool = new Pool<ReadWriter>;
  return *pool;
}
Pool<Buffer>& Buffers() {
  static auto* pool = new Pool<Buffer>;
  return *pool;
}

}  // namespace

namespace detail {

void ReturnReader::operator()(core::io::BufferedReader* r) const noexcept {
  r->Reset(nullptr);  // forget the borrowed source and any failure
  Readers().Keep(std::unique_ptr<core::io::BufferedReader>(r));
}

void ReturnWriter::operator()(core::io::BufferedWriter* w) const noexcept {
  w->Reset(nullptr);
  Writers().Keep(std::unique_ptr<core::io::BufferedWriter>(w));
}

void ReturnReadWriter::operator()(ReadWriter* rw) const noexcept {
  // Resetting the two handles sends the halves to their own pools, so a kept pair holds only null
  // handles.
  rw->reader_.reset();
  rw->writer_.reset();
  ReadWriters().Keep(std::unique_ptr<ReadWriter>(rw));
}

void ReturnBuffer::operator()(Buffer* b) const noexcept {
  // Clearing on return is what lets GetBuffer hand out a kept buffer as it is.
  b->fill(std::byte{0});
  Buffers().Keep(std::unique_ptr<Buffer>(b));
}

}  // namespace detail

PooledReader GetReader(core::io::Reader& source) {
  std::unique_ptr<core::io::BufferedReader> r = Readers().Take();
  if (!r) r = std::make_unique<core::io::BufferedReader>(nullptr, kBufferSize);
  // New and kept readers alike get their source here.
  r->Reset(&source);
  // Ownership moves from a pointer that would free the reader to one that pools it.
  return PooledReader(r.release());
}

void PutReader(PooledReader reader) { reader.reset(); }

PooledWriter GetWriter(core::io::Writer& dest) {
  std::unique_ptr<core::io::BufferedWriter> w = Writers().Take();
  if (!w) w = std::make_unique<core::io::BufferedWriter>(nullptr, kBufferSize);
  w->Reset(&dest);
  return PooledWriter(w.release());
}

void PutWriter(PooledWriter writer) { writer.reset(); }

PooledReadWriter GetReadWriter(core::io::ReadWriter& stream) {
  std::unique_ptr<ReadWriter> rw = ReadWriters().Take();
  if (!rw) rw = std::make_unique<ReadWriter>();
  rw->reader_ = GetReader(stream);
  rw->writer_ = GetWriter(stream);
  return PooledReadWriter(rw.release());
}

void PutReadWriter(PooledReadWriter pair) { pair.reset(); }

PooledBuffer GetBuffer() {
  std::unique_ptr<Buffer> b = Buffers().Take();
  if (!b) b = std::make_unique<Buffer>();  // value-initialised: zeros
  return PooledBuffer(b.release());
}

void PutBuffer(PooledBuffer buffer) { buffer.reset(); }

int64_t Copy(core::io::Writer& dst, core::io::Reader& src) {
  PooledBuffer buf = GetBuffer();
  return core::io::Copy(dst, src, *buf);
}

int64_t CopyN(core::io::Writer& dst, core::io::Reader& src, int64_t n) {
  // Zero and negative counts return before a buffer is borrowed.
  if (n <= 0) return 0;
  PooledBuffer buf = GetBuffer();
  int64_t copied = core::io::CopyN(dst, src, n, *buf);
  // With a 4-byte source and n = 10, `copied` is 4, so this throws after those 4 bytes were
  // written.
  if (copied < n) throw core::ErrEOF();
  return copied;
}

}  // namespace bufpool
