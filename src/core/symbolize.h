// Names and source lines of code addresses of this process, read lazily
// from the debug information of the module that holds each address: only
// the compilation units of the addresses asked about are read, so the first
// printed stack costs milliseconds, not a parse of all the debug data.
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
// (for code inlined there, the line of the inlined call). False when the
// reader cannot be used here (its library is missing) or found nothing
// about an address of this executable: the caller then resolves another
// way. True otherwise, with what was found (possibly nothing, for code of
// another module whose symbols do not cover it).
bool Symbolize(void* addr, SymbolizedFrame* out);

}  // namespace core::detail
