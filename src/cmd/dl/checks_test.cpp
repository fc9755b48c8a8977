/*
 * Tests the CRC-32C routine and the integrity check built on it. The checksum is compared with a
 * known value and with itself over differently cut input, so that its fast and slow paths must
 * agree. The check runs from a table against one real 9-byte file, with a Captured consumer
 * recording the lines it prints; a link and an unrelated error are tried at the end.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/dl/dl.h"

namespace cmd::dl {
namespace {

namespace fs = std::filesystem;

TEST(CRC32C, KnownValue) {
  EXPECT_EQ(CRC32C(0, "123456789", 9), 0xE3069283u);
  // Continues across chunks.
  EXPECT_EQ(CRC32C(CRC32C(0, "1234", 4), "56789", 5), 0xE3069283u);
  EXPECT_EQ(CRC32C(0, "", 0), 0u);
}

TEST(CRC32C, LargeBuffersMatchSmallPieces) {
  // Pieces under 768 bytes take the one-stream loop; whole buffers take
  // the three-stream one, joined at lane boundaries.
  std::vector<uint8_t> data(3 * 3 * 8192 + 3 * 256 * 2 + 13);
  // A fixed seed with wrapping 32-bit arithmetic gives the same bytes on every run.
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  // The sizes sit around the lane limits, 3 * 256 = 768 and 3 * 8192 = 24576. The full 75277 bytes
  // make three long rounds, two short rounds and a tail of 13.
  for (size_t n : {size_t{767}, size_t{768}, size_t{769}, size_t{3 * 8192}, size_t{3 * 8192 + 8}, data.size()}) {
    for (size_t start : {size_t{0}, size_t{3}}) {
      uint32_t pieces = 0;
      for (size_t off = start; off < n;) {
        // Pieces vary from 1 to 500 bytes, so none reaches the 768 needed for three streams.
        size_t k = std::min<size_t>(n - off, 1 + off % 500);
        pieces = CRC32C(pieces, data.data() + off, k);
        off += k;
      }
      EXPECT_EQ(CRC32C(0, data.data() + start, n - start), pieces) << n << " from " << start;
    }
  }
}

struct Captured {
  std::vector<std::string> lines;
  quarn::state::Consumer consumer;
  Captured() {
    // The callback holds `this`, so a Captured must stay where it was built while its consumer is
    // in use.
    consumer.OnMessage = [this](std::string_view level, std::string_view msg) {
      lines.push_back(std::string(level) + ": " + std::string(msg));
    };
  }
};

TEST(CheckIntegrity, SizesAndHashes) {
  const std::string dir = fs::temp_directory_path() / ("dl-checks-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = dir + "/f";
  std::ofstream(path) << "123456789";
  // crc32c of "123456789" is e3069283: base64 4waSgw==.
  struct Case {
    const char* name;
    std::vector<std::string> hashes;
    int64_t size;
    std::string error;  // empty: success
    // Expected first lines of output; when empty, the table loop does not compare the output.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no header", {}, 9, "", {"debug:       size pass (9 bytes)"}},
      {"no size", {"crc32c=4waSgw=="}, 0, "", {}},
      {"size mismatch", {}, 10, "size on disk didn't match expected size: wanted 10, got 9", {}},
      {"md5 only", {"md5=1B2M2Y8AsgTpgAmY7PhCfg=="}, 9, "", {"debug:       size pass (9 bytes)", "debug:        md5 skip"}},
      {"bad base64", {"crc32c=!!!!"}, 9, "", {}},
      {"no equals", {"crc32c"}, 9, "", {}},
      {"md5 then bad crc",
       {"md5=1B2M2Y8AsgTpgAmY7PhCfg==", "crc32c=AAAAAA=="},
       9,
       "checking crc32c hash: crc32c hash mismatch: wanted 00000000, got e3069283",
       {}},
  };
  for (const Case& c : cases) {
    webrig::timeout::Header h;
    for (const std::string& v : c.hashes) h.Add("X-Goog-Hash", v);
    Captured cap;
    try {
      CheckIntegrity(&cap.consumer, h, c.size, path);
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ(c.error, "") << c.name;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), c.error) << c.name;
      // Two more wraps show that the payload is found down the chain, not just on the outermost
      // error.
      EXPECT_TRUE(IsIntegrityError(core::Wrap(core::Wrap(e, "a"), "b"))) << c.name;
    }
    if (!c.lines.empty()) {
      ASSERT_GE(cap.lines.size(), c.lines.size()) << c.name;
      for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(cap.lines[i], c.lines[i]) << c.name;
    }
    if (std::string(c.name) == "bad base64") {
      ASSERT_EQ(cap.lines.size(), 2u);
      EXPECT_THAT(cap.lines[1], ::testing::StartsWith("info: Could not verify crc32c hash: "));
    }
  }
  // The file is never changed.
  EXPECT_EQ(fs::file_size(path), 9u);
  // A link at the path is not followed for the hash.
  fs::create_symlink(path, dir + "/link");
  webrig::timeout::Header h;
  h.Add("x-goog-hash", "crc32c=4waSgw==");
  // Size 0 turns the size check off, so the throw has to come from opening the link. The hash is
  // the right one for the link's target, and following the link would therefore pass.
  EXPECT_THROW(CheckIntegrity(nullptr, h, 0, dir + "/link"), core::Error);
  EXPECT_FALSE(IsIntegrityError(core::New("connection reset")));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace cmd::dl
