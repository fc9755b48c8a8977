// Login against the fake service, with a peer node that records its calls.
#include "endpoints/profile/profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "bolvind/errors.h"
#include "bolvind/request_context.h"
#include "core/io/file.h"
#include "core/record/json.h"
#include "database/models/queries.h"
#include "database/pool.h"
#include "database/prepare.h"
#include "p2p/p2p.h"
#include "testing/fake_service_test.h"
#include "vestapi/client.h"
#include "webrig/timeout/client.h"

namespace endpoints::profile {
namespace {

// A router that keeps request handlers in a map, so that a test can call one by its method name
// without a transport. Notifications are dropped.
class Routes final : public bolvind::messages::router {
 public:
  void Register(std::string_view method, bolvind::RequestHandler handler) override {
    handlers.emplace(std::string(method), std::move(handler));
  }
  void RegisterNotification(std::string_view, bolvind::NotificationHandler) override {}
  std::map<std::string, bolvind::RequestHandler> handlers;
};

// Records each state change with the number of stored profiles at that
// moment, so that the order against the database steps shows.
class RecordingNode final : public p2p::Service {
 public:
  // The two flags are the state the login finds. The pool is borrowed and must outlive the node.
  RecordingNode(bool enabled, bool transfers, database::Pool* pool)
      : enabled_(enabled), transfers_(transfers), pool_(pool) {}
  void CanCopyBuild(const core::Context&, int64_t) override {}
  void CopyBuild(const core::Context&, const quarn::state::Consumer&, int64_t, const std::string&) override {}
  p2p::CopyOrDownload CopyOrDownload(const core::Context&, int64_t) override { return 0; }
  void Disable() override {
    Note("Disable");
    // Both flags fall, so a login that read the state only after Disable would see a stopped node,
    // skip Enable and fail the test.
    enabled_ = transfers_ = false;
  }
  void DisableTransfers() override { Note("DisableTransfers"); }
  void Enable() override {
    Note("Enable");
    enabled_ = true;
  }
  void EnableTransfers() override {
    Note("EnableTransfers");
    transfers_ = true;
  }
  bool Enabled() override { return enabled_; }
  std::string MyID() override { return "me"; }
  std::unique_ptr<core::io::File> Open(const core::Context&, int64_t, int64_t, int64_t) override { return nullptr; }
  std::vector<p2p::PeerInfo> PingPeers(const core::Context&) override { return {}; }
  bool TransfersEnabled() override { return transfers_; }

  std::vector<std::string> calls;
  bool enabled_, transfers_;

 private:
  void Note(const char* what) {
    // Counts rows at the moment of the call, over a connection of its own. "Enable (0 stored)"
    // thus means that the old profile was already deleted and the new one not yet saved.
    database::Conn conn = pool_->Take();
    calls.push_back(fmt::format("{} ({} stored)", what, models::AllProfiles(conn).size()));
  }
  database::Pool* pool_;
};

class LoginTest : public ::testing::Test {
 protected:
  // Adds a second user with id 2 behind the key "k2", so that a login can switch accounts. The
  // last argument makes the service print its address, which Run reads with FirstLine.
  LoginTest() : fake_({"api"}, "a = s.api\na.keys['k2'] = a.add_user(id=2, username='two')['id']\n", "s.url('/')") {
    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal.
    char dir[] = "/tmp/profile-test-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    pool_ = database::Pool::Open(dir_ + "/db.sqlite");
    database::Conn conn = pool_->Take();
    database::Prepare(conn);
    Register(routes_);
  }
  ~LoginTest() override {
    // The pool goes first, so that the database is let go before its folder is deleted.
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The request's result as JSON, or "error: <message>".
  std::string Run(const std::string& method, const std::string& params, p2p::Service* node) {
    // Every call gets a new context; what carries over between calls is the database, the fake
    // service and the node passed in.
    bolvind::RequestContext rc;
    rc.Params = core::record::ParseJSON(params);
    rc.dbPool = pool_.get();
    std::string url = fake_.FirstLine();
    // Builds a client for whatever key the handler asks for and points it at the fake service. The
    // address is captured by value, so the function does not depend on the local string.
    rc.Client = [url](std::string_view key) {
      auto c = vestapi::ClientWithKey(std::string(key));
      c->HTTPClient = webrig::timeout::NewClient(core::kSecond * 5, core::kSecond * 10);
      c->SetServer(url);
      return c;
    };
    // The node lives on the test's stack, so the empty deleter keeps the shared pointer from
    // freeing it.
    if (node) rc.P2PNode = std::shared_ptr<p2p::Service>(node, [](p2p::Service*) {});
    try {
      // For a method that was not registered, at() throws std::out_of_range. Neither catch takes
      // it, so a misspelt name fails the test instead of passing for an "error: " answer.
      return core::record::ToJSON(routes_.handlers.at(method)(rc));
    } catch (const core::Error& e) {
      return "error: " + e.Message();
    } catch (const core::Panic& p) {
      return "error: " + p.AsError().Message();
    }
  }
  int64_t StoredProfiles() {
    database::Conn conn = pool_->Take();
    return int64_t(models::AllProfiles(conn).size());
  }

  testing_support::FakeServiceProcess fake_;
  std::string dir_;
  std::unique_ptr<database::Pool> pool_;
  Routes routes_;
};

TEST_F(LoginTest, RestartsTheNodeInItsStateAfterTheOldProfilesAreGone) {
  // Expected calls for each starting state. Reading the state is not recorded, Disable is expected
  // even for a stopped node, and EnableTransfers only when both flags were set.
  struct Case {
    bool enabled, transfers;
    std::vector<std::string> after_lookups;
  } cases[] = {
      {false, false, {"Disable (0 stored)"}},
      {true, false, {"Disable (0 stored)", "Enable (0 stored)"}},
      {true, true, {"Disable (0 stored)", "Enable (0 stored)", "EnableTransfers (0 stored)"}},
  };
  for (const Case& c : cases) {
    // A login without a node puts one old profile in place, so that the zero counts below prove
    // its removal.
    ASSERT_EQ(Run("Profile.LoginWithAPIKey", R"({"apiKey":"test-key"})", nullptr).rfind("{\"profile\"", 0), 0u);
    ASSERT_EQ(StoredProfiles(), 1);
    RecordingNode node(c.enabled, c.transfers, pool_.get());
    std::string out = Run("Profile.LoginWithAPIKey", R"({"apiKey":"k2"})", &node);
    EXPECT_NE(out.find("\"id\":2"), std::string::npos) << out;
    // The reply must not contain the API key.
    EXPECT_EQ(out.find("k2"), std::string::npos) << out;
    EXPECT_EQ(node.calls, c.after_lookups);
    // The flags must end as they began, although Disable cleared both on the way.
    EXPECT_EQ(node.enabled_, c.enabled);
    EXPECT_EQ(node.transfers_, c.transfers);
    EXPECT_EQ(StoredProfiles(), 1);
  }
}

TEST_F(LoginTest, ARefusedKeyTouchesNeitherProfilesNorNode) {
  Run("Profile.LoginWithAPIKey", R"({"apiKey":"test-key"})", nullptr);
  // The node starts fully on, so that an unwanted restart would leave entries in its list.
  RecordingNode node(true, true, pool_.get());
  EXPECT_EQ(Run("Profile.LoginWithAPIKey", R"({"apiKey":"refused"})", &node).rfind("error: ", 0), 0u);
  EXPECT_TRUE(node.calls.empty());
  EXPECT_EQ(StoredProfiles(), 1);
  // The longer prefix shows that the handler's own check for an empty key answered, and not the
  // service.
  EXPECT_EQ(Run("Profile.LoginWithAPIKey", R"({"apiKey":""})", &node).rfind("error: apiKey", 0), 0u);
}

}  // namespace
}  // namespace endpoints::profile
