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
// once; each may bind, and all store the same address.
//
// The pointer starts at the binding function (constant-initialised, so no static
// initialiser and no guard): after the first call a forwarder is one load
// and an indirect jump.
#pragma once

#include <atomic>

namespace core::forward {

// The address of `name` in the shared library `soname`, loading it when it
// is not loaded yet. There is no error channel shared by the forwarded
// functions, and nothing that needs them can go on without them, so a
// library or function that cannot be found ends the process with a message
// on standard error.
void* Resolve(const char* soname, const char* name);

}  // namespace core::forward

#define CORE_FORWARD(soname, ret, name, params, args)                                       \
  namespace {                                                                               \
  using core_forward_fn_##name = ret(*) params;                                             \
  ret core_forward_bind_##name params;                                                      \
  constinit std::atomic<core_forward_fn_##name> core_forward_ptr_##name{&core_forward_bind_##name}; \
  ret core_forward_bind_##name params {                                                     \
    auto fn = reinterpret_cast<core_forward_fn_##name>(::core::forward::Resolve(soname, #name)); \
    core_forward_ptr_##name.store(fn, std::memory_order_release);                           \
    return fn args;                                                                         \
  }                                                                                         \
  }                                                                                         \
  extern "C" ret name params { return core_forward_ptr_##name.load(std::memory_order_acquire) args; }
