/*
 * Checks file data against a signature, block by block, while it is written on to another pool.
 * The first GetWriter divides the signature's flat list of hashes into one group per file, and
 * later writers reuse that division. Each writer is a chain: the drip writer cuts the data into
 * blocks and has them checked, and the on-close writer below it passes them to the storing pool
 * and reports the end. One checker serves both layers and counts the blocks itself, so a file has
 * to be written from its start and in order.
 */
#include "quarn/pwr/validating_pool.h"

#include <cassert>
#include <cstring>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.h"
#include "quarn/pwr/drip/drip.h"
#include "quarn/pwr/onclose/onclose.h"

namespace quarn::pwr {

namespace {


std::string Hex(core::io::ConstByteSpan b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (std::byte x : b) fmt::format_to(std::back_inserter(out), "{:02x}", unsigned(x));
  return out;
}

}  // namespace

// The per-writer state shared by the drip writer's check and the on-close
// writer's actions.
class ValidatingPool::BlockChecker {
 public:
  BlockChecker(ValidatingPool& pool, int64_t index, std::unique_ptr<WoundSink> sink)
      : pool_(pool), index_(index), size_(pool.Container->Files[size_t(index)].Size),
        group_(pool.groups_[size_t(index)]), sink_(std::move(sink)) {}

  void Check(core::io::ConstByteSpan d) {
    const int64_t start = block_ * wsync::kBlockSize;
    // A block that would end past the file's size gets the remainder. For 200,000 bytes block 3
    // would end at 262144, so its length is 200000 % 65536 = 3392 and its range is 196608 to
    // 200000.
    const int64_t length = (block_ + 1) * wsync::kBlockSize <= size_ ? wsync::kBlockSize : size_ % wsync::kBlockSize;
    enum { kOk, kWeak, kStrong, kTooLarge } result = kOk;
    uint32_t weak = wsync::WeakHash(d);
    const wsync::BlockHash* expected = nullptr;
    std::array<std::byte, wsync::kStrongHashSize> strong{};
    // Past the group there is no hash to compare with. A file with a group of length 0, such as
    // one the signature does not list, fails here with its first block.
    if (uint64_t(block_) < group_.second) {
      expected = &pool_.Signature->Hashes[group_.first + size_t(block_)];
      if (weak != expected->WeakHash) {
        result = kWeak;
      } else {
        // MD5 only when the cheap hash agrees.
        strong = pool_.hasher_->UniqueHash(d);
        // The lengths are compared first, so that memcmp never reads past a shorter hash from the
        // signature.
        if (expected->StrongHash.size() != strong.size() ||
            std::memcmp(expected->StrongHash.data(), strong.data(), strong.size()) != 0) {
          result = kStrong;
        }
      }
    } else {
      result = kTooLarge;
    }
    // With a sink nothing is thrown for a bad block: the result goes out as a wound and writing
    // continues. Good blocks are sent as well, as markers.
    if (sink_) {
      Wound w;
      w.Index = index_;
      w.Start = start;
      w.End = start + length;
      w.Kind = result == kOk ? WoundKind::CLOSED_FILE : WoundKind::FILE;
      sink_->Send(std::move(w));
    } else if (result != kOk) {
      const std::string& path = pool_.Container->Files[size_t(index_)].Path;
      switch (result) {
        case kWeak:
          throw core::Errorf("{}: at block {}, expected weak hash {:x}, got {:x}", path, block_,
                             expected->WeakHash, weak);
        case kStrong:
          throw core::Errorf("{}: at block {}, expected strong hash {}, got {}", path, block_,
                             Hex(expected->StrongHash), Hex(strong));
        default:
          throw core::Errorf("{}: too large ({} blocks, tried to look up hash {})", path,
                             group_.second, block_);
      }
    }
    // Not reached when a bad block throws, so the count then stays at that block.
    ++block_;
  }

  void CloseSink() {
    if (sink_) sink_->Close();
  }

 private:
  ValidatingPool& pool_;
  int64_t index_;
  int64_t size_;
  std::pair<size_t, size_t> group_;
  std::unique_ptr<WoundSink> sink_;
  int64_t block_ = 0;
};

ValidatingPool::ValidatingPool() = default;
ValidatingPool::~ValidatingPool() = default;

void ValidatingPool::Close() { Pool->Close(); }
int64_t ValidatingPool::GetSize(int64_t file_index) { return Pool->GetSize(file_index); }
core::io::ReadSeeker& ValidatingPool::GetReadSeeker(int64_t file_index) {
  return Pool->GetReadSeeker(file_index);
}
core::io::Reader& ValidatingPool::GetReader(int64_t file_index) {
  return Pool->GetReadSeeker(file_index);
}

void ValidatingPool::BuildGroups() {
  const auto& files = Container->Files;
  groups_.assign(files.size(), {0, 0});
  // The keys are views into Container's paths and hold only while it is unchanged, which is the
  // length of this call. If a path occurs twice, emplace keeps the first index.
  std::unordered_map<std::string_view, size_t> by_path;
  const bool same = Container == &Signature->Container;
  if (!same) {
    by_path.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) by_path.emplace(files[i].Path, i);
  }
  // The first hash of the current file. Sizes 200000, 0 and 3 give the groups {0, 4}, none and {5,
  // 1}, and j ends at 6, the number of hashes the signature must have.
  size_t j = 0;
  const auto& sig_files = Signature->Container.Files;
  for (size_t k = 0; k < sig_files.size(); ++k) {
    const int64_t s = sig_files[k].Size;
    if (s <= 0) {
      ++j;  // an empty file owns one hash and gets no group
      continue;
    }
    const size_t n = size_t((s + wsync::kBlockSize - 1) / wsync::kBlockSize);
    std::optional<size_t> idx;
    if (same) {
      idx = k;
    } else if (auto it = by_path.find(sig_files[k].Path); it != by_path.end()) {
      idx = it->second;
    }
    // A signature file missing from Container owns its hashes but gives
    // them to nobody.
    if (idx) groups_[*idx] = {j, n};
    j += n;
  }
  if (j != Signature->Hashes.size()) {
    // No partial groups are kept. As built_ is still false after the throw, the next GetWriter
    // builds again and meets the same check.
    groups_.clear();
    throw core::Errorf("expected to have {} hashes in signature, had {}", j, Signature->Hashes.size());
  }
}

std::unique_ptr<core::io::WriteCloser> ValidatingPool::GetWriter(int64_t file_index) {
  assert(Pool != nullptr && Container != nullptr && Signature != nullptr);
  assert(file_index >= 0 && uint64_t(file_index) < Container->Files.size());
  if (!built_) {
    BuildGroups();
    hasher_ = std::make_unique<wsync::Context>(wsync::kBlockSize);
    built_ = true;
  }
  std::unique_ptr<core::io::WriteCloser> inner = Pool->GetWriter(file_index);
  std::unique_ptr<WoundSink> sink;
  if (Wounds) sink = WoundsFilter ? WoundsFilter(*Wounds) : ChannelSink(*Wounds);
  // Shared, because the callbacks of both layers hold it and it lives until the last of them is
  // gone. It also keeps the lambdas copyable, which std::function requires and a unique_ptr would
  // prevent.
  auto checker = std::make_shared<BlockChecker>(*this, file_index, std::move(sink));
  std::function<void()> after;
  if (OnClose) {
    // Takes a copy of the callback, so setting OnClose later does not affect a writer already
    // handed out.
    after = [on_close = OnClose, file_index] { on_close(file_index); };
  }
  auto closing = std::make_unique<onclose::Writer>(
      std::move(inner), [checker] { checker->CloseSink(); }, std::move(after));
  return std::make_unique<drip::Writer>(
      size_t(wsync::kBlockSize), std::move(closing),
      [checker](core::io::ConstByteSpan block) { checker->Check(block); });
}

}  // namespace quarn::pwr
