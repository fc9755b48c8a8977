// Reply decoding without a network: names, traits, record JSON, masks.
#include "vestapi/response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/record/json.h"
#include "vestapi/catalogue.h"
#include "vestapi/records.h"
#include "vestapi/redact.h"

namespace vestapi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// These tests feed literal bodies to the real decoding path through an in-memory reader, so no
// connection is opened. Parse builds a response around a StringBody, decodes it into the wanted
// record and checks that the body was closed; on a refusal or decoding failure the exception
// passes through it to the test. The remaining tests call the naming and masking functions
// directly and compare exact text.
class StringBody final : public core::io::ReadCloser {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  size_t Read(core::io::ByteSpan buf) override {
    // The count is capped by what remains, so once the text is used up each further read returns
    // 0, which marks the end.
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string s_;
  size_t pos_ = 0;
};

template <class T>
T Parse(std::string body, int status = 200) {
  webrig::timeout::Response resp;
  resp.StatusCode = status;
  resp.Status = std::to_string(status);
  resp.URL = "http://h/x?api_key=k";
  auto b = std::make_unique<StringBody>(std::move(body));
  // The response takes ownership of the body, so this plain pointer is kept to inspect the closed
  // flag; it stays valid while resp lives.
  StringBody* raw = b.get();
  resp.Body = std::move(b);
  T out;
  ParseAPIResponse(&out, resp);
  EXPECT_TRUE(raw->closed);
  return out;
}

TEST(CamelTest, NamesAreRewrittenByWords) {
  // The rows cover word breaks, runs of capitals, leading digits and separators. In the non-ASCII
  // row both bytes of the accented letter are dropped, leaving "caf" and "x" as two words.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"upload_headers", "uploadHeaders"},
      {"created_at", "createdAt"},
      {"gameId", "gameId"},
      {"HTTPServer", "httpserver"},
      {"p2p_key", "p2PKey"},
      {"2fa_code", "2FaCode"},
      {"-id", "id"},
      {"caf\xc3\xa9_x", "cafX"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(camelcase(in), out) << in;
}

TEST(CamelTest, EveryDepthButUploadHeadersAndParams) {
  core::record::Value v = core::record::ParseJSON(
      R"({"a_b":[{"c_d":1}],"upload_headers":{"X_Keep_Me":"v_v"},"upload_params":{"x-goog-signature":"s"},)"
      R"("e":{"f_g":"h_i"}})");
  // Only names change: the value "h_i" keeps its underscore, and so does the header "X_Keep_Me".
  // The expected text lists members by name, not in the order of the input.
  EXPECT_EQ(core::record::ToJSON(camelify(v)),
            R"({"aB":[{"cD":1}],"e":{"fG":"h_i"},"uploadHeaders":{"X_Keep_Me":"v_v"},)"
            R"("uploadParams":{"x-goog-signature":"s"}})");
}

TEST(DecodeTest, MembersMatchTheirFieldWhateverTheirCase) {
  // All three spellings are rewritten to "createdAt" before the decoder sees them.
  for (std::string name : {"created_at", "createdAt", "CreatedAt"}) {
    BuildFile f = Parse<BuildFile>("{\"" + name + "\":\"2026-12-15T10:00:00Z\"}");
    ASSERT_TRUE(f.CreatedAt.has_value()) << name;
  }
}

TEST(DecodeTest, GameTraitsBecomePlatformsAndFlags) {
  // "demo" is a trait of uploads and not of games, so it must leave HasDemo false.
  Game g = Parse<Game>(R"({"id":1,"traits":["p_linux","can_be_bought","in_press_system","demo"]})");
  EXPECT_EQ(g.Platforms.Linux, "all");
  EXPECT_TRUE(g.CanBeBought);
  EXPECT_TRUE(g.InPressSystem);
  EXPECT_FALSE(g.HasDemo);
  std::string json = core::record::ToJSON(g);
  EXPECT_THAT(json, Not(HasSubstr("traits")));
  EXPECT_THAT(json, Not(HasSubstr("demo")));
}

// For every truncation of a real reply: a clear error, never a crash or a
// partly filled success.
TEST(DecodeTest, EveryTruncationIsADecodeError) {
  const std::string full =
      R"({"game":{"id":7,"title":"Hop","traits":["p_linux"],"created_at":"2026-01-02T03:04:05.5+02:00",)"
      R"("user":{"id":1,"username":"u"},"embed":{"width":640,"height":480}}})";
  // Decoding the whole text first proves it valid, so the failures below come from the cut alone.
  EXPECT_EQ(Parse<GetGameResponse>(full).Game->Embed->Width, 640);
  // The range starts with the empty body and stops one byte short of the full text, where only the
  // last brace is missing. Status 200 matters, since an error status would give a server error
  // instead.
  for (size_t n = 0; n < full.size(); ++n) {
    try {
      Parse<GetGameResponse>(full.substr(0, n));
      ADD_FAILURE() << "no error at " << n;
    } catch (const core::Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("JSON decode error: ")) << n;
    }
  }
}

TEST(DecodeTest, NoBodyIsNoResponse) {
  // The body pointer is left null, which is tested before the status or URL is looked at.
  webrig::timeout::Response resp;
  Game g;
  try {
    ParseAPIResponse(&g, resp);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "No response from server");
  }
}

TEST(RecordJSONTest, OmittedFieldsAndShardNames) {
  Game g;
  g.ID = 3;
  // An empty "uuid" and empty "platforms" are still written, while the other unset fields are left
  // out.
  EXPECT_EQ(core::record::ToJSON(g), R"({"id":3,"uuid":"","platforms":{}})");
  BuildFileShard s{"ab", 5};
  EXPECT_EQ(core::record::ToJSON(s), R"({"ID":"ab","Size":5})");
  ECDSAKey k = Parse<ECDSAKey>(R"({"organisationId":9,"d":"x"})");
  EXPECT_EQ(k.OrgID, 9);
  EXPECT_THAT(core::record::ToJSON(k, core::record::WriteOptions::Redacted()), Not(HasSubstr("\"x\"")));
}

TEST(RedactTest, KeysAreMaskedInURLsAndReplies) {
  EXPECT_EQ(RedactURL("https://h/x?api_key=K&uuid=u&secret=s"),
            "https://h/x?api_key=[redacted]&uuid=u&secret=[redacted]");
  // A key counts only directly after "?" or "&", so "my_api_key" is not taken for "api_key".
  EXPECT_EQ(RedactURL("https://h/x?my_api_key=K"), "https://h/x?my_api_key=K");
  EXPECT_EQ(RedactURL("Get \"https://h/x?password=p\": refused"), "Get \"https://h/x?password=[redacted]\": refused");
  // The last member shows that "key" as a value is left alone. The number 12 becomes a quoted
  // mask, and the space before the first colon is kept.
  EXPECT_EQ(MaskCredentialText(R"({"api_key" : "K", "n":{"sessionToken":"T","d":12},"name":"key"})"),
            R"({"api_key" : "[redacted]", "n":{"sessionToken":"[redacted]","d":"[redacted]"},"name":"key"})");
  // Cut short in the middle of a secret: nothing of it shows.
  EXPECT_EQ(MaskCredentialText(R"({"secret":"abc)"), R"({"secret":"[redacted]")");
  EXPECT_EQ(CapText("abcdef", 4), "abcd... (6 bytes in all)");
  // A cut at 3 would fall between the two bytes of the last character, so it moves back to 2; the
  // total still counts all 4 bytes.
  EXPECT_EQ(CapText("ab\xc3\xa9", 3), "ab... (4 bytes in all)");
  EXPECT_EQ(CapText("abc", 3), "abc");
}

}  // namespace
}  // namespace vestapi
