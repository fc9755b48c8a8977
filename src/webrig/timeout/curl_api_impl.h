// Private to webrig/timeout: libcurl, loaded at run time.
//
// The executable does not link libcurl: with its thirty-odd dependencies it
// would cost every start of the program far more than the program's own
// start-up, also for the many commands that never touch the network. The
// first caller of Curl() loads it; everything here calls curl through the
// table. <curl/curl.h> serves for its types and constants only (its
// functions are never linked, so a direct call fails the build).
#pragma once

#include <curl/curl.h>

namespace webrig::timeout::detail {

// Every libcurl function this package calls: X(name) for curl_<name>.
#define WEBRIG_CURL_FUNCTIONS(X) \
  X(global_init)                 \
  X(easy_init)                   \
  X(easy_cleanup)                \
  X(easy_setopt)                 \
  X(easy_getinfo)                \
  X(easy_pause)                  \
  X(easy_strerror)               \
  X(slist_append)                \
  X(slist_free_all)              \
  X(multi_init)                  \
  X(multi_cleanup)               \
  X(multi_setopt)                \
  X(multi_add_handle)            \
  X(multi_remove_handle)         \
  X(multi_perform)               \
  X(multi_poll)                  \
  X(multi_wakeup)                \
  X(multi_timeout)               \
  X(multi_info_read)             \
  X(url)                         \
  X(url_cleanup)                 \
  X(url_set)                     \
  X(url_get)                     \
  X(url_strerror)                \
  X(free)

// The functions of one loaded libcurl, each with the type of its
// declaration (curl_easy_setopt and the other variadic ones included), so
// `api.easy_setopt(easy, CURLOPT_URL, url)` calls curl_easy_setopt. The
// variadic ones go without the type checks that curl's header macros add:
// pass exactly the type the option takes (long, curl_off_t, a pointer).
struct CurlApi {
#define WEBRIG_CURL_SLOT(name) decltype(&::curl_##name) name = nullptr;
  WEBRIG_CURL_FUNCTIONS(WEBRIG_CURL_SLOT)
#undef WEBRIG_CURL_SLOT
};

// The process's libcurl ("libcurl.so.4"), loaded and globally initialised
// by the first call; the library stays loaded until the process ends.
// Throws core::Error "loading libcurl: <reason>" (the loader's message)
// when it cannot be loaded, lacks a function or does not initialise; the
// failure is kept, and every later call throws it again. Once a call has
// returned, later calls return the same table and never throw.
// Thread-safe.
const CurlApi& Curl();

// Curl(), or nullptr where it would throw. For paths that must not fail
// (error texts, destructors). Thread-safe.
const CurlApi* TryCurl() noexcept;

// Opens `library` and binds every function of CurlApi, without the global
// initialisation; the library stays open. Throws as Curl(). Curl() uses
// it; tests use it with other libraries.
CurlApi LoadCurl(const char* library);

}  // namespace webrig::timeout::detail
