#include "bolvind/jsonrpc2.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/record/json.h"

namespace bolvind::jsonrpc2 {
namespace {

using core::record::ParseJSON;
using core::record::ToJSON;
using core::record::Value;

// A push stream that keeps what the connection writes.
class MemoryStream final : public ObjectStream {
 public:
  void WriteObject(const Value& message) override {
    std::lock_guard lock(mu_);
    if (closed_) throw core::New("closed");
    written_.push_back(ToJSON(message));
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> written_;
  bool closed_ = false;
};

TEST(ParseMessage, Kinds) {
  struct Case {
    const char* json;
    const char* want;  // "request <id>", "notif", "response <id>", or "error"
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"A","params":{}})", "request 3"},
      {R"({"jsonrpc":"2.0","id":"x y","method":"A"})", "request \"x y\""},
      {R"({"jsonrpc":"2.0","method":"A","params":[1]})", "notif"},
      {R"({"jsonrpc":"2.0","id":null,"method":"A"})", "notif"},
      {R"({"jsonrpc":"2.0","id":4,"result":null})", "response 4"},
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":-1,"message":"m"}})", "response 5"},
      {R"({"jsonrpc":"2.0","id":6})", "error"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"A"})", "error"},
      {R"({"method":7})", "error"},
      {R"([1])", "error"},
      {R"("text")", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string got;
    try {
      Message m = ParseMessage(ParseJSON(c.json));
      if (m.Request) {
        got = m.Request->Notif ? "notif" : "request " + m.Request->ID.String();
      } else {
        got = "response " + m.Response->ID.String();
      }
    } catch (const core::Error& e) {
      got = "error";
      EXPECT_EQ(e.Message().rfind("jsonrpc2: ", 0), 0u) << e.Message();
    }
    EXPECT_EQ(got, c.want);
  }
  Message m = ParseMessage(ParseJSON(R"({"jsonrpc":"2.0","id":1,"method":"A"})"));
  EXPECT_FALSE(m.Request->Params.has_value());
  m = ParseMessage(ParseJSON(R"({"jsonrpc":"2.0","id":1,"method":"A","params":null})"));
  ASSERT_TRUE(m.Request->Params.has_value());
  EXPECT_TRUE(m.Request->Params->IsNull());
}

struct Fixture {
  std::shared_ptr<MemoryStream> stream = std::make_shared<MemoryStream>();
  std::vector<std::string> log;
  std::vector<std::string> handled;
  std::shared_ptr<Connection> conn;
  Fixture() {
    Connection::Options options;
    options.Log = [this](std::string_view line) { log.emplace_back(line); };
    conn = Connection::New(
        core::Background(), stream,
        [this](const core::Context&, const std::shared_ptr<Connection>&, const Request& r) { handled.push_back(r.Method); },
        options);
  }
};

TEST(Connection, CallsAreMatchedToReplies) {
  Fixture f;
  Value result;
  std::thread caller([&] { result = f.conn->Call(core::Background(), "Test.Double", ParseJSON(R"({"number":3})")); });
  while (f.stream->Written().empty()) std::this_thread::yield();
  Value sent = ParseJSON(f.stream->Written()[0]);
  int64_t id = sent.Find("id")->AsInt();
  // A reply for another id is ignored; ours ends the call.
  f.conn->Receive(ParseJSON(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":1}})", id + 100)));
  f.conn->Receive(ParseJSON(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"number":6}}}})", id)));
  caller.join();
  EXPECT_EQ(ToJSON(result), R"({"number":6})");
  EXPECT_EQ(f.log[0], fmt::format(R"(<-- request #{}: Test.Double: {{"number":3}})", id));
  EXPECT_EQ(f.log[1], fmt::format("--> result #{}: (no matching request): 1", id + 100));
  EXPECT_EQ(f.log[2], fmt::format(R"(--> result #{}: Test.Double: {{"number":6}})", id));
}

TEST(Connection, ErrorReplyCarriesItsCode) {
  Fixture f;
  std::optional<core::Error> err;
  std::thread caller([&] {
    try {
      f.conn->Call(core::Background(), "PickUpload", Value::MakeObject());
    } catch (const core::Error& e) {
      err = e;
    }
  });
  while (f.stream->Written().empty()) std::this_thread::yield();
  int64_t id = ParseJSON(f.stream->Written()[0]).Find("id")->AsInt();
  f.conn->Receive(ParseJSON(fmt::format(R"({{"id":{},"error":{{"code":410,"message":"no","data":{{"x":1}}}}}})", id)));
  caller.join();
  ASSERT_TRUE(err);
  const ReplyError* reply = core::As<ReplyError>(*err);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Code, 410);
  EXPECT_EQ(reply->Message, "no");
  EXPECT_EQ(ToJSON(*reply->Data), R"({"x":1})");
}

TEST(Connection, MalformedMessageFailsWaitingCallsAndCloses) {
  Fixture f;
  std::optional<core::Error> err;
  std::thread caller([&] {
    try {
      f.conn->Call(core::Background(), "Test.Double", Value::MakeObject());
    } catch (const core::Error& e) {
      err = e;
    }
  });
  while (f.stream->Written().empty()) std::this_thread::yield();
  f.conn->Receive(ParseJSON("[1,2]"));
  caller.join();
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message().find("jsonrpc2: connection is closed"), std::string::npos);
  EXPECT_TRUE(f.conn->DisconnectNotify().IsClosed());
  EXPECT_TRUE(f.stream->IsClosed());
  EXPECT_THROW(f.conn->Notify(core::Background(), "Log", Value::MakeObject()), core::Error);
}

TEST(Connection, CallEndsWithItsContext) {
  Fixture f;
  core::ContextAndCancel c = core::WithCancel(core::Background());
  std::thread canceller([&] {
    while (f.stream->Written().empty()) std::this_thread::yield();
    c.cancel();
  });
  try {
    f.conn->Call(c.ctx, "Test.Double", Value::MakeObject());
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.SameAs(core::ErrCanceled()));
  }
  canceller.join();
}

TEST(Connection, MessageLogMasksSecrets) {
  Fixture f;
  f.conn->Receive(ParseJSON(R"({"id":1,"method":"Meta.Authenticate","params":{"secret":"s3cr3t"}})"));
  f.conn->Receive(ParseJSON(R"({"method":"Note","params":{"apiKey":"k3y","n":1}})"));
  f.conn->Notify(core::Background(), "HTMLLaunch", ParseJSON(R"({"env":{"TOKEN":"t0k"},"rootFolder":"/g"})"));
  f.conn->Reply(core::Background(), ID::Number(1), ParseJSON(R"({"ok":true})"));
  f.conn->Reply(core::Background(), ID::Text("stray"), Value());
  EXPECT_EQ(f.handled, (std::vector<std::string>{"Meta.Authenticate", "Note"}));
  EXPECT_EQ(f.log, (std::vector<std::string>{
                       R"(--> request #1: Meta.Authenticate: {"secret":"[redacted]"})",
                       R"(--> notif: Note: {"apiKey":"[redacted]","n":1})",
                       R"(<-- notif: HTMLLaunch: {"env":"[redacted]","rootFolder":"/g"})",
                       R"(<-- result #1: Meta.Authenticate: {"ok":true})",
                       R"(<-- result #"stray": (no previous request): null)",
                   }));
  // The wire itself is not masked.
  EXPECT_NE(f.stream->Written()[0].find("t0k"), std::string::npos);
}

}  // namespace
}  // namespace bolvind::jsonrpc2
