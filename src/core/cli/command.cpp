#include "core/cli/command.h"

#include <algorithm>
#include <cassert>

namespace core::cli {

CommandClause::CommandClause(std::string_view name, std::string_view help)
    : name_(name), help_(help) {}

CommandClause& CommandClause::Hidden() {
  hidden_ = true;
  return *this;
}

CommandClause& CommandClause::Alias(std::string_view alias) {
  if (std::find(aliases_.begin(), aliases_.end(), alias) == aliases_.end()) {
    aliases_.emplace_back(alias);
  }
  return *this;
}

FlagClause& CommandClause::Flag(std::string_view name, std::string_view help) {
  return flags_.Declare(name, help);
}

ArgClause& CommandClause::Arg(std::string_view name, std::string_view help) {
  for (auto& a : args_) {
    if (a->Name() == name) {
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

void CommandClause::Reset(std::string_view help) {
  help_ = help;
  hidden_ = false;
  aliases_.clear();
  flags_.Clear();
  args_.clear();
}

}  // namespace core::cli
