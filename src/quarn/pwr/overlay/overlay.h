// The overlay stage format: a new file described as edits of the old file
// at the same path (keep n old bytes, or write fresh bytes), so that an
// installed file that barely changed costs a few small records instead of a
// copy. The writer compares what the patcher produces with the old file;
// Patch plays the edits onto the old file. Layout in docs/formats/overlay.md.
//
// Thread safety: a writer, and one Patch call, belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/io/io.h"
#include "keplin/keplin.h"
#include "quarn/wire/messages.h"

namespace quarn::pwr::overlay {

// OverlayOp.Type
enum class OverlayOpType : int32_t { SKIP = 0, FRESH = 1, HEY_YOU_DID_IT = 2040 };
// "SKIP", "FRESH", "HEY_YOU_DID_IT", or the number for another value.
std::string ToString(OverlayOpType t);

// No fields: always the frame 00.
struct OverlayHeader final : wire::Message {
  void Reset() override {}
  void Encode(std::string&) const override {}
  void Decode(std::string_view data) override;
  std::string ToString() const override { return {}; }
  std::string_view Name() const override { return "OverlayHeader"; }
};

struct OverlayOp final : wire::Message {
  OverlayOpType Type = OverlayOpType::SKIP;  // 1
  int64_t Len = 0;                           // 2
  wire::Bytes Data;                          // 3
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "OverlayOp"; }
};

// Runs of more than this many equal bytes become SKIPs.
inline constexpr int64_t kMinSkip = 8192;
// Window of comparison and size of both buffers.
inline constexpr size_t kWindowSize = 128 * 1024;

class OverlayWriter : public core::io::Writer {
 public:
  // Flushes, then writes the end operation. Nothing may be written after.
  // Throws the failure (with the stack); after one, every call throws it.
  virtual void Finalize() = 0;
  // Hands the buffered bytes to the comparison now.
  virtual void Flush() = 0;
  // Bytes of the overlay file up to its current end, from its start.
  virtual int64_t OverlayOffset() const = 0;
  // Bytes of the new file turned into operations (= old-file position).
  virtual int64_t ReadOffset() const = 0;
  // Buffers `data`; comparison and output happen when the 128 KiB buffer
  // hands it on. Throws an earlier failure, or the comparison's.
  void Write(core::io::ConstByteSpan data) override = 0;
};

// A writer comparing against `old` (positioned at `read_offset` by the
// caller) and writing operations into `out` (positioned at
// `overlay_offset`). At overlay offset 0 it writes the magic and the
// header at once (their failure passes up unchanged); otherwise it continues
// an existing overlay. Both streams are borrowed and never closed; they
// must outlive the writer. Right after Flush, ReadOffset and OverlayOffset
// describe the state completely: a new writer made from them continues the
// same file.
std::unique_ptr<OverlayWriter> NewOverlayWriter(core::io::Reader& old, int64_t read_offset,
                                                core::io::Writer& out, int64_t overlay_offset);

class OverlayPatchContext {
 public:
  // Plays the overlay read from `source` (resumed at 0 by the caller) onto
  // `output`, which holds the old file, positioned at 0. On success the
  // output stands at the new file's length; Patch does not cut the file.
  //
  // `old_size` is the old file's length, or -1 for no check; with it, a
  // SKIP that would move past the old file's end throws "corrupted patch:
  // overlay skips past the end of the old file (%d + %d > %d)" before the
  // output is touched by that op. Throws, with the stack: ErrFormat (wrong
  // magic), the read failure (core::ErrEOF when the end operation is
  // missing), a negative SKIP ("corrupted patch: negative overlay skip
  // %d"), seek and write failures.
  void Patch(keplin::Source& source, core::io::WriteSeeker& output, int64_t old_size = -1);

  // Reads the overlay from `source` (resumed at 0) without writing
  // anything: the same checks as Patch. Returns the new file's length.
  int64_t Check(keplin::Source& source, int64_t old_size);
};

}  // namespace quarn::pwr::overlay
