#include "p2p/p2p.h"

#include <gtest/gtest.h>

#include "core/io/file.h"
#include "p2p/impl/impl.h"

namespace p2p {
namespace {

TEST(NullNode, Answers) {
  std::shared_ptr<Service> node = NewNullNode();
  core::Context ctx;
  EXPECT_FALSE(node->Enabled());
  EXPECT_FALSE(node->TransfersEnabled());
  node->Disable();
  node->DisableTransfers();
  // True only if the call throws a core::Error that has both the identity of ErrNotEnabled() and
  // its exact text. A call that returns normally gives false, so a method that silently does
  // nothing fails the test.
  auto refuses = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const core::Error& e) {
      return core::Is(e, ErrNotEnabled()) && e.Message() == "p2p not enabled";
    }
    return false;
  };
  EXPECT_TRUE(refuses([&] { node->Enable(); }));
  EXPECT_TRUE(refuses([&] { node->EnableTransfers(); }));
  EXPECT_TRUE(refuses([&] { node->MyID(); }));
  EXPECT_TRUE(refuses([&] { node->PingPeers(ctx); }));
  EXPECT_TRUE(refuses([&] { node->Open(ctx, 1, 2, 3); }));
  EXPECT_TRUE(refuses([&] { node->CanCopyBuild(ctx, 1); }));
  EXPECT_TRUE(refuses([&] { node->CopyBuild(ctx, {}, 1, "/tmp/x"); }));
  try {
    node->CopyOrDownload(ctx, 1);
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "not implemented");
  }
}

TEST(Config, Fallbacks) {
  impl::Config c = impl::defaultConfig({});
  EXPECT_EQ(c.Port, "3987");
  EXPECT_EQ(c.Directory, "./shard_cache");
  EXPECT_EQ(c.GracePeriod, 3);
  EXPECT_EQ(c.NWorkers, 4);
  EXPECT_EQ(c.CacheHiWater, 943718400);
  EXPECT_EQ(c.ConnTimeout, 600);
  // The broadcast timeout follows the connection timeout: 600 gives 150 here, and the 40 set below
  // gives 10, a quarter in both cases.
  EXPECT_EQ(c.BroadcastTimeout, 150);
  impl::Config given;
  given.Port = "4000";
  given.NWorkers = 2;
  given.ConnTimeout = 40;
  c = impl::defaultConfig(given);
  EXPECT_EQ(c.Port, "4000");
  EXPECT_EQ(c.NWorkers, 2);
  EXPECT_EQ(c.BroadcastTimeout, 10);
}

}  // namespace
}  // namespace p2p
