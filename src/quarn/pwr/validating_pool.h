// The validating pool: a writable pool that checks everything written to
// it, 64 KiB block by block, against a signature's block hashes before it
// reaches the pool that stores it. Each block becomes a CLOSED_FILE marker
// or a FILE wound on the wound queue; without a queue the first bad block
// fails the write.
//
// Thread safety: one thread at a time (its writers share one hasher);
// give every worker a pool of its own. With Wounds set, some task must
// keep taking from that queue while writers are in use: a block's result
// is handed on while the block is written, and Close waits until every
// result of its file has been taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quarn/pwr/sign.h"
#include "quarn/pwr/wounds.h"
#include "quarn/tlc/container.h"
#include "quarn/wsync/pool.h"
#include "quarn/wsync/wsync.h"

namespace quarn::pwr {

// Called with the file index after a writer closed without error.
using OnCloseFunc = std::function<void(int64_t file_index)>;

class ValidatingPool final : public wsync::WritablePool {
 public:
  ValidatingPool();
  ~ValidatingPool() override;

  // Set these before the first GetWriter; all three pointers are borrowed
  // and must outlive the pool and its writers.
  // What stores the bytes (a null pool when validating).
  wsync::WritablePool* Pool = nullptr;
  // Whose file indices address the pool; its sizes are the expected sizes.
  const tlc::Container* Container = nullptr;
  // The expected block hashes (its container's files, in order).
  const SignatureInfo* Signature = nullptr;
  // Where per-block results go; absent: the first bad block is an error.
  std::optional<WoundChannel> Wounds;
  // Applied to each writer's sink (validation merges runs of wounds).
  WoundsFilterFunc WoundsFilter;
  // May be empty.
  OnCloseFunc OnClose;

  // Passed to Pool.
  void Close() override;
  int64_t GetSize(int64_t file_index) override;
  // Pool's seekable reader of the file (GetReader does not rewind it).
  core::io::ReadSeeker& GetReadSeeker(int64_t file_index) override;
  core::io::Reader& GetReader(int64_t file_index) override;

  // A writer whose blocks are checked before being written on to Pool's
  // writer of the same file (REQUIRES: file_index within Container). The
  // caller owns it and must Close it; Close checks the last partial block,
  // hands the file's last results on, closes Pool's writer and then calls
  // OnClose. Throws, on the first call, "expected to have %d hashes in
  // signature, had %d" when the signature's hashes do not fit its files;
  // Pool's error (wrapped) when its writer cannot be made. Without Wounds a
  // bad block fails the Write or Close that carried it with
  //   "<path>: at block <a>, expected weak hash <x>, got <x>",
  //   "<path>: at block <a>, expected strong hash <hex>, got <hex>" or
  //   "<path>: too large (<n> blocks, tried to look up hash <a>)"
  // and is not written on.
  std::unique_ptr<core::io::WriteCloser> GetWriter(int64_t file_index) override;

 private:
  class BlockChecker;
  void BuildGroups();

  bool built_ = false;
  // Per file index: the first hash of its group in Signature->Hashes and
  // the group's length (0 for a file without a group).
  std::vector<std::pair<size_t, size_t>> groups_;
  std::unique_ptr<wsync::Context> hasher_;
};

}  // namespace quarn::pwr
