// libplist bound on first use: only runs of the disk-image tool decode
// property lists, so other starts of the executable do not map it.
#include <plist/plist.h>

#include "core/forward/forward.h"

// Defines the listed libplist calls under their own names, so callers use the ordinary header
// while each call is forwarded to the shared library named here. The parameter and argument lists
// come in parentheses so that their commas pass through as one macro argument; both must name the
// same values in the same order.
#define PLIST_FORWARD(ret, name, params, args) CORE_FORWARD("libplist-2.0.so.3", ret, name, params, args)

// Freeing a root frees its whole tree, so items from plist_array_get_item and text from
// plist_get_string_ptr are borrowed and end with it.
PLIST_FORWARD(void, plist_free, (plist_t p), (p))
PLIST_FORWARD(plist_type, plist_get_node_type, (plist_t n), (n))
PLIST_FORWARD(void, plist_get_bool_val, (plist_t n, uint8_t* v), (n, v))
PLIST_FORWARD(void, plist_get_uint_val, (plist_t n, uint64_t* v), (n, v))
PLIST_FORWARD(void, plist_get_real_val, (plist_t n, double* v), (n, v))
PLIST_FORWARD(void, plist_get_key_val, (plist_t n, char** v), (n, v))
PLIST_FORWARD(const char*, plist_get_string_ptr, (plist_t n, uint64_t* len), (n, len))
PLIST_FORWARD(void, plist_get_data_val, (plist_t n, char** v, uint64_t* len), (n, v, len))
PLIST_FORWARD(void, plist_get_date_val, (plist_t n, int32_t* sec, int32_t* usec), (n, sec, usec))
PLIST_FORWARD(uint32_t, plist_array_get_size, (plist_t n), (n))
PLIST_FORWARD(plist_t, plist_array_get_item, (plist_t n, uint32_t i), (n, i))
PLIST_FORWARD(void, plist_dict_new_iter, (plist_t n, plist_dict_iter* it), (n, it))
PLIST_FORWARD(void, plist_dict_next_item, (plist_t n, plist_dict_iter it, char** key, plist_t* val), (n, it, key, val))
PLIST_FORWARD(void, plist_from_memory, (const char* data, uint32_t len, plist_t* out), (data, len, out))
