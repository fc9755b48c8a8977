#include "quarn/bsdiff/lrufile/lrufile.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quarn::bsdiff::lrufile {
namespace {

// Map of fixed capacity kept in order of use; every entry that leaves it,
// by eviction or by Clear, is reported to the callback.
template <class K, class V>
class LruMap {
 public:
  using EvictFunc = std::function<void(const K&, const V&)>;
  LruMap(size_t capacity, EvictFunc on_evict) : capacity_(capacity), on_evict_(std::move(on_evict)) {
    index_.reserve(capacity);
  }

  // The value of `key`, made the most recently used; nullptr when absent.
  const V* Get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Adds `key` as the most recently used entry, evicting the least
  // recently used one first when full. REQUIRES: key is absent.
  void Add(const K& key, V value) {
    if (index_.size() >= capacity_) RemoveOldest();
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
  }

  bool Full() const { return index_.size() >= capacity_; }

  void RemoveOldest() {
    if (order_.empty()) return;
    auto last = std::prev(order_.end());
    std::pair<K, V> entry = std::move(*last);
    index_.erase(entry.first);
    order_.erase(last);
    on_evict_(entry.first, entry.second);
  }

  void Clear() {
    while (!order_.empty()) RemoveOldest();
  }

 private:
  size_t capacity_;
  EvictFunc on_evict_;
  std::list<std::pair<K, V>> order_;  // most recently used first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

class LruFile final : public File {
 public:
  LruFile(int64_t chunk_size, int num_entries)
      : chunk_size_(chunk_size),
        num_entries_(num_entries),
        // Not initialised: a slot's bytes are read only after its fill.
        storage_(new std::byte[static_cast<size_t>(chunk_size) * static_cast<size_t>(num_entries)]),
        allocations_(static_cast<size_t>(num_entries), 0),
        unused_(num_entries),
        lru_(static_cast<size_t>(num_entries), [this](const int64_t&, const int& slot) { OnEvict(slot); }) {
    // No slot is free before the first Reset: a Read then reports the
    // internal error instead of reading a source that is not there.
  }

  void Reset(core::io::ReadSeeker& rs) override {
    int64_t size = rs.Seek(0, core::io::Whence::kEnd);
    size_ = size;
    offset_ = 0;
    rs_ = &rs;
    // Positioned reads where the source has them: one call per chunk.
    ra_ = dynamic_cast<core::io::ReaderAt*>(&rs);
    lru_.Clear();
    std::fill(allocations_.begin(), allocations_.end(), -1);
    // Every slot free again, without touching them one by one: the applier
    // resets once per file and most files use a few slots.
    free_.clear();
    unused_ = 0;
    stats_ = {};
  }

  size_t Read(core::io::ByteSpan buf) override {
    size_t n = 0;
    int64_t r = static_cast<int64_t>(buf.size());
    while (r > 0) {
      int64_t c = offset_ / chunk_size_;
      int64_t k = offset_ % chunk_size_;
      const std::byte* chunk = GetChunk(c);
      int64_t chunk_start = c * chunk_size_;
      int64_t valid = std::min(chunk_start + chunk_size_, size_) - chunk_start;
      int64_t end = 0;
      bool at_end = false;
      if (k + r <= valid) {
        end = k + r;
      } else {
        end = valid;
        at_end = chunk_start + chunk_size_ > size_;
      }
      int64_t amount = std::max<int64_t>(0, end - k);
      if (amount > 0) std::memcpy(buf.data() + n, chunk + k, static_cast<size_t>(amount));
      offset_ += amount;
      n += static_cast<size_t>(amount);
      r -= amount;
      if (at_end) return n;
    }
    return n;
  }

  int64_t Seek(int64_t offset, core::io::Whence whence) override {
    int64_t target = 0;
    switch (whence) {
      case core::io::Whence::kStart:
        target = offset;
        break;
      case core::io::Whence::kCurrent:
        if (__builtin_add_overflow(offset_, offset, &target)) target = INT64_MIN;
        break;
      case core::io::Whence::kEnd:
        if (__builtin_add_overflow(size_, offset, &target)) target = INT64_MIN;
        break;
      default:
        throw core::Errorf("invalid whence: {}", static_cast<int>(whence));
    }
    if (target < 0 || target > size_) {
      offset_ = 0;
      throw core::Errorf("invalid seek to {}, must be in [{},{}]", target, 0, size_);
    }
    offset_ = target;
    return offset_;
  }

  Stats GetStats() const override { return stats_; }

 private:
  const std::byte* Slot(int s) const { return storage_.get() + static_cast<size_t>(s) * static_cast<size_t>(chunk_size_); }
  std::byte* Slot(int s) { return storage_.get() + static_cast<size_t>(s) * static_cast<size_t>(chunk_size_); }

  void OnEvict(int slot) {
    allocations_[static_cast<size_t>(slot)] = -1;
    free_.push_back(slot);
  }

  const std::byte* GetChunk(int64_t c) {
    if (const int* slot = lru_.Get(c)) {
      ++stats_.Hits;
      return Slot(*slot);
    }
    ++stats_.Misses;
    if (lru_.Full()) lru_.RemoveOldest();
    int slot = 0;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else if (unused_ < num_entries_) {
      slot = unused_++;
    } else {
      throw core::New("internal error: could not find room in lrufile cache");
    }
    lru_.Add(c, slot);
    allocations_[static_cast<size_t>(slot)] = c;
    std::byte* dst = Slot(slot);
    // Until the fill succeeds the slot's bytes are not those of chunk c;
    // drop the entry again if the source fails.
    try {
      const int64_t at = c * chunk_size_;
      // Past the end of the file nothing is read (a slot's bytes there are
      // never lent).
      const size_t want = static_cast<size_t>(std::clamp<int64_t>(size_ - at, 0, chunk_size_));
      size_t have = 0;
      if (ra_ == nullptr) rs_->Seek(at, core::io::Whence::kStart);
      while (have < want) {
        const core::io::ByteSpan rest(dst + have, want - have);
        size_t got = ra_ != nullptr ? ra_->ReadAt(rest, at + static_cast<int64_t>(have)) : rs_->Read(rest);
        if (got == 0) break;
        have += got;
      }
    } catch (...) {
      lru_.Clear();
      throw;
    }
    return dst;
  }

  int64_t chunk_size_;
  int num_entries_;
  core::io::ReadSeeker* rs_ = nullptr;
  core::io::ReaderAt* ra_ = nullptr;
  int64_t size_ = 0;
  int64_t offset_ = 0;
  std::unique_ptr<std::byte[]> storage_;
  std::vector<int64_t> allocations_;
  std::vector<int> free_;  // slots given back by eviction
  int unused_;              // slots [unused_, num_entries_) never filled since the last Reset
  LruMap<int64_t, int> lru_;
  Stats stats_;
};

}  // namespace

std::unique_ptr<File> New(int64_t chunk_size, int num_entries) {
  if (num_entries <= 0) throw core::Errorf("lrufile: number of entries must be positive, got {}", num_entries);
  if (chunk_size <= 0) throw core::Errorf("lrufile: chunk size must be positive, got {}", chunk_size);
  return std::make_unique<LruFile>(chunk_size, num_entries);
}

}  // namespace quarn::bsdiff::lrufile
