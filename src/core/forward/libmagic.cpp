// The libmagic entry points of the file-type rules, bound to libmagic.so.1
// on first use. Linked in, libmagic and the liblzma it brings cost every
// start their tables' relocations and liblzma's processor probe (a static
// initialiser); only file-type detection needs them.
#include <magic.h>

#include "core/forward/forward.h"

#define FORWARD(ret, name, params, args) CORE_FORWARD("libmagic.so.1", ret, name, params, args)

FORWARD(magic_t, magic_open, (int flags), (flags))
FORWARD(void, magic_close, (magic_t m), (m))
FORWARD(const char*, magic_getpath, (const char* path, int action), (path, action))
FORWARD(int, magic_getparam, (magic_t m, int param, void* value), (m, param, value))
FORWARD(int, magic_load_buffers, (magic_t m, void** buffers, size_t* sizes, size_t n), (m, buffers, sizes, n))
FORWARD(const char*, magic_buffer, (magic_t m, const void* data, size_t n), (m, data, n))
FORWARD(const char*, magic_error, (magic_t m), (m))
