#include "core/forward/forward.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace core::forward {

void* Resolve(const char* soname, const char* name) {
  // A library already loaded is only looked up; the reference it takes is
  // kept for the life of the process.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", soname, ::dlerror());
    std::abort();
  }
  void* f = ::dlsym(library, name);
  if (f == nullptr) {
    std::fprintf(stderr, "%s has no %s\n", soname, name);
    std::abort();
  }
  return f;
}

}  // namespace core::forward
