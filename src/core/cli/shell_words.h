// Splitting one line of text into words the way a POSIX shell does, for the
// lines of a script file.
//
// Blanks (space, tab, newline) separate words. A backslash outside quotes
// keeps the next character as it is (a backslash before a newline joins the
// lines). Single quotes keep everything up to the next single quote. Inside
// double quotes a backslash escapes only $ ` " \ and newline, and stays a
// plain backslash before anything else. Quotes join with what touches them
// ("a"'b'c is one word abc) and an empty pair makes an empty word. Nothing
// else is special: no expansion, globbing, comments or operators.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::cli {

// The words of `line`. Throws core::Error "unterminated quoted string" when
// a quote is not closed, "trailing backslash" when the line ends with an
// unquoted backslash.
std::vector<std::string> SplitShellWords(std::string_view line);

}  // namespace core::cli
