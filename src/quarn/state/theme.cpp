/*
 * Holds the two glyph sets and picks one from three environment variables. CurrentTheme reads them
 * once, passes them through ChooseThemeName and keeps a reference into the map.
 */
#include "quarn/state/theme.h"

#include <cstdlib>

namespace quarn::state {

const std::map<std::string, ProgressTheme, std::less<>>& Themes() {
  // Allocated and not freed, so references into the map stay valid even during static destruction.
  static const auto* themes = new std::map<std::string, ProgressTheme, std::less<>>{
      {"unicode",
       {.BarStart = "\u2590",
        .BarEnd = "\u258c",
        .Current = "\u2593",
        .Empty = "\u2591",
        .OpSign = "\u2022",
        .StatSign = "\u2713"}},
      {"ascii", {.BarStart = "|", .BarEnd = "|", .Current = "#", .Empty = "-", .OpSign = ">", .StatSign = "<"}},
  };
  return *themes;
}

std::string_view ChooseThemeName(std::string_view lc_all, std::string_view lc_ctype,
                                 std::string_view lang) {
  constexpr std::string_view kUtf8Suffix = ".UTF-8";
  if (lc_all.find(kUtf8Suffix) != std::string_view::npos) return "unicode";
  if (lc_ctype == "UTF-8") return "unicode";
  if (lang.find(kUtf8Suffix) != std::string_view::npos) return "unicode";
  return "ascii";
}

namespace {

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  // Maps an unset variable to an empty view, since building a string_view from null is undefined.
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

const ProgressTheme& CurrentTheme() {
  // The find result needs no check: ChooseThemeName returns only the map's two keys.
  static const ProgressTheme& theme =
      Themes().find(ChooseThemeName(Env("LC_ALL"), Env("LC_CTYPE"), Env("LANG")))->second;
  return theme;
}

}  // namespace quarn::state
