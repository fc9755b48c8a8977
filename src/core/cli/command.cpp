#include "core/cli/command.h"

#include <algorithm>
#include <cassert>

namespace core::cli {

CommandClause::CommandClause(Literal name, Literal help)
    : name_(name.View()), help_(help.View()) {}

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
  for (auto& a : args_) {
    if (a->Name() == name.View()) {
      *a = ArgClause(name, help);
      return *a;
    }
  }
  // A rest-of-line argument takes every later word; nothing may follow it.
  assert(args_.empty() || !args_.back()->Decl().IsRepeatable());
  args_.push_back(std::make_unique<ArgClause>(name, help));
  return *args_.back();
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
  args_.clear();
}

}  // namespace core::cli
