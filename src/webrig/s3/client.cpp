/*
 * Talks to S3 or a compatible endpoint to run multipart uploads. The public operations build a
 * query and body and hand them to Send, which forms the address, signs the request, retries
 * passing failures and returns the reply text. An upload is created first, its id goes into each
 * part, and the ETags returned for the parts are needed to complete it; aborting takes the same
 * id. The endpoint is checked when it is parsed, before any request is built from it.
 */
#include "webrig/s3/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cassert>
#include <cstdlib>
#include <optional>
#include <pugixml.hpp>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/io/buffer.h"
#include "core/url.h"
#include "webrig/neterr/neterr.h"

namespace webrig::s3 {
namespace {

bool IsLoopbackHost(std::string host) {
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    // The count is end - 1 because the copy starts after the bracket: in "[::1]:9000" the closing
    // bracket is at 4, so 3 characters, "::1", are taken.
    host = host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// "<Code>: <Message>" of an S3 Error document; empty when `body` is none.
std::string ErrorText(std::string_view body) {
  pugi::xml_document doc;
  // A body that is not XML gives an empty text, and Send then reports the bare status.
  if (!doc.load_buffer(body.data(), body.size())) return {};
  pugi::xml_node err = doc.child("Error");
  if (!err) return {};
  std::string code = err.child_value("Code");
  std::string message = err.child_value("Message");
  if (message.empty()) return code;
  return code + ": " + message;
}

// Makes text fit to stand inside an XML element. ETags usually carry their own double quotes, so
// "abc" with its quotes becomes &quot;abc&quot; in the completion document.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A failure that a retry may mend.
struct Retryable {};

}  // namespace

Endpoint EndpointFromURL(std::string_view url) {
  auto fail = [&](std::string_view reason) {
    return core::Errorf("s3: endpoint {}: {}", url.substr(0, url.find_first_of("?#")), reason);
  };
  core::URL parsed;
  try {
    parsed = core::ParseURL(url);
  } catch (const core::Error& e) {
    throw fail(e.Message());
  }
  if (parsed.Scheme != "https" && parsed.Scheme != "http") throw fail("not an http or https address");
  if (parsed.Host.empty()) throw fail("no host");
  if (parsed.User) throw fail("user information is not allowed");
  if (!parsed.RawQuery.empty() || parsed.ForceQuery || !parsed.Fragment.empty()) {
    throw fail("a query or fragment is not allowed");
  }
  if (parsed.Scheme == "http" && !IsLoopbackHost(parsed.Host)) {
    throw fail("must use https (plain http is allowed only for a loopback host)");
  }
  // Host names ignore letter case, so the host is stored in lower case. The path is case-sensitive
  // and keeps its spelling.
  std::string host = parsed.Host;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Trailing slashes are removed below because ObjectURL puts its own slash after the base; a path
  // of "/a//" is stored as "/a".
  std::string base = parsed.Scheme + "://" + host + parsed.EscapedPath();
  while (base.ends_with('/')) base.pop_back();
  return Endpoint{std::move(base)};
}

Endpoint EndpointFromEnvironment() {
  // The S3 variable wins over the general one, and an empty value counts as unset. A value that
  // EndpointFromURL rejects throws at once; the next variable is not tried.
  for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return EndpointFromURL(value);
  }
  return Endpoint{};
}

Client::Client(std::string region, Credentials creds, Endpoint endpoint, std::shared_ptr<timeout::Client> http)
    : region_(std::move(region)), creds_(std::move(creds)), endpoint_(std::move(endpoint)), http_(std::move(http)) {
  assert(http_ != nullptr);
  // A region is required even with a custom endpoint, because every request is signed with it.
  if (region_.empty()) throw core::New("s3: no region given");
}

std::string Client::ObjectURL(std::string_view bucket, std::string_view key, std::string_view query) const {
  std::string url;
  if (endpoint_.Base.empty()) {
    // The bucket becomes part of the host name: nothing in it may change
    // which host the signed request (token included) goes to.
    bool ok = !bucket.empty() && bucket.size() <= 63;
    for (char c : bucket) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
    if (!ok) throw core::Errorf("s3: bucket name \"{}\" cannot be used in a host name", bucket);
    url = fmt::format("https://{}.s3.{}.amazonaws.com/{}", bucket, region_, URIEncode(key, true));
  } else {
    // Here the bucket is a path segment after the fixed base, so it is encoded and the host name
    // rule above does not apply.
    url = fmt::format("{}/{}/{}", endpoint_.Base, URIEncode(bucket, false), URIEncode(key, true));
  }
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return url;
}

// Runs one S3 operation to its end: returns the reply text on success, else throws an error that
// names the operation, bucket and key. Each round sets failure, and the test at the bottom decides
// between another round and the throw. When etag is not null, it is written on success only.
std::string Client::Send(const core::Context& ctx, std::string_view op, std::string_view method,
                         std::string_view bucket, std::string_view key, std::string_view query,
                         std::string_view body, std::string* etag) const {
  const std::string url = ObjectURL(bucket, key, query);
  // The body is the same in every attempt, so its hash is computed once, outside the loop.
  const std::string payload_hash = SHA256Hex(body);
  auto wrap = [&](const core::Error& cause) { return core::Wrapf(cause, "s3: {} {}/{}", op, bucket, key); };

  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      // The pause doubles: RetryDelay before the second attempt, twice that before the third, four
      // times before the fourth.
      core::Duration pause = RetryDelay * (int64_t{1} << (attempt - 1));
      // Sleep returning false means that the context ended during the pause, so the context's
      // error is thrown.
      if (!ctx.GetClock().Sleep(ctx, pause)) throw wrap(*ctx.Err());
    }
    timeout::Request req{.Method = std::string(method), .URL = url, .Ctx = ctx};
    if (!body.empty()) {
      req.BodyReader = std::make_shared<core::io::BytesReader>(body);
      req.ContentLength = static_cast<int64_t>(body.size());
      // The lambda captures a view, not a copy, so the caller's bytes must stay valid and
      // unchanged until Send returns.
      req.GetBody = [body] { return std::make_shared<core::io::BytesReader>(body); };
    }
    // The signature includes the current time, and the request is moved away by Do, so each
    // attempt builds and signs a new one.
    Sign(req, creds_, region_, payload_hash, ctx.GetClock().Now().Unix());

    std::optional<core::Error> failure;
    try {
      timeout::Response resp = http_->Do(std::move(req));
      std::string text = core::io::ReadAllString(*resp.Body);
      resp.Close();
      if (resp.StatusCode >= 200 && resp.StatusCode < 300) {
        // CompleteMultipartUpload may answer 200 and still fail in its body.
        std::string error = op == "CompleteMultipartUpload" ? ErrorText(text) : std::string();
        if (error.empty()) {
          if (etag != nullptr) *etag = resp.Headers.Get("ETag");
          return text;
        }
        failure = core::Errorf("HTTP {}: {}", resp.StatusCode, error).WithPayload(Retryable{});
      } else {
        std::string error = ErrorText(text);
        core::Error e = error.empty() ? core::Errorf("HTTP {}", resp.StatusCode)
                                      : core::Errorf("HTTP {}: {}", resp.StatusCode, error);
        // Server errors from 500 up are marked for a retry. Other statuses, such as 403 or 404,
        // are thrown after the first attempt.
        failure = resp.StatusCode >= 500 ? e.WithPayload(Retryable{}) : e;
      }
    } catch (const core::Error& e) {
      // This also covers a connection that breaks while the reply body is being read, not just a
      // failed Do.
      failure = neterr::IsNetworkError(e) ? e.WithPayload(Retryable{}) : e;
    }
    // MaxRetries counts the attempts after the first, so a value of 3 allows 4 requests. An ended
    // context stops the loop even for a failure marked Retryable.
    if (ctx.Err() || core::As<Retryable>(*failure) == nullptr || attempt >= MaxRetries) {
      throw wrap(*failure);
    }
  }
}

std::string Client::CreateMultipartUpload(const core::Context& ctx, std::string_view bucket,
                                          std::string_view key) const {
  std::string body = Send(ctx, "CreateMultipartUpload", "POST", bucket, key, "uploads", {}, nullptr);
  pugi::xml_document doc;
  std::string id;
  if (doc.load_buffer(body.data(), body.size())) {
    id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  }
  // A reply that does not parse also ends here, since id is still empty. Send has already
  // returned, so this failure is not retried.
  if (id.empty()) throw core::Errorf("s3: CreateMultipartUpload {}/{}: no UploadId in the reply", bucket, key);
  return id;
}

std::string Client::UploadPart(const core::Context& ctx, std::string_view bucket, std::string_view key,
                               std::string_view upload_id, int part_number, std::string_view data) const {
  std::string etag;
  Send(ctx, "UploadPart", "PUT", bucket, key,
       fmt::format("partNumber={}&uploadId={}", part_number, URIEncode(upload_id, false)), data, &etag);
  // Completing the upload needs the ETag of every part, so a part without one is an error even
  // though its request succeeded.
  if (etag.empty()) throw core::Errorf("s3: UploadPart {}/{}: part {}: no ETag in the reply", bucket, key, part_number);
  return etag;
}

void Client::CompleteMultipartUpload(const core::Context& ctx, std::string_view bucket, std::string_view key,
                                     std::string_view upload_id, const std::vector<CompletedPart>& parts) const {
  std::string doc = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Parts are written in the order given. S3 expects ascending part numbers, so the caller must
  // pass them sorted.
  for (const CompletedPart& p : parts) {
    doc += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", Escape(p.ETag), p.PartNumber);
  }
  doc += "</CompleteMultipartUpload>";
  // Send compares this operation name to decide whether to look for an error in a 200 reply, so
  // the two strings must stay equal.
  Send(ctx, "CompleteMultipartUpload", "POST", bucket, key, "uploadId=" + URIEncode(upload_id, false), doc,
       nullptr);
}

void Client::AbortMultipartUpload(const core::Context& ctx, std::string_view bucket, std::string_view key,
                                  std::string_view upload_id) const {
  Send(ctx, "AbortMultipartUpload", "DELETE", bucket, key, "uploadId=" + URIEncode(upload_id, false), {},
       nullptr);
}

std::shared_ptr<Client> NewSession(std::string region, Credentials creds) {
  Endpoint endpoint = EndpointFromEnvironment();
  auto http = timeout::NewClient(core::kSecond * 30, core::kSecond * 60);
  // A signed request is meant for one host. Throwing here keeps it from being sent on to whatever
  // address a redirect names.
  http->SetCheckRedirect([](timeout::Request&, const std::vector<timeout::Request>&) {
    throw core::New("s3: refusing to follow a redirect");
  });
  return std::make_shared<Client>(std::move(region), std::move(creds), std::move(endpoint), std::move(http));
}

}  // namespace webrig::s3
