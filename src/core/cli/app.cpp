/*
 * Holds an application's commands and flags and parses command lines against them. Parse gives
 * each line to a new Parser, which walks the words from left to right: the first positional word
 * picks the command, later ones fill its arguments, and flags are looked up in the command chosen
 * so far, then globally. A help or version flag ends the run on the spot; otherwise Finish settles
 * required values and defaults and writes the bound fields. Commands may be declared late, through
 * a callback that runs when they are first needed. A refused line throws ParseError.
 */
#include "core/cli/app.h"

#include <fmt/core.h>

#include <cassert>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/cli/store.h"
#include "core/cli/usage.h"
#include "core/cli/value.h"

namespace core::cli {

using detail::Kind;

// flags_ receives the raw pointer held by store_, so store_ has to be initialized before it.
App::App(std::string_view name, std::string_view help)
    : name_(name), help_(help), store_(std::make_unique<detail::Store>()), flags_(store_.get()) {
  flags_.Declare("help", "Show context-sensitive help.").Bind(Kind::kHelp, nullptr);
  CommandClause& help_command = Command("help", "Show help.");
  help_command.Arg("command", "Show help on command.").Strings(&help_words_);
  // Set last: while this is null, the assert in Command lets the name `help` through, and
  // afterwards it refuses it.
  help_command_ = &help_command;
}

// Defined here because deleting through the unique_ptr in store_ needs detail::Store to be a
// complete type.
App::~App() = default;

// Declaring a name again resets the existing clause and returns the same object, so it keeps its
// place in the list and earlier references still refer to it. Pending declarations run first, so a
// name they declare is found here too.
CommandClause& App::Command(Literal name, Literal help) {
  assert(help_command_ == nullptr || name.View() != "help");
  DeclarePending();
  for (CommandClause& c : commands_) {
    if (c.Name() == name.View()) {
      c.Reset(help);
      return c;
    }
  }
  CommandClause* command = store_->NewCommand(name, help);
  commands_.PushBack(command);
  return *command;
}

// The callback runs once, no later than the next Command or FindCommand. Setting another before
// then replaces it, and the first does not run.
void App::DeclareCommandsOnUse(std::function<void()> declare) { pending_ = std::move(declare); }

void App::DeclarePending() const {
  if (!pending_) return;
  // Taken out first: the declaring itself calls Command.
  std::function<void()> declare = std::move(pending_);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly; the check
  // above then stops the nested calls made by declare.
  pending_ = nullptr;
  declare();
}

FlagClause& App::Flag(Literal name, Literal help) {
  assert(name.View() != "help");
  return flags_.Declare(name, help);
}

// Stores the text in kept_, so a name or help text built at run time can be given to Command or
// Flag, which take a Literal.
Literal App::Keep(std::string text) { return Literal(kept_.emplace_back(std::move(text))); }

// The constructor declares this flag, so the lookup result is dereferenced without a null check.
FlagClause& App::HelpFlag() { return *flags_.FindLong("help"); }

FlagClause& App::Version(std::string_view version) {
  // Copies the text into the callback, so the caller's buffer need not outlive this call.
  return Version([text = std::string(version)] { return text; });
}

FlagClause& App::Version(std::function<std::string()> version) {
  version_ = std::move(version);
  return flags_.Declare("version", "Show application version.").Bind(Kind::kVersion, nullptr);
}

void App::SetOutput(std::function<void(std::string_view text)> sink) { sink_ = std::move(sink); }

// Returns null when no command answers to the word. If several do, the one declared first wins.
CommandClause* App::FindCommand(std::string_view word) const {
  DeclarePending();
  for (CommandClause& c : commands_) {
    if (c.Answers(word)) return &c;
  }
  return nullptr;
}

void App::Write(std::string_view text) const {
  if (sink_) {
    sink_(text);
    return;
  }
  // Written by length, since a string_view need not end in a null character.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// One run over the words of a command line. Values are collected and
// checked word by word; bound fields are written only in Finish, once the
// whole line is known to be good.
class App::Parser {
 public:
  Parser(App& app, std::span<const std::string> args) : app_(app), args_(args) {}

  ParseResult Run() {
    bool flags_ended = false;
    for (pos_ = 0; pos_ < args_.size(); pos_++) {
      const std::string& word = args_[pos_];
      std::optional<ParseResult> early;
      if (!flags_ended && word == "--") {
        // The `--` itself is dropped, and each later word is positional even if it starts with a
        // dash.
        flags_ended = true;
      } else if (!flags_ended && word.size() > 2 && word.compare(0, 2, "--") == 0) {
        early = LongFlag(word);
      } else if (!flags_ended && word.size() > 1 && word[0] == '-') {
        // A lone `-` is too short for this branch and counts as positional. A word such as `-5`
        // does land here, so passing it as an argument takes a `--` before it.
        early = ShortFlags(word);
      } else {
        Positional(word);
      }
      // Set just by help and version flags; the words after them are not read, not even for
      // errors.
      if (early) return *early;
    }
    return Finish();
  }

 private:
  // One entry per flag seen on the line, with its values in the order given.
  struct Given {
    const FlagClause* flag;
    std::vector<std::string> values;
  };

  // The error carries the command chosen so far, or an empty name when the line fails before one
  // is chosen.
  [[noreturn]] void Fail(std::string message) const {
    throw ParseError(std::move(message), cmd_ != nullptr ? std::string(cmd_->FullCommand()) : std::string());
  }

  // The command's flags shadow global ones of the same name.
  FlagClause* FindLong(std::string_view name) const {
    // The result depends on how far the line has been read: before the command word, cmd_ is null
    // and just global flags are known.
    if (cmd_ != nullptr) {
      if (FlagClause* f = cmd_->Flags().FindLong(name)) return f;
    }
    return app_.flags_.FindLong(name);
  }
  FlagClause* FindShort(char name) const {
    if (cmd_ != nullptr) {
      if (FlagClause* f = cmd_->Flags().FindShort(name)) return f;
    }
    return app_.flags_.FindShort(name);
  }

  // The next word as the value of `flag`.
  std::string NextValue(const FlagClause& flag) {
    if (pos_ + 1 >= args_.size()) Fail(fmt::format("expected a value for flag '--{}'", flag.Name()));
    // Advancing pos_ keeps Run from reading the word again. It is taken as it stands, so in
    // `--name -x` the value is `-x`.
    return args_[++pos_];
  }

  std::optional<ParseResult> LongFlag(const std::string& word) {
    std::string_view body = std::string_view(word).substr(2);
    std::optional<std::string> value;
    // Splits at the first `=`: `--a=b=c` gives name a and value b=c. `--a=` gives an empty value,
    // which differs from no value and does not consume the next word.
    if (std::size_t eq = body.find('='); eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    bool invert = false;
    FlagClause* flag = FindLong(body);
    // The full name was tried first, so a flag declared as `no-color` wins over negating `color`.
    // Negation applies to boolean flags alone.
    if (flag == nullptr && body.size() > 3 && body.compare(0, 3, "no-") == 0) {
      FlagClause* positive = FindLong(body.substr(3));
      if (positive != nullptr && positive->Decl().IsBool()) {
        flag = positive;
        invert = true;
      }
    }
    if (flag == nullptr) Fail(fmt::format("unknown long flag '--{}'", body));
    if (std::optional<ParseResult> early = Builtin(*flag)) return early;
    if (!flag->Decl().TakesValue()) {
      // `--color=false` is accepted and records "false", but `--no-color=false` would negate twice
      // and is refused.
      if (invert && value) Fail(fmt::format("flag '--{}' does not take a value", body));
      Record(*flag, value ? *value : (invert ? "false" : "true"));
    } else {
      Record(*flag, value ? *value : NextValue(*flag));
    }
    return std::nullopt;
  }

  std::optional<ParseResult> ShortFlags(const std::string& word) {
    // For `-vq3`, where v takes no value and q does, v records "true", then q takes "3" and the
    // loop stops. In `-qv` the v is q's value.
    for (std::size_t i = 1; i < word.size(); i++) {
      FlagClause* flag = FindShort(word[i]);
      if (flag == nullptr) Fail(fmt::format("unknown short flag '-{}'", word[i]));
      if (std::optional<ParseResult> early = Builtin(*flag)) return early;
      if (!flag->Decl().TakesValue()) {
        Record(*flag, "true");
        continue;
      }
      // The rest of the word is the value (-q3), else the next word (-q 3).
      Record(*flag, i + 1 < word.size() ? word.substr(i + 1) : NextValue(*flag));
      break;
    }
    return std::nullopt;
  }

  std::optional<ParseResult> Builtin(const FlagClause& flag) {
    // cmd_ is the command read so far: `run --help` shows the usage of run, `--help run` that of
    // the whole application.
    if (flag.Decl().kind == Kind::kHelp) return ShowUsage(cmd_);
    if (flag.Decl().kind == Kind::kVersion) {
      app_.Write((app_.version_ ? app_.version_() : std::string()) + "\n");
      return ParseResult{Action::kVersionShown,
                         std::string(cmd_ != nullptr ? cmd_->FullCommand() : "")};
    }
    return std::nullopt;
  }

  void Record(const FlagClause& flag, std::string value) {
    // CheckValue returns the reason for a refusal, or an empty string to accept. Checking here
    // means Finish receives given values that have already passed.
    if (std::string why = detail::CheckValue(flag.Decl(), value); !why.empty()) {
      Fail(fmt::format("flag '--{}': {}", flag.Name(), why));
    }
    for (Given& g : given_) {
      // Compared by address, so a command's flag and a global one of the same name keep separate
      // entries.
      if (g.flag == &flag) {
        g.values.push_back(std::move(value));
        return;
      }
    }
    given_.push_back(Given{&flag, {std::move(value)}});
  }

  const Given* FindGiven(const FlagClause& flag) const {
    for (const Given& g : given_) {
      if (g.flag == &flag) return &g;
    }
    return nullptr;
  }

  void Positional(const std::string& word) {
    if (cmd_ == nullptr) {
      CommandClause* command = app_.FindCommand(word);
      if (command == nullptr) Fail("expected command but got " + detail::Quote(word));
      cmd_ = command;
      // One empty slot per declared argument. A slot still empty in Finish means the argument was
      // not given.
      arg_values_.assign(command->Args().size(), {});
      arg_index_ = 0;
      arg_ = command->Args().begin();
      return;
    }
    if (arg_ == cmd_->Args().end()) Fail(fmt::format("unexpected argument '{}'", word));
    const ArgClause& arg = *arg_;
    if (std::string why = detail::CheckValue(arg.Decl(), word); !why.empty()) {
      Fail(fmt::format("argument '{}': {}", arg.Name(), why));
    }
    arg_values_[arg_index_].push_back(word);
    // A repeatable argument stays current and takes all further positional words: with a, b and c,
    // its slot holds all three. Otherwise arg_index_ and arg_ must advance together, as they
    // denote the same argument.
    if (!arg.Decl().IsRepeatable()) {
      arg_index_++;
      ++arg_;
    }
  }

  ParseResult ShowUsage(const CommandClause* command) {
    app_.Write(command != nullptr ? Usage(app_, *command) : Usage(app_));
    return ParseResult{Action::kHelpShown,
                       std::string(command != nullptr ? command->FullCommand() : "")};
  }

  // `help [command]`: the words name the command whose usage is shown.
  ParseResult HelpCommand() {
    // front() relies on the constructor giving `help` an argument, so Positional made at least one
    // slot. The words are read from there because no bound field has been written yet.
    const std::vector<std::string>& words = arg_values_.front();
    if (words.empty()) return ShowUsage(nullptr);
    CommandClause* command = app_.FindCommand(words[0]);
    if (command == nullptr) {
      // Thrown directly because Fail would name `help` as the command. Here no command is named,
      // and for an extra word below it is the one asked about.
      throw ParseError("expected command but got " + detail::Quote(words[0]), "");
    }
    if (words.size() > 1) {
      throw ParseError(fmt::format("unexpected argument '{}'", words[1]),
                       std::string(command->FullCommand()));
    }
    return ShowUsage(command);
  }

  // Called just for values missing from the line, so a bad default is reported only when it would
  // be used.
  void CheckDefault(const detail::ValueDecl& decl, std::string_view what) const {
    if (!decl.has_default) return;
    if (std::string why = detail::CheckValue(decl, decl.Default(), false); !why.empty()) {
      Fail(fmt::format("{}: bad default: {}", what, why));
    }
  }

  static void ApplyDefault(const detail::ValueDecl& decl) {
    if (decl.make_default == nullptr) {
      detail::ApplyValues(decl, std::span(&decl.default_text, 1), true);
      return;
    }
    // Kept in a local because the span below points at it and must stay valid through ApplyValues.
    const std::string made = decl.make_default();
    detail::ApplyValues(decl, std::span(&made, 1), true);
  }

  ParseResult Finish() {
    if (cmd_ == nullptr) Fail("command not specified");
    // Comes before the required checks, so `help` works on a line that lacks a required global
    // flag.
    if (cmd_ == app_.help_command_) return HelpCommand();

    // Global flags go first, so their problems are reported first. If both sets bind one field,
    // the command's write comes later.
    const FlagSet* sets[] = {&app_.flags_, &cmd_->Flags()};
    const auto& args = cmd_->Args();

    // Check everything first, so that a refused line writes nothing.
    for (const FlagSet* set : sets) {
      for (const FlagClause& f : set->All()) {
        if (FindGiven(f) != nullptr) continue;
        if (f.Decl().required) Fail(fmt::format("required flag '--{}' not provided", f.Name()));
        CheckDefault(f.Decl(), fmt::format("flag '--{}'", f.Name()));
      }
    }
    std::size_t i = 0;
    for (const ArgClause& a : args) {
      // i moves in step with the arguments, even past filled slots, since Positional made the
      // slots from this same list.
      if (arg_values_[i++].empty()) {
        if (a.Decl().required) Fail(fmt::format("required argument '{}' not provided", a.Name()));
        CheckDefault(a.Decl(), fmt::format("argument '{}'", a.Name()));
      }
    }

    for (const FlagSet* set : sets) {
      for (const FlagClause& f : set->All()) {
        const detail::ValueDecl& decl = f.Decl();
        if (const Given* g = FindGiven(f)) {
          detail::ApplyValues(decl, g->values, decl.has_default);
        } else if (decl.has_default) {
          ApplyDefault(decl);
        }
      }
    }
    i = 0;
    for (const ArgClause& a : args) {
      const detail::ValueDecl& decl = a.Decl();
      const std::vector<std::string>& given = arg_values_[i++];
      if (!given.empty()) {
        detail::ApplyValues(decl, given, true);
      } else if (decl.has_default) {
        ApplyDefault(decl);
      } else {
        // An argument neither given nor defaulted goes through ClearValue, whereas a flag in that
        // position is left untouched above.
        detail::ClearValue(decl);
      }
    }
    return ParseResult{Action::kRun, std::string(cmd_->FullCommand())};
  }

  App& app_;
  // A view of the caller's words, which must stay alive and unchanged while Run works.
  std::span<const std::string> args_;
  std::size_t pos_ = 0;
  CommandClause* cmd_ = nullptr;
  std::size_t arg_index_ = 0;
  ClauseList<ArgClause>::Iterator arg_;  // the argument the next positional word fills
  std::vector<Given> given_;
  std::vector<std::vector<std::string>> arg_values_;
};

// Progress lives in the temporary Parser, so each call starts with no command chosen and no values
// collected.
ParseResult App::Parse(std::span<const std::string> args) { return Parser(*this, args).Run(); }

}  // namespace core::cli
