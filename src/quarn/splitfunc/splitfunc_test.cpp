#include "quarn/splitfunc/splitfunc.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarn::splitfunc {
namespace {

TEST(SplitFunc, CutsFullBlocksThenShortTailAtEnd) {
  auto split = New(4);
  std::vector<std::byte> data(6, std::byte{7});
  core::io::ConstByteSpan view(data);

  struct Case {
    size_t offset;
    size_t length;
    bool at_eof;
    size_t advance;
    std::optional<size_t> token_size;
  };
  const Case cases[] = {
      {0, 6, false, 4, 4},             // a full block is cut even before the end
      {0, 4, true, 4, 4},              // exactly one block at the end
      {4, 2, false, 0, std::nullopt},  // short: ask for more
      {4, 2, true, 2, 2},              // short at the end: the last block
      {6, 0, true, 0, std::nullopt},   // nothing left: done
      {6, 0, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length << " eof " << c.at_eof);
    Split s = split(view.subspan(c.offset, c.length), c.at_eof);
    EXPECT_EQ(s.advance, c.advance);
    ASSERT_EQ(s.token.has_value(), c.token_size.has_value());
    if (s.token) {
      EXPECT_EQ(s.token->size(), *c.token_size);
      EXPECT_EQ(s.token->data(), view.data() + c.offset);
    }
  }
}

}  // namespace
}  // namespace quarn::splitfunc
