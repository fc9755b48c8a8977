#include "core/packed_strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace core {
namespace packed_strings_test {

constexpr auto kWords = PackStrings([] { return std::to_array<std::string_view>({"badger", "", "b", "bison"}); });
static_assert(kWords.size() == 4);
static_assert(kWords[0] == "badger" && kWords[1].empty() && kWords[2] == "b" && kWords[3] == "bison");
// At namespace scope: clang 14 crashes on these lambdas in a function body.
constexpr auto kNone = PackStrings([] { return std::array<std::string_view, 0>{}; });
constexpr auto kEmpty = PackStrings([] { return std::to_array<std::string_view>({"", ""}); });

TEST(PackedStringsTest, EntriesKeepTheirOrderAndLength) {
  std::vector<std::string> seen(kWords.begin(), kWords.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"badger", "", "b", "bison"}));
  EXPECT_EQ(std::count(kWords.begin(), kWords.end(), "b"), 1);
  EXPECT_EQ(std::find(kWords.begin(), kWords.end(), "bison"), std::next(kWords.begin(), 3));
  // One block of characters, no terminators between entries.
  EXPECT_EQ(kWords.chars_.size(), 12u);
  EXPECT_EQ(kWords[3].data(), kWords[2].data() + 1);

  EXPECT_EQ(kNone.begin(), kNone.end());
  EXPECT_EQ(kEmpty[0], "");
  EXPECT_EQ(kEmpty[1], "");
}

}  // namespace packed_strings_test
}  // namespace core
