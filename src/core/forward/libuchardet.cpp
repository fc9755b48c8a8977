// The charset detector of zip entry names, bound to libuchardet.so.0 on
// first use: linked in, its probers' vtables and models cost every start
// some 560 relocations, and only zip names that are not UTF-8 need it.
#include <uchardet/uchardet.h>

#include "core/forward/forward.h"

#define FORWARD(ret, name, params, args) CORE_FORWARD("libuchardet.so.0", ret, name, params, args)

FORWARD(uchardet_t, uchardet_new, (void), ())
FORWARD(void, uchardet_delete, (uchardet_t ud), (ud))
FORWARD(int, uchardet_handle_data, (uchardet_t ud, const char* data, size_t n), (ud, data, n))
FORWARD(void, uchardet_data_end, (uchardet_t ud), (ud))
FORWARD(const char*, uchardet_get_charset, (uchardet_t ud), (ud))
