/*
 * Checks SplitShellWords in three ways: a table of lines with their expected words, a table of
 * unfinished lines with their error messages, and a comparison with what /bin/sh makes of the same
 * text. The tables fix the exact rules, and the comparison guards against the tables themselves
 * being mistaken about the shell.
 */
#include "core/cli/shell_words.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/error.h"

namespace core::cli {
namespace {

using Words = std::vector<std::string>;

// The rows are C++ literals, so the one expecting it's holds the text 'it'\''s': a quoted it, an
// escaped quote and a quoted s, joined into one word. The rows with # and $HOME pin that comments
// and expansion stay plain text.
TEST(SplitShellWordsTest, SplitsAsShDoes) {
  const struct {
    std::string line;
    Words words;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"push dir me/game:win", {"push", "dir", "me/game:win"}},
      {"  a\t\tb  ", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"'a b' c", {"a b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\ b", {"a b"}},
      {"''", {""}},
      {"\"\" x", {"", "x"}},
      {"a''b", {"ab"}},
      {"\"a\"'b'c", {"abc"}},
      {"'it'\\''s'", {"it's"}},
      {"'\\n $x \"'", {"\\n $x \""}},
      {"\"\\\" \\\\ \\$ \\` \\n \\a\"", {"\" \\ $ ` \\n \\a"}},
      {"\\'quoted\\'", {"'quoted'"}},
      {"a\\\nb", {"ab"}},
      {"\"a\\\nb\"", {"ab"}},
      {"--ignore '*.pdb' # not a comment", {"--ignore", "*.pdb", "#", "not", "a", "comment"}},
      {"$HOME ~ *.txt a;b", {"$HOME", "~", "*.txt", "a;b"}},
      {"caf\xc3\xa9 \"\xe2\x9c\x93\"", {"caf\xc3\xa9", "\xe2\x9c\x93"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(SplitShellWords(tc.line), tc.words);
  }
}

// The third line reads "a\" once unescaped: the backslash takes the second quote as text, so the
// quoting is still open at the end.
TEST(SplitShellWordsTest, RefusesUnfinishedQuoting) {
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"push \"dir", "unterminated quoted string"},
      {"push 'dir", "unterminated quoted string"},
      {"\"a\\\"", "unterminated quoted string"},
      {"'a'\"", "unterminated quoted string"},
      {"push dir\\", "trailing backslash"},
      {"\\", "trailing backslash"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    try {
      SplitShellWords(tc.line);
      // Reached when nothing was thrown; it records a failure without leaving the test, so the
      // remaining rows still run.
      ADD_FAILURE() << "split";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), tc.message);
    }
  }
}

// Round trip against the real shell: sh prints each word it splits on a
// line of its own, framed so that empty words show.
TEST(SplitShellWordsTest, AgreesWithSh) {
  // These lines avoid what sh would expand or treat as an operator, such as $, * or ;, because
  // SplitShellWords keeps those as text and the results would differ.
  const std::string lines[] = {
      "a 'b c' \"d e\" f\\ g",
      "\"x\\\"y\" 'z'\\''w' \"\\a\\b\\\\\"",
      "'' \"\" a''b \"\"c",
      "tab\there \"new\\\nline\"",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // set -- turns the line's words into the positional parameters, and the quoted "$@" passes
    // each on unsplit, so a 'b c' prints [a] and then [b c].
    std::string script = "set -- " + line + "\nfor w in \"$@\"; do printf '[%s]\\n' \"$w\"; done\n";
    std::string path = ::testing::TempDir() + "h5-shell-words.sh";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    std::string cmd = "/bin/sh " + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // A script that sh rejects fails here, before its output is compared.
    ASSERT_EQ(pclose(p), 0);
    std::string ours;
    for (const std::string& w : SplitShellWords(line)) ours += "[" + w + "]\n";
    EXPECT_EQ(ours, out);
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace core::cli
