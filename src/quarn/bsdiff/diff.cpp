#include "quarn/bsdiff/diff.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/error_group.h"
#include "core/scope_exit.h"
#include "quarn/state/consumer.h"
#include "webrig/progress/format.h"

namespace quarn::bsdiff {
namespace {

using webrig::progress::FormatBytes;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBlockSize = 0x20000;  // 128 KiB of new data per scanned block
constexpr int kWorkersPerPartition = 12;
constexpr size_t kMatchQueue = 256;

core::Duration Since(Clock::time_point start) {
  return core::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Held: bytes allocated and still in use; total: bytes the allocator has
// taken from the system (the heap's high-water arena plus mapped blocks).
struct MemFigures {
  int64_t held = 0;
  int64_t total = 0;
};
MemFigures Memory() {
  struct mallinfo2 mi = ::mallinfo2();
  return {static_cast<int64_t>(mi.uordblks + mi.hblkhd), static_cast<int64_t>(mi.arena + mi.hblkhd)};
}
void MemoryLine(const char* text) {
  MemFigures m = Memory();
  std::fprintf(stderr, "%s: %s (%s total)\n", text, FormatBytes(m.held).c_str(), FormatBytes(m.total).c_str());
}

struct BlockWorkerState {
  core::Channel<bool> consumed{1};
  core::Channel<int64_t> work{1};
  core::Channel<Match> matches{kMatchQueue};
};

// The classic bsdiff scan of one block b (new bytes [a, a + L)) against
// the whole old data; sends the block's matches, then an eoc marker.
void ScanBlock(const PSA& psa, std::span<const uint8_t> o, std::span<const uint8_t> nw, int64_t a, int64_t L,
               const core::Context& ctx, const core::Channel<Match>& out) {
  const uint8_t* b = nw.data() + a;
  const int64_t n = static_cast<int64_t>(o.size());
  int64_t scan = 0, len = 0, pos = 0, lastscan = 0, lastpos = 0, lastoffset = 0;
  auto old_at = [&](int64_t i) { return i >= 0 && i < n; };

  while (scan < L) {
    int64_t oldscore = 0;
    scan += len;
    int64_t scsc = scan;
    while (scan < L) {
      SearchResult r = psa.Search(std::span<const uint8_t>(b + scan, static_cast<size_t>(L - scan)));
      pos = r.pos;
      len = r.len;
      for (; scsc < scan + len; ++scsc) {
        if (old_at(scsc + lastoffset) && o[static_cast<size_t>(scsc + lastoffset)] == b[scsc]) ++oldscore;
      }
      if ((len == oldscore && len != 0) || len > oldscore + 8) break;
      if (old_at(scan + lastoffset) && o[static_cast<size_t>(scan + lastoffset)] == b[scan]) --oldscore;
      ++scan;
    }
    if (len == oldscore && scan != L) continue;

    int64_t s = 0, best = 0, lenf = 0;
    for (int64_t i = 0; lastscan + i < scan && lastpos + i < n;) {
      if (o[static_cast<size_t>(lastpos + i)] == b[lastscan + i]) ++s;
      ++i;
      if (s * 2 - i > best * 2 - lenf) {
        best = s;
        lenf = i;
      }
    }

    int64_t lenb = 0;
    if (scan < L) {
      s = 0;
      best = 0;
      for (int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
        if (o[static_cast<size_t>(pos - i)] == b[scan - i]) ++s;
        if (s * 2 - i > best * 2 - lenb) {
          best = s;
          lenb = i;
        }
      }
    }

    if (lastscan + lenf > scan - lenb) {
      int64_t overlap = (lastscan + lenf) - (scan - lenb);
      s = 0;
      best = 0;
      int64_t lens = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (b[lastscan + lenf - overlap + i] == o[static_cast<size_t>(lastpos + lenf - overlap + i)]) ++s;
        if (b[scan - lenb + i] == o[static_cast<size_t>(pos - lenb + i)]) --s;
        if (s > best) {
          best = s;
          lens = i + 1;
        }
      }
      lenf += lens - overlap;
      lenb -= lens;
    }

    out.Send(ctx, Match{.addOldStart = lastpos, .addNewStart = a + lastscan, .addLength = lenf,
                        .copyEnd = a + scan - lenb});
    lastscan = scan - lenb;
    lastpos = pos - lenb;
    lastoffset = pos - scan;
  }
  out.Send(ctx, Match{.eoc = true});
}

}  // namespace

void DiffContext::RawBuffer::Free::operator()(uint8_t* p) const { std::free(p); }

// Reads r to its end into buf, failing before the buffer outgrows `limit`.
// Growth goes through realloc, which moves large blocks by remapping pages.
void DiffContext::ReadAllLimited(core::io::Reader& r, RawBuffer& buf, int64_t limit, const char* what) {
  buf.size = 0;
  // A seekable input tells its length, so the buffer is allocated once:
  // growing by copies would leave the heap holding every smaller copy.
  int64_t expect = -1;
  if (auto* seeker = dynamic_cast<core::io::Seeker*>(&r)) {
    try {
      int64_t cur = seeker->Seek(0, core::io::Whence::kCurrent);
      int64_t end = seeker->Seek(0, core::io::Whence::kEnd);
      seeker->Seek(cur, core::io::Whence::kStart);
      expect = std::max<int64_t>(end - cur, 0);
    } catch (const core::Error&) {
      expect = -1;  // a pipe or the like: grow as the bytes come
    }
  }
  if (expect > limit) {
    throw core::Errorf("bsdiff: {} data of {} exceeds the memory limit of {}", what, FormatBytes(expect),
                       FormatBytes(limit));
  }
  for (;;) {
    if (buf.cap - buf.size < 32768) {
      size_t grow = std::max<size_t>(buf.cap, 1 << 20);
      if (expect >= 0 && buf.size == 0 && static_cast<size_t>(expect) + 32768 > buf.cap) {
        // One byte of room beyond the length lets the end be seen without
        // another growth.
        grow = static_cast<size_t>(expect) + 32768 - buf.cap;
      }
      if (static_cast<int64_t>(buf.cap + grow) > limit) {
        grow = static_cast<size_t>(std::max<int64_t>(limit - static_cast<int64_t>(buf.cap), 0));
        if (grow == 0) throw core::Errorf("bsdiff: {} data exceeds the memory limit of {}", what, FormatBytes(limit));
      }
      void* p = std::realloc(buf.data.get(), buf.cap + grow);
      if (p == nullptr) throw core::Errorf("bsdiff: no memory for {} of {} data", FormatBytes(int64_t(buf.cap + grow)), what);
      (void)buf.data.release();
      buf.data.reset(static_cast<uint8_t*>(p));
      buf.cap += grow;
    }
    auto span = core::io::ByteSpan(reinterpret_cast<std::byte*>(buf.data.get()) + buf.size, buf.cap - buf.size);
    size_t got = r.Read(span);
    if (got == 0) break;
    buf.size += got;
  }
}

int64_t AvailableMemory() {
  int64_t avail = INT64_MAX / 4;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    int64_t kb = 0;
    std::string unit;
    while (meminfo >> key >> kb) {
      std::getline(meminfo, unit);
      if (key == "MemAvailable:") {
        avail = kb * 1024;
        break;
      }
    }
  }
  // A cgroup limit counts only when this process's cgroup (v2) has one.
  std::ifstream cg("/proc/self/cgroup");
  std::string line;
  while (std::getline(cg, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    std::string dir = "/sys/fs/cgroup" + line.substr(3);
    std::ifstream max_f(dir + "/memory.max");
    std::ifstream cur_f(dir + "/memory.current");
    std::string max_s;
    int64_t cur = 0;
    if (max_f >> max_s && max_s != "max" && cur_f >> cur) {
      int64_t max_v = std::strtoll(max_s.c_str(), nullptr, 10);
      if (max_v > 0) avail = std::min(avail, std::max<int64_t>(max_v - cur, 0));
    }
  }
  return avail;
}

namespace {

// What Do may hold: what its buffers already have (`held`) plus most of
// what the system can still give, so that a too-large input is a clear
// error rather than an allocation failure or the OOM killer.
int64_t MemoryLimitFrom(int64_t configured, int64_t held) {
  int64_t limit = configured;
  if (limit <= 0) {
    limit = held + AvailableMemory() / 10 * 9;
  }
  return limit;
}

// Refuses inputs whose suffix array and scan buffers would not fit.
void CheckFits(int64_t n, int64_t new_len, int64_t limit) {
  int64_t need = n + new_len + SuffixArrayBytes(n) + 2 * kBlockSize;
  if (need > limit) {
    throw core::Errorf("bsdiff: old data of {} and new data of {} need {}, which exceeds the memory limit of {}",
                       FormatBytes(n), FormatBytes(new_len), FormatBytes(need), FormatBytes(limit));
  }
}

PSA SortOld(const state::Consumer* consumer, int p, std::span<const uint8_t> o, SuffixStorage& storage,
            DiffStats* stats) {
  state::ProgressLabel(consumer, fmt::format("Sorting {}...", FormatBytes(int64_t(o.size()))));
  state::Progress(consumer, 0);
  auto sort_start = Clock::now();
  PSA psa = NewPSA(p, o, storage);
  if (stats != nullptr) stats->TimeSpentSorting = stats->TimeSpentSorting + Since(sort_start);
  return psa;
}

// The new data cut into blocks, and the workers that scan them.
struct BlockPlan {
  int64_t block = kBlockSize;
  int64_t blocks = 0;
  int64_t workers = 0;
};

BlockPlan PlanBlocks(int64_t new_len, int p) {
  int64_t block = kBlockSize;
  int64_t blocks = (new_len + block - 1) / block;
  if (blocks < p && new_len > 0) {
    // Fewer blocks than partitions: smaller blocks, but at least one byte.
    block = std::max<int64_t>(new_len / p, 1);
    blocks = (new_len + block - 1) / block;
  }
  const int64_t workers = std::min<int64_t>(blocks, int64_t{kWorkersPerPartition} * p);
  return BlockPlan{.block = block, .blocks = blocks, .workers = workers};
}

// A worker: scans the blocks handed to it until its work queue closes.
void ScanBlocks(const PSA& psa, std::span<const uint8_t> o, std::span<const uint8_t> nw, int64_t new_len,
                const BlockPlan& plan, BlockWorkerState& st, const core::Context& scan) {
  const int64_t block = plan.block;
  const int64_t blocks = plan.blocks;
  while (std::optional<int64_t> i = st.work.Receive(scan)) {
    int64_t start = *i * block;
    int64_t len = *i == blocks - 1 ? new_len - start : block;
    ScanBlock(psa, o, nw, start, len, scan, st.matches);
  }
}

// Hands block i to worker i % workers once that worker's previous block
// was consumed.
void HandOutBlocks(const BlockPlan& plan, std::vector<BlockWorkerState>& states, const core::Context& scan) {
  const int64_t blocks = plan.blocks;
  const int64_t workers = plan.workers;
  for (int64_t i = 0; i < blocks; ++i) {
    BlockWorkerState& st = states[static_cast<size_t>(i % workers)];
    if (!st.consumed.Receive(scan)) return;
    st.work.Send(scan, i);
  }
  for (auto& st : states) st.work.Close();
}

// Passes the workers' matches on to the main queue in block order.
void CollectInOrder(const state::Consumer* consumer, const BlockPlan& plan, std::vector<BlockWorkerState>& states,
                    core::Channel<Match>& main_queue, const core::Context& scan) {
  const int64_t blocks = plan.blocks;
  const int64_t workers = plan.workers;
  for (int64_t i = 0; i < blocks; ++i) {
    state::Progress(consumer, static_cast<double>(i) / static_cast<double>(blocks));
    BlockWorkerState& st = states[static_cast<size_t>(i % workers)];
    for (;;) {
      std::optional<Match> m = st.matches.Receive(scan);
      if (!m || m->eoc) break;
      main_queue.Send(scan, *m);
    }
    st.consumed.Send(scan, true);
  }
  main_queue.Close();
}

// Controls in new-data order, on the calling thread: each match's control
// goes out when the next match arrives, because its seek leads to the next
// match's old start. `c` is the one record handed to write_message.
void WriteControls(core::Channel<Match>& main_queue, const core::Context& scan, std::span<const uint8_t> o,
                   std::span<const uint8_t> nw, const WriteMessageFunc& write_message, wire::Control& c,
                   DiffStats* stats) {
  c.Reset();
  std::optional<Match> prev;
  while (std::optional<Match> m = main_queue.Receive(scan)) {
    if (prev) {
      c.Seek = m->addOldStart - (prev->addOldStart + prev->addLength);
      write_message(c);
    }
    c.Add.resize(static_cast<size_t>(m->addLength));
    const uint8_t* nsrc = nw.data() + m->addNewStart;
    const uint8_t* osrc = o.data() + m->addOldStart;
    auto* add = reinterpret_cast<uint8_t*>(c.Add.data());
    for (int64_t k = 0; k < m->addLength; ++k) add[k] = static_cast<uint8_t>(nsrc[k] - osrc[k]);
    const int64_t copy_start = m->addNewStart + m->addLength;
    c.Copy.assign(reinterpret_cast<const std::byte*>(nw.data() + copy_start),
                  reinterpret_cast<const std::byte*>(nw.data() + m->copyEnd));
    c.Seek = 0;
    c.Eof = false;
    if (stats != nullptr) stats->BiggestAdd = std::max<int64_t>(stats->BiggestAdd, m->addLength);
    prev = m;
  }
  c.Seek = 0;
  write_message(c);
  c.Reset();
  c.Eof = true;
  write_message(c);
}

}  // namespace

void DiffContext::Do(core::io::Reader& old_reader, core::io::Reader& new_reader, const WriteMessageFunc& write_message,
                     const state::Consumer* consumer) {
  if (MeasureMem) MemoryLine("\nAllocated bytes at start of bsdiff");
  const int64_t limit = MemoryLimitFrom(MemoryLimit, static_cast<int64_t>(obuf_.cap + nbuf_.cap) + I_.size);
  ReadAllLimited(old_reader, obuf_, limit, "old");
  ReadAllLimited(new_reader, nbuf_, limit - static_cast<int64_t>(obuf_.size), "new");
  const int64_t n = static_cast<int64_t>(obuf_.size);
  const int64_t new_len = static_cast<int64_t>(nbuf_.size);
  CheckFits(n, new_len, limit);

  core::ContextAndCancel cc = core::WithCancel(core::Background());
  const core::Context& ctx = cc.ctx;
  core::CancelFunc& cancel = cc.cancel;
  core::Channel<Match> main_queue(kMatchQueue);
  if (MeasureMem) MemoryLine("\nAllocated bytes after ReadAll");

  int p = Partitions;
  if (p <= 0 || p >= n - 1) p = 1;
  std::span<const uint8_t> o(obuf_.data.get(), obuf_.size);
  std::span<const uint8_t> nw(nbuf_.data.get(), nbuf_.size);
  PSA psa = SortOld(consumer, p, o, I_, Stats);
  if (MeasureMem) MemoryLine("\nAllocated bytes after qsufsort");

  state::ProgressLabel(consumer, fmt::format("Preparing to scan {}...", FormatBytes(new_len)));
  state::Progress(consumer, 0);
  auto scan_start = Clock::now();
  const BlockPlan plan = PlanBlocks(new_len, p);
  std::vector<BlockWorkerState> states(static_cast<size_t>(plan.workers));
  for (auto& st : states) st.consumed.Send(true);
  {
    // Declared after the queues, so its threads are joined before anything
    // they use goes away; its context ends on a helper's first failure.
    core::ErrorGroup helpers(ctx);
    const core::Context& scan = helpers.Ctx();
    // Destroyed before `helpers`: every way out of this scope first ends
    // the queues, so no join waits on a thread blocked on one.
    core::ScopeExit cancel_on_exit([&cancel] { cancel(); });
    for (int64_t w = 0; w < plan.workers; ++w) {
      helpers.Go([&, w] { ScanBlocks(psa, o, nw, new_len, plan, states[static_cast<size_t>(w)], scan); });
    }
    helpers.Go([&] { HandOutBlocks(plan, states, scan); });

    if (MeasureMem) MemoryLine("\nAllocated bytes after scan-prepare");
    state::ProgressLabel(consumer, fmt::format("Scanning {} ({} blocks of {})...", FormatBytes(new_len), plan.blocks,
                                               FormatBytes(plan.block)));
    helpers.Go([&] { CollectInOrder(consumer, plan, states, main_queue, scan); });

    try {
      WriteControls(main_queue, scan, o, nw, write_message, ctrl_, Stats);
    } catch (...) {
      // A helper's failure ends `scan`; report it rather than the
      // cancellation it caused here. Ours ends the helpers.
      cancel();
      try {
        helpers.Wait();
      } catch (const core::Error& e) {
        if (!core::Is(e, core::ErrCanceled())) throw;
      }
      throw;
    }
    helpers.Wait();
  }

  if (Stats != nullptr) Stats->TimeSpentScanning = Stats->TimeSpentScanning + Since(scan_start);
  if (MeasureMem) {
    MemFigures m = Memory();
    state::Debugf(consumer, "\nAllocated bytes after scan: {} ({} total)", FormatBytes(m.held), FormatBytes(m.total));
    MemoryLine("\nAllocated bytes after scan");
  }
}

}  // namespace quarn::bsdiff
