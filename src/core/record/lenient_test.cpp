/*
 * Checks the lenient decoder by parsing JSON text into a Value, decoding it into a test record and
 * looking at the fields or at the exact error message. A table covers the weak conversions one
 * field at a time, and its helper writes the filled field back as JSON, so results of any kind can
 * be compared as text. The later tests cover name matching, nesting, hooks and variants. Decoding
 * may change the parsed Value through the hooks, so each decode starts from newly parsed input.
 */
#include "core/record/lenient.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/record/json.h"
#include "core/record/test_records_test.h"

namespace core::record::testing {
namespace {

// Decodes {"<member>": <input>} into a fresh AllKinds and answers the JSON of
// the filled field, or "error: <message>".
std::string Weak(const std::string& member, const std::string& input) {
  // The input is pasted in as JSON source, so a text case must bring its own quotes: "300" in
  // quotes tests text, 300 without them a number.
  Value data = ParseJSON("{\"" + member + "\":" + input + "}");
  AllKinds a;
  a.OptInt = 5;  // to see that null leaves a field untouched
  try {
    DecodeLenient(data, &a);
  } catch (const core::Error& e) {
    return "error: " + e.Message();
  }
  // The member must be the exact JSON name of an AllKinds field, since the result is used without
  // a check. Writing with the field's own type gives just that value, not the whole record.
  const JsonField* f = Describe<AllKinds>().FindJson(member);
  std::string out;
  AppendJSON(&out, f->field->Type(), f->Ptr(&a));
  return out;
}

// Many rows come in pairs that differ only in the input type. The number 300 wraps in an int8 to
// 300 - 256 = 44 while the text "300" fails, and -1 wraps to 255 in a uint8 while the text "-1"
// fails for a uint32.
TEST(Lenient, WeakTypingTable) {
  struct Case {
    const char* member;
    const char* input;
    const char* want;
  } cases[] = {
      // booleans
      {"b", "true", "true"},
      {"b", "1", "true"},
      {"b", "0", "false"},
      {"b", "-2.5", "true"},
      {"b", R"("T")", "true"},
      {"b", R"("False")", "false"},
      {"b", R"("")", "false"},
      {"b", R"("yes")", "error: decoding AllKinds.b: cannot parse 'yes' as bool"},
      {"b", "[]", "error: decoding AllKinds.b: expected type bool, got unconvertible type array"},
      // integers: truncation, weak text, hexadecimal and octal, wrapping
      {"i64", "1.9", "1"},
      {"i64", "-1.9", "-1"},
      {"i64", "true", "1"},
      {"i64", R"("0x1f")", "31"},
      {"i64", R"("017")", "15"},
      {"i64", R"("-12")", "-12"},
      {"i64", R"("")", "error: decoding AllKinds.i64: cannot parse '' as int"},
      {"i64", R"("1.5")", "error: decoding AllKinds.i64: cannot parse '1.5' as int"},
      {"i64", R"("9223372036854775808")", "error: decoding AllKinds.i64: cannot parse '9223372036854775808' as int"},
      {"i64", "1e300", "error: decoding AllKinds.i64: number out of range"},
      {"i8", "300", "44"},
      {"i8", R"("-128")", "-128"},
      {"i8", R"("300")", "error: decoding AllKinds.i8: cannot parse '300' as int"},
      {"u8", "-1", "255"},
      {"u64", "-1", "18446744073709551615"},
      {"u64", "-1.5", "18446744073709551615"},
      {"u32", R"("0x10")", "16"},
      {"u32", R"("-1")", "error: decoding AllKinds.u32: cannot parse '-1' as uint"},
      {"d", R"("1500")", "1500"},
      // floats
      {"f64", R"("1.5")", "1.5"},
      {"f64", R"("1e3")", "1000"},
      {"f64", "false", "0"},
      {"f64", R"("x")", "error: decoding AllKinds.f64: cannot parse 'x' as float"},
      {"f32", R"("1e39")", "error: decoding AllKinds.f32: cannot parse '1e39' as float"},
      // text
      {"text", "true", R"("1")"},
      {"text", "false", R"("0")"},
      {"text", "12", R"("12")"},
      {"text", "-1.5", R"("-1.5")"},
      {"text", "1e21", R"("1000000000000000000000")"},
      {"text", "1e-7", R"("0.0000001")"},
      {"text", "[1]", "error: decoding AllKinds.text: expected type string, got unconvertible type array"},
      {"text", "{}", "error: decoding AllKinds.text: expected type string, got unconvertible type object"},
      // lists and maps
      {"list", R"("one")", R"(["one"])"},
      {"list", "{}", "[]"},
      {"list", "[1,true,2.5]", R"(["1","1","2.5"])"},
      {"list", R"({"a":1})", "error: decoding AllKinds.list[0]: expected type string, got unconvertible type object"},
      {"nullableList", "[]", "[]"},
      {"nullableList", "7", R"(["7"])"},
      {"map", "[]", "{}"},
      {"map", R"([{"a":1},{"b":"2"},null])", R"({"a":1,"b":2})"},
      {"map", R"({"z":"0x10"})", R"({"z":16})"},
      {"map", "[1]", "error: decoding AllKinds.map[0]: expected a map, got number"},
      {"map", R"("x")", "error: decoding AllKinds.map: expected a map, got string"},
      // times: RFC 3339 text only
      {"t", R"("2018-09-11T11:45:21Z")", R"("2018-09-11T11:45:21Z")"},
      {"t", R"("2018-09-11T11:45:21.123456789+02:00")", R"("2018-09-11T11:45:21.123456789+02:00")"},
      {"t", R"("")", "error: decoding AllKinds.t: cannot parse \"\" as an RFC 3339 time"},
      {"t", R"("2018-09-11")", "error: decoding AllKinds.t: cannot parse \"2018-09-11\" as an RFC 3339 time"},
      {"t", "1536666321", "error: decoding AllKinds.t: cannot decode number as a time: expected RFC 3339 text"},
      // optional and shared values
      {"optInt", "null", "5"},
      {"optInt", R"("7")", "7"},
      {"ref", R"({"ID":"3","USERNAME":7})", R"({"id":3,"username":"7","displayName":"","developer":false})"},
      {"ref", "null", "null"},
      // bytes: base64 text or a list of numbers
      {"bytes", R"("aGk=")", R"("aGk=")"},
      {"bytes", "[104,105]", R"("aGk=")"},
      {"any", R"({"x":[1]})", R"({"x":[1]})"},
  };
  // The member and input are added to the message because many rows share the same wanted text.
  for (const Case& c : cases) EXPECT_EQ(Weak(c.member, c.input), c.want) << c.member << " <- " << c.input;
}

TEST(Lenient, NamesMatchExactlyThenWithoutCase) {
  for (const char* name : {"createdAt", "CreatedAt", "createdat", "CREATEDAT"}) {
    Value data = ParseJSON(std::string("{\"") + name + R"(":"2020-01-02T03:04:05Z","FILENAME":"a.zip"})");
    Upload u;
    DecodeLenient(data, &u);
    ASSERT_TRUE(u.CreatedAt.has_value()) << name;
    EXPECT_EQ(u.CreatedAt->Format3339(), "2020-01-02T03:04:05Z");
    EXPECT_EQ(u.Filename, "a.zip");
  }
  // The exact member wins over a case variant, whatever their order.
  Value data = ParseJSON(R"({"CreatedAt":"bad","createdAt":"2020-01-02T03:04:05Z"})");
  Upload u;
  // The variant spelled CreatedAt holds "bad", which is no valid time, so picking the wrong member
  // would make the decode throw.
  EXPECT_NO_THROW(DecodeLenient(data, &u));
  EXPECT_TRUE(u.CreatedAt.has_value());
}

TEST(Lenient, NestedRecordsListsAndMaps) {
  // Mixes text and numbers for integer fields, nests a list of shared records inside a shared
  // record, and adds a member no field takes, which must be ignored with all its content.
  Value data = ParseJSON(R"({"id":"10","build":{"id":3,"files":[{"id":1,"size":"2048"},{"id":2}],"user":{"id":9}},)"
                         R"("platforms":{"windows":"all"},"unknown":{"deep":[1]}})");
  Upload u;
  DecodeLenient(data, &u);
  EXPECT_EQ(u.ID, 10);
  // The build pointer starts out null and the decoder has to create it; the assertion stops the
  // test before the pointer is used below.
  ASSERT_NE(u.Build, nullptr);
  ASSERT_EQ(u.Build->Files.size(), 2u);
  EXPECT_EQ(u.Build->Files[0]->Size, 2048);
  EXPECT_EQ(u.Build->User->ID, 9);
  EXPECT_EQ(u.Platforms.Windows, "all");
  EXPECT_FALSE(u.CreatedAt.has_value());  // absent member: absent time

  // Map keys are data, not field names, so their case and underscores must come through unchanged.
  Value spec = ParseJSON(R"({"uploadHeaders":{"x-goog-resumable":"start","Content_Type":"a"}})");
  FileUploadSpec s;
  DecodeLenient(spec, &s);
  EXPECT_EQ(s.UploadHeaders.at("x-goog-resumable"), "start");
  EXPECT_EQ(s.UploadHeaders.at("Content_Type"), "a");
}

// A trait hook as the API client writes it: turns "traits" into platforms
// and flags for games, at any depth.
void GameTraits(const HookTarget& target, Value& data) {
  // Recognises the record by the address of its description, so this relies on Describe returning
  // the same object each time. The kind is tested first because the hook is also called for lists,
  // texts and other targets that have no record description.
  if (target.type.kind != Kind::kRecord || &target.type.Record() != &Describe<Game>()) return;
  // A game without traits is left alone and keeps the platforms it came with.
  if (!data.IsObject() || data.Find("traits") == nullptr) return;
  Value platforms = Value::MakeObject();
  const Value& traits = *data.Find("traits");
  if (traits.IsArray()) {
    for (const Value& t : traits.AsArray()) {
      if (!t.IsString()) continue;
      if (t.AsString() == "p_windows") platforms["windows"] = "all";
      if (t.AsString() == "has_demo") data["hasDemo"] = true;
    }
  }
  // Done only after the loop, because the traits reference points at the member removed here.
  data.AsObject().Erase("traits");
  // Runs even when traits was not an array, so a game with "oops" there ends up with an empty
  // platforms object.
  data["platforms"] = std::move(platforms);
}

TEST(Lenient, HooksRewriteValuesAtAnyDepth) {
  Value data = ParseJSON(R"([{"title":"a","traits":["p_windows","has_demo","zzz"],"platforms":{"linux":"all"}},)"
                         R"({"title":"b","traits":"oops"}])");
  std::vector<Game> games;
  LenientOptions opt;
  opt.hooks = {GameTraits};
  // The top-level target is a list, so the hook is called for the list first, where it does
  // nothing, and then for each game in it.
  DecodeLenient(data, TypeOf<std::vector<Game>>(), &games, opt);
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(games[0].Platforms.Windows, "all");
  EXPECT_EQ(games[0].Platforms.Linux, "");  // replaced, not merged
  EXPECT_TRUE(games[0].HasDemo);
  EXPECT_EQ(games[1].Platforms.Windows, "");
  EXPECT_FALSE(games[1].HasDemo);
  // The generic value was changed in place.
  EXPECT_EQ(data.AsArray()[0].Find("traits"), nullptr);
}

TEST(Lenient, HooksRunInOrderOnTheHeldTypeAndMayFail) {
  std::vector<std::string> seen;
  auto first = [&](const HookTarget& t, Value& data) {
    // Rewrites the value for whoever comes next: the second hook and the decoder must both see the
    // RFC 3339 text, which is what makes "epoch" decode to Unix second 0.
    if (t.type.kind == Kind::kTime && data.IsString() && data.AsString() == "epoch") data = "1970-01-01T00:00:00Z";
    // Logs record fields only; the call for the record itself has no field and leaves no entry.
    if (t.field != nullptr) seen.push_back(t.field->Name() + ":" + std::string(KindName(t.type.kind)));
  };
  auto second = [&](const HookTarget& t, Value& data) {
    if (t.type.kind == Kind::kTime) seen.push_back("second saw " + data.AsString());
    // Thrown without any path. The decoder has to add it, which the message check at the end of
    // this test confirms.
    if (t.type.kind == Kind::kText && data.IsString() && data.AsString() == "bad") throw core::New("no bad states");
  };
  LenientOptions opt;
  opt.hooks = {first, second};
  Value data = ParseJSON(R"({"createdAt":"epoch","state":"ok"})");
  BuildFile f;
  DecodeLenient(data, &f, opt);
  ASSERT_TRUE(f.CreatedAt.has_value());
  EXPECT_EQ(f.CreatedAt->Unix(), 0);
  // State comes first although the input names createdAt first, because the decoder follows the
  // record's fields. The kind is time and not optional, since hooks see the held type, and the
  // absent fields of the record produce no call.
  EXPECT_EQ(seen, (std::vector<std::string>{"State:text", "CreatedAt:time", "second saw 1970-01-01T00:00:00Z"}));

  Value bad = ParseJSON(R"({"files":[{"state":"bad"}]})");
  Build b;
  try {
    // The failing text sits two levels down, so the error must name the list, the index and the
    // member.
    DecodeLenient(bad, &b, opt);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "decoding Build.files[0].state: no bad states");
  }
}

TEST(Lenient, VariantsAndTopLevelErrors) {
  RegisterTestVariants();
  // Both Data and KIND need the match without regard to case. The mode is text with a leading 0,
  // so it is read as octal: 0755 is 493 in decimal.
  Value data = ParseJSON(R"({"Data":{"KIND":"TarExtractorState","value":{"canonicalPath":"x","mode":"0755"}}})");
  ExtractorCheckpoint c;
  DecodeLenient(data, &c);
  // As answers null for another type, so this shows that the name TarExtractorState led to an
  // Entry.
  ASSERT_NE(c.Data.As<Entry>(), nullptr);
  EXPECT_EQ(c.Data.As<Entry>()->Mode, 0755u);

  Value text = ParseJSON(R"("x")");
  Build b;
  try {
    DecodeLenient(text, &b);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "decoding Build: expected a map, got string");
  }
  // A default Value is null, which is accepted at the top level too, although text in the same
  // place was refused.
  Value null;
  EXPECT_NO_THROW(DecodeLenient(null, &b));
}

}  // namespace
}  // namespace core::record::testing
