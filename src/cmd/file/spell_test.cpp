#include "cmd/file/spell.h"

#include <gtest/gtest.h>

#include "core/io/buffer.h"
#include "fennic/rulebook.h"

namespace cmd::file {
namespace {

TEST(SpellTest, DescribesKnownBytes) {
  struct Case {
    std::string bytes;
    std::string prefix;  // empty: no description
  };
  for (const Case& c : std::vector<Case>{
           {std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), "gzip compressed data"},
           {"#!/bin/sh\necho hi\n", "POSIX shell script"},
           {"just some words in a line\n", "ASCII text"},
           {std::string("\x01\x9c\x02\xfe\x00\x11\x01\x9c\x02\xfe\x00\x11", 12), ""},
           {"", ""},
       }) {
    core::io::BytesReader r(std::string_view(c.bytes));
    std::vector<std::string> got = Spell(r, int64_t(c.bytes.size()));
    if (c.prefix.empty()) {
      EXPECT_TRUE(got.empty()) << fennic::MergeSpell(got);
    } else {
      EXPECT_EQ(fennic::MergeSpell(got).rfind(c.prefix, 0), 0u) << fennic::MergeSpell(got);
    }
  }
}

}  // namespace
}  // namespace cmd::file
