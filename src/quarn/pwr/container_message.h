// A build container as a framed message: tlc's encoding of Container,
// read and written through the wire contexts.
#pragma once

#include "quarn/tlc/container.h"
#include "quarn/wire/messages.h"
#include "quarn/wire/read_context.h"

namespace quarn::pwr {

// Frames `*container`, borrowed: it must outlive the message. Decode
// replaces the container's contents (throws tlc's "tlc: malformed
// container: ..."). One thread at a time.
class ContainerMessage final : public wire::Message {
 public:
  explicit ContainerMessage(tlc::Container& container) : c_(&container) {}
  // Decodes at most MaxEntries(carrier) entries: a container read from
  // `carrier` holds no more than its input can carry.
  ContainerMessage(tlc::Container& container, const wire::ReadContext& carrier)
      : c_(&container), max_entries_(MaxEntries(carrier)) {}
  void Reset() override { c_->Reset(); }
  void Encode(std::string& out) const override { tlc::MarshalTo(*c_, out); }
  void Decode(std::string_view data) override;
  std::string ToString() const override { return tlc::TextForm(*c_); }
  std::string_view Name() const override { return "Container"; }

  // Every entry of a real container costs at least a byte of its
  // (compressed) input: its path, size and offset differ from its
  // neighbours'. Four entries per byte, and 65536 whatever the input,
  // leave room for the most regular build; beyond is a frame that a few
  // compressed bytes blew up. Unbounded when the carrier's size is unknown.
  static int64_t MaxEntries(const wire::ReadContext& carrier);

 private:
  tlc::Container* c_;
  int64_t max_entries_ = tlc::kUnboundedEntries;
};

}  // namespace quarn::pwr
