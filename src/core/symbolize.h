// Names and source lines of code addresses of this process, looked up in
// the symbols and debug information of the module that holds each address
// (elfutils' libdwfl and libdw, with the few look-ups of our own that
// symbolize.cpp names at its top).
//
// Private to core/error.cpp. Not thread-safe: the caller serialises calls.
#pragma once

#include <string>

namespace core::detail {

struct SymbolizedFrame {
  std::string name;  // demangled function name; empty when unknown
  std::string file;  // source file; empty when unknown
  int line = 0;
};

// Resolves `addr` (a return address captured in this process) as the
// outermost function holding it and the line of that function it is at
// (for code inlined there, the line of the inlined call). False when
// libdw cannot be loaded or the process's modules cannot be listed; true
// otherwise, with what was found (possibly nothing, for code whose module
// carries no symbols or debug information for it).
bool Symbolize(void* addr, SymbolizedFrame* out);

}  // namespace core::detail
