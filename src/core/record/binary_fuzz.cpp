// libFuzzer entry point for the binary record decoder. Not built by default
// (GCC has no libFuzzer); with clang, link it with core_record, core and
// fmt and build with -fsanitize=fuzzer,address.
//
// Every input must decode or fail with core::Error, from memory and from a
// stream alike; whatever decodes must encode again and read back to the same
// bytes (the writer is canonical).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record/binary.h"
#include "core/record/describe.h"
#include "core/record/value.h"

namespace fuzz_binary {

struct Leaf {
  int64_t Woffset = 0;
  std::vector<std::byte> Hist;
  std::optional<uint32_t> Bits;
};
VESTORIA_RECORD_DECL(Leaf);
VESTORIA_RECORD(Leaf) {
  FIELD(Woffset);
  FIELD(Hist);
  FIELD(Bits);
}

struct Root {
  bool Full = false;
  int8_t I8 = 0;
  uint16_t U16 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Text;
  std::vector<uint8_t> Raw;
  core::Time At;
  core::Duration Took;
  Leaf Inner;
  std::vector<Leaf> List;
  std::map<std::string, int64_t> Map;
  std::shared_ptr<Root> Next;
  core::record::Variant Data;
  core::record::Value Any;
};
VESTORIA_RECORD_DECL(Root);
VESTORIA_RECORD(Root) {
  FIELD(Full);
  FIELD(I8);
  FIELD(U16);
  FIELD(F32);
  FIELD(F64);
  FIELD(Text);
  FIELD(Raw);
  FIELD(At);
  FIELD(Took);
  FIELD(Inner);
  FIELD(List);
  FIELD(Map);
  FIELD(Next);
  FIELD(Data);
  FIELD(Any);
}

class SpanReader final : public core::io::Reader {
 public:
  SpanReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(core::io::ByteSpan buf) override {
    // Short reads on purpose: the decoder must not depend on full ones.
    size_t n = std::min({buf.size(), size_ - pos_, size_t{97}});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz_binary

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_binary::Root;
  static const bool registered = [] {
    core::record::RegisterVariant<fuzz_binary::Leaf>("leaf");
    core::record::RegisterVariant<fuzz_binary::Root>("root");
    return true;
  }();
  (void)registered;

  std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  Root from_memory;
  bool memory_ok = true;
  try {
    core::record::DecodeBinary(input, &from_memory);
  } catch (const core::Error&) {
    memory_ok = false;
  }

  fuzz_binary::SpanReader reader(data, size);
  Root from_stream;
  bool stream_ok = true;
  try {
    core::record::DecodeBinary(reader, &from_stream);
  } catch (const core::Error&) {
    stream_ok = false;
  }
  // The stream form ignores what follows the record; memory refuses it.
  if (memory_ok && !stream_ok) std::abort();
  if (!memory_ok) return 0;

  std::vector<std::byte> again = core::record::EncodeBinary(from_memory);
  if (core::record::EncodeBinary(from_stream) != again) std::abort();
  Root back;
  core::record::DecodeBinary(again, &back);
  if (core::record::EncodeBinary(back) != again) std::abort();
  return 0;
}
