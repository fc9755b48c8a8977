#include "bolvind/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bolvind/http_test_client.h"
#include "bolvind/io_pool.h"
#include "core/record/json.h"

namespace bolvind {
namespace {

using core::record::Value;
using testing::RawClient;

constexpr const char* kSecret = "s3cret";

std::atomic<int> quick_runs{0};
// Where Version.Get's "cancel" mode sends cancel_request from the socket
// thread: a connection opened before the call's.
RawClient* canceller = nullptr;
std::string cancel_request;
std::atomic<int> waits_ended{0};

// The daemon's handler stand-in: "Echo" answers its params, "Ask" asks
// the client "AcceptLicense" and answers its reply, "Wait" answers only
// when its context has ended (too late: the answer must be dropped).
// "Version.Get", run on the socket thread, answers whether it ran there,
// after a log line or a question to the client when its params ask; in
// "cancel" mode, on the socket thread, it is cancelled and then logs.
void FakeHandler(const core::Context& ctx, const std::shared_ptr<jsonrpc2::Connection>& conn,
                 const jsonrpc2::Request& req) {
  try {
    if (req.Method == "Version.Get") {
      ++quick_runs;
      const Value* mode = req.Params->Find("mode");
      Value out = Value::MakeObject();
      if (mode && mode->AsString() == "cancel" && OnIOThread()) {
        canceller->Send(cancel_request);
        canceller->ReadResponse();
        conn->Notify(ctx, "Log", Value::MakeObject());
      }
      if (mode && mode->AsString() == "log") conn->Notify(ctx, "Log", Value::MakeObject());
      if (mode && mode->AsString() == "ask") out["asked"] = conn->Call(ctx, "AcceptLicense", Value::MakeObject());
      out["socketThread"] = OnIOThread();
      conn->Reply(ctx, req.ID, out);
    } else if (req.Method == "Echo") {
      conn->Reply(ctx, req.ID, req.Params ? *req.Params : Value());
    } else if (req.Method == "Ask") {
      Value got = conn->Call(ctx, "AcceptLicense", Value::MakeObject());
      conn->Reply(ctx, req.ID, got);
    } else if (req.Method == "Wait") {
      ctx.Done().Wait();
      ++waits_ended;
      conn->Reply(ctx, req.ID, Value("late"));
    }
  } catch (const core::Error& e) {
    try {
      conn->ReplyWithError(ctx, req.ID, jsonrpc2::ErrorObject{-32603, e.what(), {}});
    } catch (const core::Error&) {
      // The client may have gone; the test checks what it received.
    }
  }
}

class HttpServer {
 public:
  HttpServer() {
    static const TLSState tls = MakeTLSState();
    ServeHTTPParams p;
    p.HTTPListener = TCPListener::Listen("127.0.0.1:0");
    p.HTTPSListener = TCPListener::Listen("127.0.0.1:0");
    port = std::stoi(p.HTTPListener->Addr().substr(p.HTTPListener->Addr().rfind(':') + 1));
    https_port = std::stoi(p.HTTPSListener->Addr().substr(p.HTTPSListener->Addr().rfind(':') + 1));
    p.TLSState = tls;
    p.Handler = FakeHandler;
    p.ShutdownChan = shutdown_;
    thread_ = std::thread([this, p = std::move(p)]() mutable {
      ServeHTTP(core::Background(), server_, std::move(p));
    });
  }
  ~HttpServer() {
    shutdown_.Close();
    thread_.join();
  }

  int port = 0, https_port = 0;

 private:
  Server server_{kSecret};
  core::Signal shutdown_;
  std::thread thread_;
};

std::string Post(std::string_view path, std::string_view headers, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n{}", path,
                     headers, body.size(), body);
}

std::string Auth(std::string_view more = "") { return fmt::format("x-secret: {}\r\n{}", kSecret, more); }

std::string Body(const std::string& resp) { return resp.substr(resp.find("\r\n\r\n") + 4); }
int Status(const std::string& resp) { return resp.size() > 12 ? std::stoi(resp.substr(9, 3)) : 0; }

// One request on a fresh connection; the whole response.
std::string Ask(int port, const std::string& request) {
  RawClient c(port);
  c.Send(request);
  return c.ReadResponse();
}

TEST(HttpServerTest, RoutesAnswerWithTheirStatusAndText) {
  HttpServer s;
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GET /feed?secret=nope&cid=1 HTTP/1.1\r\nHost: x\r\n\r\n", 401,
       "Missing or invalid authorization\n"},
      {"GET /feed?secret=s3cretX&cid=1 HTTP/1.1\r\nHost: x\r\n\r\n", 401,
       "Missing or invalid authorization\n"},
      {"GET /feed?secret=s3cret HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Missing cid parameter\n"},
      {"GET /feed?secret=s3cret&cid= HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Missing cid parameter\n"},
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not found\n"},
      {Post("/call/Echo", "x-secret: wrong\r\nx-id: 1\r\n", "{}"), 401,
       "Missing or invalid authorization error\n"},
      {Post("/call/Echo", "x-id: 1\r\n", "{}"), 401, "Missing or invalid authorization error\n"},
      {Post("/call", Auth(), "{}"), 404, "Method missing\n"},
      {Post("//call", Auth(), "{}"), 404, "Method missing\n"},
      {Post("/elsewhere", Auth(), "{}"), 404, "Not found\n"},
      {"PUT /call/Echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 400,
       "Expected GET or POST\n"},
      {Post("/call/Echo", Auth(), "{}"), 400, "Missing request ID x-id\n"},
      {Post("/call/Version.Get", Auth(), "{}"), 400, "Missing request ID x-id\n"},
      {Post("/call/Version.Get", "x-id: 1\r\n", "{}"), 401, "Missing or invalid authorization error\n"},
      {Post("/call/Echo", Auth("x-id: \r\n"), "{}"), 400, "Missing request ID x-id\n"},
      {Post("/call/Echo", Auth("x-id: seven\r\n"), "{}"), 400, "x-id must be an integer\n"},
      {Post("/call/Echo", Auth("x-id: 99999999999999999999\r\n"), "{}"), 400,
       "x-id must be an integer\n"},
      {Post("/reply", Auth(), "{}"), 400, "Missing cid\n"},
      {Post("/reply", Auth("x-cid: zz\r\n"), "{}"), 404, "No in-flight request with cid 'zz'\n"},
      {Post("/cancel", Auth("x-cid: zz\r\n"), ""), 404, "No in-flight request with cid 'zz'\n"},
  };
  for (const Case& c : cases) {
    std::string resp = Ask(s.port, c.request);
    EXPECT_EQ(Status(resp), c.status) << c.request;
    EXPECT_EQ(Body(resp), c.body) << c.request;
  }
  // Not one JSON value: the call ends with 500 and the parser's text.
  for (const char* body : {"", "{", "{} {}"}) {
    std::string resp = Ask(s.port, Post("/call/Echo", Auth("x-id: 1\r\n"), body));
    EXPECT_EQ(Status(resp), 500) << body;
  }
}

TEST(HttpServerTest, CallAnswersWithItsJSONRPCReply) {
  HttpServer s;
  RawClient c(s.port);
  // Calls on one kept-alive connection, answered on a worker (Echo) or on
  // the socket thread (Version.Get), with and without a client id; the
  // header names in any case. Each answer carries its own call's id.
  struct Case {
    const char* method;
    const char* id;
    const char* cid;
    const char* result;
  } cases[] = {
      {"Echo", "7", "X-CID: c1\r\n", R"({"a":"x","b":[1,2]})"},
      {"Version.Get", "-3", "X-CID: c1\r\n", R"({"socketThread":true})"},
      {"Version.Get", "12", "", R"({"socketThread":true})"},
      {"Echo", "4", "", R"({"a":"x","b":[1,2]})"},
      {"Version.Get", "5", "x-cid: c2\r\n", R"({"socketThread":true})"},
  };
  for (const Case& k : cases) {
    c.Send(Post(fmt::format("/call/{}", k.method),
                fmt::format("X-Secret: {}\r\n{}X-Id: {}\r\n", kSecret, k.cid, k.id), R"({"b":[1,2],"a":"x"})"));
    std::string resp = c.ReadResponse();
    ASSERT_EQ(Status(resp), 200) << resp;
    EXPECT_NE(resp.find("content-type: application/json\r\n"), std::string::npos) << resp;
    EXPECT_NE(resp.find("cache-control: no-cache\r\n"), std::string::npos) << resp;
    Value v = core::record::ParseJSON(Body(resp));
    EXPECT_EQ(core::record::ToJSON(*v.AsObject().Find("id")), k.id) << k.method;
    EXPECT_EQ(core::record::ToJSON(*v.AsObject().Find("result")), k.result) << k.method;
  }
}

// Reads the first daemon-to-client request from a feed; its JSON.
Value NextEvent(RawClient& feed, int n) {
  std::string marker = fmt::format("id: {}\ndata: ", n);
  std::string got = feed.WaitFor(marker);
  if (got.empty()) return Value();
  got = feed.WaitFor("\n\n", 5000).substr(got.find(marker));
  std::string data = got.substr(marker.size());
  return core::record::ParseJSON(data.substr(0, data.find('\n')));
}

std::string OpenFeed(RawClient& feed, std::string_view cid) {
  feed.Send(fmt::format("GET /feed?secret={}&cid={} HTTP/1.1\r\nHost: x\r\n\r\n", kSecret, cid));
  return feed.WaitFor("event: open\n\n");
}

TEST(HttpServerTest, RefusedRequestsAreAnsweredBeforeTheirBody) {
  // Each declares a body it never sends: the answer cannot wait for it.
  HttpServer s;
  const std::string big = "Content-Length: 60000000\r\n\r\n";
  struct Case {
    std::string head;
    int status;
    std::string body;
  } cases[] = {
      {"POST /call/Echo HTTP/1.1\r\nHost: x\r\nx-secret: wrong\r\nx-id: 1\r\n" + big, 401,
       "Missing or invalid authorization error\n"},
      {"POST /call/Echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + big, 401,
       "Missing or invalid authorization error\n"},
      {"PUT /call/Echo HTTP/1.1\r\nHost: x\r\n" + big, 400, "Expected GET or POST\n"},
      {"GET /feed?secret=nope&cid=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401,
       "Missing or invalid authorization\n"},
  };
  for (const Case& c : cases) {
    RawClient client(s.port);
    client.Send(c.head);
    std::string resp = client.ReadResponse();
    EXPECT_EQ(Status(resp), c.status) << c.head;
    EXPECT_EQ(Body(resp), c.body) << c.head;
    EXPECT_EQ(resp.find("100 Continue"), std::string::npos) << resp;
    // The body was never read, so the connection cannot go on.
    EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
    EXPECT_TRUE(client.ClosedByPeer()) << c.head;
  }
  // The same over HTTP/2: the answer comes while the upload has hardly
  // begun (at this rate it would take minutes).
  std::string out = testing::Run(fmt::format(
      "head -c 60000000 /dev/zero > /tmp/vestoria-h2-refused.$$ && "
      "curl -sk --http2 -m 10 --limit-rate 100k -X POST -T /tmp/vestoria-h2-refused.$$ -H 'x-secret: wrong' "
      "-H 'x-id: 1' -w '|%{{http_code}}|%{{http_version}}' https://127.0.0.1:{}/call/Echo; "
      "rm -f /tmp/vestoria-h2-refused.$$",
      s.https_port));
  EXPECT_EQ(out, "Missing or invalid authorization error\n|401|2");
  // With the secret, bodies are read as before.
  RawClient client(s.port);
  client.Send("POST /call/Echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + Auth("x-id: 2\r\n") +
              "Content-Length: 7\r\n\r\n");
  EXPECT_NE(client.WaitFor("100 Continue\r\n\r\n"), "");
  client.Send(R"({"a":1})");
  std::string resp = client.ReadResponse();
  resp = client.ReadResponse();
  EXPECT_NE(Body(resp).find(R"("result":{"a":1})"), std::string::npos) << resp;
}

TEST(HttpServerTest, LoneSurrogatesInCallsAndRepliesAreRead) {
  HttpServer s;
  std::string resp = Ask(s.port, Post("/call/Echo", Auth("x-id: 1\r\n"), R"({"s":"\ud83d"})"));
  ASSERT_EQ(Status(resp), 200) << resp;
  EXPECT_NE(Body(resp).find("\"result\":{\"s\":\"\xef\xbf\xbd\"}"), std::string::npos) << resp;

  RawClient feed(s.port);
  OpenFeed(feed, "c1");
  RawClient call(s.port);
  call.Send(Post("/call/Ask", Auth("x-cid: c1\r\nx-id: 5\r\n"), "{}"));
  Value req = NextEvent(feed, 0);
  ASSERT_TRUE(req.IsObject());
  std::string reply = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"name":"\udc00"}}}})",
                                  core::record::ToJSON(*req.AsObject().Find("id")));
  EXPECT_EQ(Status(Ask(s.port, Post("/reply", Auth("x-cid: c1\r\n"), reply))), 204);
  resp = call.ReadResponse();
  EXPECT_NE(Body(resp).find("\"result\":{\"name\":\"\xef\xbf\xbd\"}"), std::string::npos) << resp;
}

TEST(HttpServerTest, DaemonRequestTravelsOverTheFeedAndReply) {
  HttpServer s;
  RawClient feed(s.port);
  std::string opened = OpenFeed(feed, "c1");
  EXPECT_NE(opened.find("content-type: text/event-stream\r\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("cache-control: no-cache\r\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("\r\n\r\nd\r\nevent: open\n\n"), std::string::npos) << opened;

  RawClient call(s.port);
  call.Send(Post("/call/Ask", Auth("x-cid: c1\r\nx-id: 5\r\n"), "{}"));
  Value req = NextEvent(feed, 0);
  ASSERT_TRUE(req.IsObject());
  EXPECT_EQ(req.AsObject().Find("method")->AsString(), "AcceptLicense");
  std::string reply = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"index":0}}}})",
                                  core::record::ToJSON(*req.AsObject().Find("id")));
  EXPECT_EQ(Status(Ask(s.port, Post("/reply", Auth("x-cid: c1\r\n"), reply))), 204);
  std::string resp = call.ReadResponse();
  EXPECT_NE(Body(resp).find(R"("result":{"index":0})"), std::string::npos) << resp;
  EXPECT_NE(Body(resp).find(R"("id":5)"), std::string::npos) << resp;

  // The next event of that feed is number 1.
  call.Send(Post("/call/Ask", Auth("x-cid: c1\r\nx-id: 6\r\n"), "{}"));
  EXPECT_TRUE(NextEvent(feed, 1).IsObject());
}

// A request that comes in a reply body is served beside the call, on the
// call's connection, and ends with the call.
TEST(HttpServerTest, RequestInAReplyBodyEndsWithTheCall) {
  HttpServer s;
  RawClient feed(s.port);
  OpenFeed(feed, "c5");
  RawClient call(s.port);
  call.Send(Post("/call/Ask", Auth("x-cid: c5\r\nx-id: 8\r\n"), "{}"));
  Value req = NextEvent(feed, 0);
  ASSERT_TRUE(req.IsObject());
  waits_ended = 0;
  EXPECT_EQ(Status(Ask(s.port, Post("/reply", Auth("x-cid: c5\r\n"), R"({"jsonrpc":"2.0","id":50,"method":"Wait"})"))),
            204);
  std::string reply = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"index":1}}}})",
                                  core::record::ToJSON(*req.AsObject().Find("id")));
  EXPECT_EQ(Status(Ask(s.port, Post("/reply", Auth("x-cid: c5\r\n"), reply))), 204);
  std::string answer = Body(call.ReadResponse());
  EXPECT_NE(answer.find(R"("id":8)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("result":{"index":1})"), std::string::npos) << answer;
  for (int i = 0; i < 500 && waits_ended == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(waits_ended.load(), 1);
}

TEST(HttpServerTest, DaemonRequestWithoutAFeedFailsTheCall) {
  HttpServer s;
  struct Case {
    const char* headers;
    const char* want;
  } cases[] = {
      {"x-id: 1\r\n", "Server tried to call 'AcceptLicense', but no CID was specified ('X-CID' header is not set)"},
      {"x-cid: lonely\r\nx-id: 1\r\n",
       "Server tried to call 'AcceptLicense', but nobody is listening to the feed for CID 'lonely'"},
  };
  for (const Case& c : cases) {
    std::string resp = Ask(s.port, Post("/call/Ask", Auth(c.headers), "{}"));
    EXPECT_EQ(Status(resp), 200) << resp;
    EXPECT_NE(Body(resp).find(c.want), std::string::npos) << resp;
  }
}

TEST(HttpServerTest, CancelAnswers499AndDropsTheLateAnswer) {
  HttpServer s;
  RawClient call(s.port);
  call.Send(Post("/call/Wait", Auth("x-cid: c2\r\nx-id: 11\r\n"), "{}"));
  std::string resp;
  for (int i = 0; i < 100; ++i) {
    resp = Ask(s.port, Post("/cancel", Auth("x-cid: c2\r\n"), ""));
    if (Status(resp) == 204) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the call is not registered yet
  }
  EXPECT_EQ(Status(resp), 204) << resp;
  std::string answer = Body(call.ReadResponse());
  Value v = core::record::ParseJSON(answer);
  EXPECT_EQ(core::record::ToJSON(*v.AsObject().Find("id")), "11") << answer;
  EXPECT_EQ(core::record::ToJSON(*v.AsObject().Find("error")),
            R"({"code":499,"message":"The operation was cancelled."})")
      << answer;
  EXPECT_EQ(answer.find("late"), std::string::npos);
}

TEST(HttpServerTest, ClosingTheFeedEndsTheWaitingCallWith424) {
  HttpServer s;
  auto feed = std::make_unique<RawClient>(s.port);
  OpenFeed(*feed, "c3");
  RawClient call(s.port);
  call.Send(Post("/call/Ask", Auth("x-cid: c3\r\nx-id: 1\r\n"), "{}"));
  ASSERT_TRUE(NextEvent(*feed, 0).IsObject());
  feed.reset();
  std::string resp = call.ReadResponse();
  EXPECT_EQ(Status(resp), 424) << resp;
  EXPECT_EQ(Body(resp), "Feed closed while server was awaiting response");
}

TEST(HttpServerTest, ReplacedFeedOrCallLeavesItsSuccessorInPlace) {
  HttpServer s;
  // A second feed takes over; closing the first neither drops the second
  // nor ends the call with 424.
  auto first = std::make_unique<RawClient>(s.port);
  OpenFeed(*first, "c4");
  RawClient second(s.port);
  OpenFeed(second, "c4");
  first.reset();
  RawClient call(s.port);
  call.Send(Post("/call/Ask", Auth("x-cid: c4\r\nx-id: 2\r\n"), "{}"));
  Value req = NextEvent(second, 0);
  ASSERT_TRUE(req.IsObject());
  std::string reply = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":"yes"}})",
                                  core::record::ToJSON(*req.AsObject().Find("id")));
  EXPECT_EQ(Status(Ask(s.port, Post("/reply", Auth("x-cid: c4\r\n"), reply))), 204);
  EXPECT_NE(Body(call.ReadResponse()).find(R"("result":"yes")"), std::string::npos);

  // A replaced call that ends leaves its successor reachable by /cancel.
  auto older = std::make_unique<RawClient>(s.port);
  older->Send(Post("/call/Wait", Auth("x-cid: c5\r\nx-id: 1\r\n"), "{}"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawClient newer(s.port);
  newer.Send(Post("/call/Wait", Auth("x-cid: c5\r\nx-id: 2\r\n"), "{}"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  older.reset();  // ends the older call
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Status(Ask(s.port, Post("/cancel", Auth("x-cid: c5\r\n"), ""))), 204);
  EXPECT_NE(Body(newer.ReadResponse()).find(R"("id":2)"), std::string::npos);
}

}  // namespace
}  // namespace bolvind

namespace bolvind {
namespace {

// A quick method is answered on the socket thread; one that turns out to
// wait (a message over the feed, a question to the client) is answered
// once, by its second run on a worker.
TEST(HttpServerTest, QuickCallsFallBackToAWorkerWhenTheyWouldWait) {
  HttpServer s;
  RawClient feed(s.port);
  OpenFeed(feed, "q1");
  RawClient call(s.port);
  auto answer = [&](std::string_view mode) {
    call.Send(Post("/call/Version.Get", Auth("x-cid: q1\r\nx-id: 3\r\n"), fmt::format(R"({{"mode":"{}"}})", mode)));
    return call.ReadResponse();
  };
  quick_runs = 0;
  for (int i = 0; i < 2; ++i) {  // kept alive between the two
    std::string resp = answer("");
    EXPECT_EQ(Status(resp), 200) << resp;
    EXPECT_EQ(Body(resp), R"({"id":3,"jsonrpc":"2.0","result":{"socketThread":true}})");
  }
  EXPECT_EQ(quick_runs.exchange(0), 2);

  std::string resp = answer("log");
  EXPECT_EQ(NextEvent(feed, 0).AsObject().Find("method")->AsString(), "Log");
  EXPECT_EQ(Body(resp), R"({"id":3,"jsonrpc":"2.0","result":{"socketThread":false}})");
  EXPECT_EQ(quick_runs.exchange(0), 2);

  call.Send(Post("/call/Version.Get", Auth("x-cid: q1\r\nx-id: 4\r\n"), R"({"mode":"ask"})"));
  Value req = NextEvent(feed, 1);
  ASSERT_TRUE(req.IsObject());
  EXPECT_EQ(req.AsObject().Find("method")->AsString(), "AcceptLicense");
  std::string reply = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":1}})",
                                  core::record::ToJSON(*req.AsObject().Find("id")));
  EXPECT_EQ(Status(Ask(s.port, Post("/reply", Auth("x-cid: q1\r\n"), reply))), 204);
  EXPECT_EQ(Body(call.ReadResponse()), R"({"id":4,"jsonrpc":"2.0","result":{"asked":1,"socketThread":false}})");
  EXPECT_EQ(quick_runs.exchange(0), 2);
}

// A cancel that reaches a quick call while it runs on the socket thread
// stands when the call then turns out to wait: the client gets the cancel's
// answer, and the call is not run again.
TEST(HttpServerTest, ACancelMeetingAQuickCallStands) {
  HttpServer s;
  // Opened first, the cancel's connection is accepted before the call's,
  // and on another socket thread than the one the call holds.
  RawClient cancel_conn(s.port);
  canceller = &cancel_conn;
  cancel_request = Post("/cancel", Auth("x-cid: q2\r\n"), "");
  quick_runs = 0;
  RawClient call(s.port);
  call.Send(Post("/call/Version.Get", Auth("x-cid: q2\r\nx-id: 7\r\n"), R"({"mode":"cancel"})"));
  std::string answer = Body(call.ReadResponse());
  Value v = core::record::ParseJSON(answer);
  ASSERT_TRUE(v.IsObject()) << answer;
  EXPECT_EQ(core::record::ToJSON(*v.AsObject().Find("id")), "7") << answer;
  ASSERT_NE(v.AsObject().Find("error"), nullptr) << answer;
  EXPECT_EQ(core::record::ToJSON(*v.AsObject().Find("error")),
            R"({"code":499,"message":"The operation was cancelled."})");
  EXPECT_EQ(quick_runs.exchange(0), 1);
}

}  // namespace
}  // namespace bolvind
