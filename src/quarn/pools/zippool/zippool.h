// The zip pool: the files of a container read from the entries of an open
// zip archive, found by cleaned entry name (as the zip walker cleans
// them). A streaming reader decompresses on demand; a seekable reader
// holds one whole uncompressed entry in memory. The two are independent:
// one of each may be current at once, for different indexes.
//
// Thread safety: one thread at a time. Give every worker its own pool and
// its own zip reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/io/buffer.h"
#include "core/io/file.h"
#include "quarn/tlc/container.h"
#include "quarn/wsync/pool.h"

namespace tessel::zip {
class Reader;
struct File;
}  // namespace tessel::zip

namespace quarn::pools::zippool {

class ZipPool final : public wsync::Pool {
 public:
  // Maps every entry that is neither a directory nor a link under its
  // cleaned name (a later entry wins over an earlier one of the same name).
  // Borrows `container` and `zip`, which must outlive the pool.
  ZipPool(const tlc::Container& container, tessel::zip::Reader& zip);
  ~ZipPool() override;

  // Keeps `keep` (the archive's input and reader) alive as long as the
  // pool; Close does not close them.
  void Own(std::shared_ptr<void> keep) { keep_ = std::move(keep); }

  // Closes the current stream (its close error is thrown; the in-memory
  // copy is then kept), then drops the in-memory copy.
  void Close() override;

  // The whole entry in memory, at the position the caller left it when the
  // index is the current in-memory one. Throws "file does not exist" for a
  // path missing from the archive, or the reader's errors (no copy is then
  // current).
  core::io::ReadSeeker& GetReadSeeker(int64_t file_index) override;

  // The decompressing stream of the entry; asked again for the current
  // index it continues where reading stopped (no rewind). A path missing
  // from the archive throws "<path>: file does not exist" (with
  // VERBOSE_ZIP_POOL set, the archive's names are first listed on standard
  // output).
  core::io::Reader& GetReader(int64_t file_index) override;

  // The size the container records.
  int64_t GetSize(int64_t file_index) override;

  // The file's container path.
  std::string GetRelativePath(int64_t file_index) const;

  // A zip pool has no paths on disk: stops the process with the panic
  // "ZipPool does not support GetPath".
  [[noreturn]] std::string GetPath(int64_t file_index) const;

 private:
  const tlc::File& FileAt(int64_t file_index) const;

  const tlc::Container* container_;
  std::unordered_map<std::string, const tessel::zip::File*> fmap_;
  int64_t fileIndex_ = -1;
  std::unique_ptr<core::io::ReadCloser> reader_;
  int64_t seekFileIndex_ = -1;
  std::optional<core::io::BytesReader> readSeeker_;
  std::shared_ptr<void> keep_;
};

// A new zip pool over `zip` (borrowed).
std::unique_ptr<ZipPool> New(const tlc::Container& container, tessel::zip::Reader& zip);

}  // namespace quarn::pools::zippool
