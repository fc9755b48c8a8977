// Functions of a shared library bound on first use.
//
// Mapping and relocating a shared library costs every start of the
// executable, also the starts that never call it. A forwarder defines the
// library's function in the executable under its own name; its first call
// loads the library (dlopen, once) and looks the function up, and every
// call goes on through that pointer:
//
//   CORE_FORWARD("libcrypto.so.3", int, RAND_bytes, (unsigned char* b, int n), (b, n))
//
// Callers include the library's own header and call the function as usual:
// the header's declaration checks the forwarder's signature.
//
// Thread safety: a forwarder may be first called from several threads at
// once (the pointer is a function-local static).
#pragma once

namespace core::forward {

// The address of `name` in the shared library `soname`, loading it when it
// is not loaded yet. There is no error channel shared by the forwarded
// functions, and nothing that needs them can go on without them, so a
// library or function that cannot be found ends the process with a message
// on standard error.
void* Resolve(const char* soname, const char* name);

}  // namespace core::forward

#define CORE_FORWARD(soname, ret, name, params, args)                                 \
  extern "C" ret name params {                                                        \
    using Fn = ret(*) params;                                                         \
    static const Fn fn = reinterpret_cast<Fn>(::core::forward::Resolve(soname, #name)); \
    return fn args;                                                                   \
  }
