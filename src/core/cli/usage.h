// Usage texts in the compact layout, and the text of a refused command line.
//
// Whole program:
//   usage: vestoria-cli [<flags>] <command> [<args> ...]
//
//   Vestoria CLI Tool
//
//   Flags:
//     -h, --help      Show context-sensitive help.
//     -v, --verbose   Be very chatty about what's happening
//
//   Commands:
//     help [<command>...]
//       Show help.
//
//     push [<flags>] <src> [<target>]
//       Upload a new build to Vestoria.
//
// One command: its usage line, help, the flags that apply (global ones
// first, then its own) and its arguments. Hidden commands and hidden flags
// are never listed. Help texts are wrapped to 80 columns.
//
// Thread safety: reads the App; safe as long as nobody declares meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "core/cli/app.h"

namespace core::cli {

// The whole program's usage, ending with a newline.
std::string Usage(const App& app);

// The usage of `command` (a command of `app`), ending with a newline.
std::string Usage(const App& app, const CommandClause& command);

// The usage of the command named `command` (name or alias); the whole
// program's when `command` is empty or names no command.
std::string UsageOf(const App& app, std::string_view command);

// What start-up prints for a refused command line: the application name,
// ": error: ", the message and a newline, then a blank line and the usage
// of the command the parse had reached (of the whole program when none).
std::string FormatError(const App& app, const ParseError& err);

// The one-line summary of a command's flags and arguments, as the command
// tree shows it: "push [<flags>] <src> [<target>]".
std::string CommandSummary(const CommandClause& command);

}  // namespace core::cli
