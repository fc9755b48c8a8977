// The zip-writer pool: files written one after another as the entries of
// a zip archive being written; links and directories are added by Close.
//
// Thread safety: one thread at a time. Single use: after Close the archive
// is complete.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "quarn/tlc/container.h"
#include "quarn/wsync/pool.h"

namespace tessel::zip {
class Writer;
struct FileHeader;
}  // namespace tessel::zip

namespace quarn::pools::zipwriterpool {

class ZipWriterPool final : public wsync::WritablePool {
 public:
  // Borrows `container` and `zw` (created by the caller over an output it
  // owns and closes); both must outlive the pool.
  ZipWriterPool(const tlc::Container& container, tessel::zip::Writer& zw);
  ~ZipWriterPool() override;

  // Adds every link (stored, its text as content, no modification time),
  // then every directory (name + "/", modification time now), in container
  // order, then closes the zip writer (central directory). Throws the
  // first failure of the zip writer.
  void Close() override;
  // Throw "zipwriterpool is not readable".
  core::io::ReadSeeker& GetReadSeeker(int64_t file_index) override;
  core::io::Reader& GetReader(int64_t file_index) override;
  // 0 for every index.
  int64_t GetSize(int64_t file_index) override;
  // Starts the entry of file `file_index` (deflate, its container mode and
  // size, modification time now); bytes written land in it until the next
  // entry starts. The writer's Close does nothing. Throws the zip writer's
  // errors.
  std::unique_ptr<core::io::WriteCloser> GetWriter(int64_t file_index) override;

 private:
  const tlc::Container* container_;
  tessel::zip::Writer* zw_;
  // The zip writer keeps the headers by reference until it is closed.
  std::deque<tessel::zip::FileHeader> headers_;
};

std::unique_ptr<ZipWriterPool> New(const tlc::Container& container, tessel::zip::Writer& zw);

}  // namespace quarn::pools::zipwriterpool
