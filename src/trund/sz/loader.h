// The loader of libdrevko.so and one forwarder per function of its C
// interface (sz/drevko.h): libdrevko_lib_new forwards to lib_new, and so on.
//
// libdrevko_initialize(path) opens the library (lazy binding, local scope),
// keeping the handle in place of any earlier one, and looks the 28 functions
// up in their fixed order. Returns 0 when all are found; otherwise writes
// "Could not load %s\n" (the path) or "Could not load symbol %s\n" (the
// first missing name) to standard error and returns 1, keeping the
// addresses found before the missing one.
//
// Thread safety: libdrevko_initialize is called by one thread at a time
// (the provisioning's lock); forwarders may be called from any thread once
// it has returned 0, and never before.
#pragma once

#include "sz/drevko.h"

extern "C" {
int32_t libdrevko_initialize(const char* path);

#define TRUND_SZ_FORWARDER(result, name, params) result libdrevko_##name params;
DREVKO_FUNCTIONS(TRUND_SZ_FORWARDER)
#undef TRUND_SZ_FORWARDER
}
