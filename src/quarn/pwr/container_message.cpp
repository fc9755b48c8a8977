#include "quarn/pwr/container_message.h"

namespace quarn::pwr {

void ContainerMessage::Decode(std::string_view data) {
  *c_ = tlc::Unmarshal(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(data.data()), data.size()));
}

}  // namespace quarn::pwr
