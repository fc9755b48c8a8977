// The command-line application: global flags, commands, and the parser.
//
//   core::cli::App app("vestoria-cli", "Vestoria CLI Tool");
//   app.Flag("json", "Enable machine-readable JSON-lines output").Short('j').Hidden().Bool(&json);
//   app.Command("push", "Upload a new build ...").Arg("src", "...").Required().String(&src);
//   app.HelpFlag().Short('h');
//   app.Version(version_string).Short('V');
//   core::cli::ParseResult r = app.Parse(args);   // throws ParseError
//
// Declarations may be repeated (start-up runs again for every line of a
// script): declaring a command, or a flag of the same set, with a name that
// exists replaces the earlier declaration in its place, so the usage order
// stays that of the first declaration and earlier references stay valid.
//
// Thread safety: not synchronised; declare and parse on one thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cli/command.h"
#include "core/cli/flag.h"
#include "core/error.h"

namespace core::cli {

// What a successful Parse did. Help and version texts have been written to
// the app's output; the caller ends the process with status 0 for those.
enum class Action { kRun, kHelpShown, kVersionShown };

struct ParseResult {
  Action action = Action::kRun;
  // kRun: full name of the command to dispatch ("push", "msi-info").
  // kHelpShown: the command whose usage was shown (empty: the whole
  // program's). kVersionShown: the command reached, if any.
  std::string command;
};

// A refused command line. The message is lower-case and exact; Command()
// is the full name of the command the parse had reached (empty when it got
// to none), whose usage the caller prints under the error (FormatError).
class ParseError : public core::Error {
 public:
  ParseError(std::string message, std::string command)
      : core::Error(std::move(message), NoStackTag{}), command_(std::move(command)) {}
  const std::string& Command() const noexcept { return command_; }

 private:
  std::string command_;
};

class App {
 public:
  // The built-in `help` command and `--help` flag exist from the start.
  App(std::string_view name, std::string_view help);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A command, new at the end of the usage order, or the existing one of
  // that name reset to a fresh declaration in its place. The reference
  // lives as long as the App.
  CommandClause& Command(Literal name, Literal help);
  // Leaves the declaring of the commands to `declare`, run once when they
  // are first needed: Command, Commands, FindCommand, a parse that reaches
  // a command word or shows a usage. A parse that stops at `--version`
  // declares none. A declaring not yet run is replaced.
  void DeclareCommandsOnUse(std::function<void()> declare);
  // A global flag, known before and after the command name. Replaced in
  // place when declared again (FlagSet::Declare).
  FlagClause& Flag(Literal name, Literal help);

  // Text made at run time, kept for the life of the App, for declarations:
  // `app.Command(app.Keep(name), app.Keep(help))`.
  Literal Keep(std::string text);

  // The built-in `--help`, for giving it a short name.
  FlagClause& HelpFlag();
  // Declares (or re-declares) `--version`, which writes `version` and a
  // newline to the output; returned for giving it a short name.
  FlagClause& Version(std::string_view version);
  // The same with the text made when it is shown, each time: a start that
  // does not show it pays nothing for it (the build date in local time
  // reads the time zone).
  FlagClause& Version(std::function<std::string()> version);

  // Where help and version texts go; standard error by default. The sink
  // gets each whole text in one call.
  void SetOutput(std::function<void(std::string_view text)> sink);

  // Parses the words of a command line (without the program name).
  //
  // Flags come before or after the command: `--name value`, `--name=value`,
  // `-n value`, `-nvalue`, bundled switches `-vj`, `--no-name` for a switch,
  // and `--` ends the flags (later words are positional). Before the
  // command only global flags are known; after it, the command's too.
  // A value is taken as it stands, even when it begins with "-". A scalar
  // given twice takes the last value.
  //
  // On success with kRun, the bound fields of the global flags and of the
  // command reached are written: given values; defaults for those not
  // given; nothing for flags without default that were not given (they
  // keep their value); optional arguments without default cleared.
  //
  // `--help` / `-h` stops at once and shows the usage of the command given
  // so far; `help [command]` shows the named command's (or the whole)
  // usage; `--version` shows the version. Fields are then left untouched.
  //
  // Throws ParseError on a refused line ("command not specified",
  // "expected command but got \"x\"", "unknown long flag '--x'", "unknown
  // short flag '-x'", "expected a value for flag '--x'", "flag '--x': ...",
  // "argument 'x': ...", "required flag '--x' not provided", "required
  // argument 'x' not provided", "unexpected argument 'x'"); no field is
  // written then.
  ParseResult Parse(std::span<const std::string> args);

  const std::string& Name() const { return name_; }
  const std::string& HelpText() const { return help_; }
  const FlagSet& Flags() const { return flags_; }
  // In usage order; the built-in `help` first.
  const ClauseList<CommandClause>& Commands() const {
    DeclarePending();
    return commands_;
  }
  // The command called `word` (its name or an alias); nullptr when none.
  CommandClause* FindCommand(std::string_view word) const;

 private:
  class Parser;

  void Write(std::string_view text) const;
  // Runs the declaring DeclareCommandsOnUse left, if any. Logically const:
  // the commands were there all along for whoever looks.
  void DeclarePending() const;

  std::string name_;
  std::string help_;
  std::function<std::string()> version_;
  std::unique_ptr<detail::Store> store_;  // every clause; made before the sets that use it
  FlagSet flags_;
  ClauseList<CommandClause> commands_;
  CommandClause* help_command_ = nullptr;
  std::vector<std::string> help_words_;  // the `help` command's argument
  std::deque<std::string> kept_;         // Keep's texts; a deque never moves them
  std::function<void(std::string_view)> sink_;
  mutable std::function<void()> pending_;  // DeclareCommandsOnUse's, not yet run
};

}  // namespace core::cli
