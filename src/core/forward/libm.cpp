// The libm functions the executable needs, bound to libm.so.6 on first use:
// log2 for the brotli encoder's cost model, the rounding-mode pair that
// libstdc++'s floating-point to_chars/from_chars use, log for RE2, fmod for
// pugixml and the SQL math functions of SQLite. A few functions are not
// worth mapping and relocating libm on every start; with these defined the
// linker drops libm from the executable's needed libraries.
#include <cfenv>
#include <cmath>

#include "core/forward/forward.h"

CORE_FORWARD("libm.so.6", double, log2, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", int, fegetround, (void) noexcept, ())
CORE_FORWARD("libm.so.6", int, fesetround, (int mode) noexcept, (mode))
CORE_FORWARD("libm.so.6", double, log, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, exp, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, pow, (double x, double y) noexcept, (x, y))
CORE_FORWARD("libm.so.6", double, sqrt, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, fmod, (double x, double y) noexcept, (x, y))
CORE_FORWARD("libm.so.6", double, trunc, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, sin, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, cos, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, atan2, (double y, double x) noexcept, (y, x))
CORE_FORWARD("libm.so.6", double, acos, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, acosh, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, asin, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, asinh, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, atan, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, atanh, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, cosh, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, sinh, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, tan, (double x) noexcept, (x))
CORE_FORWARD("libm.so.6", double, tanh, (double x) noexcept, (x))
