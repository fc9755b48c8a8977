#include "cmd/file/spell.h"

#include <algorithm>
#include <string_view>

#include "fennic/rulebook.h"

namespace cmd::file {

namespace {

// libmagic's separator before a match nested in another (a fat Mach-O's
// architectures), as the rule book writes it: "\n- " escaped.
constexpr std::string_view kNestedSeparator = "\\012- ";

// The fragments without the separators, each standing for a blank; and a
// bracket that opens a nested list takes its first item without one, as
// file(1) prints it ("[x86_64: Mach-O 64-bit ...]").
void DropSeparators(std::vector<std::string>& fragments) {
  if (std::none_of(fragments.begin(), fragments.end(),
                   [](const std::string& f) { return f.find(kNestedSeparator) != std::string::npos; })) {
    return;
  }
  std::vector<std::string> out;
  bool glue = false;
  for (std::string& f : fragments) {
    bool cut = false;
    for (size_t at; (at = f.find(kNestedSeparator)) != std::string::npos; cut = true) {
      f.erase(at, kNestedSeparator.size());
    }
    if (cut && (f.empty() || f == "\\b")) continue;
    if (glue && !f.starts_with("\\b")) f.insert(0, "\\b");
    glue = f.ends_with('[');
    out.push_back(std::move(f));
  }
  fragments = std::move(out);
}

}  // namespace

std::vector<std::string> Spell(core::io::ReaderAt& r, int64_t size) {
  std::vector<std::string> fragments = fennic::Identify(r, size);
  // The fallback of a file no test matched.
  if (fragments.size() == 1 && fragments[0] == "data") return {};
  DropSeparators(fragments);
  return fragments;
}

}  // namespace cmd::file
