/*
 * Checks the rendered channel table against complete expected text, built from hand-made replies
 * with no client involved. Two helpers make builds and channels, and the cases cover row order,
 * blank cells, parents, versions and the name filter.
 */
#include "cmd/status/status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "quarn/state/theme.h"
#include "vestapi/quarn.h"

namespace cmd::status {
namespace {

std::shared_ptr<vestapi::Build> MakeBuild(int64_t id, std::string state, int64_t parent, int64_t version = 0,
                                          std::string user_version = "") {
  auto b = std::make_shared<vestapi::Build>();
  b->ID = id;
  b->State = std::move(state);
  b->ParentBuildID = parent;
  b->Version = version;
  b->UserVersion = std::move(user_version);
  return b;
}

// An upload of 0 leaves Upload null, which is how a case asks for the blank upload cell.
std::shared_ptr<vestapi::Channel> MakeChannel(std::string name, int64_t upload, std::shared_ptr<vestapi::Build> head,
                                              std::shared_ptr<vestapi::Build> pending = nullptr) {
  auto c = std::make_shared<vestapi::Channel>();
  c->Name = std::move(name);
  if (upload != 0) {
    c->Upload = std::make_shared<vestapi::Upload>();
    c->Upload->ID = upload;
  }
  c->Head = std::move(head);
  c->Pending = std::move(pending);
  return c;
}

// Every kind of row the three commands print, byte for byte.
TEST(ChannelTableTest, RowsOfEveryKind) {
  vestapi::ListChannelsResponse reply;
  // beta is inserted before alpha, yet alpha is expected first because the map orders by key. The
  // head of beta has Version 8 and UserVersion "1.2", and the latter wins. Its pending build has
  // parent 0, which prints as (from #0) because only -1 hides the parent.
  reply.Channels["beta"] = MakeChannel("beta", 12, MakeBuild(8, "completed", 7, 8, "1.2"),
                                       MakeBuild(9, "processing", 0));
  reply.Channels["alpha"] = MakeChannel("alpha", 12, MakeBuild(7, "completed", -1, 7));
  // A failed build shows its state in brackets and an empty version, though both Version 3 and "x"
  // are set.
  reply.Channels["broken"] = MakeChannel("broken", 12, MakeBuild(12, "failed", 10, 3, "x"));
  reply.Channels["empty"] = MakeChannel("empty", 0, nullptr);
  // A null channel must be skipped and leave no row, not even one with its key.
  reply.Channels["null"] = nullptr;

  const auto& theme = quarn::state::CurrentTheme();
  const std::string s = theme.StatSign, o = theme.OpSign;
  EXPECT_EQ(ChannelTable(reply).Render(),
            "+---------+--------+---------------------------+---------+\n"
            "| CHANNEL | UPLOAD | BUILD                     | VERSION |\n"
            "+---------+--------+---------------------------+---------+\n"
            "| alpha   | #12    | " + s + " #7                      | 7       |\n"
            "| beta    | #12    | " + s + " #8 (from #7)            | 1.2     |\n"
            "|         |        | " + o + " #9 (from #0)            |         |\n"
            "| broken  | #12    |   #12 (failed) (from #10) |         |\n"
            "| empty   |        | No builds yet             |         |\n"
            "+---------+--------+---------------------------+---------+\n");
}

TEST(ChannelTableTest, OnlyTheNamedChannel) {
  vestapi::ListChannelsResponse reply;
  // The filter reads the channel's own name, not the key it came under.
  reply.Channels["a"] = MakeChannel("beta", 3, nullptr);
  // This key equals the filter but the channel is named other, so it must not appear.
  reply.Channels["beta"] = MakeChannel("other", 3, nullptr);
  EXPECT_EQ(ChannelTable(reply, "beta").Render(),
            "+---------+--------+---------------+---------+\n"
            "| CHANNEL | UPLOAD | BUILD         | VERSION |\n"
            "+---------+--------+---------------+---------+\n"
            "| a       | #3     | No builds yet |         |\n"
            "+---------+--------+---------------+---------+\n");
  EXPECT_EQ(ChannelTable(reply, "nope").Rows(), 0u);
  // An empty reply gives zero rows, the count Do tests before it prints a table.
  EXPECT_EQ(ChannelTable(vestapi::ListChannelsResponse{}).Rows(), 0u);
}

}  // namespace
}  // namespace cmd::status
