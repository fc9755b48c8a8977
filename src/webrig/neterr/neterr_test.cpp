/*
 * Checks the network-failure test against a table of error chains, then the two functions that
 * create marked errors. Small builders give each chain the payload and text that real layers would
 * attach, and the table pairs each chain with the expected verdict. The remaining tests cover the
 * overloads for absent errors, and the difference between an error's text and its identity.
 */
#include "webrig/neterr/neterr.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

namespace webrig::neterr {
namespace {

// Adds one level with a RequestError payload on top of the cause, so a test can see what the walk
// does with the level directly beneath a request.
core::Error Request(const core::Error& cause) {
  return core::Wrap(cause, "Get \"http://127.0.0.1:1/x\"").WithPayload(RequestError{"Get", "http://127.0.0.1:1/x"});
}

// The error has no cause and its text matches none of the known network phrases, so the verdict
// rests on the two codes alone.
core::Error Curl(int code, int os_errno = 0) {
  return core::New("curl says no").WithPayload(CurlFailure{code, os_errno});
}

const core::Error& Cancelled() {
  // Stands in for the shared "cancelled" sentinel: text only, no payload.
  static const core::Error e = core::Sentinel("cancelled");
  return e;
}

TEST(IsNetworkErrorTest, Table) {
  struct Case {
    const char* name;
    // A factory rather than a stored error, so a row's error is first built when the loop reaches
    // it.
    std::function<core::Error()> make;
    bool want;
  };
  // Several rows come in pairs that pin down an order or a limit. EOF directly under a request is
  // true, but with one more wrapper it is false. The same TLS code flips with the errno:
  // ECONNRESET gives true, 0 gives false. "stream error: stream ID " must open the message, while
  // "broken pipe" may stand anywhere and wins over a TemporaryError that says false.
  const Case cases[] = {
      {"unexpected eof", [] { return core::ErrUnexpectedEOF(); }, true},
      {"wrapped unexpected eof", [] { return core::Wrap(core::ErrUnexpectedEOF(), "reading"); }, true},
      {"plain eof", [] { return core::ErrEOF(); }, false},
      {"request error around eof", [] { return Request(core::ErrEOF()); }, true},
      {"request error around wrapped eof", [] { return Request(core::Wrap(core::ErrEOF(), "x")); }, false},
      {"request error around plain error", [] { return Request(core::New("bad request")); }, false},
      {"request error around op error", [] { return Request(NewOpError("dial", core::New("simulated offline"))); },
       true},
      {"op error wrapped twice", [] { return core::Wrap(core::Wrap(NewOpError("read", core::New("x")), "a"), "b"); },
       true},
      {"idle error", [] { return ErrIdle(); }, true},
      {"wrapped idle error", [] { return Request(core::Wrap(ErrIdle(), "reading body")); }, true},
      {"connection refused", [] { return Request(Curl(CURLE_COULDNT_CONNECT, ECONNREFUSED)); }, true},
      {"dns", [] { return Curl(CURLE_COULDNT_RESOLVE_HOST); }, true},
      {"time-out", [] { return Curl(CURLE_OPERATION_TIMEDOUT); }, true},
      {"recv reset", [] { return Curl(CURLE_RECV_ERROR, ECONNRESET); }, true},
      {"empty reply", [] { return Curl(CURLE_GOT_NOTHING); }, true},
      {"cut short", [] { return Curl(CURLE_PARTIAL_FILE); }, true},
      {"http2 stream", [] { return Curl(CURLE_HTTP2_STREAM); }, true},
      {"tls handshake reset", [] { return Curl(CURLE_SSL_CONNECT_ERROR, ECONNRESET); }, true},
      {"tls handshake refused", [] { return Curl(CURLE_SSL_CONNECT_ERROR, 0); }, false},
      {"bad certificate", [] { return Curl(CURLE_PEER_FAILED_VERIFICATION); }, false},
      {"bad url", [] { return Curl(CURLE_URL_MALFORMAT); }, false},
      {"aborted by callback", [] { return Curl(CURLE_ABORTED_BY_CALLBACK); }, false},
      {"text broken pipe", [] { return core::Wrap(core::New("write tcp: broken pipe"), "sending"); }, true},
      {"text stream error", [] { return core::New("stream error: stream ID 3; INTERNAL_ERROR"); }, true},
      {"text stream error not at start", [] { return core::New("got stream error: stream ID 3"); }, false},
      {"text connection error", [] { return core::New("connection error: PROTOCOL_ERROR"); }, true},
      {"text forcibly closed", [] { return core::New("An existing connection was forcibly closed by the remote host."); },
       true},
      {"text protocol wrong type", [] { return core::New("write: protocol wrong type for socket"); }, true},
      {"temporary", [] { return core::New("lookup: try again").WithPayload(TemporaryError{true}); }, true},
      {"not temporary", [] { return core::New("lookup: no such host").WithPayload(TemporaryError{false}); }, false},
      {"not temporary but broken pipe text",
       [] { return core::New("write: broken pipe").WithPayload(TemporaryError{false}); }, true},
      {"errno reset", [] { return core::Wrap(core::ErrnoError("read", "", ECONNRESET), "peer"); }, true},
      {"errno pipe", [] { return core::ErrnoError("write", "", EPIPE); }, true},
      {"errno not found", [] { return core::ErrnoError("open", "/x", ENOENT); }, false},
      {"cancelled", [] { return Cancelled(); }, false},
      {"wrapped cancelled", [] { return core::Wrap(Cancelled(), "downloading"); }, false},
      {"plain error", [] { return core::New("the content is corrupt"); }, false},
  };
  for (const Case& c : cases) {
    // The factory runs twice, once for the verdict and once for the text shown when the check
    // fails.
    EXPECT_EQ(IsNetworkError(c.make()), c.want) << c.name << ": " << c.make().what();
  }
}

TEST(IsNetworkErrorTest, NoError) {
  // The cast names the pointer overload explicitly; null there means no error and gives false.
  EXPECT_FALSE(IsNetworkError(static_cast<const core::Error*>(nullptr)));
  EXPECT_FALSE(IsNetworkError(std::optional<core::Error>()));
  // A filled optional is passed on to the reference overload, which recognizes the idle sentinel.
  EXPECT_TRUE(IsNetworkError(std::optional<core::Error>(ErrIdle())));
}

TEST(NewOpErrorTest, TextAndPayload) {
  core::Error inner = core::New("simulated offline");
  core::Error e = NewOpError("dial", inner);
  EXPECT_STREQ(e.what(), "dial: simulated offline");
  const OpError* op = core::As<OpError>(e);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Op, "dial");
  ASSERT_NE(e.Cause(), nullptr);
  // Wrapping must keep the identity of the inner error and not just its text, or sentinels beneath
  // a socket operation could no longer be found.
  EXPECT_TRUE(e.Cause()->SameAs(inner));
}

TEST(ErrIdleTest, TextAndIdentity) {
  EXPECT_STREQ(ErrIdle().what(), "Use of idled network connection");
  EXPECT_TRUE(core::Is(core::Wrap(ErrIdle(), "x"), ErrIdle()));
  // Equal text is not enough: a fresh error with the same words is a different error from the
  // sentinel.
  EXPECT_FALSE(core::Is(core::New("Use of idled network connection"), ErrIdle()));
}

}  // namespace
}  // namespace webrig::neterr
