// The libm functions the executable needs, bound to libm.so.6 on first use:
// log2 for the brotli encoder's cost model, and the rounding-mode pair that
// libstdc++'s floating-point to_chars/from_chars use. Three functions are
// not worth mapping and relocating libm on every start; with these defined
// the linker drops libm from the executable's needed libraries.
#include <cfenv>
#include <cmath>

#include "core/forward/forward.h"

CORE_FORWARD("libm.so.6", double, log2, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", int, fegetround, (void) noexcept, ())
CORE_FORWARD("libm.so.6", int, fesetround, (int mode) noexcept, (mode))
