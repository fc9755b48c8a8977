#include "trund/szextractor/formulas/formulas.h"

#include <utility>

namespace trund::szextractor::formulas {

namespace {

std::string& SourceBase() {
  // Deployment setting; main or the tests set the real one.
  static std::string base = "https://dist.vestoria.invalid";
  return base;
}

}  // namespace

void SetSourceBase(std::string base) { SourceBase() = std::move(base); }

std::string BuildKey() {
#if defined(__x86_64__)
  return "linux-amd64";
#elif defined(__i386__)
  return "linux-386";
#else
  return "linux-unknown";
#endif
}

const types::DepSpecMap& ByOsArch() {
  static const types::DepSpecMap table = [] {
    // Only this build's row: its digests are the ones we can vouch for.
    types::DepSpec row;
    for (const auto& f : detail::BuiltFiles()) {
      row.Entries.push_back(types::DepEntry{
          f.name, f.size, {{std::string(types::HashAlgoSHA1), f.sha1}, {std::string(types::HashAlgoSHA256), f.sha256}}});
    }
    row.Sources.push_back(SourceBase() + "/libdrevko/" + BuildKey() + "/1.7.0/.zip");
    return types::DepSpecMap{{BuildKey(), row}};
  }();
  return table;
}

}  // namespace trund::szextractor::formulas
