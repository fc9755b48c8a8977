// Channel targets, build-file lookup, number-or-UUID identifiers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "vestapi/spec.h"

namespace vestapi {
namespace {

// Tables of inputs and exact results pin down parsing, including its error texts, and small
// hand-made lists pin down the file search. In the ParseSpec table an empty error column means the
// call must succeed; otherwise the target and channel columns are not compared, because the call
// has to throw.
TEST(SpecTest, ParseSpec) {
  struct Row {
    std::string in, target, channel, error;
  };
  std::vector<Row> rows = {
      {"User/Game:Windows-Beta", "user/game", "windows-beta", ""},
      {"user/game", "user/game", "", ""},
      {"user/game:", "user/game", "", ""},
      {"", "", "", ""},
      {"a:b:c", "", "", "invalid spec: a:b:c, expected something of the form user/page:channel"},
      {"A:B:C", "", "", "invalid spec: A:B:C, expected something of the form user/page:channel"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    try {
      Spec s = ParseSpec(r.in);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(s.Target, r.target);
      EXPECT_EQ(s.Channel, r.channel);
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), r.error);
    }
  }
  Spec s = ParseSpec("user/game");
  EXPECT_EQ(s.String(), "user/game");
  try {
    s.EnsureChannel();
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(),
                 "invalid spec: user/game, missing channel (examples: user/game:windows-32-beta, user/game:linux-64)");
  }
  Spec full = ParseSpec("u/g:linux");
  full.EnsureChannel();
  EXPECT_EQ(full.String(), "u/g/linux");
}

TEST(SpecTest, FindBuildFileTakesTheFirstUploaded) {
  // Builds a file with just the four fields these checks use; the others keep their defaults.
  auto file = [](int64_t id, std::string type, std::string sub, std::string state) {
    auto f = std::make_shared<BuildFile>();
    f->ID = id;
    f->Type = std::move(type);
    f->SubType = std::move(sub);
    f->State = std::move(state);
    return f;
  };
  // The failed signature comes first on purpose, so a search that ignored the state would return 1
  // instead of 3. The null entry at the end is reached only by searches that find nothing.
  std::vector<std::shared_ptr<BuildFile>> files = {file(1, "signature", "default", "failed"),
                                                   file(2, "archive", "optimized", "uploaded"),
                                                   file(3, "signature", "default", "uploaded"), nullptr};
  // ASSERT stops the test here on null, before the next line follows the pointer.
  ASSERT_NE(FindBuildFile("signature", files), nullptr);
  EXPECT_EQ(FindBuildFile("signature", files)->ID, 3);
  EXPECT_EQ(FindBuildFile("archive", files)->ID, 2);
  // The only archive is "optimized", so asking for "default" gives null and does not fall back to
  // another variant.
  EXPECT_EQ(FindBuildFileEx("archive", "default", files), nullptr);
  EXPECT_EQ(FindBuildFileEx("archive", "optimized", files)->ID, 2);
  // Types are compared with case, unlike specs, which are lower-cased.
  EXPECT_EQ(FindBuildFile("Archive", files), nullptr);
  EXPECT_EQ(FindBuildFile("patch", files), nullptr);
}

TEST(SpecTest, IDFromString) {
  struct Row {
    std::string in;
    bool is_id;
    int64_t id;
  };
  // The rows sit on the edges of the rule: signs and leading zeros are accepted, while a blank, a
  // trailing letter or a sign alone is not. The smallest 64-bit value still counts as a number,
  // but one more than the largest does not.
  std::vector<Row> rows = {
      {"42", true, 42},     {"+42", true, 42},   {"0042", true, 42},
      {"-7", true, -7},     {"42a", false, 0},   {" 42", false, 0},
      {"9223372036854775808", false, 0},         {"-9223372036854775808", true, INT64_MIN},
      {"", false, 0},       {"+", false, 0},     {"3f2c-uuid", false, 0},
  };
  for (const Row& r : rows) {
    IDUUID v = IDFromString(r.in);
    EXPECT_EQ(v.IsID, r.is_id) << r.in;
    EXPECT_EQ(v.ID, r.id) << r.in;
    // Text that is no number must come back unchanged in UUID, and a number must leave UUID empty.
    EXPECT_EQ(v.UUID, r.is_id ? "" : r.in) << r.in;
  }
}

}  // namespace
}  // namespace vestapi
