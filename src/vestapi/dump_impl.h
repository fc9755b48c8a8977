// The VESTAPI_DEBUG switch of this package (request and reply dumps on
// standard error). Private to vestapi and its tests.
#pragma once

#include <string_view>

namespace vestapi::detail {

// True when VESTAPI_DEBUG was exactly "1" when first asked (or the test
// switch says so). Thread-safe.
bool DumpAPICalls();
// Tests only: turns the dumps on or off; RereadDumpAPICalls makes the next
// DumpAPICalls read VESTAPI_DEBUG again.
void SetDumpAPICalls(bool on);
void RereadDumpAPICalls();

// Writes `text` to standard error in one call, so that the lines of one
// dump stay together.
void WriteDump(std::string_view text);

}  // namespace vestapi::detail
