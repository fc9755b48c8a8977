// Private: the path of the value being decoded, for error messages
// ("Build.files[2].size", "FileUploadSpec.uploadHeaders[\"X-Key\"]"). Nodes
// live on the decoder's stack; the text is built only when a message needs it.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <vector>

namespace core::record::detail {

struct Path {
  enum class Step : uint8_t { kRoot, kField, kIndex, kKey };
  const Path* parent = nullptr;
  Step step = Step::kRoot;
  std::string_view name;
  size_t index = 0;

  static Path Root(std::string_view type_name) { return Path{nullptr, Step::kRoot, type_name, 0}; }
  static Path Field(const Path* p, std::string_view n) { return Path{p, Step::kField, n, 0}; }
  static Path Index(const Path* p, size_t i) { return Path{p, Step::kIndex, {}, i}; }
  static Path Key(const Path* p, std::string_view k) { return Path{p, Step::kKey, k, 0}; }

  std::string Text() const {
    std::vector<const Path*> chain;
    for (const Path* p = this; p != nullptr; p = p->parent) chain.push_back(p);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Path& p = **it;
      switch (p.step) {
        case Step::kRoot: out += p.name; break;
        case Step::kField:
          if (!out.empty()) out += '.';
          out += p.name;
          break;
        case Step::kIndex: out += fmt::format("[{}]", p.index); break;
        case Step::kKey: out += fmt::format("[\"{}\"]", p.name); break;
      }
    }
    return out;
  }
};

}  // namespace core::record::detail
