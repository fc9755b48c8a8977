// Output that talks back: notices, yes/no questions and the login prompt.
//
// Thread safety: every function may be called from any thread; questions
// read standard input one at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace comm {

// JSON mode: one info line "notice: <title>", then one "notice: <line>"
// per line. Human mode: a bordered one-column table on standard output
// (not through the logger): the title as its header, unchanged, and one row
// per line, lines longer than 60 characters wrapped at blanks.
void Notice(std::string_view title, const std::vector<std::string>& lines);

// Asks a yes/no question; true for yes.
// Human mode: writes ":: <question> [y/N] " and reads one line of standard
// input; yes exactly when the line, without its line ending and lower-cased,
// is "y" (end of input or a line over 64 KiB is no). With `assumeYes`,
// writes "y (--assume-yes)" and answers yes unasked.
// JSON mode: sends a "yesno" message {"question"} and reads one line holding
// {"response": bool} (member name matched without regard to case; absent is
// no); a line that does not decode logs "Couldn't unmarshal response <line>"
// and "...assuming no" and answers no. With `assumeYes`, yes, nothing sent.
bool YesNo(std::string_view question);

// The answer to a question printed just before: one line of standard
// input without its line ending ("\n" or "\r\n"). Empty at the end of
// input, on a read error, or when the line is over 64 KiB (the whole line
// is consumed then). Reads one question's answer at a time.
std::string ReadAnswer();

// Asks the user to log in at `address`. JSON mode: a "login" message
// {"uri"}; the front-end opens the address. Human mode: the login prompt
// lines, and the address handed to the desktop's browser opener
// (xdg-open, run without a shell; a failure is ignored and prints nothing).
void Login(std::string_view address);

// Lines of `text` wrapped at blanks to at most `width` characters; a line
// that fits is kept as it is, a word longer than `width` stands alone.
std::vector<std::string> WrapLine(std::string_view text, size_t width);

// The bordered one-column table of Notice, every line ending in "\n".
std::string NoticeTable(std::string_view title, const std::vector<std::string>& lines);

}  // namespace comm
