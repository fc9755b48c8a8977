/*
 * Splits a line in one pass from left to right, with a branch for blanks, backslash, each quote
 * style and plain characters. The branches add to the same word, which is how touching pieces
 * join, and a blank or the end of the line closes it.
 */
#include "core/cli/shell_words.h"

#include "core/error.h"

namespace core::cli {

std::vector<std::string> SplitShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // true once a word has begun, even an empty "" one
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      i++;
    } else if (c == '\\') {
      if (i + 1 >= n) throw core::New("trailing backslash");
      // An escaped newline adds nothing and leaves in_word alone, so between two blanks it makes
      // no empty word.
      if (line[i + 1] != '\n') {
        word += line[i + 1];
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) throw core::New("unterminated quoted string");
      word.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      i++;
      while (true) {
        if (i >= n) throw core::New("unterminated quoted string");
        char d = line[i];
        if (d == '"') {
          i++;
          break;
        }
        // A backslash as the very last character is kept as text here, and the next turn then
        // reports the missing quote.
        if (d == '\\' && i + 1 < n) {
          char e = line[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        word += d;
        i++;
      }
    } else {
      word += c;
      in_word = true;
      i++;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace core::cli
