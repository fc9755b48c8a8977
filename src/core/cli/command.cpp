/*
 * Builds one command's declaration. The setters store name, help and aliases as views, while flags
 * go to the command's FlagSet and arguments to its own list. New flags and arguments come from the
 * shared store and Reset hands them back, so declaring a command again reuses their memory.
 */
#include "core/cli/command.h"

#include <algorithm>
#include <cassert>

#include "core/cli/store.h"

namespace core::cli {

CommandClause::CommandClause(Literal name, Literal help, detail::Store* store)
    : name_(name.View()), help_(help.View()), store_(store), flags_(store) {}

CommandClause& CommandClause::Hidden() {
  hidden_ = true;
  return *this;
}

CommandClause& CommandClause::Alias(Literal alias) {
  if (std::find(aliases_.begin(), aliases_.end(), alias.View()) == aliases_.end()) {
    aliases_.push_back(alias.View());
  }
  return *this;
}

FlagClause& CommandClause::Flag(Literal name, Literal help) {
  return flags_.Declare(name, help);
}

ArgClause& CommandClause::Arg(Literal name, Literal help) {
  for (ArgClause& a : args_) {
    if (a.Name() == name.View()) {
      // The assignment overwrites next_ with null as well, so the link is saved first; otherwise
      // the arguments after this one would drop off the list.
      ArgClause* next = a.next_;
      a = ArgClause(name, help);
      a.next_ = next;
      return a;
    }
  }
  // A rest-of-line argument takes every later word; nothing may follow it.
  assert(args_.empty() || !args_.Back()->Decl().IsRepeatable());
  ArgClause* arg = store_->NewArg(name, help);
  args_.PushBack(arg);
  return *arg;
}

bool CommandClause::Answers(std::string_view word) const {
  if (word == name_) return true;
  return std::find(aliases_.begin(), aliases_.end(), word) != aliases_.end();
}

void CommandClause::Reset(Literal help) {
  help_ = help.View();
  hidden_ = false;
  aliases_.clear();
  flags_.Clear();
  store_->Free(args_);
}

}  // namespace core::cli
