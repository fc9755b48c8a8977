// Test helpers: the fake store of tests/fake_service/s3.py, started on
// 127.0.0.1 for one test; only test programs include this.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/error.h"
#include "testing/error_of_test.h"
#include "testing/fake_service_test.h"
#include "webrig/s3/client.h"

namespace webrig::s3::testing {

// The fake service with only its S3 routes; Eval lines are Python
// expressions with `s` (the service) and `s3` (its S3 state) in scope.
class FakeS3 {
 public:
  FakeS3() : proc_({"s3"}, "s3 = s.s3\n", "s3.endpoint()") {}

  const std::string& Endpoint() const { return proc_.FirstLine(); }
  std::string Eval(const std::string& expr) { return proc_.Eval(expr); }

  // How many requests of `method` the fake got whose query has `param`.
  int Count(const std::string& method, const std::string& param, const std::string& value = "") {
    std::string test = value.empty() ? "'" + param + "' in r.query"
                                     : "r.query.get('" + param + "') == ['" + value + "']";
    return std::stoi(Eval("sum(1 for r in s.requests if r.method == '" + method + "' and " + test + ")"));
  }

 private:
  testing_support::FakeServiceProcess proc_;
};

inline const Credentials kCreds{"AKIDTEST", "secret/with+chars", "session-token-1"};

inline std::shared_ptr<Client> Session(const FakeS3& fake, Credentials creds = kCreds) {
  ::setenv("AWS_ENDPOINT_URL_S3", fake.Endpoint().c_str(), 1);
  auto client = NewSession("eu-west-3", std::move(creds));
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  client->RetryDelay = core::kMillisecond;
  return client;
}

inline std::string Body(size_t n) {
  std::string data(n, '\0');
  std::mt19937 gen(42);
  for (char& c : data) c = static_cast<char>(gen());
  return data;
}

using testing_support::ErrorThrownBy;

}  // namespace webrig::s3::testing
