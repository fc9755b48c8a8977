#include "core/record/json_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "core/record/json.h"

namespace core::record {
namespace {

// Feeds `text` in chunks of `step` bytes; the document or the error text.
std::string Streamed(std::string_view text, size_t step, size_t max = 1 << 20, size_t* used = nullptr) {
  try {
    JSONStreamParser p(max);
    size_t n = 0;
    for (size_t at = 0; at < text.size() && !p.Done(); at += step) n += p.Write(text.substr(at, step));
    if (used != nullptr) *used = n;
    return ToJSON(p.Finish());
  } catch (const Error& e) {
    return "error: " + e.Message();
  }
}

std::string Whole(std::string_view text) {
  try {
    return ToJSON(ParseJSON(text, {.allow_trailing = true}));
  } catch (const Error& e) {
    return "error: " + e.Message();
  }
}

// In chunks of any size, the same document or the same error as the whole
// text gives ParseJSON, every truncation included.
TEST(JSONStreamParser, PiecesReadAsTheWhole) {
  const std::string inputs[] = {
      R"({"game":{"id":7,"title":"a\u00e9\ud83d\ude00"},"files":["a","b/c"],"n":-1.5e3,"t":true,"z":null})",
      "\n [1, 2,\n  {\"a\": [] }]  ",
      "12345",
      "{\"a\":\x01}",
      "{\"a\":1,}",
      "[1e999999]",
      std::string(600, '[') + std::string(600, ']'),
      std::string("\0\0\0", 3),
  };
  for (const std::string& in : inputs) {
    // Every truncation of the short ones; the deep one whole.
    for (size_t cut = in.size() < 200 ? 0 : in.size(); cut <= in.size(); ++cut) {
      std::string_view text = std::string_view(in).substr(0, cut);
      for (size_t step : {size_t(1), size_t(3), text.size() + 1}) {
        EXPECT_EQ(Streamed(text, step), Whole(text)) << in << " cut at " << cut << " step " << step;
      }
    }
  }
}

TEST(JSONStreamParser, StopsAtTheEndAndAtTheBound) {
  // What follows the document is not used.
  size_t used = 0;
  EXPECT_EQ(Streamed("{\"a\":1} \n{garbage", 4, 100, &used), "{\"a\":1}");
  EXPECT_LE(used, 10u);
  // A document of exactly the bound is read; one byte more is refused.
  EXPECT_EQ(Streamed("[  1]", 2, 5), "[1]");
  EXPECT_EQ(Streamed("[   1]", 2, 5), "error: json: document larger than 5 bytes");
  EXPECT_EQ(Streamed("[   1]", 100, 5), "error: json: document larger than 5 bytes");
  EXPECT_EQ(Streamed(std::string(64, ' '), 7, 16), "error: json: document larger than 16 bytes");
}

}  // namespace
}  // namespace core::record
