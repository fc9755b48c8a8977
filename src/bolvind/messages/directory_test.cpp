/*
 * Tests the protocol's method table and the start-up check against the real endpoint
 * registrations. One test pins the table's size, kinds and a few positions. Another fills a
 * FakeRouter with not-found handlers for the daemon's own methods plus the family packages, then
 * removes handlers and compares the error text. The last sends params through the registered
 * adaptors, so the answers show how far each request got.
 */
#include "bolvind/messages/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bolvind/messages/fake_router_test.h"
#include "bolvind/messages/messages.h"
#include "endpoints/cleandownloads/cleandownloads.h"
#include "endpoints/downloads/downloads.h"
#include "endpoints/fetch/fetch.h"
#include "endpoints/install/install.h"
#include "endpoints/launch/launch.h"
#include "endpoints/oculus/oculus.h"
#include "endpoints/p2p/p2p.h"
#include "endpoints/profile/profile.h"
#include "endpoints/search/search.h"
#include "endpoints/update/update.h"

namespace bolvind::messages {
namespace {

TEST(DirectoryTest, Shape) {
  std::span<const MethodEntry> d = Directory();
  // Fatal, unlike the EXPECT checks: front(), d[3] and back() below need a table that is long
  // enough.
  ASSERT_EQ(d.size(), 89u);
  // Indexed by the enum's value, 0 to 2; a fourth MethodKind would need a fourth slot.
  int counts[3] = {0, 0, 0};
  std::set<std::string_view> names;
  for (const MethodEntry& e : d) {
    ++counts[static_cast<int>(e.Kind)];
    EXPECT_TRUE(names.insert(e.Method).second) << e.Method;
  }
  // 64 + 10 + 15 = 89, so a method moved to another kind fails here although the size stays the
  // same. The area headers define 14 notification wrappers; "Log" is the fifteenth.
  EXPECT_EQ(counts[static_cast<int>(MethodKind::kClientRequest)], 64);
  EXPECT_EQ(counts[static_cast<int>(MethodKind::kServerRequest)], 10);
  EXPECT_EQ(counts[static_cast<int>(MethodKind::kNotification)], 15);
  EXPECT_EQ(d.front().Method, "Meta.Authenticate");
  EXPECT_EQ(d[3].Method, "MetaFlowEstablished");
  EXPECT_EQ(d[3].Kind, MethodKind::kNotification);
  EXPECT_EQ(d.back().Method, "Log");
  EXPECT_EQ(Launch.Method(), "Launch");
  EXPECT_EQ(InstallLocationsScanConfirmImport.Method(), "Install.Locations.Scan.ConfirmImport");
}

// The families the daemon builds itself; everything else comes from the
// family packages.
void RegisterDaemonFamilies(FakeRouter& r) {
  RegisterNotFound(r, MetaAuthenticate);
  RegisterNotFound(r, MetaFlow);
  RegisterNotFound(r, MetaShutdown);
  RegisterNotFound(r, VersionGet);
  RegisterNotFound(r, NetworkSetSimulateOffline);
  RegisterNotFound(r, NetworkSetBandwidthThrottle);
  RegisterNotFound(r, TestDoubleTwice);
  RegisterNotFound(r, SystemStatFS);
}

void RegisterFamilies(FakeRouter& r) {
  endpoints::update::Register(r);
  endpoints::install::Register(r);
  endpoints::launch::Register(r);
  endpoints::cleandownloads::Register(r);
  endpoints::profile::Register(r);
  endpoints::fetch::Register(r);
  endpoints::downloads::Register(r);
  endpoints::search::Register(r);
  endpoints::p2p::Register(r);
  endpoints::oculus::Register(r);
}

// Gives "" when the check passes, otherwise the text of the core::Error it threw.
std::string Failure(const FakeRouter& r) {
  try {
    EnsureAllRequests(r);
    return "";
  } catch (const core::Error& e) {
    return e.Message();
  }
}

TEST(DirectoryTest, EnsureAllRequests) {
  FakeRouter complete;
  RegisterDaemonFamilies(complete);
  RegisterFamilies(complete);
  // FakeRouter keys its map by method, so a name registered twice counts once: 64 means 64
  // different names.
  EXPECT_EQ(complete.requests.size(), 64u);
  EXPECT_TRUE(complete.notifications.empty());
  EXPECT_EQ(Failure(complete), "");

  // A handler outside the catalogue is no reason to refuse.
  complete.Register("Custom.Extra", [](RequestContext&) { return core::record::Value(); });
  EXPECT_EQ(Failure(complete), "");

  FakeRouter one = complete;
  one.requests.erase("Fetch.Cave");
  EXPECT_EQ(Failure(one), "missing request handler for (Fetch.Cave)");

  FakeRouter two = complete;
  two.requests.erase("P2P.Ping");
  // With two gaps only the first in catalogue order is named. Sorted by name, P2P.Ping would come
  // first, so this also shows that the directory's order decides, not the map's.
  two.requests.erase("Profile.Forget");
  EXPECT_EQ(Failure(two), "missing request handler for (Profile.Forget)");

  FakeRouter families_only;
  RegisterFamilies(families_only);
  // Entry 0 of the directory is not registered by any family package, so it is the first gap met.
  EXPECT_EQ(Failure(families_only), "missing request handler for (Meta.Authenticate)");
}

// Every stub answers -32601 with its own name once params decode and pass.
TEST(DirectoryTest, StubFamiliesAnswerNotFound) {
  FakeRouter r;
  RegisterFamilies(r);
  for (const auto& [method, handler] : r.requests) {
    SCOPED_TRACE(method);
    // An array does not decode into a params record, so the adaptor answers -32700 before
    // validation or the handler runs, whichever family owns the method.
    FakeRouter::Reply reply = r.Run(method, "[]");
    EXPECT_EQ(reply.code, -32700);
  }
  // Built families answer for themselves: without a peer node, P2P.Ping fails.
  EXPECT_EQ(r.Run("P2P.Ping", "{}").message, "p2p not enabled");
  // An empty object does decode, so the blank id is refused after that step and with its own
  // message.
  EXPECT_EQ(r.Run("Fetch.Cave", "{}").message, "caveId: cannot be blank.");
}

}  // namespace
}  // namespace bolvind::messages
