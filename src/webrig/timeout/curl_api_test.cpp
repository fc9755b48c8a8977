// libcurl loaded at run time: what is bound, when it is loaded, and what a
// request says when it cannot be. The "when" cases run in a fresh copy of
// this test program (a threadsafe death test), as loading cannot be undone.
#include "webrig/timeout/curl_api_impl.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/io/io.h"
#include "webrig/neterr/neterr.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/test_server.h"
#include "webrig/timeout/transport.h"
#include "webrig/timeout/url_impl.h"

namespace webrig::timeout::detail {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

bool CurlIsLoaded() {
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// Ends a death-test child: status 0, or 1 with `failure` on stderr.
[[noreturn]] void ExitChild(const std::string& failure) {
  if (!failure.empty()) std::fprintf(stderr, "child: %s\n", failure.c_str());
  std::_Exit(failure.empty() ? 0 : 1);
}

template <class F>
std::string MessageOf(F&& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.Message();
  }
  return "no error thrown";
}

TEST(CurlApiTest, BindsEveryFunction) {
  CurlApi api = LoadCurl("libcurl.so.4");
#define WEBRIG_CURL_CHECK(name) EXPECT_NE(api.name, nullptr) << "curl_" #name;
  WEBRIG_CURL_FUNCTIONS(WEBRIG_CURL_CHECK)
#undef WEBRIG_CURL_CHECK
  const CurlApi& loaded = Curl();
  EXPECT_EQ(&Curl(), &loaded);
  EXPECT_EQ(TryCurl(), &loaded);
  EXPECT_STREQ(loaded.easy_strerror(CURLE_OK), "No error");
  // A variadic call through the table.
  CURL* easy = loaded.easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(loaded.easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1/"), CURLE_OK);
  char* url = nullptr;
  EXPECT_EQ(loaded.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  EXPECT_STREQ(url, "http://127.0.0.1/");
  loaded.easy_cleanup(easy);
}

TEST(CurlApiTest, LoadFailuresSayWhy) {
  struct Case {
    const char* library;
    const char* want;
  };
  const Case cases[] = {
      {"libwebrig-no-such-library.so.0", "libwebrig-no-such-library.so.0: cannot open shared object file"},
      // A library that is no libcurl: the first missing function is named.
      {"libc.so.6", "undefined symbol: curl_global_init"},
  };
  for (const Case& c : cases) {
    std::string message = MessageOf([&] { LoadCurl(c.library); });
    EXPECT_THAT(message, StartsWith("loading libcurl: ")) << c.library;
    EXPECT_THAT(message, HasSubstr(c.want)) << c.library;
  }
}

TEST(CurlApiTest, RedactURLDropsCredentialsQueryAndFragment) {
  EXPECT_EQ(RedactURL("https://user:pw@host.example:8443/p/a?api_key=secret#frag"), "https://host.example:8443/p/a");
  EXPECT_EQ(RefererForm("https://user:pw@host.example/p?q=1#frag"), "https://host.example/p?q=1");
  // Texts that do not parse.
  EXPECT_EQ(RedactURL("not a url?api_key=secret"), "not a url");
  EXPECT_EQ(RedactURL("http://us er:pw@bad host/x?k=v"), "http://bad host/x");
}

// A transport made and configured loads nothing; its first request does.
void LoadsOnFirstRequestChild() {
  if (CurlIsLoaded()) ExitChild("libcurl loaded before any transport");
  auto client = NewClient(core::kSecond * 5, core::kSecond * 5);
  auto transport = std::dynamic_pointer_cast<HTTPTransport>(client->GetTransport());
  transport->SetTLSConfig(TLSConfig{.ForceHTTP1 = true});
  transport->CloseIdleConnections();
  if (CurlIsLoaded()) ExitChild("libcurl loaded by making a transport");

  testing::TestServer server([](const testing::ServerRequest&, testing::Conn& c) { c.Respond(200, "loaded"); });
  Response resp = client->Get(server.URL("/"));
  if (core::io::ReadAllString(*resp.Body) != "loaded") ExitChild("wrong body");
  if (!CurlIsLoaded()) ExitChild("libcurl not loaded after a request");
  transport->CloseIdleConnections();
  ExitChild("");
}

TEST(CurlApiDeathTest, LoadsOnFirstRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoadsOnFirstRequestChild(), ::testing::ExitedWithCode(0), "");
}

// With a broken libcurl.so.4 first on the library path, every request
// fails with the loader's reason, which is no network error.
void UnloadableChild(const std::string& dir) {
  auto client = NewClient(core::kSecond * 5, core::kSecond * 5);
  const std::string port = std::to_string(testing::UnusedPort());
  // The address is shown without its credentials and query, as always.
  const std::string want = "Get \"http://127.0.0.1:" + port + "/x\": loading libcurl: " + dir + "/libcurl.so.4: ";
  for (int i = 0; i < 2; ++i) {
    try {
      client->Get("http://user:pw@127.0.0.1:" + port + "/x?api_key=k").Close();
      ExitChild("the request went out");
    } catch (const core::Error& e) {
      if (!e.Message().starts_with(want)) ExitChild("got \"" + e.Message() + "\", want \"" + want + "...\"");
      if (neterr::IsNetworkError(e)) ExitChild("taken for a network error: " + e.Message());
    }
  }
  ExitChild("");
}

TEST(CurlApiDeathTest, UnloadableLibraryFailsEveryRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again: it finds the folder in its environment.
  constexpr const char* kDirVar = "WEBRIG_TEST_BROKEN_CURL_DIR";
  if (const char* inherited = std::getenv(kDirVar)) {
    EXPECT_EXIT(UnloadableChild(inherited), ::testing::ExitedWithCode(0), "");
    return;
  }
  char tmpl[] = "/tmp/webrig-curl-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/libcurl.so.4") << "not a shared library\n";
  const char* old = std::getenv("LD_LIBRARY_PATH");
  const std::string saved = old != nullptr ? old : "";
  // Both are read by the child alone (the loader reads its path at start).
  ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  ::setenv(kDirVar, dir.c_str(), 1);
  EXPECT_EXIT(UnloadableChild(dir), ::testing::ExitedWithCode(0), "");
  ::unsetenv(kDirVar);
  if (old != nullptr) {
    ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace webrig::timeout::detail
