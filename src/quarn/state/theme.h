// Progress themes: the glyphs that draw progress bars and prefix
// operation and result lines, chosen once from the locale.
//
// Thread safety: the map and the current theme are immutable once made.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quarn::state {

// Each field is one glyph.
struct ProgressTheme {
  std::string BarStart;  // the bar's left bracket
  std::string BarEnd;    // the bar's right bracket
  std::string Current;   // a filled cell
  std::string Empty;     // an empty cell
  std::string OpSign;    // prefix of an operation line
  std::string StatSign;  // prefix of a result line
};

// `themes`: exactly "unicode" and "ascii". The map lives for the process.
const std::map<std::string, ProgressTheme, std::less<>>& Themes();

// The theme name the locale selects, from the values of LC_ALL, LC_CTYPE
// and LANG (empty for an unset variable): "unicode" when LC_ALL contains
// ".UTF-8", else when LC_CTYPE is exactly "UTF-8", else when LANG contains
// ".UTF-8"; otherwise "ascii". The tests are case-sensitive.
std::string_view ChooseThemeName(std::string_view lc_all, std::string_view lc_ctype,
                                 std::string_view lang);

// `theme`: chosen from the process environment on the first call (start-up
// makes that call before any command runs) and fixed afterwards.
const ProgressTheme& CurrentTheme();

}  // namespace quarn::state
