// The signer against the worked examples published with the S3 signature
// version 4 documentation (example keys, bucket "examplebucket", us-east-1,
// 24 May 2013 00:00:00 UTC).
#include "webrig/s3/sigv4.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace webrig::s3 {
namespace {

constexpr int64_t kExampleTime = 1369353600;  // 20130524T000000Z
const Credentials kExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

struct Example {
  const char* name;
  std::string method, url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;
  std::string canonical, string_to_sign, signature;
};

const std::string kEmpty(kEmptyPayloadHash);

std::vector<Example> Examples() {
  return {
      {"get object with range",
       "GET",
       "https://examplebucket.s3.amazonaws.com/test.txt",
       {{"Range", "bytes=0-9"}},
       "",
       "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
       "x-amz-content-sha256:" + kEmpty + "\nx-amz-date:20130524T000000Z\n\n"
       "host;range;x-amz-content-sha256;x-amz-date\n" + kEmpty,
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"put object",
       "PUT",
       "https://examplebucket.s3.amazonaws.com/test$file.text",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       "Welcome to Amazon S3.",
       "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\n"
       "host:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
       "x-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n"
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"get bucket lifecycle",
       "GET",
       "https://examplebucket.s3.amazonaws.com/?lifecycle",
       {},
       "",
       "GET\n/\nlifecycle=\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:" + kEmpty + "\nx-amz-date:20130524T000000Z\n\n"
       "host;x-amz-content-sha256;x-amz-date\n" + kEmpty,
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       "GET",
       "https://examplebucket.s3.amazonaws.com/?prefix=J&max-keys=2",
       {},
       "",
       "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:" + kEmpty + "\nx-amz-date:20130524T000000Z\n\n"
       "host;x-amz-content-sha256;x-amz-date\n" + kEmpty,
       "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
}

TEST(SigV4, PublishedExamples) {
  for (const Example& ex : Examples()) {
    SCOPED_TRACE(ex.name);
    timeout::Request req{.Method = ex.method, .URL = ex.url};
    for (const auto& [name, value] : ex.headers) req.Headers.Add(name, value);
    std::string hash = SHA256Hex(ex.payload);
    Sign(req, kExample, "us-east-1", hash, kExampleTime);

    EXPECT_EQ(req.Headers.Get("x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(req.Headers.Get("x-amz-content-sha256"), hash);
    EXPECT_FALSE(req.Headers.Has("x-amz-security-token"));

    std::string names;
    std::string canonical = CanonicalRequest(req, hash, &names);
    EXPECT_EQ(canonical, ex.canonical);
    std::string sts = StringToSign("20130524T000000Z", "us-east-1", canonical);
    EXPECT_EQ(sts, ex.string_to_sign);
    EXPECT_EQ(Signature(kExample.SecretAccessKey, "20130524T000000Z", "us-east-1", sts), ex.signature);
    EXPECT_EQ(req.Headers.Get("Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=" + names + ", Signature=" + ex.signature);
  }
}

TEST(SigV4, SessionTokenIsSigned) {
  Credentials creds = kExample;
  creds.SessionToken = "token/with+signs=";
  timeout::Request req{.Method = "GET", .URL = "https://examplebucket.s3.amazonaws.com/test.txt"};
  Sign(req, creds, "us-east-1", kEmptyPayloadHash, kExampleTime);
  EXPECT_EQ(req.Headers.Get("x-amz-security-token"), creds.SessionToken);
  EXPECT_NE(req.Headers.Get("Authorization").find(
                "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos);

  // Signing again (a retry) gives the same headers, not a second token.
  timeout::Request again = req;
  Sign(again, creds, "us-east-1", kEmptyPayloadHash, kExampleTime);
  ASSERT_EQ(again.Headers.Fields().size(), req.Headers.Fields().size());
  for (const auto& field : req.Headers.Fields()) {
    EXPECT_EQ(again.Headers.Values(field.Name), field.Values) << field.Name;
  }

  // A different token changes the signature.
  timeout::Request other{.Method = "GET", .URL = req.URL};
  creds.SessionToken = "another";
  Sign(other, creds, "us-east-1", kEmptyPayloadHash, kExampleTime);
  EXPECT_NE(other.Headers.Get("Authorization"), req.Headers.Get("Authorization"));
}

TEST(SigV4, CanonicalForms) {
  EXPECT_EQ(URIEncode("a b/c~d$e", true), "a%20b/c~d%24e");
  EXPECT_EQ(URIEncode("a b/c", false), "a%20b%2Fc");
  EXPECT_EQ(AmzDate(0), "19700101T000000Z");

  // Ports are part of the signed host; query escapes are normalised.
  timeout::Request req{.Method = "POST", .URL = "http://127.0.0.1:8080/b/k%20x?uploadId=a%2Fb&partNumber=2"};
  req.Headers.Add("X-Custom", "  two   words ");
  req.Headers.Add("User-Agent", "not signed");
  std::string names;
  EXPECT_EQ(CanonicalRequest(req, "h", &names),
            "POST\n/b/k%20x\npartNumber=2&uploadId=a%2Fb\nhost:127.0.0.1:8080\nx-custom:two words\n\n"
            "host;x-custom\nh");
  EXPECT_THROW(CanonicalRequest({.URL = "/relative"}, "h", nullptr), core::Error);
}

}  // namespace
}  // namespace webrig::s3
