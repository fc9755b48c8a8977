#include "cmd/file/spell.h"

#include "fennic/rulebook.h"

namespace cmd::file {

std::vector<std::string> Spell(core::io::ReaderAt& r, int64_t size) {
  std::vector<std::string> fragments = fennic::Identify(r, size);
  // The fallback of a file no test matched.
  if (fragments.size() == 1 && fragments[0] == "data") return {};
  return fragments;
}

}  // namespace cmd::file
