// libFuzzer entry point for the JSON parser and both record decoders. Not
// built by default (GCC has no libFuzzer); with clang, link it with
// core_record, core, fmt and Boost.JSON and build with
// -fsanitize=fuzzer,address.
//
// Every input must parse or fail with core::Error; whatever parses must
// decode (strictly and leniently) or fail with core::Error, and whatever
// decodes must encode again and decode to the same JSON. DecodeJSON on the
// text must agree with ParseJSON then Decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "core/record/lenient.h"
#include "core/record/validate.h"

namespace fuzz_json {

struct Leaf {
  int64_t Offset = 0;
  std::vector<std::byte> Window;
  std::optional<uint32_t> Bits;
  core::Time At;
};
VESTORIA_RECORD_DECL(Leaf);
VESTORIA_RECORD(Leaf) {
  FIELD(Offset);
  FIELD(Window);
  FIELD(Bits);
  FIELD(At);
}

struct Root {
  bool Full = false;
  int8_t Small = 0;
  uint16_t Mode = 0;
  float Ratio = 0;
  double Progress = 0;
  std::string Name;
  core::Duration Took;
  std::optional<core::Time> When;
  std::shared_ptr<Leaf> One;
  std::vector<Leaf> Many;
  std::optional<std::vector<std::string>> Tags;
  std::map<std::string, std::shared_ptr<Leaf>> ByName;
  core::record::Variant State;
  core::record::Value Extra;
};
VESTORIA_RECORD_DECL(Root);
VESTORIA_RECORD(Root) {
  FIELD(Full);
  FIELD(Small);
  FIELD(Mode).Rules("oneof=420 493");
  FIELD(Ratio);
  FIELD(Progress);
  FIELD(Name).Required();
  FIELD(Took);
  FIELD(When).OmitEmpty();
  FIELD(One);
  FIELD(Many);
  FIELD(Tags).OmitEmpty();
  FIELD(ByName);
  FIELD(State);
  FIELD(Extra);
}

}  // namespace fuzz_json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::record;
  static bool registered = [] {
    RegisterVariant<fuzz_json::Leaf>("Leaf");
    return true;
  }();
  (void)registered;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Value v;
  std::string parse_error;
  try {
    v = ParseJSON(text);
  } catch (const core::Error& e) {
    parse_error = e.Message();
  }
  {
    // DecodeJSON reads the text directly; it must agree with ParseJSON then
    // Decode in message and result.
    fuzz_json::Root direct, document;
    std::string direct_error, document_error = parse_error;
    try {
      DecodeJSON(text, &direct);
    } catch (const core::Error& e) {
      direct_error = e.Message();
    }
    if (parse_error.empty()) {
      try {
        Decode(v, Describe<fuzz_json::Root>(), &document);
      } catch (const core::Error& e) {
        document_error = e.Message();
      }
    }
    if (direct_error != document_error) abort();
    std::string a, b;
    try {
      a = ToJSON(direct);
      b = ToJSON(document);
    } catch (const core::Error&) {  // 1e400 in the Value field is +Inf
    }
    if (a != b) abort();
  }
  if (!parse_error.empty()) return 0;
  try {
    fuzz_json::Root strict;
    Decode(v, Describe<fuzz_json::Root>(), &strict);
    try {
      Validate(strict);
    } catch (const core::Error&) {
      // Invalid values are an expected outcome; the round trip below still holds.
    }
    std::string once = ToJSON(strict);
    std::string twice = ToJSON(FromJSON<fuzz_json::Root>(once));
    if (once != twice) abort();
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  try {
    fuzz_json::Root lenient;
    DecodeLenient(v, &lenient);
    (void)ToJSON(lenient);
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  try {
    (void)ToJSON(v, WriteOptions::Indented("  "));
  } catch (const core::Error&) {  // non-finite numbers cannot come from text, but stay safe
  }
  return 0;
}
