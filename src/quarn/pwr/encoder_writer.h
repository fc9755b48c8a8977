// The writing side shared by the compressors of the patch family: small
// writes gather in a buffer and reach the encoder in large pieces.
//
// A patch writer hands over one small frame at a time (a length prefix,
// then a message of a few bytes); brotli's fast qualities compress every
// piece they are handed as a fragment of its own, so feeding them frame
// by frame costs up to three times the size.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io/io.h"

namespace quarn::pwr {

// Bytes gathered before the encoder sees them. On the frames of a real
// patch (bench/encoder_bench.cpp) 256 KiB brings brotli 1, 5 and 9 to
// within 1 to 3% of the library compressing everything at once (1 MiB:
// within 0.5%), at no measurable cost in time. Kept at 256 KiB because
// the readers of a brotli stream can only save at the end of a meta-block,
// and a small patch handed over whole ends up with a single one.
inline constexpr size_t kEncoderInputSize = size_t{256} << 10;

class EncoderWriter : public core::io::WriteCloser {
 public:
  // `name` starts the writer's own messages ("brotli: write after close").
  // REQUIRES: buffer_size > 0.
  explicit EncoderWriter(std::string_view name, size_t buffer_size = kEncoderInputSize);
  EncoderWriter(const EncoderWriter&) = delete;
  EncoderWriter& operator=(const EncoderWriter&) = delete;
  // Drops what is pending without encoding it: a stream that is not
  // closed stays unfinished.
  ~EncoderWriter() override;

  // Takes all of `data`; a full buffer goes to the encoder, and a write at
  // least as large as the buffer goes there directly when nothing is
  // pending. Throws "<name>: write after close", or the encoder's (or its
  // destination's) failure, which is remembered: every later Write and
  // Close throws it again.
  void Write(core::io::ConstByteSpan data) final;

  // Hands the pending bytes to the encoder and ends the stream, then
  // releases what the coder holds beyond itself (Done), also after a
  // failure. Throws the first failure of the stream, on this and on every
  // later Close; a Close after a successful one does nothing.
  void Close() final;

 protected:
  // Compresses `data`; `last` ends the stream after it. Throws core::Error.
  virtual void Encode(core::io::ConstByteSpan data, bool last) = 0;
  // Runs once, at the end of the first Close. Throws core::Error.
  virtual void Done() {}

 private:
  void Pass(core::io::ConstByteSpan data, bool last);

  std::string name_;
  std::vector<std::byte> buf_;
  size_t used_ = 0;
  bool closed_ = false;
  std::optional<core::Error> err_;
};

}  // namespace quarn::pwr
