// One command of the application: its name, help, aliases, flags and
// positional arguments. Made by App::Command (app.h).
//
//   auto& cmd = app.Command("upgrade", "Upgrades vestoria-cli to the latest version")
//                   .Alias("ugprade").Alias("update");
//   cmd.Flag("head", "Force bleeding-edge version").Default("false").Bool(&args.head);
//
// Thread safety: not synchronised; declare and parse on one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/cli/flag.h"

namespace core::cli {

class CommandClause {
 public:
  // Flags and arguments are made in `store`, which outlives the command.
  CommandClause(Literal name, Literal help, detail::Store* store);
  CommandClause(const CommandClause&) = delete;
  CommandClause& operator=(const CommandClause&) = delete;

  // Accepted when named, never listed in the usage text.
  CommandClause& Hidden();
  // Another name that selects this command; Parse still reports the
  // command's own full name.
  CommandClause& Alias(Literal alias);

  // A flag of this command, known on the command line after the command's
  // name. Declaring a name again replaces that flag (FlagSet::Declare).
  // The reference stays valid until the command itself is declared again.
  FlagClause& Flag(Literal name, Literal help);
  // The next positional argument; arguments are filled in declaration
  // order. Declaring a name again replaces that argument in place.
  ArgClause& Arg(Literal name, Literal help);

  std::string_view Name() const { return name_; }
  // The name Parse reports and handlers are registered under; for a
  // top-level command, its name.
  std::string_view FullCommand() const { return name_; }
  std::string_view HelpText() const { return help_; }
  bool IsHidden() const { return hidden_; }
  const std::vector<std::string_view>& Aliases() const { return aliases_; }
  // True when `word` is the command's name or one of its aliases.
  bool Answers(std::string_view word) const;
  const FlagSet& Flags() const { return flags_; }
  const ClauseList<ArgClause>& Args() const { return args_; }

 private:
  friend class App;
  friend class ClauseList<CommandClause>;
  friend class detail::Store;
  // A fresh declaration in the same place: help replaced, aliases, the
  // hidden mark, flags and arguments dropped.
  void Reset(Literal help);

  std::string_view name_;
  std::string_view help_;
  bool hidden_ = false;
  std::vector<std::string_view> aliases_;
  detail::Store* store_;
  FlagSet flags_;
  ClauseList<ArgClause> args_;
  CommandClause* next_ = nullptr;  // the next in usage order
};

}  // namespace core::cli
