// File information and the one File interface: what the file opener hands
// out for local paths, URLs and /dev/null alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/io/io.h"
#include "core/io/mode.h"
#include "core/time.h"

namespace core::io {

// What Stat tells about a file. Thread safety: value type.
class FileInfo {
 public:
  FileInfo() = default;
  FileInfo(std::string name, int64_t size, FileMode mode, Time mod_time)
      : name_(std::move(name)), size_(size), mode_(mode), mod_time_(mod_time) {}

  // The last path element of the file's name (or the name a remote file
  // gives itself).
  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }
  FileMode Mode() const { return mode_; }
  const Time& ModTime() const { return mod_time_; }
  bool IsDir() const { return mode_.IsDir(); }

 private:
  std::string name_;
  int64_t size_ = 0;
  FileMode mode_;
  Time mod_time_;
};

// A readable, seekable, randomly accessible file. Operations in the order
// Close, Read, ReadAt, Seek, Stat. Implementations say how far they are
// thread-safe (ReadAt usually is, Read and Seek share one position).
class File : public virtual ReadSeekCloser, public virtual ReaderAt {
 public:
  // Information about the open file. Failures throw core::Error.
  virtual FileInfo Stat() = 0;
};

}  // namespace core::io
