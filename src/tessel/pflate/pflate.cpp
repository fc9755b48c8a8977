#include "tessel/pflate/pflate.h"

#include <zlib.h>

#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"

namespace tessel::pflate {

namespace {

using Buffer = std::vector<std::byte>;

// One handed-over block, in input order.
struct Result {
  bool done = false;            // compression ended (bytes empty when it failed)
  bool failed = false;
  Buffer bytes;
  size_t len = 0;               // bytes of `bytes` that hold the output
  bool written = false;         // the ordered writer finished with it
};

struct ZStreamDeleter {
  void operator()(z_stream* z) const {
    deflateEnd(z);
    delete z;
  }
};
using ZStream = std::unique_ptr<z_stream, ZStreamDeleter>;

// What the writer's threads share; one mutex and one condition cover the
// queue, the results and the recorded error (events are per block, rare).
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Error> err;
  std::deque<std::shared_ptr<Result>> results;
  bool results_closed = false;
  int running = 0;  // block-compression tasks

  int level = 5;
  std::vector<ZStream> compressors;
  std::vector<Buffer> dst_pool;

  void PushError(const core::Error& e) {
    std::lock_guard lock(mu);
    if (!err) err = e;
    cv.notify_all();
  }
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
void Deflate(z_stream* z, Buffer& out, size_t& used, int flush) {
  for (;;) {
    if (out.size() - used < 64) out.resize(out.size() * 2 + 4096);
    z->next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z->avail_out = uInt(out.size() - used);
    int rc = deflate(z, flush);
    used = out.size() - z->avail_out;
    if (rc == Z_STREAM_ERROR) throw core::New("pflate: deflate failed");
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z->avail_in == 0 && z->avail_out > 0)) return;
  }
}

void CompressBlock(std::shared_ptr<Shared> s, std::shared_ptr<const Buffer> in,
                   std::shared_ptr<const Buffer> dict_buf, size_t dict_off, size_t dict_len,
                   std::shared_ptr<Result> res, bool last) {
  Buffer out;
  ZStream z;
  {
    std::lock_guard lock(s->mu);
    if (!s->dst_pool.empty()) {
      out = std::move(s->dst_pool.back());
      s->dst_pool.pop_back();
    }
    if (!s->compressors.empty()) {
      z = std::move(s->compressors.back());
      s->compressors.pop_back();
    }
  }
  if (out.size() < in->size() + in->size() / 16 + 64) out.resize(in->size() + in->size() / 16 + 64);
  size_t used = 0;
  bool ok = true;
  try {
    if (!z) z = NewCompressor(s->level);
    if (deflateReset(z.get()) != Z_OK) throw core::New("pflate: deflate reset failed");
    if (dict_len > 0 &&
        deflateSetDictionary(z.get(), reinterpret_cast<const Bytef*>(dict_buf->data() + dict_off),
                             uInt(dict_len)) != Z_OK) {
      throw core::New("pflate: setting the dictionary failed");
    }
    z->next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in->data()));
    z->avail_in = uInt(in->size());
    Deflate(z.get(), out, used, Z_SYNC_FLUSH);
    if (last) Deflate(z.get(), out, used, Z_FINISH);
  } catch (const core::Error& e) {
    ok = false;
    z.reset();
    s->PushError(e);
  }
  std::lock_guard lock(s->mu);
  if (z) s->compressors.push_back(std::move(z));
  res->done = true;
  res->failed = !ok;
  if (ok) {
    res->bytes = std::move(out);
    res->len = used;
  }
  s->running--;
  s->cv.notify_all();
}

void OrderedWriter(std::shared_ptr<Shared> s, core::io::Writer* w) {
  for (;;) {
    std::shared_ptr<Result> res;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return !s->results.empty() || s->results_closed; });
      if (s->results.empty()) return;
      res = s->results.front();
      s->results.pop_front();
      s->cv.notify_all();  // room in the queue
      s->cv.wait(lock, [&] { return res->done; });
    }
    bool failed = false;
    if (!res->failed && res->len > 0) {
      try {
        w->Write(core::io::ConstByteSpan(res->bytes).first(res->len));
      } catch (const core::Error& e) {
        s->PushError(e);
        failed = true;
      }
    }
    std::lock_guard lock(s->mu);
    if (!res->failed) s->dst_pool.push_back(std::move(res->bytes));
    res->written = true;
    s->cv.notify_all();
    if (failed) return;
  }
}

}  // namespace

struct Writer::Rep {
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  core::io::Writer* w = nullptr;
  int block_size = kDefaultBlockSize;
  int blocks = kDefaultBlocks;
  bool started = false;
  bool closed = false;
  std::shared_ptr<Buffer> current;
  std::shared_ptr<const Buffer> prev;  // the block handed over before, for its tail
  std::thread writer;

  void CheckError() {
    std::lock_guard lock(s->mu);
    if (s->err) throw *s->err;
  }

  void Start() {
    started = true;
    {
      std::lock_guard lock(s->mu);
      s->results_closed = false;
      s->results.clear();
    }
    writer = std::thread(OrderedWriter, s, w);
    current = std::make_shared<Buffer>();
    current->reserve(size_t(block_size));
  }

  // Closes the result queue and waits for the ordered writer and every
  // compression task.
  void Stop() {
    {
      std::lock_guard lock(s->mu);
      s->results_closed = true;
      s->cv.notify_all();
    }
    if (writer.joinable()) writer.join();
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->running == 0; });
  }

  void HandOver(bool wait) {
    auto res = std::make_shared<Result>();
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->results.size() < size_t(blocks) || s->err; });
      if (s->err) return;
      s->results.push_back(res);
      s->running++;
      s->cv.notify_all();
    }
    std::shared_ptr<const Buffer> in = std::move(current);
    size_t dict_len = 0, dict_off = 0;
    if (prev && prev->size() > size_t(kDictSize)) {
      dict_len = size_t(kDictSize);
      dict_off = prev->size() - dict_len;
    }
    std::thread(CompressBlock, s, in, prev, dict_off, dict_len, res, closed).detach();
    prev = in->size() > size_t(kDictSize) ? in : nullptr;
    current = std::make_shared<Buffer>();
    current->reserve(size_t(block_size));
    if (wait) {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return res->written || s->err; });
    }
  }

  void Init(core::io::Writer& out, int lvl) {
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->running == 0; });
      s->err.reset();
      s->results.clear();
      s->results_closed = false;
      if (s->level != lvl) s->compressors.clear();
      s->level = lvl;
    }
    w = &out;
    started = false;
    closed = false;
    current.reset();
    prev.reset();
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
  if (block_size != rep_->block_size) {
    std::lock_guard lock(rep_->s->mu);
    rep_->s->dst_pool.clear();
  }
  rep_->block_size = block_size;
  rep_->blocks = blocks;
}

void Writer::Write(core::io::ConstByteSpan data) {
  Rep& r = *rep_;
  r.CheckError();
  if (r.closed) throw core::New("pflate: write after close");
  if (!r.started) r.Start();
  while (!data.empty()) {
    size_t take = std::min(data.size(), size_t(r.block_size) - r.current->size());
    r.current->insert(r.current->end(), data.begin(), data.begin() + std::ptrdiff_t(take));
    data = data.subspan(take);
    if (r.current->size() == size_t(r.block_size)) {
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
  r.started = false;
  SetConcurrency(kDefaultBlockSize, kDefaultBlocks);
  r.Init(w, r.s->level);
}

}  // namespace tessel::pflate
