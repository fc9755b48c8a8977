#include "tessel/pflate/pflate.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/ranges.h"

namespace tessel::pflate {

namespace {

using Buffer = std::vector<std::byte>;

// Output space that is not zero-filled: zlib writes only part of it, and
// pages it never touches are never faulted in.
struct OutBuffer {
  std::unique_ptr<std::byte[]> data;
  size_t size = 0;

  // Grows to at least `n` bytes, keeping the first `used`.
  void Grow(size_t n, size_t used) {
    if (n <= size) return;
    std::unique_ptr<std::byte[]> bigger(new std::byte[n]);
    if (used > 0) std::memcpy(bigger.get(), data.get(), used);
    data = std::move(bigger);
    size = n;
  }
};

struct ZStreamDeleter {
  void operator()(z_stream* z) const {
    deflateEnd(z);
    delete z;
  }
};
using ZStream = std::unique_ptr<z_stream, ZStreamDeleter>;

// One handed-over block. `in` starts with the dictionary (`dict_len` bytes,
// the previous block's tail) followed by the block's own bytes.
struct Job {
  Buffer in;
  size_t dict_len = 0;
  bool last = false;
  OutBuffer out;
  size_t out_len = 0;
  bool done = false;
  bool failed = false;
};

ZStream NewCompressor(int level) {
  ZStream z(new z_stream{});
  int zlevel = level == -2 ? Z_DEFAULT_COMPRESSION : level;
  int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  if (deflateInit2(z.get(), zlevel, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
    z.release();
    throw core::New("pflate: cannot create a deflate compressor");
  }
  return z;
}

// Runs deflate with `flush` until it has taken all input and said all;
// `used` counts the bytes of `out` filled so far (out grows as needed).
void Deflate(z_stream* z, OutBuffer& out, size_t& used, int flush) {
  for (;;) {
    if (out.size - used < 64) out.Grow(out.size * 2 + 4096, used);
    z->next_out = reinterpret_cast<Bytef*>(out.data.get() + used);
    z->avail_out = uInt(out.size - used);
    int rc = deflate(z, flush);
    used = out.size - z->avail_out;
    if (rc == Z_STREAM_ERROR) throw core::New("pflate: deflate failed");
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z->avail_in == 0 && z->avail_out > 0)) return;
  }
}

void CompressJob(z_stream* z, Job& job) {
  if (deflateReset(z) != Z_OK) throw core::New("pflate: deflate reset failed");
  const auto* in = reinterpret_cast<const Bytef*>(job.in.data());
  if (job.dict_len > 0 && deflateSetDictionary(z, in, uInt(job.dict_len)) != Z_OK) {
    throw core::New("pflate: setting the dictionary failed");
  }
  size_t len = job.in.size() - job.dict_len;
  job.out.Grow(len + len / 16 + 64, 0);
  z->next_in = const_cast<Bytef*>(in + job.dict_len);
  z->avail_in = uInt(len);
  job.out_len = 0;
  Deflate(z, job.out, job.out_len, Z_SYNC_FLUSH);
  if (job.last) Deflate(z, job.out, job.out_len, Z_FINISH);
}

}  // namespace

// Jobs go to a pool of at most one worker per usable CPU (more would only
// time-slice and delay the block written next; started as work
// arrives, joined when the stream ends) and are written in input order by
// whichever worker finishes the oldest one. Buffers and compressors are
// kept for the next block and the next stream, so the hot path allocates
// nothing once warm.
struct Writer::Rep {
  std::mutex mu;
  std::condition_variable work_cv;  // workers: a job is pending or they must stop
  std::condition_variable room_cv;  // caller: a job was written or dropped
  std::optional<core::Error> err;
  std::deque<Job*> pending;                 // to compress, oldest first
  std::deque<std::unique_ptr<Job>> queue;   // handed over, not yet taken for writing
  bool writing = false;                     // a worker is writing to `w`
  size_t unwritten = 0;                     // handed over and not yet written or dropped
  bool stopping = false;
  int idle = 0;
  int max_workers = 1;
  std::vector<std::thread> workers;
  std::vector<ZStream> compressors;
  std::vector<std::unique_ptr<Job>> free_jobs;

  // Caller's side.
  core::io::Writer* w = nullptr;
  int level = 5;
  int block_size = kDefaultBlockSize;
  int blocks = kDefaultBlocks;
  bool started = false;
  bool closed = false;
  std::unique_ptr<Job> current;

  ~Rep() { assert(workers.empty()); }

  void PushErrorLocked(const core::Error& e) {
    if (!err) err = e;
  }

  void CheckError() {
    std::lock_guard lock(mu);
    if (err) throw *err;
  }

  std::unique_ptr<Job> TakeJobLocked() {
    if (free_jobs.empty()) return std::make_unique<Job>();
    auto job = std::move(free_jobs.back());
    free_jobs.pop_back();
    job->in.clear();
    job->dict_len = 0;
    job->last = false;
    job->out_len = 0;
    job->done = job->failed = false;
    return job;
  }

  void Start() {
    started = true;
    {
      std::lock_guard lock(mu);
      stopping = false;
      max_workers = std::min(core::UsableCPUs(), blocks);
      current = TakeJobLocked();
    }
    current->in.reserve(size_t(block_size) + size_t(kDictSize));
  }

  // Waits until every handed-over job is written or dropped, then ends the
  // workers.
  void Stop() {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu);
      room_cv.wait(lock, [&] { return unwritten == 0; });
      stopping = true;
      work_cv.notify_all();
      ended.swap(workers);
    }
    for (auto& t : ended) t.join();
    std::lock_guard lock(mu);
    if (current) free_jobs.push_back(std::move(current));
    started = false;
  }

  // Bytes of the block being gathered.
  size_t Gathered() const { return current->in.size() - current->dict_len; }

  void HandOver(bool wait) {
    std::unique_ptr<Job> job = std::move(current);
    job->last = closed;
    {
      std::lock_guard lock(mu);
      current = TakeJobLocked();
    }
    current->in.reserve(size_t(block_size) + size_t(kDictSize));
    // A block of kDictSize bytes or less leaves no dictionary.
    if (job->in.size() - job->dict_len > size_t(kDictSize)) {
      current->in.insert(current->in.end(), job->in.end() - kDictSize, job->in.end());
      current->dict_len = size_t(kDictSize);
    }
    std::unique_lock lock(mu);
    room_cv.wait(lock, [&] { return queue.size() < size_t(blocks) || err; });
    if (err) {
      free_jobs.push_back(std::move(job));
      return;
    }
    pending.push_back(job.get());
    queue.push_back(std::move(job));
    unwritten++;
    work_cv.notify_one();
    if (pending.size() > size_t(idle) && int(workers.size()) < max_workers) {
      try {
        workers.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        if (workers.empty()) {
          // Nobody would ever take the job: drop it and fail the stream.
          pending.pop_back();
          free_jobs.push_back(std::move(queue.back()));
          queue.pop_back();
          unwritten--;
          PushErrorLocked(core::New("pflate: cannot start a compression thread"));
        }
      }
    }
    if (wait) room_cv.wait(lock, [&] { return unwritten == 0 || err; });
  }

  void Work() {
    ZStream z;
    std::unique_lock lock(mu);
    if (!compressors.empty()) {
      z = std::move(compressors.back());
      compressors.pop_back();
    }
    for (;;) {
      if (pending.empty()) {
        if (stopping) break;
        idle++;
        work_cv.wait(lock, [&] { return !pending.empty() || stopping; });
        idle--;
        continue;
      }
      Job* job = pending.front();
      pending.pop_front();
      bool skip = err.has_value();
      lock.unlock();
      std::optional<core::Error> failure;
      if (!skip) {
        try {
          if (!z) z = NewCompressor(level);
          CompressJob(z.get(), *job);
        } catch (const core::Error& e) {
          failure = e;
          z.reset();
        } catch (const std::exception& e) {  // bad_alloc: must not end the thread
          failure = core::Errorf("pflate: {}", e.what());
          z.reset();
        }
      }
      lock.lock();
      if (failure) PushErrorLocked(*failure);
      job->done = true;
      job->failed = skip || failure.has_value();
      if (!writing) WriteReadyLocked(lock);
    }
    if (z) compressors.push_back(std::move(z));
  }

  // Writes the oldest jobs while they are done, with `mu` released during
  // each write; one worker at a time does this, so the output sees the
  // blocks in order and from one thread at a time.
  void WriteReadyLocked(std::unique_lock<std::mutex>& lock) {
    writing = true;
    while (!queue.empty() && queue.front()->done) {
      std::unique_ptr<Job> job = std::move(queue.front());
      queue.pop_front();
      room_cv.notify_all();  // room in the queue
      if (!job->failed && !err && job->out_len > 0) {
        lock.unlock();
        std::optional<core::Error> failure;
        try {
          w->Write(core::io::ConstByteSpan(job->out.data.get(), job->out_len));
        } catch (const core::Error& e) {
          failure = e;
        } catch (const std::exception& e) {
          failure = core::Errorf("pflate: {}", e.what());
        }
        lock.lock();
        if (failure) PushErrorLocked(*failure);
      }
      free_jobs.push_back(std::move(job));
      unwritten--;
      room_cv.notify_all();
    }
    writing = false;
  }

  void Init(core::io::Writer& out, int lvl) {
    {
      std::lock_guard lock(mu);
      err.reset();
      if (level != lvl) compressors.clear();
      level = lvl;
    }
    w = &out;
    closed = false;
  }
};

Writer::Writer(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

Writer::~Writer() {
  if (rep_->started) rep_->Stop();
}

std::unique_ptr<Writer> Writer::NewWriter(core::io::Writer& w, int level) {
  if (level < -2 || level > 9) throw core::Errorf("gzip: invalid compression level: {}", level);
  std::unique_ptr<Writer> pw(new Writer(std::make_unique<Rep>()));
  pw->SetConcurrency(kDefaultBlockSize, kDefaultBlocks);
  pw->rep_->Init(w, level);
  return pw;
}

void Writer::SetConcurrency(int block_size, int blocks) {
  if (block_size <= kDictSize) {
    throw core::Errorf("gzip: block size cannot be less than or equal to {}", kDictSize);
  }
  if (blocks <= 0) throw core::New("gzip: blocks cannot be zero or less");
  assert(!rep_->started);
  rep_->block_size = block_size;
  rep_->blocks = blocks;
}

void Writer::Write(core::io::ConstByteSpan data) {
  Rep& r = *rep_;
  r.CheckError();
  if (r.closed) throw core::New("pflate: write after close");
  if (!r.started) r.Start();
  while (!data.empty()) {
    size_t take = std::min(data.size(), size_t(r.block_size) - r.Gathered());
    r.current->in.insert(r.current->in.end(), data.begin(), data.begin() + std::ptrdiff_t(take));
    data = data.subspan(take);
    if (r.Gathered() == size_t(r.block_size)) {
      r.HandOver(false);
      r.CheckError();
    }
  }
  r.CheckError();
}

void Writer::Flush() {
  Rep& r = *rep_;
  r.CheckError();
  if (r.closed) return;
  if (!r.started) r.Start();
  r.HandOver(true);
  r.CheckError();
}

void Writer::Close() {
  Rep& r = *rep_;
  r.CheckError();
  if (r.closed) return;
  r.closed = true;
  if (!r.started) r.Start();
  r.HandOver(true);
  r.Stop();
  r.CheckError();
}

void Writer::Reset(core::io::Writer& w) {
  Rep& r = *rep_;
  if (r.started) r.Stop();
  SetConcurrency(kDefaultBlockSize, kDefaultBlocks);
  r.Init(w, r.level);
}

}  // namespace tessel::pflate
