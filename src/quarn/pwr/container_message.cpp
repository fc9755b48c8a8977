/*
 * Decodes a framed container under an entry limit that grows with the size of the input carrying
 * it.
 */
#include "quarn/pwr/container_message.h"

namespace quarn::pwr {

namespace {
constexpr int64_t kEntriesPerCarriedByte = 4;
constexpr int64_t kEntriesWhateverTheInput = int64_t{1} << 16;
}  // namespace

int64_t ContainerMessage::MaxEntries(const wire::ReadContext& carrier) {
  const int64_t carried = carrier.CarriedBytes();
  // Dividing first keeps the sum below from overflowing. 1000 carried bytes allow 65536 + 4 * 1000
  // = 69536 entries.
  if (carried < 0 || carried > (tlc::kUnboundedEntries - kEntriesWhateverTheInput) / kEntriesPerCarriedByte) {
    return tlc::kUnboundedEntries;
  }
  return kEntriesWhateverTheInput + kEntriesPerCarriedByte * carried;
}

void ContainerMessage::Decode(std::string_view data) {
  *c_ = tlc::Unmarshal(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(data.data()), data.size()),
                       max_entries_);
}

}  // namespace quarn::pwr
