// Tar archives written entry by entry: POSIX ustar headers, with a PAX
// extended header in front of an entry whose name, link name or size does
// not fit its ustar field.
//
//   tar::Writer w(out);
//   w.WriteHeader({.Name = "dir/file", .Mode = 0644, .Size = n, .Typeflag = tar::kTypeReg});
//   w.Write(data);            // exactly Size bytes in all
//   w.Close();                // the two zero blocks that end the archive
//
// Thread safety: one thread at a time. The output is borrowed.
#pragma once

#include <cstdint>

#include "core/io/io.h"
#include "tessel/tar/tar.h"

namespace tessel::tar {

class Writer {
 public:
  explicit Writer(core::io::Writer& out) : out_(&out) {}

  // Pads the previous entry and writes the header of the next. Throws
  // "archive/tar: missed writing N bytes" when the previous entry got less
  // than its Size, ErrWriteAfterClose() after Close; output errors pass
  // through. Uses Name, Mode (permission bits), Size, ModTime, Typeflag,
  // Linkname, Uid, Gid, Uname, Gname.
  void WriteHeader(const Header& h);
  // Data of the current entry; ErrWriteTooLong() past its Size.
  void Write(core::io::ConstByteSpan data);
  // Pads the last entry and writes the end-of-archive marker. Throws like
  // WriteHeader for a short last entry.
  void Close();

 private:
  void Finish();
  void Pad();

  core::io::Writer* out_;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
  bool closed_ = false;
};

}  // namespace tessel::tar
