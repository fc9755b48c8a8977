/*
 * Runs Spell over bytes held in memory and judges the joined description. One test goes through a
 * table of small inputs and checks how each line begins, or that nothing comes back; the other
 * builds a universal binary by hand and checks the whole line. Spell returns fragments, so both
 * join them with fennic::MergeSpell before comparing.
 */
#include "cmd/file/spell.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/io/buffer.h"
#include "fennic/rulebook.h"

namespace cmd::file {
namespace {

TEST(SpellTest, DescribesKnownBytes) {
  struct Case {
    std::string bytes;
    std::string prefix;  // empty: no description
  };
  // The binary rows give their length (10 and 12 bytes) because a plain literal would end at its
  // first zero byte.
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
      // rfind with position 0 can match at the start only, so this is a prefix check and details
      // after the prefix may vary.
      EXPECT_EQ(fennic::MergeSpell(got).rfind(c.prefix, 0), 0u) << fennic::MergeSpell(got);
    }
  }
}

// A fat Mach-O: libmagic puts its line separator ("\n- ", shown escaped)
// before each nested match; the line says the architectures without it.
TEST(SpellTest, FatMachOWithoutSeparators) {
  // 8192 is the offset of the second slice and 4096 its length, so the buffer ends exactly where
  // that slice does.
  std::string fat(8192 + 4096, '\0');
  // Big-endian header: magic, a count of 2, then CPU type, subtype, offset, size and alignment for
  // each slice. The offsets 0x1000 and 0x2000 must agree with the copies to 4096 and 8192 below.
  const unsigned char head[] = {0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 2,
                                1, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0x10, 0, 0, 0, 0x10, 0, 0, 0, 0, 12,
                                1, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0x10, 0, 0, 0, 0, 12};
  std::memcpy(fat.data(), head, sizeof head);
  const unsigned char x86[] = {0xcf, 0xfa, 0xed, 0xfe, 7, 0, 0, 1, 3, 0, 0, 0, 2, 0, 0, 0};
  const unsigned char arm[] = {0xcf, 0xfa, 0xed, 0xfe, 12, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0};
  std::memcpy(fat.data() + 4096, x86, sizeof x86);
  std::memcpy(fat.data() + 8192, arm, sizeof arm);
  core::io::BytesReader r{std::string_view(fat)};
  std::vector<std::string> got = Spell(r, int64_t(fat.size()));
  EXPECT_EQ(fennic::MergeSpell(got),
            "Mach-O universal binary with 2 architectures: [x86_64: Mach-O 64-bit x86_64 executable] "
            "[arm64: Mach-O 64-bit arm64 executable]");
  for (const std::string& f : got) EXPECT_EQ(f.find("\\012"), std::string::npos) << f;
}

}  // namespace
}  // namespace cmd::file
