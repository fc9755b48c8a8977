/*
 * Checks how errors become RPC replies: MapError must turn an error into a code, a message and a
 * data object, and AsBolvindError must pick a coded error out of its wrapping. Two helpers provoke
 * genuine system failures, a refused connect and a full disk, so the errno values come from the
 * kernel. The table test feeds these and constructed errors through MapError, and the later tests
 * pin down the API error's JSON, the code texts and the lookup by root.
 */
#include "bolvind/errors.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/record/json.h"
#include "quarn/werrors/werrors.h"
#include "vestapi/response.h"
#include "webrig/neterr/neterr.h"

namespace bolvind {
namespace {

// A real refused connect to a loopback port nobody listens on, marked the
// way the network code marks its dial failures.
core::Error RefusedConnect() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, so bind lets the kernel pick a free one; getsockname then writes
  // that port back into `sa` for the connect below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(probe);  // the port is free again, and closed
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Saved before close, which may overwrite errno.
  int code = errno;
  ::close(fd);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, ECONNREFUSED);
  return webrig::neterr::NewOpError("dial", core::ErrnoError("dial tcp 127.0.0.1", "", code));
}

// On Linux, /dev/full accepts the open but fails writes with ENOSPC, so the disk-full path runs
// without filling a real disk.
core::Error DiskFull() {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  char buf[16] = {};
  ssize_t n = ::write(fd, buf, sizeof buf);
  int code = errno;
  ::close(fd);
  EXPECT_EQ(n, -1);
  return core::ErrnoError("write", "/dev/full", code);
}

TEST(MapError, Table) {
  vestapi::APIError api{{"invalid key"}, 403, "/profile"};
  struct Case {
    const char* name;
    core::Error err;
    int64_t code;
    std::string message;
  };
  // Wrapping text is expected to vanish for recognised errors: "picking upload" is absent from the
  // 2001 message. API and unclassified errors keep it, as in "doing it: boom".
  const Case cases[] = {
      {"coded and wrapped", core::Wrap(NewError(CodeNoCompatibleUploads), "picking upload"), 2001,
       "No compatible uploads were found."},
      {"unknown code", NewError(Code{1234}), 1234, "vestoria-daemon error 1234"},
      {"rpc error", core::Wrap(NewRpcError(-32601, "Method 'X' not found"), "x"), -32601, "Method 'X' not found"},
      {"network", core::Wrap(core::Wrap(RefusedConnect(), "fetching game"), "installing"), 9000,
       "There is no Internet connection"},
      {"cancelled", core::Wrap(quarn::werrors::ErrCancelled(), "extracting"), 499, "The operation was cancelled."},
      {"disk full", core::Wrap(DiskFull(), "writing file"), 20000, "No space left on device"},
      {"api", core::Wrap(vestapi::NewAPIError(api), "logging in"), 12000,
       "logging in: Vestoria API error (403): /profile: invalid key"},
      {"other", core::Wrap(core::New("boom"), "doing it"), -32603, "doing it: boom"},
      {"panic value", core::Panic(std::string("oops")).AsError(), -32603, "panic: oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorReply r = MapError(c.err, "1.0.6, built on x");
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Message, c.message);
    // ASSERT rather than EXPECT, since the lines below dereference the data and its "stack" entry.
    ASSERT_TRUE(r.Data.has_value());
    ASSERT_NE(r.Data->Find("stack"), nullptr);
    // The stack must hold the error's full message, so wrapping text dropped from the reply's
    // message can still be found there.
    EXPECT_NE(r.Data->Find("stack")->AsString().find(c.err.Message()), std::string::npos);
    EXPECT_EQ(r.Data->Find("bolvinVersion")->AsString(), "1.0.6, built on x");
    EXPECT_EQ(r.Data->Find("apiError") != nullptr, c.code == 12000);
  }
}

TEST(MapError, APIErrorData) {
  ErrorReply r = MapError(vestapi::NewAPIError({{"a", "b"}, 404, "/games/1"}), "v");
  // Compared as text, so the order of the keys matters as well as their values.
  EXPECT_EQ(core::record::ToJSON(*r.Data->Find("apiError")), R"({"messages":["a","b"],"statusCode":404,"path":"/games/1"})");
}

TEST(Code, Texts) {
  EXPECT_EQ(CodeOperationCancelled.String(), "vestoria-daemon error: The operation was cancelled.");
  EXPECT_EQ(Code{1234}.Error(), "vestoria-daemon error 1234");
  EXPECT_EQ(NewRpcError(-32601, "Method 'Foo' not found").Message(), "RPC error -32601: Method 'Foo' not found");
  EXPECT_EQ(NewError(CodeDatabaseBusy).Message(), "The database is busy");
}

TEST(AsBolvindError, OnlyTheRootCounts) {
  std::optional<BolvindError> found = AsBolvindError(core::Wrap(NewRpcError(7, "seven"), "outer"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code, 7);
  EXPECT_EQ(found->Message, "seven");
  EXPECT_FALSE(AsBolvindError(core::Wrap(core::New("plain"), "outer")));
  // An empty optional, meaning no error, yields no coded error either.
  EXPECT_FALSE(AsBolvindError(std::optional<core::Error>()));
  // A coded error in the middle of a chain is not the root.
  EXPECT_FALSE(AsBolvindError(core::WithCause("outer", core::New("root"))).has_value());
  EXPECT_TRUE(IsCode(core::Wrap(NewError(CodeOperationAborted), "x"), CodeOperationAborted));
  EXPECT_FALSE(IsCode(NewError(CodeOperationAborted), CodeOperationCancelled));
}

}  // namespace
}  // namespace bolvind
