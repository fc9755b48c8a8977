/*
 * Finds libcurl's functions at run time and keeps them in one table for the process. The first
 * Curl() runs LoadOnce, which has LoadCurl open the library and bind each function, then does
 * curl's global initialisation. The outcome, table or error, is stored once, so later calls return
 * the same table or throw the same error without trying again. TryCurl turns that error into a
 * null pointer.
 */
#include "webrig/timeout/curl_api_impl.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace webrig::timeout::detail {

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

// The loader's message for the last failure, or `fallback`.
std::string LoaderError(const char* fallback) {
  // dlerror clears the message as it returns it, so it is called once and the result kept.
  const char* text = ::dlerror();
  return text != nullptr ? text : fallback;
}

struct Loaded {
  CurlApi api;
  std::optional<core::Error> failure;
};

// Made by the first Curl(); never destroyed, as the library is never
// unloaded (its handles may outlive static destructors).
Loaded* loaded = nullptr;
std::once_flag load_once;

// Catches the loading error and stores it: call_once counts a function that throws as not run, and
// the next Curl() would load again.
void LoadOnce() {
  auto result = std::make_unique<Loaded>();
  try {
    result->api = LoadCurl(kLibcurl);
    if (CURLcode rc = result->api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      result->failure = core::Errorf("loading libcurl: {}", result->api.easy_strerror(rc));
    }
  } catch (const core::Error& err) {
    result->failure = err;
  }
  loaded = result.release();
}

}  // namespace

CurlApi LoadCurl(const char* library) {
  ::dlerror();
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw core::Errorf("loading libcurl: {}", LoaderError("cannot open the library"));
  CurlApi api;
  std::string missing;
  // dlsym's result is converted to each function's type: POSIX makes that
  // conversion valid.
#define WEBRIG_CURL_BIND(name)                                                   \
  if (missing.empty()) {                                                         \
    ::dlerror();                                                                 \
    void* symbol = ::dlsym(handle, "curl_" #name);                               \
    if (symbol == nullptr) {                                                     \
      missing = LoaderError("no function curl_" #name);                          \
    } else {                                                                     \
      api.name = reinterpret_cast<decltype(api.name)>(symbol);                   \
    }                                                                            \
  }
  // Binding stops at the first function not found, which keeps that message for the error below.
  WEBRIG_CURL_FUNCTIONS(WEBRIG_CURL_BIND)
#undef WEBRIG_CURL_BIND
  if (!missing.empty()) {
    ::dlclose(handle);
    throw core::Errorf("loading libcurl: {}", missing);
  }
  return api;
}

const CurlApi& Curl() {
  std::call_once(load_once, LoadOnce);
  if (loaded->failure) throw *loaded->failure;
  return loaded->api;
}

const CurlApi* TryCurl() noexcept {
  try {
    return &Curl();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace webrig::timeout::detail
