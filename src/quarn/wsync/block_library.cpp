#include "quarn/wsync/block_library.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "quarn/wsync/wsync.h"

namespace quarn::wsync {
namespace {

// Lists up to this long are walked as they are; longer ones (zero-filled or
// repetitive builds give lists of thousands) get an index that answers the
// same first match in constant time.
constexpr size_t kLinearLimit = 8;

using Digest = std::array<std::byte, kStrongHashSize>;

struct Key {
  int64_t file;  // -1 in the index of all files
  int32_t short_size;
  Digest digest;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    uint64_t head;
    std::memcpy(&head, k.digest.data(), sizeof head);
    return size_t(head ^ (uint64_t(k.file) * 0x9E3779B97F4A7C15ULL) ^ (uint64_t(uint32_t(k.short_size)) << 17));
  }
};

struct Index {
  std::unordered_set<int32_t> short_sizes;
  // First position, in list order, of each (short size, digest), over all
  // files (file -1) and per file.
  std::unordered_map<Key, size_t, KeyHash> first;
};

struct Entry {
  std::vector<BlockHash> list;
  std::unique_ptr<Index> index;
};

bool SameDigest(const std::vector<std::byte>& strong, const Digest& digest) {
  return strong.size() == digest.size() && std::memcmp(strong.data(), digest.data(), digest.size()) == 0;
}

std::unique_ptr<Index> BuildIndex(const std::vector<BlockHash>& list) {
  auto index = std::make_unique<Index>();
  for (size_t i = 0; i < list.size(); ++i) {
    const BlockHash& h = list[i];
    index->short_sizes.insert(h.ShortSize);
    if (h.StrongHash.size() != kStrongHashSize) continue;  // can never match a window
    Key key{-1, h.ShortSize, {}};
    std::memcpy(key.digest.data(), h.StrongHash.data(), kStrongHashSize);
    index->first.try_emplace(key, i);
    key.file = h.FileIndex;
    index->first.try_emplace(key, i);
  }
  return index;
}

}  // namespace

struct BlockLibrary::Rep {
  std::unordered_map<uint32_t, Entry> hash_lookup;
  // One bit per slot of a multiplicative hash of the weak hash (the same
  // as MayContain's): most windows of a scan miss there without touching
  // the map.
  std::vector<uint64_t> filter;
  int filter_shift = 64;

  size_t Slot(uint32_t weak) const {
    return size_t((uint64_t(weak) * 0x9E3779B97F4A7C15ULL) >> filter_shift);
  }
};

BlockLibrary::BlockLibrary() : rep_(std::make_shared<const Rep>()) {}

BlockLibrary::BlockLibrary(std::vector<BlockHash> hashes) {
  auto rep = std::make_shared<Rep>();
  for (auto& h : hashes) {
    uint32_t weak = h.WeakHash;
    rep->hash_lookup[weak].list.push_back(std::move(h));
  }
  for (auto& [weak, entry] : rep->hash_lookup) {
    if (entry.list.size() > kLinearLimit) entry.index = BuildIndex(entry.list);
  }
  if (!rep->hash_lookup.empty()) {
    // About 16 bits per distinct weak hash, at least one word.
    uint64_t bits = std::bit_ceil(std::max<uint64_t>(64, uint64_t(rep->hash_lookup.size()) * 16));
    bits = std::min<uint64_t>(bits, uint64_t(1) << 32);
    int log2 = std::countr_zero(bits);
    rep->filter_shift = 64 - log2;
    rep->filter.assign(size_t(bits / 64), 0);
    for (const auto& [weak, entry] : rep->hash_lookup) {
      size_t slot = rep->Slot(weak);
      rep->filter[slot >> 6] |= uint64_t(1) << (slot & 63);
    }
  }
  if (!rep->filter.empty()) {
    filter_ = rep->filter.data();
    filter_shift_ = rep->filter_shift;
  }
  rep_ = std::move(rep);
}

const std::vector<BlockHash>* BlockLibrary::Candidates(uint32_t weak) const {
  auto it = rep_->hash_lookup.find(weak);
  return it == rep_->hash_lookup.end() ? nullptr : &it->second.list;
}

const BlockHash* BlockLibrary::FindUniqueHash(uint32_t weak, core::io::ConstByteSpan window,
                                              int32_t short_size, int64_t preferred_file_index,
                                              Context& ctx) const {
  if (window.empty() || !MayContain(weak)) return nullptr;
  auto it = rep_->hash_lookup.find(weak);
  if (it == rep_->hash_lookup.end()) return nullptr;
  const Entry& entry = it->second;

  if (entry.index) {
    const Index& index = *entry.index;
    ++ctx.candidates_examined_;
    if (!index.short_sizes.contains(short_size)) return nullptr;
    Key key{preferred_file_index, short_size, ctx.UniqueHash(window)};
    if (preferred_file_index != -1) {
      ++ctx.candidates_examined_;
      if (auto found = index.first.find(key); found != index.first.end()) return &entry.list[found->second];
    }
    key.file = -1;
    ++ctx.candidates_examined_;
    auto found = index.first.find(key);
    return found == index.first.end() ? nullptr : &entry.list[found->second];
  }

  std::optional<Digest> digest;
  auto matches = [&](const BlockHash& h) {
    if (h.ShortSize != short_size) return false;
    if (!digest) digest = ctx.UniqueHash(window);
    return SameDigest(h.StrongHash, *digest);
  };
  if (preferred_file_index != -1) {
    for (const BlockHash& h : entry.list) {
      ++ctx.candidates_examined_;
      if (h.FileIndex == preferred_file_index && matches(h)) return &h;
    }
  }
  for (const BlockHash& h : entry.list) {
    ++ctx.candidates_examined_;
    if (matches(h)) return &h;
  }
  return nullptr;
}

}  // namespace quarn::wsync
