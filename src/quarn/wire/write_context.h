// Writing a patch-family stream: the magic, then framed messages (a LEB128
// length prefix and the message's protobuf encoding). See
// docs/formats/patch.md.
//
// Thread safety: one thread at a time per context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/io/io.h"
#include "quarn/wire/messages.h"

namespace quarn::wire {

// Magic numbers, little-endian int32 at the start of each kind of file.
inline constexpr int32_t kPatchMagic = 0x0FEF5F00;
inline constexpr int32_t kSignatureMagic = 0x0FEF5F01;
inline constexpr int32_t kManifestMagic = 0x0FEF5F02;
inline constexpr int32_t kWoundsMagic = 0x0FEF5F03;
inline constexpr int32_t kOverlayMagic = 0x0FEF6F00;  // third byte 6F, not 5F

class WriteContext {
 public:
  // Writes into `writer`, borrowed: it must outlive the context.
  explicit WriteContext(core::io::Writer& writer);
  // Writes into `writer`, owned. `keep_alive` (may be null) is held until
  // the context is destroyed: the compressing context holds its parent so
  // that the writer it compresses into stays alive.
  WriteContext(std::unique_ptr<core::io::Writer> writer, std::shared_ptr<WriteContext> keep_alive);
  WriteContext(const WriteContext&) = delete;
  WriteContext& operator=(const WriteContext&) = delete;
  ~WriteContext();

  // The underlying writer; lives as long as the context.
  core::io::Writer& Writer() const { return *writer_; }

  // The four magic bytes, little-endian. The writer's failure is thrown unchanged.
  void WriteMagic(int32_t magic);
  // One frame: the length as a varint, then the encoding, in one write. A
  // writer failure is thrown wrapped "wire: ...".
  void WriteMessage(const Message& msg);
  // Closes the writer when it is a core::io::Closer (a compressing writer
  // finishes its stream here); otherwise does nothing. Failures are thrown
  // wrapped. A second Close does nothing.
  void Close();

 private:
  core::io::Writer* writer_;
  std::unique_ptr<core::io::Writer> owned_;
  std::shared_ptr<WriteContext> keep_alive_;
  std::string encoded_;  // reused encoding buffer
  bool closed_ = false;
};

// A shared context over a borrowed writer.
std::shared_ptr<WriteContext> NewWriteContext(core::io::Writer& writer);

// Appends `v` as an unsigned LEB128 varint (1 to 10 bytes) to `out`.
void AppendUvarint(std::string& out, uint64_t v);

}  // namespace quarn::wire
