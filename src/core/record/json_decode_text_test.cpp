// DecodeJSON reads records straight from the text and leaves what it cannot
// take plainly to the document decoder (ParseJSON then Decode). The two must
// agree on every text: the same message, or the same record, from a new
// record and from a filled one alike.
#include <gtest/gtest.h>

#include <functional>

#include "core/error.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "core/record/json_impl.h"
#include "core/record/test_records_test.h"
#include "testing/error_of_test.h"

namespace core::record::testing {
namespace {

// More JSON fields than one word of "seen" bits.
struct Wide {
  // Seventy members, so where the bits are kept in 64-bit words F64 to F69 fall into a second one.
  int64_t F00 = 0, F01 = 0, F02 = 0, F03 = 0, F04 = 0, F05 = 0, F06 = 0, F07 = 0, F08 = 0, F09 = 0;
  int64_t F10 = 0, F11 = 0, F12 = 0, F13 = 0, F14 = 0, F15 = 0, F16 = 0, F17 = 0, F18 = 0, F19 = 0;
  int64_t F20 = 0, F21 = 0, F22 = 0, F23 = 0, F24 = 0, F25 = 0, F26 = 0, F27 = 0, F28 = 0, F29 = 0;
  int64_t F30 = 0, F31 = 0, F32 = 0, F33 = 0, F34 = 0, F35 = 0, F36 = 0, F37 = 0, F38 = 0, F39 = 0;
  int64_t F40 = 0, F41 = 0, F42 = 0, F43 = 0, F44 = 0, F45 = 0, F46 = 0, F47 = 0, F48 = 0, F49 = 0;
  int64_t F50 = 0, F51 = 0, F52 = 0, F53 = 0, F54 = 0, F55 = 0, F56 = 0, F57 = 0, F58 = 0, F59 = 0;
  int64_t F60 = 0, F61 = 0, F62 = 0, F63 = 0, F64 = 0, F65 = 0, F66 = 0, F67 = 0, F68 = 0, F69 = 0;
};
VESTORIA_RECORD_DECL(Wide);
// Unknown JSON names are skipped, so a member left out of this list would go unread by both
// decoders alike and the agreement checks would not show it. Keep it in step with the struct.
VESTORIA_RECORD(Wide) {
  FIELD(F00); FIELD(F01); FIELD(F02); FIELD(F03); FIELD(F04); FIELD(F05); FIELD(F06); FIELD(F07); FIELD(F08); FIELD(F09);
  FIELD(F10); FIELD(F11); FIELD(F12); FIELD(F13); FIELD(F14); FIELD(F15); FIELD(F16); FIELD(F17); FIELD(F18); FIELD(F19);
  FIELD(F20); FIELD(F21); FIELD(F22); FIELD(F23); FIELD(F24); FIELD(F25); FIELD(F26); FIELD(F27); FIELD(F28); FIELD(F29);
  FIELD(F30); FIELD(F31); FIELD(F32); FIELD(F33); FIELD(F34); FIELD(F35); FIELD(F36); FIELD(F37); FIELD(F38); FIELD(F39);
  FIELD(F40); FIELD(F41); FIELD(F42); FIELD(F43); FIELD(F44); FIELD(F45); FIELD(F46); FIELD(F47); FIELD(F48); FIELD(F49);
  FIELD(F50); FIELD(F51); FIELD(F52); FIELD(F53); FIELD(F54); FIELD(F55); FIELD(F56); FIELD(F57); FIELD(F58); FIELD(F59);
  FIELD(F60); FIELD(F61); FIELD(F62); FIELD(F63); FIELD(F64); FIELD(F65); FIELD(F66); FIELD(F67); FIELD(F68); FIELD(F69);
}

// Decodes the text by both roads, each into its own record from `make`, and compares the messages
// and then the records. The records are compared after a failure too, so whatever a failed decode
// leaves in the record has to match as well.
template <class T>
void ExpectAgree(std::string_view text, const std::function<T()>& make) {
  // Two separate calls, not one record copied: a copy would share its shared_ptr members, and one
  // decoder's writes could then show up in the other's result.
  T direct = make();
  T document = make();
  std::string direct_error = ErrorOf([&] { DecodeJSON(text, &direct); });
  // The whole text is parsed before any field is decoded, so a fault late in the text wins over an
  // earlier mismatch. For {"id":"x","state": the message is about the cut-off text, not about "x",
  // and DecodeJSON has to report the same.
  std::string document_error = ErrorOf([&] { Decode(ParseJSON(text), Describe<T>(), &document); });
  EXPECT_EQ(direct_error, document_error) << text;
  // The comparison goes through the JSON text, so it covers what the record's description writes
  // out and needs no operator== on T.
  EXPECT_EQ(ToJSON(direct), ToJSON(document)) << text;
}

struct Case {
  std::string text;
  // False does not mean that the text is refused: {"id":1,"id":2} is left to the document decoder,
  // which takes it and keeps the 2.
  bool direct;  // read on the direct road (into a new record)
};

// Runs each text against a new record and a filled one, then checks which road was taken. Without
// that last check the tests would still pass if the direct road gave up on everything.
template <class T>
void ExpectAllAgree(const std::vector<Case>& cases, const std::function<T()>& filled) {
  for (const Case& c : cases) {
    ExpectAgree<T>(c.text, [] { return T{}; });
    ExpectAgree<T>(c.text, filled);
    T fresh{};
    // Calls the direct road itself, since DecodeJSON hides the fallback. Only a new record is used
    // here: a shared value that already holds something makes the direct road give up, so the
    // answer for `filled` could differ. After a false, `fresh` is partly filled and is simply
    // dropped.
    EXPECT_EQ(detail::DecodeJSONDirect(c.text, Describe<T>(), &fresh), c.direct) << c.text;
  }
}

// Sets values that differ from a new record's, so a field wrongly kept or wrongly cleared shows
// up. User is non-null on purpose, to reach the case of a shared value already held. Each call
// allocates anew, as ExpectAgree needs.
Build FilledBuild() {
  Build b;
  b.ID = 5;
  b.State = "old";
  b.User = std::make_shared<User>(User{7, "u", "U", true});
  b.Files.push_back(std::make_shared<BuildFile>());
  b.CreatedAt = Time::FromUnix(9);
  return b;
}

TEST(DirectDecode, AgreesOnBuilds) {
  std::string escaped;
  // Each round adds nine characters of JSON that decode to three: a, < and a newline. The 27000
  // characters make a string that the parser may hand over in parts, which the decoder must join.
  for (int i = 0; i < 3000; ++i) escaped += "a\\u003c\\n";
  // With repeated names the document decoder sees only the last value: {"id":"x","id":2} decodes
  // without a mismatch, and in {"id":1,"state":"s","id":null} the 1 is gone before decoding
  // starts, though a direct reader would have stored it. The 600 brackets exceed kMaxJSONDepth,
  // which is 500. The literal before "b" is split because a hex escape would otherwise take the b
  // as another digit.
  ExpectAllAgree<Build>(
      {
          {R"({"id":1,"parentBuildId":2,"state":"ok","files":[{"id":3,"size":4,"state":"s","createdAt":"2018-09-11T11:45:21.5+02:00"},null],)"
           R"("user":{"id":5,"username":"u","displayName":"D","developer":true},"createdAt":null})",
           true},
          {" {\"ID\":1,\"STATE\":\"x\",\"Files\":[]} \n", true},
          {R"({"extra":{"a":[1,{"b":null}],"c":"d"},"id":7,"more":[[[]]],"n":null})", true},
          {R"({"state":"a\u00e9\n\ud83d\ude00 \u003c","st\u0061te2":"y"})", true},
          {"{\"state\":\"" + escaped + "\"}", true},
          {"{\"state\":\"a\xff\xfe" "b\",\"\xffid\":1}", true},
          {"null", true},
          {R"({"id":null,"state":null,"user":null,"files":null,"createdAt":null})", true},
          // Member names given twice: last wins at the first's place.
          {R"({"id":1,"id":2})", false},
          {R"({"id":1,"state":"s","id":null})", false},
          {R"({"ID":1,"id":2,"ID":3})", false},
          {R"({"user":{"id":1},"user":{"username":"x"}})", false},
          {R"({"user":{"id":2,"id":3}})", false},
          {R"({"id":"x","id":2})", false},
          {R"({"files":[{"id":1}],"files":[]})", false},
          {R"({"files":[{"size":1,"size":2}]})", false},
          // Mismatches, with fields filled before them.
          {R"({"id":9,"state":"s","user":{"id":1,"username":5}})", false},
          {R"({"files":[{"size":"big"}]})", false},
          {R"({"id":1.5})", false},
          {R"({"id":1e2})", false},
          {R"({"user":[]})", false},
          {R"({"files":{}})", false},
          {R"({"createdAt":"yesterday"})", false},
          {R"([1])", false},
          {R"("s")", false},
          {"5", false},
          // Faults in the text, some after a mismatch or a repeated name.
          {R"({"id":1,"state":"s")", false},
          {R"({"id":"x","state":)", false},
          {R"({"id":1,"id":2,})", false},
          {R"({"user":{"id":2},"files":[{"id":3}],"state":"s" x)", false},
          {"{} x", false},
          {R"({"id":1}{)", false},
          {"", false},
          {"{\"extra\":" + std::string(600, '[') + std::string(600, ']') + "}", false},
      },
      FilledBuild);
}

AllKinds FilledAllKinds() {
  // Runs again for each filled record that is made, so registering has to stand being repeated.
  RegisterTestVariants();
  AllKinds a;
  a.I64 = 3;
  // The key "a" is there for the {"map":{"a":5}} case, which meets an entry that already exists.
  a.Map = {{"a", 1}};
  a.Ref = std::make_shared<User>(User{2, "r", "R", false});
  a.Var = Variant::Of(Entry{"p", 1, 2, 3, 4});
  a.Any = ParseJSON(R"({"keep":[1]})");
  a.Bytes = {std::byte{1}};
  a.NullableList = std::vector<std::string>{"x"};
  a.OptInt = 4;
  return a;
}

TEST(DirectDecode, AgreesOnEveryKind) {
  RegisterTestVariants();
  AllKinds sample = FilledAllKinds();
  // Values that are easily damaged on a round trip: a single nanosecond with a half-hour offset, a
  // float with no exact binary form, a very small double, and text with U+2028, a quote, a
  // backslash and a control character.
  sample.T = Time::Parse3339("2018-09-11T11:45:21.000000001-07:30");
  sample.F32 = 0.1f;
  sample.F64 = 1e-300;
  sample.Text = "\xe2\x80\xa8<&>\"\\\x01";
  std::string round_trip = ToJSON(sample);
  // Number cases sit on both sides of a limit: 255 fits u8 and 256 does not. 3.4028235e38 lies
  // just above the largest float when held as a double. A repeated name inside "any" stays on the
  // direct road, because ValueBuilder removes duplicates itself, while one inside "map" does not.
  // In "var", "value" may come before "kind".
  ExpectAllAgree<AllKinds>(
      {
          {round_trip, true},
          {R"({"u64":18446744073709551615,"i64":-9223372036854775808,"u8":255,"i8":-128,"i16":-32768,"u16":65535,)"
           R"("i32":2147483647,"u32":4294967295,"f32":3.4028234e38,"f64":2.2250738585072011e-308,"d":-5,"b":false})",
           true},
          {R"({"f32":-7,"f64":18446744073709551615,"d":9223372036854775807})", true},
          {R"({"u8":256})", false},
          {R"({"u8":-1})", false},
          {R"({"i8":1.0})", false},
          {R"({"i64":9223372036854775808})", false},
          {R"({"u64":18446744073709551616})", false},
          {R"({"d":18446744073709551615})", false},
          {R"({"f32":1e39})", false},
          {R"({"f32":3.4028235e38})", false},
          {R"({"b":"true"})", false},
          {R"({"text":null,"b":null,"t":null,"d":null})", true},
          {R"({"any":{"a":1,"a":{"b":2},"c":[1,"x",null,true,1.5,-2,18446744073709551615]}})", true},
          {R"({"any":{"a":[{"x":1}],"b":{}}})", true},
          {R"({"any":"s\u00e9"})", true},
          {R"({"any":5})", true},
          {R"({"any":-5.25})", true},
          {R"({"any":true})", true},
          {R"({"any":null})", true},
          {R"({"var":{"value":{"canonicalPath":"p","mode":7},"kind":"TarExtractorState"}})", true},
          {R"({"var":{"KIND":"FlateSourceCheckpoint","Value":{"window":"AP4H","bits":13}}})", true},
          {R"({"var":{"kind":"TarExtractorState","value":null}})", true},
          {R"({"var":[1]})", false},
          {R"({"var":5})", false},
          {R"({"var":"s"})", false},
          {R"({"var":{"kind":"Nope"}})", false},
          {R"({"var":{"value":{}}})", false},
          {R"({"var":{"kind":"TarExtractorState","value":{"mode":-1}}})", false},
          {R"({"var":null})", true},
          {R"({"map":{"b":2,"c":3}})", true},
          {R"({"map":{"b":2,"b":3}})", false},
          {R"({"map":{"b":2,"b":null}})", false},
          {R"({"map":{"a":5}})", true},  // a key the filled record has: the document decoder
          {R"({"map":{"b":"x"}})", false},
          {R"({"map":null})", true},
          {R"({"bytes":"AP4H"})", true},
          {R"({"bytes":"A"})", false},
          {R"({"bytes":null})", true},
          {R"({"nullableList":null,"list":null})", true},
          {R"({"nullableList":[],"list":["a",null,"b"]})", true},
          {R"({"optInt":null})", true},
          {R"({"optInt":7})", true},
          {R"({"ref":{"id":1,"username":"n"}})", true},
          {R"({"ref":null})", true},
          {R"({"t":"2018-09-11T11:45:21Z"})", true},
          {R"({"t":"bad"})", false},
          {"{\"t\":\"2018-09-11T11:45:21Z\xff\"}", false},
      },
      FilledAllKinds);
}

TEST(DirectDecode, AgreesOnWideAndDeepRecords) {
  std::string in_order = "{", reversed = "{";
  // Every field gets its own index as its value, as in "f07":7, so a value stored in the wrong
  // field is noticed.
  for (int i = 0; i < 70; ++i) in_order += fmt::format("{}\"f{:02d}\":{}", i ? "," : "", i, i);
  for (int i = 69; i >= 0; --i) reversed += fmt::format("{}\"f{:02d}\":{}", i < 69 ? "," : "", i, i);
  in_order += "}";
  reversed += "}";
  // The repeated names come back after a field from the other end of the record was read, and
  // "F03" repeats "f03" although the case differs.
  ExpectAllAgree<Wide>(
      {
          {in_order, true},
          {reversed, true},
          {R"({"f69":1,"f68":2,"f69":3})", false},
          {R"({"f03":1,"f69":2,"F03":3})", false},
      },
      [] {
        // Neither 100 nor 169 equals what the full texts give these fields, 0 and 69, so a missed
        // write at either end shows.
        Wide w;
        w.F00 = 100;
        w.F69 = 169;
        return w;
      });
  // Checks actual values, since agreement alone would also hold if both decoders were wrong in the
  // same way.
  Wide w = FromJSON<Wide>(reversed);
  EXPECT_EQ(w.F00, 0);
  EXPECT_EQ(w.F42, 42);
  EXPECT_EQ(w.F69, 69);

  std::string deep;
  // Each round opens an object and an array, so with the innermost {} the nesting is 401 deep,
  // still below the limit of 500.
  for (int i = 0; i < 200; ++i) deep += R"({"name":"n","children":[)";
  deep += "{}";
  for (int i = 0; i < 200; ++i) deep += "]}";
  std::string chain;
  for (int i = 0; i < 100; ++i) chain += R"({"next":)";
  chain += "null";
  for (int i = 0; i < 100; ++i) chain += "}";
  ExpectAllAgree<Node>({{deep, true}, {chain, true}}, [] {
    Node n;
    n.Name = "old";
    // Two old children against the single one in `deep`, so a leftover element would show.
    n.Children.resize(2);
    return n;
  });
}

TEST(DirectDecode, AgreesOnEveryTruncationAndCorruption) {
  RegisterTestVariants();
  ExtractorCheckpoint c;
  c.SourceCheckpoint = std::make_shared<SourceCheckpoint>();
  c.SourceCheckpoint->Offset = 1 << 20;
  c.SourceCheckpoint->Data = Variant::Of(FlateState{{std::byte{0}, std::byte{0xfe}, std::byte{7}}, 13});
  c.EntryIndex = 3;
  // The quotes in the path put escapes into the encoded text, so the corruption loop also hits
  // backslashes and escaped quotes.
  c.Entry = std::make_shared<Entry>(Entry{"dir/file \"x\".bin", 2, 0644, 1234567, 99});
  c.Progress = 0.25;
  c.Data = Variant::Of(Entry{"inner", 1, 0755, 0, 0});
  // Indented, so that the cuts also fall within white space between tokens.
  std::string build = ToJSON(FilledBuild(), WriteOptions::Indented(" "));
  std::string checkpoint = ToJSON(c);
  auto new_build = [] { return Build{}; };
  auto new_checkpoint = [] { return ExtractorCheckpoint{}; };
  // Goes from the empty text up to and including the whole one. ExpectAgree is used rather than
  // ExpectAllAgree because the road taken depends on where the cut falls.
  for (size_t n = 0; n <= build.size(); ++n) ExpectAgree<Build>(std::string_view(build).substr(0, n), FilledBuild);
  for (size_t i = 0; i < checkpoint.size(); ++i) {
    // Overwrites one byte and keeps the length. Some results are still valid JSON, such as a
    // changed digit or a \xff inside a string, which is replaced by U+FFFD, so successes are
    // compared as well as faults.
    for (char x : {'\0', '"', '}', ']', ',', '9', '-', 'x', 'e', '\xff'}) {
      std::string bad = checkpoint;
      bad[i] = x;
      ExpectAgree<ExtractorCheckpoint>(bad, new_checkpoint);
    }
  }
  for (size_t i = 0; i < build.size(); ++i) {
    std::string bad = build;
    // A digit can turn a number into another valid one, or break a quote, brace or name.
    bad[i] = '1';
    ExpectAgree<Build>(bad, new_build);
  }
}

}  // namespace
}  // namespace core::record::testing
