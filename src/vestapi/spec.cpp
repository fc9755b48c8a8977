// Channel targets, build-file lookup and number-or-UUID identifiers.
#include "vestapi/spec.h"

#include <charconv>

#include "core/error.h"
#include "core/record/describe.h"

namespace vestapi {

// Short texts from users are turned into plain values here, and usable files are picked from a
// build's list, all without shared state. ParseSpec accepts a target without a channel, so code
// that needs one calls EnsureChannel afterwards. Both file lookups share one search, and
// IDFromString treats whatever is not a 64-bit number as a UUID without checking its form.
VESTORIA_RECORD(IDUUID) {
  FIELD(IsID).Json("is_id");
  FIELD(ID).Json("id").OmitEmpty();
  FIELD(UUID).Json("uuid").OmitEmpty();
}

std::string Spec::String() const {
  if (Channel.empty()) return Target;
  return Target + "/" + Channel;
}

void Spec::EnsureChannel() const {
  if (!Channel.empty()) return;
  throw core::Errorf("invalid spec: {0}, missing channel (examples: {0}:windows-32-beta, {0}:linux-64)", Target);
}

Spec ParseSpec(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The text is split at its only colon: "user/game:" gives an empty channel, just as "user/game"
  // does.
  size_t first = lower.find(':');
  if (first == std::string::npos) return Spec{lower, ""};
  if (lower.find(':', first + 1) != std::string::npos) {
    throw core::Errorf("invalid spec: {}, expected something of the form user/page:channel", text);
  }
  return Spec{lower.substr(0, first), lower.substr(first + 1)};
}

namespace {

// A null sub_type accepts any variant, whereas a pointer to an empty view matches only files whose
// SubType is empty. Null entries are skipped.
std::shared_ptr<BuildFile> Find(std::string_view type, const std::string_view* sub_type,
                                const std::vector<std::shared_ptr<BuildFile>>& files) {
  for (const auto& f : files) {
    if (!f || f->State != kBuildFileStateUploaded || f->Type != type) continue;
    if (sub_type != nullptr && f->SubType != *sub_type) continue;
    return f;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<BuildFile> FindBuildFile(std::string_view type, const std::vector<std::shared_ptr<BuildFile>>& files) {
  return Find(type, nullptr, files);
}

std::shared_ptr<BuildFile> FindBuildFileEx(std::string_view type, std::string_view sub_type,
                                           const std::vector<std::shared_ptr<BuildFile>>& files) {
  return Find(type, &sub_type, files);
}

IDUUID IDFromString(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    // The sign is taken off because std::from_chars does not accept a leading "+"; a minus is put
    // back below.
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (ok) {
    // Parse with the sign so that the most negative value fits.
    std::string signed_text = (negative ? "-" : "") + std::string(digits);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), n);
    // A number out of range, such as 9223372036854775808, fails here and is kept as text.
    if (ec == std::errc() && end == signed_text.data() + signed_text.size()) return IDUUID{true, n, ""};
  }
  return IDUUID{false, 0, std::string(text)};
}

}  // namespace vestapi
