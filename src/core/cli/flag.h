// Flags and positional arguments of the command line, declared fluently:
//
//   app.Flag("quality", "Quality level ...").Short('q').Hidden().Default("1").Int(&args.quality);
//   cmd.Arg("patch", "Path to write the patch file").Default("patch.pwr").String(&args.patch);
//
// A binding (Bool, String, Int ...) names the caller-owned field that the
// parser writes; the field must outlive every Parse that may write it. A
// declaration writes nothing; the parser writes bound fields only when a
// whole parse succeeds (App::Parse in app.h says when and what).
//
// Every setter returns the clause, so modifiers and the binding may come in
// any order. Declaring a clause again replaces it (FlagSet::Declare). Names
// and help texts are string literals (Literal, value.h), kept by reference;
// defaults and enumerations are copied. Clauses live in their App's store.
//
// Thread safety: not synchronised; declare and parse on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cli/clause_list.h"
#include "core/cli/value.h"

namespace core::cli {

class FlagClause {
 public:
  FlagClause(Literal name, Literal help);

  // The one-letter short name: `-j`. REQUIRES: a letter or digit.
  FlagClause& Short(char name);
  // Accepted but never listed in the usage text.
  FlagClause& Hidden();
  // The parse fails with "required flag '--name' not provided" without it.
  FlagClause& Required();
  // Taken again by every parse that does not give the flag. A flag without
  // a default keeps whatever its field holds. For a switch, "false" or
  // "true"; a switch with Default("false") is reset on every parse.
  FlagClause& Default(std::string value);
  // The same with the text made by `make` each time it is needed (this
  // flag's usage row, a parse that reaches its command), for a default that
  // asks the system: a start that shows other texts does not pay for it.
  FlagClause& DefaultFrom(std::string (*make)());
  // The allowed values; any other given value fails the parse. The default
  // need not be one of them (an empty default stands for "not given").
  FlagClause& Enum(std::vector<std::string> allowed);

  // Bindings. Bool is a switch: `--name` sets it, `--no-name` clears it,
  // `--name=false` is accepted too. Every other binding takes a value:
  // `--name value`, `--name=value`, `-n value`, `-nvalue`.
  FlagClause& Bool(bool* target);
  FlagClause& String(std::string* target);
  FlagClause& Int(int* target);
  FlagClause& Int64(std::int64_t* target);
  FlagClause& Float64(double* target);
  // String with Enum(allowed).
  FlagClause& Enum(std::string* target, std::vector<std::string> allowed);
  // Repeatable: each occurrence adds one value. Without a default the
  // values are appended to what the vector holds (they accumulate over
  // parses); with a default the vector is set to this parse's values, or
  // to the default when the flag is not given.
  FlagClause& Strings(std::vector<std::string>* target);
  FlagClause& Int64s(std::vector<std::int64_t>* target);

  std::string_view Name() const { return decl_.name; }
  std::string_view HelpText() const { return decl_.help; }
  // 0 when the flag has no short name.
  char ShortName() const { return short_; }
  bool IsHidden() const { return hidden_; }
  // Kind, defaults, enumeration and binding, as the parser and usage read them.
  const detail::ValueDecl& Decl() const { return decl_; }

 private:
  friend class App;
  friend class ClauseList<FlagClause>;
  friend class FlagSet;
  friend class detail::Store;
  FlagClause& Bind(detail::Kind kind, void* target);

  detail::ValueDecl decl_;
  char short_ = 0;
  bool hidden_ = false;
  FlagClause* next_ = nullptr;  // the next of its set, or of the store's free ones
};

class ArgClause {
 public:
  ArgClause(Literal name, Literal help);

  // The parse fails with "required argument 'name' not provided" without it.
  ArgClause& Required();
  // Taken by every parse of this command that does not give the argument.
  // An optional argument without a default is cleared instead ("", 0, an
  // empty list), so a value never leaks from one parse into the next.
  ArgClause& Default(std::string value);
  ArgClause& Enum(std::vector<std::string> allowed);

  ArgClause& String(std::string* target);
  ArgClause& Int(int* target);
  ArgClause& Int64(std::int64_t* target);
  // A path that must name an existing directory when given; otherwise the
  // parse fails ("path 'x' does not exist", "'x' is not a directory").
  ArgClause& ExistingDir(std::string* target);
  // Takes every remaining positional word (zero or more; one or more when
  // Required). The vector is set to this parse's words. REQUIRES: the last
  // argument of its command.
  ArgClause& Strings(std::vector<std::string>* target);

  std::string_view Name() const { return decl_.name; }
  std::string_view HelpText() const { return decl_.help; }
  // Kind, defaults, enumeration and binding, as the parser and usage read them.
  const detail::ValueDecl& Decl() const { return decl_; }

 private:
  friend class ClauseList<ArgClause>;
  friend class CommandClause;
  friend class detail::Store;
  ArgClause& Bind(detail::Kind kind, void* target);

  detail::ValueDecl decl_;
  ArgClause* next_ = nullptr;  // the next of its command, or of the store's free ones
};

// The flags of the application or of one command, in declaration order.
class FlagSet {
 public:
  // The flags are made in `store`, which outlives the set.
  explicit FlagSet(detail::Store* store) : store_(store) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // The flag named `name`, new at the end of the set, or, when the set
  // already has one, that same object reset to a fresh declaration with
  // this help (its place in the set is kept, so references to it stay
  // valid and the usage order is the first declaration's).
  FlagClause& Declare(Literal name, Literal help);

  // nullptr when not found.
  FlagClause* FindLong(std::string_view name) const;
  FlagClause* FindShort(char name) const;

  // The flags in declaration order. They live until the set is cleared.
  const ClauseList<FlagClause>& All() const { return flags_; }
  // Drops every flag (a command declared again starts with none); the
  // store makes later declarations in their place.
  void Clear();

 private:
  detail::Store* store_;
  ClauseList<FlagClause> flags_;
};

}  // namespace core::cli
