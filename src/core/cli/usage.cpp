/*
 * Turns the declarations of an App into its help text, for the whole program or for one command,
 * and puts that text after a parse error's message. Flags and arguments first become rows of a
 * left text and a help text, which AppendRows then lines up in two columns; command summaries are
 * written straight into the output. Help texts go through AppendWrapped, which relies on its
 * caller having already filled the line up to the indent. Hidden flags and commands are skipped
 * while the text is gathered, though a hidden command can still be shown when asked for by name.
 */
#include "core/cli/usage.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "core/cli/value.h"

namespace core::cli {
namespace {

constexpr std::size_t kWidth = 80;
// A left column wider than this puts its help text on the next line.
constexpr std::size_t kMaxLeft = 30;
// Keeps wrapped text readable at a deep indent, even if lines then pass kWidth.
constexpr std::size_t kMinHelpWidth = 20;

// Appends `text` wrapped at word boundaries so that no line passes kWidth,
// each line starting at column `indent`; the first line continues the
// current line, which is already at column `indent`. Newlines in the text
// are kept as line breaks; a word longer than a line stands alone.
void AppendWrapped(std::string& out, std::string_view text, std::size_t indent) {
  // Indent 4 leaves 76 columns. From indent 60 on, the floor of 20 applies, which also keeps the
  // unsigned subtraction from wrapping round.
  std::size_t width = kWidth > indent + kMinHelpWidth ? kWidth - indent : kMinHelpWidth;
  bool first_line = true;
  while (true) {
    std::size_t nl = text.find('\n');
    std::string_view para = text.substr(0, nl);
    if (!first_line) {
      out += '\n';
      out.append(indent, ' ');
    }
    first_line = false;
    std::size_t col = 0;
    std::size_t i = 0;
    while (i < para.size()) {
      while (i < para.size() && para[i] == ' ') i++;
      std::size_t j = para.find(' ', i);
      if (j == std::string_view::npos) j = para.size();
      // Reached when only trailing blanks were left, so they produce neither a space nor a new
      // line.
      if (i == j) break;
      std::string_view word = para.substr(i, j - i);
      // The 1 is the space before the word: with width 76 and col 70, a word of 5 fits exactly and
      // one of 6 moves down. Testing col > 0 keeps an overlong first word from leaving an empty
      // line above it.
      if (col > 0 && col + 1 + word.size() > width) {
        out += '\n';
        out.append(indent, ' ');
        col = 0;
      } else if (col > 0) {
        out += ' ';
        col++;
      }
      out += word;
      col += word.size();
      i = j;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// Sizes the left column by the longest left text that is not over kMaxLeft. With left texts of 12
// and 34 characters, help starts at column 16: the first gets two blanks before its help, and the
// second has its help on the next line, also at column 16.
void AppendRows(std::string& out, const Rows& rows) {
  std::size_t left = 0;
  for (const auto& [l, h] : rows) {
    if (l.size() <= kMaxLeft) left = std::max(left, l.size());
  }
  std::size_t help_col = 2 + left + 2;
  for (const auto& [l, h] : rows) {
    out += "  ";
    out += l;
    if (!h.empty()) {
      if (l.size() <= kMaxLeft) {
        out.append(help_col - 2 - l.size(), ' ');
      } else {
        out += "\n";
        out.append(help_col, ' ');
      }
      AppendWrapped(out, h, help_col);
    }
    out += "\n";
  }
}

void AppendPlaceholder(std::string& out, std::string_view name) {
  for (char c : name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Builds a flag's left text, such as "-q, --quality=1" for a numeric flag with default 1. Without
// a short name, four blanks stand in for "-q, " so that the long names line up.
std::string FlagLeft(const FlagClause& flag) {
  const detail::ValueDecl& decl = flag.Decl();
  std::string out;
  if (flag.ShortName() != 0) {
    out += '-';
    out += flag.ShortName();
    out += ", ";
  } else {
    out += "    ";
  }
  // Taken once and kept, since Default() may run the function given to DefaultFrom.
  const std::string default_text = decl.has_default ? decl.Default() : std::string();
  bool default_on = false;
  if (decl.IsBool() && decl.has_default) detail::ParseBool(default_text, &default_on);
  // A switch that is on by default is worth naming in its negative form, so it shows as
  // --[no-]name; one that is off shows as --name.
  out += default_on ? "--[no-]" : "--";
  out += flag.Name();
  if (decl.TakesValue()) {
    out += '=';
    // An empty default would show nothing after the equals sign, so the flag's name in capitals
    // stands there instead.
    if (decl.has_default && !default_text.empty()) {
      out += decl.IsNumeric() ? default_text : detail::Quote(default_text);
    } else {
      AppendPlaceholder(out, flag.Name());
    }
  }
  if (decl.IsRepeatable()) out += " ...";
  return out;
}

// "<name>", "<name>..." for a rest-of-line argument, in brackets when optional.
void AppendArgSyntax(std::string& out, const ArgClause& arg) {
  const bool optional = !arg.Decl().required;
  if (optional) out += '[';
  out += '<';
  out += arg.Name();
  out += '>';
  if (arg.Decl().IsRepeatable()) out += "...";
  if (optional) out += ']';
}

std::string ArgSyntax(const ArgClause& arg) {
  std::string out;
  AppendArgSyntax(out, arg);
  return out;
}

void AppendFlagRows(Rows& rows, const FlagSet& flags) {
  for (const FlagClause& f : flags.All()) {
    if (!f.IsHidden()) rows.emplace_back(FlagLeft(f), f.HelpText());
  }
}

// Decides whether "[<flags>]" is shown. Required flags do not count, because AppendSummary spells
// each visible one out.
bool HasOptionalFlags(const FlagSet& flags) {
  for (const FlagClause& f : flags.All()) {
    if (!f.IsHidden() && !f.Decl().required) return true;
  }
  return false;
}

std::string UsageLine(const App& app) {
  std::string out = "usage: " + app.Name();
  if (HasOptionalFlags(app.Flags())) out += " [<flags>]";
  return out;
}

}  // namespace

namespace {

// Gives the command's name, its required flags, "[<flags>]" if it has optional ones, then its
// arguments in declaration order. A command up with a required string flag dir and an optional
// argument src reads "up --dir=DIR [<src>]".
void AppendSummary(std::string& out, const CommandClause& command) {
  out += command.FullCommand();
  for (const FlagClause& f : command.Flags().All()) {
    if (f.IsHidden() || !f.Decl().required) continue;
    out += " --";
    out += f.Name();
    if (f.Decl().TakesValue()) {
      out += '=';
      AppendPlaceholder(out, f.Name());
    }
  }
  if (HasOptionalFlags(command.Flags())) out += " [<flags>]";
  for (const ArgClause& a : command.Args()) {
    out += ' ';
    AppendArgSyntax(out, a);
  }
}

}  // namespace

std::string CommandSummary(const CommandClause& command) {
  std::string out;
  AppendSummary(out, command);
  return out;
}

std::string Usage(const App& app) {
  std::string out;
  out.reserve(8192);  // the program's usage, in one allocation
  out += UsageLine(app);
  out += " <command> [<args> ...]\n";
  if (!app.HelpText().empty()) {
    out += "\n";
    AppendWrapped(out, app.HelpText(), 0);
    out += "\n";
  }
  Rows flag_rows;
  AppendFlagRows(flag_rows, app.Flags());
  if (!flag_rows.empty()) {
    out += "\nFlags:\n";
    AppendRows(out, flag_rows);
  }
  out += "\nCommands:\n";
  bool first = true;
  for (const CommandClause& c : app.Commands()) {
    // Skipping before first is cleared means that hidden commands leave no stray blank line.
    if (c.IsHidden()) continue;
    if (!first) out += "\n";
    first = false;
    out += "  ";
    AppendSummary(out, c);
    out += '\n';
    if (!c.HelpText().empty()) {
      // These four blanks bring the line to the column passed as the indent below; the two numbers
      // must change together.
      out += "    ";
      AppendWrapped(out, c.HelpText(), 4);
      out += "\n";
    }
  }
  return out;
}

std::string Usage(const App& app, const CommandClause& command) {
  std::string out = UsageLine(app) + " " + CommandSummary(command) + "\n";
  if (!command.HelpText().empty()) {
    out += "\n";
    AppendWrapped(out, command.HelpText(), 0);
    out += "\n";
  }
  Rows flag_rows;
  AppendFlagRows(flag_rows, app.Flags());
  // Both sets share one table, so application and command flags line up in the same columns, the
  // application's first.
  AppendFlagRows(flag_rows, command.Flags());
  if (!flag_rows.empty()) {
    out += "\nFlags:\n";
    AppendRows(out, flag_rows);
  }
  Rows arg_rows;
  for (const ArgClause& a : command.Args()) arg_rows.emplace_back(ArgSyntax(a), a.HelpText());
  if (!arg_rows.empty()) {
    out += "\nArgs:\n";
    AppendRows(out, arg_rows);
  }
  return out;
}

std::string UsageOf(const App& app, std::string_view command) {
  // An empty name and one that FindCommand does not find both fall back to the usage of the whole
  // program.
  const CommandClause* c = command.empty() ? nullptr : app.FindCommand(command);
  return c != nullptr ? Usage(app, *c) : Usage(app);
}

std::string FormatError(const App& app, const ParseError& err) {
  // The error's command picks the usage shown, so a mistake within a command is followed by that
  // command's help alone.
  return fmt::format("{}: error: {}\n\n{}", app.Name(), err.Message(), UsageOf(app, err.Command()));
}

}  // namespace core::cli
