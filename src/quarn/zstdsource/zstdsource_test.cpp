/*
 * Compresses short texts, joins or cuts the resulting frames, and checks that decoding gives
 * either the whole text or an unexpected EOF error. Decode folds both outcomes into one string, so
 * one table covers success and failure.
 */
#include "quarn/zstdsource/zstdsource.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "core/io/buffer.h"
#include "keplin/seek_source.h"
#include "quarn/compressors/zstd/zstd.h"

namespace quarn::zstdsource {
namespace {

// Decodes `compressed` whole; gives the bytes or the error text.
std::string Decode(const std::string& compressed) {
  core::io::BytesReader reader{std::string_view(compressed)};
  auto source = keplin::seeksource::NewWithSize(reader, static_cast<int64_t>(compressed.size()));
  source->Resume(nullptr);
  auto zs = New(*source);
  zs->Resume(nullptr);
  std::string out;
  try {
    for (;;) {
      core::io::ConstByteSpan b = zs->Borrow();
      if (b.empty()) return out;
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      // Without this the next Borrow returns the same bytes again and the loop never ends.
      zs->Consume(b.size());
    }
  } catch (const core::Error& e) {
    // Bytes decoded before the failure are dropped, so a cut frame yields the error text alone.
    return std::string("error: ") + e.what();
  }
}

std::string Compress(std::string_view data) {
  core::io::BufferWriter out;
  auto w = compressors::zstd::NewWriter(out, 3);
  // For empty data the frame comes from Close alone.
  if (!data.empty()) w->Write(core::io::AsBytes(data));
  w->Close();
  return std::string(out.String());
}

TEST(ZstdSourceEndTest, OnlyWholeFramesEndCleanly) {
  const std::string empty_frame = Compress("");
  ASSERT_FALSE(empty_frame.empty()) << "the coder writes a frame even for no data";
  const std::string frame = Compress("hello, hello, hello");
  // Losing two bytes leaves in_frame_ set when the input runs out; with no input at all started_
  // stays false. Either state throws.
  const struct {
    const char* name;
    std::string compressed;
    std::string want;
  } cases[] = {
      {"empty frame", empty_frame, ""},
      {"one frame", frame, "hello, hello, hello"},
      {"two frames", frame + frame, "hello, hello, hellohello, hello, hello"},
      {"no frame at all", "", "error: zstd: unexpected EOF"},
      {"cut frame", frame.substr(0, frame.size() - 2), "error: zstd: unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.compressed), c.want) << c.name;
}

}  // namespace
}  // namespace quarn::zstdsource
