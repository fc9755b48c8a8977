// A build container as a framed message: tlc's encoding of Container,
// read and written through the wire contexts.
#pragma once

#include "quarn/tlc/container.h"
#include "quarn/wire/messages.h"

namespace quarn::pwr {

// Frames `*container`, borrowed: it must outlive the message. Decode
// replaces the container's contents (throws tlc's "tlc: malformed
// container: ..."). One thread at a time.
class ContainerMessage final : public wire::Message {
 public:
  explicit ContainerMessage(tlc::Container& container) : c_(&container) {}
  void Reset() override { c_->Reset(); }
  void Encode(std::string& out) const override { tlc::MarshalTo(*c_, out); }
  void Decode(std::string_view data) override;
  std::string ToString() const override { return tlc::TextForm(*c_); }
  std::string_view Name() const override { return "Container"; }

 private:
  tlc::Container* c_;
};

}  // namespace quarn::pwr
