// libFuzzer entry point for the app manifest: TOML text to tree to records.
// Built by the fuzz preset (clang) as a program of its own.
//
// Every input must parse or fail with core::Error; whatever parses must
// decode (leniently and strictly) or fail with core::Error; the lenient
// decoding must equal Decode on the text, and its JSON form must read back
// to the same JSON. The tree's indented JSON form (what validate logs) is
// written too; it fails only for the floats JSON cannot hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record/json.h"
#include "endpoints/launch/manifest/decode.h"
#include "endpoints/launch/manifest/manifest.h"

namespace manifest = endpoints::launch::manifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  core::record::Value tree;
  try {
    tree = manifest::ParseTOML(text, "m");
  } catch (const core::Error&) {
    return 0;
  }
  try {
    (void)core::record::ToJSON(manifest::ParseTOML(text, "m", true), core::record::WriteOptions::Indented("  "));
  } catch (const core::Error&) {  // JSON holds no inf or nan
  }
  try {
    bolvind::Manifest strict;
    manifest::DecodeTree(tree, &strict, manifest::DecodeOptions{.ReportUnknownKeys = true});
  } catch (const core::Error&) {
    // Unknown keys and bad values are expected outcomes.
  }
  bolvind::Manifest lenient;
  std::string lenient_error;
  try {
    manifest::DecodeTree(tree, &lenient);
  } catch (const core::Error& e) {
    lenient_error = e.Message();
  }
  bolvind::Manifest direct;
  std::string direct_error;
  try {
    direct = manifest::Decode(text, "m");
  } catch (const core::Error& e) {
    direct_error = e.Message();
  }
  if (direct_error != lenient_error) abort();
  if (!direct_error.empty()) return 0;
  const std::string once = core::record::ToJSON(direct);
  if (once != core::record::ToJSON(lenient)) abort();
  if (core::record::ToJSON(core::record::FromJSON<bolvind::Manifest>(once)) != once) abort();
  for (const auto& runtime : {vaska::Runtime{"linux", true}, vaska::Runtime{"windows", false}}) {
    for (const auto& action : manifest::ListActions(direct, runtime)) {
      (void)manifest::ExpandPath(*action, runtime, "/games/a");
      (void)manifest::GoString(*action);
    }
  }
  return 0;
}
