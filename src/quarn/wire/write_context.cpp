#include "quarn/wire/write_context.h"

#include <array>

#include "core/error.h"

namespace quarn::wire {

WriteContext::WriteContext(core::io::Writer& writer) : writer_(&writer) {}

WriteContext::WriteContext(std::unique_ptr<core::io::Writer> writer,
                           std::shared_ptr<WriteContext> keep_alive)
    : writer_(writer.get()), owned_(std::move(writer)), keep_alive_(std::move(keep_alive)) {}

WriteContext::~WriteContext() = default;

void WriteContext::WriteMagic(int32_t magic) {
  auto u = static_cast<uint32_t>(magic);
  std::array<std::byte, 4> b{std::byte(u & 0xff), std::byte((u >> 8) & 0xff),
                             std::byte((u >> 16) & 0xff), std::byte((u >> 24) & 0xff)};
  writer_->Write(b);
}

void AppendUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void WriteContext::WriteMessage(const Message& msg) {
  // The encoding goes after room for the longest prefix (10 bytes: lengths
  // of 2^56 and more need more than 8); the prefix is put right before it,
  // so the frame reaches the writer in one piece.
  constexpr size_t kRoom = 10;
  encoded_.assign(kRoom, '\0');
  msg.Encode(encoded_);
  std::string prefix;
  AppendUvarint(prefix, encoded_.size() - kRoom);
  const size_t start = kRoom - prefix.size();
  encoded_.replace(start, prefix.size(), prefix);
  core::Wrapped("wire: writing message", [&] {
    writer_->Write(std::as_bytes(std::span(encoded_.data() + start, encoded_.size() - start)));
  });
}

void WriteContext::Close() {
  if (closed_) return;
  closed_ = true;
  auto* closer = dynamic_cast<core::io::Closer*>(writer_);
  if (closer == nullptr) return;
  core::Wrapped("wire: closing", [&] { closer->Close(); });
}

std::shared_ptr<WriteContext> NewWriteContext(core::io::Writer& writer) {
  return std::make_shared<WriteContext>(writer);
}

}  // namespace quarn::wire
