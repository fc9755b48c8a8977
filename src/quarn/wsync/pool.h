// Pool and WritablePool: the contents of one container's files by index.
//
// Everything that reads or writes a build's bytes (signing, diffing,
// applying, validating, healing) goes through a pool, so that one code path
// serves a folder, a zip archive, a single file or a sink.
//
// Failures throw core::Error. A file index must be the index of one of the
// container's files (an implementation refuses any other with an error).
//
// Thread safety: a pool serves one thread at a time unless the
// implementation says otherwise.
#pragma once

#include <cstdint>
#include <memory>

#include "core/io/io.h"

namespace quarn::wsync {

class Pool {
 public:
  virtual ~Pool() = default;

  // Releases what the pool holds open. The pool stays usable: a later
  // request opens again. Throws on a close failure.
  virtual void Close() = 0;

  // A seekable reader of file `file_index`. The reader is owned by the
  // pool and stays valid until the pool is asked for another index or is
  // closed. Throws when the file cannot be opened.
  virtual core::io::ReadSeeker& GetReadSeeker(int64_t file_index) = 0;

  // A sequential reader of file `file_index`; same ownership and lifetime
  // as GetReadSeeker. Throws when the file cannot be opened.
  virtual core::io::Reader& GetReader(int64_t file_index) = 0;

  // The size of file `file_index` as the container records it.
  virtual int64_t GetSize(int64_t file_index) = 0;
};

class WritablePool : public Pool {
 public:
  // A writer for file `file_index`, owned and closed by the caller.
  // Throws when the file cannot be created.
  virtual std::unique_ptr<core::io::WriteCloser> GetWriter(int64_t file_index) = 0;
};

}  // namespace quarn::wsync
