/*
 * Checks the JSON-RPC reader and writer and the Connection built on them, without a socket. The
 * parsing tests feed JSON text through a reader and compare a short summary of what came out, or
 * compare two readers with each other. The connection tests swap in a MemoryStream, push input
 * through Receive or ReceiveText and compare the exact strings the stream gathered. Call blocks
 * until its reply is received, so the tests that answer one run it on a second thread, wait for
 * the request to show up in the stream, take the id from it and only then feed a reply.
 */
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
  // Encodes here, so messages from both write paths end up as text in one list and can be compared
  // byte for byte. A write after Close throws and keeps nothing.
  void WriteObject(const Value& message) override {
    std::lock_guard lock(mu_);
    if (closed_) throw core::New("closed");
    written_.push_back(ToJSON(message));
  }
  void WriteEncoded(std::string json) override {
    std::lock_guard lock(mu_);
    if (closed_) throw core::New("closed");
    written_.push_back(std::move(json));
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Returns a copy taken under the lock, so a test can poll it while another thread is still
  // writing.
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Guards both fields below: in the call tests one thread writes while another polls.
  std::mutex mu_;
  std::vector<std::string> written_;
  bool closed_ = false;
};

// ParseMessage reports a bad message by throwing, unlike DecodeIncoming, which returns it as an
// Invalid entry. An id of null beside a method counts as no id, so that row is a notification.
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
      {R"({"jsonrpc":"2.0","id":1.5,"method":"A"})", "request 1.5"},
      {R"({"jsonrpc":"2.0","id":true,"method":"A"})", "error"},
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
        // Reading Response unchecked relies on ParseMessage having thrown for whatever is neither
        // kind.
        got = "response " + m.Response->ID.String();
      }
    } catch (const core::Error& e) {
      got = "error";
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(e.Message().rfind("jsonrpc2: ", 0), 0u) << e.Message();
    }
    EXPECT_EQ(got, c.want);
  }
  // Missing params and null params are kept apart: the first leaves the optional empty, the second
  // fills it with a null Value.
  Message m = ParseMessage(ParseJSON(R"({"jsonrpc":"2.0","id":1,"method":"A"})"));
  EXPECT_FALSE(m.Request->Params.has_value());
  m = ParseMessage(ParseJSON(R"({"jsonrpc":"2.0","id":1,"method":"A","params":null})"));
  ASSERT_TRUE(m.Request->Params.has_value());
  EXPECT_TRUE(m.Request->Params->IsNull());
}

// The handler only notes the method and never replies, so the stream holds nothing but what the
// test or the connection itself caused. Both callbacks keep a pointer to the fixture, which must
// therefore stay where it was built for as long as they can run.
struct Fixture {
  std::shared_ptr<MemoryStream> stream = std::make_shared<MemoryStream>();
  std::vector<std::string> log;
  std::vector<std::string> handled;
  std::shared_ptr<Connection> conn;
  Fixture() {
    Connection::Options options;
    // The line arrives as a view, so its text is copied to last beyond the callback.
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
  // The thread writes result, so the test may read it only after the join.
  std::thread caller([&] { result = f.conn->Call(core::Background(), "Test.Double", ParseJSON(R"({"number":3})")); });
  while (f.stream->Written().empty()) std::this_thread::yield();
  // The connection picks the id itself; the test has to learn it from the wire.
  Value sent = ParseJSON(f.stream->Written()[0]);
  int64_t id = sent.Find("id")->AsInt();
  // A reply for another id is ignored; ours ends the call.
  f.conn->Receive(ParseJSON(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":1}})", id + 100)));
  // Doubled braces are literal ones to fmt: with id 7 the text is
  // {"jsonrpc":"2.0","id":7,"result":{"number":6}}.
  f.conn->Receive(ParseJSON(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"number":6}}}})", id)));
  caller.join();
  EXPECT_EQ(ToJSON(result), R"({"number":6})");
  // In the log "<--" marks what this side sends and "-->" what it receives. The result line names
  // the method although the reply has none, as it is looked up from the pending call.
  EXPECT_EQ(f.log[0], fmt::format(R"(<-- request #{}: Test.Double: {{"number":3}})", id));
  EXPECT_EQ(f.log[1], fmt::format("--> result #{}: (no matching request): 1", id + 100));
  EXPECT_EQ(f.log[2], fmt::format(R"(--> result #{}: Test.Double: {{"number":6}})", id));
}

TEST(Connection, ErrorReplyCarriesItsCode) {
  Fixture f;
  std::optional<core::Error> err;
  // The error must be caught inside the thread, since an exception leaving a thread's function
  // ends the process. It is copied out and looked at after the join.
  std::thread caller([&] {
    try {
      f.conn->Call(core::Background(), "PickUpload", Value::MakeObject());
    } catch (const core::Error& e) {
      err = e;
    }
  });
  while (f.stream->Written().empty()) std::this_thread::yield();
  int64_t id = ParseJSON(f.stream->Written()[0]).Find("id")->AsInt();
  // This reply has no "jsonrpc" member and is matched all the same.
  f.conn->Receive(ParseJSON(fmt::format(R"({{"id":{},"error":{{"code":410,"message":"no","data":{{"x":1}}}}}})", id)));
  caller.join();
  ASSERT_TRUE(err);
  const ReplyError* reply = core::As<ReplyError>(*err);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Code, 410);
  EXPECT_EQ(reply->Message, "no");
  EXPECT_EQ(ToJSON(*reply->Data), R"({"x":1})");
}

// What a message held, in short: "request 1e3", "notif", "response 4",
// "invalid -32600 jsonrpc2: ...".
std::string Summary(const Message& m) {
  // Exactly one of the three is expected to be set, so the last line reads Response without a
  // check.
  if (m.Invalid) return fmt::format("invalid {} {}", m.Invalid->Code, m.Invalid->Message);
  if (m.Request) return m.Request->Notif ? "notif" : "request " + m.Request->ID.String();
  return "response " + m.Response->ID.String();
}

// DecodeIncoming gets the text itself and so can keep an id's spelling: 1.50 does not become 1.5,
// and 1e400, too big for a double, survives. Only a valid id is kept that way: in the last batch
// the bad id {"id":3e3} is quoted from the parsed value, hence 3000.
TEST(DecodeIncoming, IdsAsSentBatchesAndWhatIsNoMessage) {
  struct Case {
    const char* text;
    std::vector<std::string> want;  // a summary (or its beginning) per message
    // True only for an array with members; "[]" yields a single invalid message and is no batch.
    bool batch = false;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1e3,"method":"A"})", {"request 1e3"}},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"A"})", {"request 1.50"}},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"A"})", {"request 9223372036854775808"}},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"A"})", {"request -9223372036854775808"}},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"A"})", {"request 1e400"}},
      {R"({"jsonrpc":"2.0","id":-1E+400,"method":"A"})", {"request -1E+400"}},
      // The last of two ids counts, as the parser keeps it; blanks around it are not the id's.
      {R"( { "id" : 2E-3 , "method":"A", "id" :	7e1 } )", {"request 7e1"}},
      {R"({"i\u0064":1e3,"method":"A"})", {"request 1e3"}},
      {R"({"params":{"id":5e0,"x":"\"id\":4e0"},"id":6e0,"method":"A"})", {"request 6e0"}},
      {R"({"jsonrpc":"2.0","id":true,"method":"A"})", {"invalid -32600 jsonrpc2: invalid id true"}},
      {R"({"jsonrpc":"2.0","id":{"n":1},"method":"A"})", {"invalid -32600 jsonrpc2: invalid id {\"n\":1}"}},
      {R"({"jsonrpc":"2.0","id":[1],"method":"A"})", {"invalid -32600 jsonrpc2: invalid id [1]"}},
      {R"({"id":["<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<"],"method":"A"})",
       {R"(invalid -32600 jsonrpc2: invalid id ["\u003c\u003c\u003c\u003c\u003c\u003c\u003c\u003c\u003c\u003c\u...)"}},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", {"invalid -32600 jsonrpc2: \"method\" is not a string"}},
      {R"({"jsonrpc":"2.0","id":1})", {"invalid -32600 jsonrpc2: message is neither a request nor a response"}},
      {R"("A")", {"invalid -32600 jsonrpc2: message is a JSON string, not an object"}},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m"}})", {"response null"}},
      {R"({"jsonrpc":"2.0","id":1,)", {"invalid -32700 json: "}},
      {"", {"invalid -32700 json: "}},
      {"[]", {"invalid -32600 jsonrpc2: empty batch"}},
      {R"([{"id":1e3,"method":"A"}, 1 ,{"method":"N"},{"id":"x","method":"B"},{"id":2,"result":1},[]])",
       {"request 1e3", "invalid -32600 jsonrpc2: message is a JSON number", "notif", R"(request "x")", "response 2",
        "invalid -32600 jsonrpc2: message is a JSON array"},
       true},
      {R"([{"id":1,"method":"A"},{"id":1.0,"method":"A"},{"id":{"id":3e3},"method":"A"},{"id":4e4,"method":"A"}])",
       {"request 1", "request 1.0", "invalid -32600 jsonrpc2: invalid id {\"id\":3000}", "request 4e4"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Incoming in = DecodeIncoming(c.text);
    EXPECT_EQ(in.Batch, c.batch);
    // Stops the test on a wrong count, as the loop below indexes both lists.
    ASSERT_EQ(in.Messages.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::string got = Summary(in.Messages[i]);
      // Comparing only the beginning lets the -32700 rows leave out the parser's own detail after
      // "json: ".
      EXPECT_EQ(got.rfind(c.want[i], 0), 0u) << got;
    }
  }
}

// Declining is no error: it hands the text to the full reader, so the plain reader may be narrow
// but must never disagree. Its ids stop short of int64: 999999999999999999 with 18 digits is read,
// while 1234567890123456789 with 19 is declined although it would fit.
TEST(ReadPlainRequest, ReadsAsTheFullReaderDoesOrDeclines) {
  struct Case {
    const char* text;
    bool plain;  // read on the plain road
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":42,"method":"Fetch.Caves","params":{}})", true},
      {" {\t\"method\" : \"A\" ,\"id\":-7,\r\n\"params\":[1,{\"x\":\"\\u00e9\"}]}\n", true},
      {R"({"method":"A","id":"x y","params":null})", true},
      {R"({"method":"A","id":null})", true},
      {R"({"method":"A","id":999999999999999999})", true},
      {R"({"method":"A","params":{"a":{"b":[{"c":"}"}]},"a":2}})", true},
      // Left to the full reader: other numbers, escapes, other or repeated
      // members, other versions, and every fault.
      {R"({"method":"A","id":1234567890123456789})", false},
      {R"({"method":"A","id":-9223372036854775808})", false},
      {R"({"method":"A","id":99999999999999999999999})", false},
      {R"({"method":"A","id":1.0})", false},
      {R"({"method":"A","id":-0})", false},
      {R"({"method":"A","id":01})", false},
      {R"({"method":"A\u0042","id":1})", false},
      {R"({"method":"A","id":1,"id":2})", false},
      {R"({"method":"A","id":1,"extra":0})", false},
      {R"({"jsonrpc":"1.0","method":"A","id":1})", false},
      {R"({"method":"A","id":1,"params":5})", false},
      {R"({"method":"A","id":1,"params":{"a":}})", false},
      {R"({"method":"A","id":1,"params":{}} x)", false},
      {R"({"method":"A","id":1,"params":{})", false},
      {R"({"id":1,"result":{}})", false},
      {"{\"method\":\"\xc3\xa9\",\"id\":1}", false},
      {"{}", false},
  };
  // Params nested past the plain reader's bound go to the full reader.
  const std::string deep = R"({"method":"A","id":1,"params":)" + std::string(65, '[') + std::string(65, ']') + "}";
  EXPECT_FALSE(ReadPlainRequest(deep));
  // The other side of the bound: 64 nested arrays are still read here, one more is not.
  const std::string bounded = R"({"method":"A","id":1,"params":)" + std::string(64, '[') + std::string(64, ']') + "}";
  EXPECT_TRUE(ReadPlainRequest(bounded));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Message> plain = ReadPlainRequest(c.text);
    ASSERT_EQ(plain.has_value(), c.plain);
    // Must come before ParseJSON, which would throw on the malformed rows.
    if (!plain) continue;
    Message full = ReadMessage(ParseJSON(c.text), c.text);
    ASSERT_TRUE(plain->Request && full.Request);
    EXPECT_EQ(plain->Request->Method, full.Request->Method);
    EXPECT_EQ(plain->Request->ID, full.Request->ID);
    EXPECT_EQ(plain->Request->Notif, full.Request->Notif);
    // Compares the optionals themselves, so absent params do not pass for null ones.
    EXPECT_TRUE(plain->Request->Params == full.Request->Params);
  }
}

TEST(Response, ToJSONEchoesTheIdAsSent) {
  Response r;
  // No double holds 1e400, so the id has to reach the output as text.
  r.ID = ID::RawNumber("1e400");
  r.Result = ParseJSON(R"({"b":1,"a":"<"})");
  // Members come out sorted at both levels, "a" before "b" although the input had them the other
  // way round, and "<" is escaped.
  EXPECT_EQ(r.ToJSON(), R"({"id":1e400,"jsonrpc":"2.0","result":{"a":"\u003c","b":1}})");
  r.Result.reset();
  r.Error = ErrorObject{-32600, "m", std::nullopt};
  EXPECT_EQ(r.ToJSON(), R"({"error":{"code":-32600,"message":"m"},"id":1e400,"jsonrpc":"2.0"})");
  // Other ids: what the writer writes of ToValue.
  for (const ID& id : {ID::Number(-3), ID::Text("a\"b\n"), ID::Null()}) {
    r.ID = id;
    EXPECT_EQ(r.ToJSON(), ToJSON(r.ToValue()));
    // With Result already gone this leaves a response holding neither, and both writers must agree
    // on that too.
    r.Error.reset();
    EXPECT_EQ(r.ToJSON(), ToJSON(r.ToValue()));
    // Sets an error with data for the next id in the loop; the first id ran with the one without
    // data.
    r.Error = ErrorObject{1, "x", ParseJSON(R"({"stack":"s"})")};
  }
}

// A handler that answers "Now" at once and keeps "Later" for the test.
struct BatchFixture {
  std::shared_ptr<MemoryStream> stream = std::make_shared<MemoryStream>();
  std::vector<Request> later;
  // Empty lets batches in; when set, it is the answer to a whole batch.
  std::optional<ErrorObject> refusal;
  std::shared_ptr<Connection> conn;
  BatchFixture() {
    Connection::Options options;
    options.RefuseBatch = [this] { return refusal; };
    conn = Connection::New(
        core::Background(), stream,
        [this](const core::Context& ctx, const std::shared_ptr<Connection>& c, const Request& r) {
          // A notification has no id to answer under. This comes first, so a "Later" without an id
          // is not kept either.
          if (r.Notif) return;
          if (r.Method == "Later") {
            // Keeps a copy, because the test replies after the handler has returned.
            later.push_back(r);
          } else {
            // Replies from within the handler, so the answer exists before the rest of the batch
            // is dealt with.
            c->Reply(ctx, r, Value(r.Method));
          }
        },
        options);
  }
};

TEST(Connection, BatchAnswersGoOutAsOneArray) {
  BatchFixture f;
  f.conn->ReceiveText(R"([{"id":1,"method":"Later"},{"id":1e3,"method":"Now"},{"method":"Note"},7])");
  EXPECT_TRUE(f.stream->Written().empty());  // "Later" is still to come
  ASSERT_EQ(f.later.size(), 1u);
  // This is the last answer owed, so the array goes out now. Its order is that of completion:
  // "Now", then the error for 7, then "Later", though "Later" was asked first.
  f.conn->Reply(core::Background(), f.later[0], Value("done"));
  EXPECT_EQ(f.stream->Written(),
            (std::vector<std::string>{
                R"([{"id":1e3,"jsonrpc":"2.0","result":"Now"},)"
                R"({"error":{"code":-32600,"message":"jsonrpc2: message is a JSON number, not an object"},)"
                R"("id":null,"jsonrpc":"2.0"},{"id":1,"jsonrpc":"2.0","result":"done"}])"}));
  // Only notifications: nothing to answer. Refused batches: one answer.
  f.conn->ReceiveText(R"([{"method":"Note"},{"method":"Later"}])");
  f.refusal = ErrorObject{-32600, "not yet", std::nullopt};
  f.conn->ReceiveText(R"([{"id":2,"method":"Now"}])");
  f.refusal.reset();
  // Alone, an id that is no int64 comes back as it was sent.
  f.conn->ReceiveText(R"({"id":-0.50e+1,"method":"Now"})");
  f.conn->ReceiveText(R"({"id":2,"method":)");
  std::vector<std::string> w = f.stream->Written();
  // One write each for the first batch, the refused batch, the lone request and the broken text;
  // the batch of notifications adds none.
  ASSERT_EQ(w.size(), 4u);
  // The refusal is a single object with a null id, not an array, and request 2 is never answered
  // by the handler.
  EXPECT_EQ(w[1], R"({"error":{"code":-32600,"message":"not yet"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(w[2], R"({"id":-0.50e+1,"jsonrpc":"2.0","result":"Now"})");
  EXPECT_EQ(w[3].rfind(R"({"error":{"code":-32700,"message":"json: unexpected end of JSON input)", 0), 0u) << w[3];
  EXPECT_FALSE(f.conn->DisconnectNotify().IsClosed());
}

TEST(Connection, WhatIsNoMessageIsAnsweredAndTheCallGoesOn) {
  Fixture f;
  Value result;
  std::thread caller([&] { result = f.conn->Call(core::Background(), "Test.Double", Value::MakeObject()); });
  while (f.stream->Written().empty()) std::this_thread::yield();
  int64_t id = ParseJSON(f.stream->Written()[0]).Find("id")->AsInt();
  // Two members that are no messages give one array of two errors, found in w[1] below.
  f.conn->Receive(ParseJSON("[1,2]"));
  // The braces after "result" take the id, so id 7 gives {"id":true,"result":7}. An id of true
  // matches no call: the message is answered with an error and the caller goes on waiting.
  f.conn->Receive(ParseJSON(fmt::format(R"({{"id":true,"result":{}}})", id)));
  f.conn->Receive(ParseJSON(fmt::format(R"({{"id":{},"result":{{"number":6}}}})", id)));
  caller.join();
  EXPECT_EQ(ToJSON(result), R"({"number":6})");
  std::vector<std::string> w = f.stream->Written();
  // The first of the three writes is the call's own request.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(ParseJSON(w[1]).AsArray().size(), 2u);
  EXPECT_EQ(w[2], R"({"error":{"code":-32600,"message":"jsonrpc2: invalid id true"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_FALSE(f.conn->DisconnectNotify().IsClosed());
}

TEST(Connection, CallEndsWithItsContext) {
  Fixture f;
  core::ContextAndCancel c = core::WithCancel(core::Background());
  std::thread canceller([&] {
    while (f.stream->Written().empty()) std::this_thread::yield();
    // Cancels only once the request is on the wire, so the call ends while its reply is
    // outstanding.
    c.cancel();
  });
  try {
    f.conn->Call(c.ctx, "Test.Double", Value::MakeObject());
    FAIL();
  } catch (const core::Error& e) {
    // The caller sees the context's own error, not a ReplyError.
    EXPECT_TRUE(e.SameAs(core::ErrCanceled()));
  }
  canceller.join();
}

TEST(Connection, MessageLogMasksSecrets) {
  Fixture f;
  f.conn->Receive(ParseJSON(R"({"id":1,"method":"Meta.Authenticate","params":{"secret":"s3cr3t"}})"));
  f.conn->Receive(ParseJSON(R"({"method":"Note","params":{"apiKey":"k3y","n":1}})"));
  // The handler sent nothing for the two messages above, so this is the first write, which the
  // last check relies on. In the log the whole "env" object is replaced, not just the token in it.
  f.conn->Notify(core::Background(), "HTMLLaunch", ParseJSON(R"({"env":{"TOKEN":"t0k"},"rootFolder":"/g"})"));
  // Replying by bare id still logs the method, remembered from request 1.
  f.conn->Reply(core::Background(), ID::Number(1), ParseJSON(R"({"ok":true})"));
  // No request had this id, so the log says so; a default Value is written as null.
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
