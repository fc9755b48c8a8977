/*
 * Checks the JSON parser and the strict decoder together, from text to filled record and mostly
 * back to text. ParseJSON tests look at the generic values and at fault positions; StrictDecode
 * tests go through FromJSON or DecodeJSON, so they cover both the direct reading of the text and
 * the fallback to the document decoder. Many results are compared as ToJSON text, which covers a
 * whole record in one check but relies on the writer. Variant kinds must be registered before they
 * are decoded, which SampleCheckpoint does for its callers. Messages are compared in full, so a
 * change of wording fails here.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/record/json.h"
#include "core/record/json_stream.h"
#include "core/record/test_records_test.h"
#include "testing/error_of_test.h"

namespace core::record::testing {
namespace {

// The number members cover each choice of type: -3 fits int64, 18446744073709551615 fits only
// uint64, the 30-digit number fits neither and becomes a double, and 1.0 and 1e2 are doubles
// because of their form, though whole.
TEST(ParseJSON, BuildsValues) {
  Value v = ParseJSON(R"({"i":-3,"u":18446744073709551615,"big":123456789012345678901234567890,"f":1.0,)"
                      R"("e":1e2,"s":"a\u00e9\n\ud83d\ude00","t":true,"n":null,"a":[1,[2]],"o":{}})");
  const Object& o = v.AsObject();
  EXPECT_EQ(o.size(), 10u);
  EXPECT_TRUE(v.Find("i")->IsInt());
  EXPECT_EQ(v.Find("i")->AsInt(), -3);
  EXPECT_TRUE(v.Find("u")->IsUint());
  EXPECT_TRUE(v.Find("big")->IsDouble());
  EXPECT_TRUE(v.Find("f")->IsDouble());
  EXPECT_EQ(v.Find("e")->AsDouble(), 100.0);
  EXPECT_EQ(v.Find("s")->AsString(), "a\xc3\xa9\n\xf0\x9f\x98\x80");
  EXPECT_TRUE(v.Find("t")->AsBool());
  EXPECT_TRUE(v.Find("n")->IsNull());
  EXPECT_EQ(v.Find("a")->AsArray()[1].AsArray()[0].AsInt(), 2);
  EXPECT_TRUE(v.Find("o")->AsObject().empty());
  // Members keep the order of the text.
  EXPECT_EQ(o.begin()->first, "i");
}

TEST(ParseJSON, ExactDoublesAndDuplicates) {
  // Correct rounding of a hard case; the last duplicate member wins.
  EXPECT_EQ(ParseJSON("2.2250738585072011e-308").AsDouble(), 2.2250738585072011e-308);
  // The expected value is the compiler's reading of the same digits, compared without tolerance,
  // so an error in the last bit fails.
  EXPECT_EQ(ParseJSON("0.1").AsDouble(), 0.1);
  Value v = ParseJSON(R"({"a":1,"b":2,"a":3})");
  // The second "a" replaces the value of the first and adds no member.
  EXPECT_EQ(v.AsObject().size(), 2u);
  EXPECT_EQ(v.Find("a")->AsInt(), 3);
}

TEST(ParseJSON, InvalidUtf8IsReplaced) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // one escape, not the byte 0xff and the letter b.
  Value v = ParseJSON("\"a\xff" "b\"");
  EXPECT_EQ(v.AsString(), "a\xef\xbf\xbd" "b");
}


TEST(ParseJSON, LoneSurrogatesBecomeReplacementCharacters) {
  // A surrogate escape without its partner is valid JSON and reads as
  // U+FFFD, as the protocol's peers read it; an escape that follows a lone
  // lead is read on its own.
  const std::string fffd = "\xef\xbf\xbd";
  const std::string smile = "\xf0\x9f\x98\x80";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"("\ud83d")", fffd},
      {R"("\ude00")", fffd},
      {R"("a\ud83dz")", "a" + fffd + "z"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\ud83d\ude00")", fffd + smile},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\\ud83d\ud83d")", "\\ud83d" + fffd},
      {R"("\uD83D\uDE00\uDBFF")", smile + fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseJSON(c.text).AsString(), c.want) << c.text;
    // In a key, inside a document, and decoded straight into a record.
    Value o = ParseJSON("{" + c.text + ":[" + c.text + "]}");
    // Keys take a different handler from string values, so the same text is used as both. The size
    // is asserted first because the next lines read the first member.
    ASSERT_EQ(o.AsObject().size(), 1u) << c.text;
    EXPECT_EQ(o.AsObject().begin()->first, c.want) << c.text;
    EXPECT_EQ(o.AsObject().begin()->second.AsArray()[0].AsString(), c.want) << c.text;
    Entry e;
    // "CanonicalPath" matches the JSON name canonicalPath without regard to case. The Kind member
    // after it shows that reading goes on correctly behind the replaced escape.
    DecodeJSON(R"({"CanonicalPath":)" + c.text + R"(,"Kind":2})", &e);
    EXPECT_EQ(e.CanonicalPath, c.want) << c.text;
    EXPECT_EQ(e.Kind, 2) << c.text;
  }
  // Faults elsewhere in a text that holds one keep their own message.
  EXPECT_EQ(ErrorOf([] { ParseJSON(R"(["\ud83d", x])"); }),
            "json: invalid character 'x' at line 1, column 12 (offset 11)");
  // The second escape has two hex digits where four are needed. The fault is put at the closing
  // quote, offset 11, where the third digit was expected, and not at the start of the escape.
  EXPECT_EQ(ErrorOf([] { ParseJSON(R"("\ud83d\u12")"); }),
            "json: invalid character '\"' at line 1, column 12 (offset 11)");
}

TEST(ParseJSON, ReadsEveryValidForm) {
  // Forms a hand-written or JavaScript peer may send; none is refused.
  const char* texts[] = {
      R"("\u0000\"\\\/\b\f\n\r\t")", "-0", "-0.0e-0", "1E+2", "0.5e308", "1e-400",
      "123456789012345678901234567890", "-9223372036854775809", R"("\u2028\u2029\ufeff\uffff")",
      "\"\x7f\"", " \t\r\n[ ]\r\n", R"({"":""})", R"([[],{},[{}]])",
  };
  // Acceptance alone is checked, not the values. 1e-400 is too small for a double and must not be
  // an error, and -9223372036854775809, one below the int64 minimum, must pass too.
  for (const char* t : texts) EXPECT_NO_THROW(ParseJSON(t)) << t;
}
TEST(ParseJSON, FaultsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"a\": 1,\n \"b\": x}", "json: invalid character 'x' at line 2, column 7 (offset 15)"},
      {"", "json: unexpected end of JSON input at line 1, column 1 (offset 0)"},
      {"{\"a\":", "json: unexpected end of JSON input at line 1, column 6 (offset 5)"},
      {"[1,]", "json: invalid character ']' at line 1, column 4 (offset 3)"},
      {"{} x", "json: invalid character 'x' after top-level value at line 1, column 4 (offset 3)"},
      {std::string(501, '[') + std::string(501, ']'), "json: nesting deeper than 500 levels at line 1, column 501 (offset 500)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { ParseJSON(c.text); }), c.message) << c.text;
  // Go's json.Decoder form: text after the first value is ignored.
  ParseOptions trailing;
  // Without this option the same text would fail as the "{} x" case above does.
  trailing.allow_trailing = true;
  EXPECT_EQ(ParseJSON("{\"a\":1} tail", trailing).Find("a")->AsInt(), 1);
  // The limit itself is allowed: 500 levels parse, and the 501st bracket in the table above is the
  // first one refused.
  EXPECT_NO_THROW(ParseJSON(std::string(500, '[') + std::string(500, ']')));
}

TEST(ParseJSON, APartOrFailedParseLeavesNothingToTheNext) {
  // Parses on one thread share their builder's stacks: whatever a parse
  // that failed half-way, or one still open, holds must not reach another.
  for (const char* broken : {R"({"a":[1,{"b":"c",)", R"({"k":"v","x":[true,)", "[[[{\"a\":1,\"b\":"}) {
    // Each text ends with containers open and a key or value pending, so a builder that is not
    // reset would carry them into the next parse.
    EXPECT_THROW(ParseJSON(broken), core::Error) << broken;
    EXPECT_EQ(ToJSON(ParseJSON(R"({"z":[2,"y"]})")), R"({"z":[2,"y"]})") << broken;
  }
  JSONStreamParser open(1 << 20);
  // The first piece stops inside a string, with two objects and an array open, so the stream
  // parser has to hold all of that while another parse runs.
  open.Write(R"({"outer":[1,{"in":"x)");
  EXPECT_EQ(ToJSON(ParseJSON(R"([{"m":3},"n"])")), R"([{"m":3},"n"])");
  open.Write(R"(y"}],"tail":null})");
  // The string comes out whole, "xy", although a complete parse ran between its two halves.
  EXPECT_EQ(ToJSON(open.Finish()), R"({"outer":[1,{"in":"xy"}],"tail":null})");
  // One more parse, to show that the finished stream left nothing behind either.
  EXPECT_EQ(ToJSON(ParseJSON(R"({"after":[]})")), R"({"after":[]})");
}

// A checkpoint with a nested shared record, two variants of different kinds and a string that
// needs escaping. The tests below share it, and a change here also changes the text expected in
// CheckpointWithVariantsRoundTrips.
ExtractorCheckpoint SampleCheckpoint() {
  // Done here so that a test which decodes the sample needs no registration of its own.
  RegisterTestVariants();
  ExtractorCheckpoint c;
  c.SourceCheckpoint = std::make_shared<SourceCheckpoint>();
  c.SourceCheckpoint->Offset = 1 << 20;
  // The bytes 00 fe 07 are written as the base64 text "AP4H".
  c.SourceCheckpoint->Data = Variant::Of(FlateState{{std::byte{0}, std::byte{0xfe}, std::byte{7}}, 13});
  c.EntryIndex = 3;
  // Modes are octal here and decimal in the JSON: 0644 is written as 420, and 0755 below as 493.
  c.Entry = std::make_shared<Entry>(Entry{"dir/file \"x\".bin", 2, 0644, 1234567, 99});
  c.Progress = 0.25;
  c.Data = Variant::Of(Entry{"inner", 1, 0755, 0, 0});
  return c;
}

TEST(StrictDecode, CheckpointWithVariantsRoundTrips) {
  ExtractorCheckpoint c = SampleCheckpoint();
  std::string json = ToJSON(c);
  // The exact text is pinned before the round trip, as a fault shared by writer and decoder would
  // cancel out in the round trip alone.
  EXPECT_EQ(json,
            R"({"sourceCheckpoint":{"offset":1048576,"data":{"kind":"FlateSourceCheckpoint","value":{"window":"AP4H","bits":13}}},)"
            R"("entryIndex":3,"entry":{"canonicalPath":"dir/file \"x\".bin","kind":2,"mode":420,"uncompressedSize":1234567,"writeOffset":99},)"
            R"("progress":0.25,"data":{"kind":"TarExtractorState","value":{"canonicalPath":"inner","kind":1,"mode":493,"uncompressedSize":0,"writeOffset":0}}})");
  ExtractorCheckpoint back = FromJSON<ExtractorCheckpoint>(json);
  EXPECT_EQ(ToJSON(back), json);
  // ASSERT rather than EXPECT, because the next line reads through the pointer.
  ASSERT_NE(back.SourceCheckpoint->Data.As<FlateState>(), nullptr);
  EXPECT_EQ(back.SourceCheckpoint->Data.As<FlateState>()->Bits, 13u);
  EXPECT_EQ(back.Data.As<Entry>()->CanonicalPath, "inner");

  // Absent state is null and reads back as empty.
  ExtractorCheckpoint empty;
  // Absent shared records and the empty variant are written as null, while the numbers appear as
  // 0.
  EXPECT_EQ(ToJSON(empty), R"({"sourceCheckpoint":null,"entryIndex":0,"entry":null,"progress":0,"data":null})");
  EXPECT_TRUE(FromJSON<ExtractorCheckpoint>(ToJSON(empty)).Data.Empty());

  EXPECT_EQ(ErrorOf([] { FromJSON<ExtractorCheckpoint>(R"({"data":{"kind":"Zstd","value":{}}})"); }),
            "json: unknown variant kind \"Zstd\" in ExtractorCheckpoint.data");
  // A variant without a kind fails even when it has a value, since nothing then says which record
  // to build.
  EXPECT_EQ(ErrorOf([] { FromJSON<ExtractorCheckpoint>(R"({"data":{"value":{}}})"); }),
            "json: variant without kind in ExtractorCheckpoint.data");
}

TEST(StrictDecode, EveryTruncationFailsCleanly) {
  // Like a checkpoint file cut short by a crash: every prefix is refused with
  // an error, never a crash or a half-filled success.
  std::string json = ToJSON(SampleCheckpoint(), WriteOptions::Indented("  "));
  // Runs up to, but not including, the full length: the last byte is the closing brace, so every
  // shorter text is incomplete. The indented form also puts cuts inside white space.
  for (size_t n = 0; n < json.size(); ++n) {
    // A new record for each length, so nothing filled by an earlier try can affect this one.
    ExtractorCheckpoint c;
    EXPECT_THROW(DecodeJSON(std::string_view(json).substr(0, n), &c), core::Error) << n;
  }
  // The same check on the compact form, for a record with a list of shared records and an optional
  // time.
  Build b;
  b.Files.push_back(std::make_shared<BuildFile>());
  b.CreatedAt = Time::FromUnix(1, 5);
  std::string build = ToJSON(b);
  for (size_t n = 0; n < build.size(); ++n) {
    EXPECT_THROW(FromJSON<Build>(std::string_view(build).substr(0, n)), core::Error) << n;
  }
}

TEST(StrictDecode, CorruptBytesNeverCrash) {
  // Each byte of a real checkpoint replaced by a few others: the decode
  // either succeeds or fails with core::Error.
  std::string json = ToJSON(SampleCheckpoint());
  // Counted to show that the replacements do cause errors; without it the loop would also pass if
  // bad text were accepted throughout.
  int failures = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    for (char c : {'\0', '"', '}', '9', 'x', '\xff'}) {
      std::string bad = json;
      // The replacement can equal the byte it replaces, or fall inside a string where it does no
      // harm, so success is allowed for single cases.
      bad[i] = c;
      ExtractorCheckpoint cp;
      try {
        // An exception of another type is not caught below and fails the test.
        DecodeJSON(bad, &cp);
      } catch (const core::Error&) {
        ++failures;
      }
    }
  }
  EXPECT_GT(failures, 0);
}

TEST(StrictDecode, EveryKindRoundTrips) {
  // Needed before the decode, which looks up the kind of a.Var by name.
  RegisterTestVariants();
  AllKinds a;
  a.B = true;
  a.I8 = -128;
  // The extremes of int64 and uint64 would lose digits if they went through a double on the way.
  a.I64 = std::numeric_limits<int64_t>::min();
  a.U64 = std::numeric_limits<uint64_t>::max();
  a.F32 = 0.1f;
  a.F64 = 1e-300;
  // U+2028, the characters escaped for HTML, a quote, a backslash and a control byte: each is
  // written as an escape and must be read back as the original byte or character.
  a.Text = "\xe2\x80\xa8<&>\"\\\x01";
  a.Bytes = {std::byte{0}, std::byte{0xff}, std::byte{0x10}, std::byte{0x20}};
  a.T = Time::Parse3339("2018-09-11T11:45:21.000000001-07:30");
  a.D = Duration(-5);
  a.List = {"a"};
  // Present but empty, which is written as [] and must not come back as the absent list, which is
  // null.
  a.NullableList.emplace();
  a.Map = {{"k", -1}};
  // A zero that is present, as opposed to an optional that is absent.
  a.OptInt = 0;
  a.Ref = std::make_shared<User>(User{1, "u", "U", true});
  a.Var = Variant::Of(Entry{"p", 1, 2, 3, 4});
  a.Any = ParseJSON(R"({"x":[1,2.5,"s",null]})");
  std::string json = ToJSON(a);
  AllKinds back = FromJSON<AllKinds>(json);
  EXPECT_EQ(ToJSON(back), json);
  EXPECT_EQ(back.T, a.T);
  // 0.1f is written with the digits a float needs, read as a double and narrowed, and must give
  // the same float again.
  EXPECT_EQ(back.F32, a.F32);
  EXPECT_TRUE(back.NullableList.has_value());
}

TEST(StrictDecode, TimesKeepZoneAndNanoseconds) {
  // The fractions have no trailing zeros, so formatting must give back the same text, character
  // for character. The year 1 time is Go's zero time and must be kept as a value, not taken as
  // absent.
  for (const char* t : {"2018-09-11T11:45:21Z", "2018-09-11T11:45:21.000000001+02:00", "2018-09-11T11:45:21.5-07:30",
                        "1999-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z"}) {
    BuildFile f = FromJSON<BuildFile>(std::string(R"({"createdAt":")") + t + "\"}");
    ASSERT_TRUE(f.CreatedAt.has_value()) << t;
    EXPECT_EQ(f.CreatedAt->Format3339Nano(), t);
    // id, size and state appear although they are zero or empty.
    EXPECT_EQ(ToJSON(f), std::string(R"({"id":0,"size":0,"state":"","createdAt":")") + t + "\"}");
  }
}

TEST(StrictDecode, MatchesNamesLikeGo) {
  // Exact, then without regard to case; the last matching member wins;
  // unknown members are ignored.
  LaunchParams p = FromJSON<LaunchParams>(R"({"CAVEID":"a","prereqsdir":"d","other":1})");
  EXPECT_EQ(p.CaveID, "a");
  EXPECT_EQ(p.PrereqsDir, "d");
  p = FromJSON<LaunchParams>(R"({"caveId":"a","CaveId":"b"})");
  // Both spellings match the one field, so the second value stays. The direct reader stops at the
  // repeated field and the document decoder gives this result.
  EXPECT_EQ(p.CaveID, "b");
  // Embedded fields are read as the outer record's own.
  WithEmbed w = FromJSON<WithEmbed>(R"({"count":4,"name":"outer","extra":1})");
  EXPECT_EQ(w.Base.Count, 4);
  EXPECT_EQ(w.Name, "outer");
  // The outer Name takes the member "name", and the embedded field of the same name gets nothing,
  // as in Go.
  EXPECT_EQ(w.Base.Name, "");
}

TEST(StrictDecode, NullClearsReferencesAndListsOnly) {
  // Each field starts with a value that is not empty, so that kept and cleared can be told apart
  // after the nulls.
  Build b;
  b.ID = 5;
  b.State = "s";
  b.User = std::make_shared<User>();
  // One null element is enough to make the list non-empty.
  b.Files.push_back(nullptr);
  b.CreatedAt = Time::FromUnix(9);
  // A shared user that is held already would send an object to the document decoder, but null just
  // resets it and stays on the direct road.
  DecodeJSON(R"({"id":null,"state":null,"user":null,"files":null,"createdAt":null})", &b);
  EXPECT_EQ(b.ID, 5);
  EXPECT_EQ(b.State, "s");
  EXPECT_EQ(b.User, nullptr);
  EXPECT_TRUE(b.Files.empty());
  EXPECT_FALSE(b.CreatedAt.has_value());
  // Params given as null decode as an empty record.
  EXPECT_NO_THROW(FromJSON<LaunchParams>("null"));
}

TEST(StrictDecode, MismatchesNameTheFieldPath) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"files":[{"size":"big"}]})", "json: cannot decode string into Build.files[0].size of type int64"},
      {R"({"id":1.5})", "json: cannot decode number 1.5 into Build.id of type int64"},
      {R"({"id":1e2})", "json: cannot decode number 100 into Build.id of type int64"},
      {R"({"id":true})", "json: cannot decode bool into Build.id of type int64"},
      {R"({"state":5})", "json: cannot decode number 5 into Build.state of type string"},
      {R"({"files":{}})", "json: cannot decode object into Build.files of type []*BuildFile"},
      {R"({"user":[]})", "json: cannot decode array into Build.user of type User"},
      {R"({"createdAt":12})", "json: cannot decode number 12 into Build.createdAt of type time"},
      {R"({"createdAt":"yesterday"})", "json: cannot decode \"yesterday\" into Build.createdAt: not an RFC 3339 time"},
      {R"([1])", "json: cannot decode array into Build"},
  };
  // The direct reader stops without a message, so these texts come from the second decode by the
  // document decoder. In the last case the whole document has the wrong type, and the message then
  // names the record alone, with no "of type".
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { FromJSON<Build>(c.json); }), c.message) << c.json;

  struct KindCase {
    const char* json;
    const char* message;
  } kinds[] = {
      {R"({"i8":128})", "json: cannot decode number 128 into AllKinds.i8 of type int8"},
      {R"({"u8":-1})", "json: cannot decode number -1 into AllKinds.u8 of type uint8"},
      {R"({"u64":18446744073709551616})", "json: cannot decode number 18446744073709552000 into AllKinds.u64 of type uint64"},
      {R"({"f32":1e39})", "json: cannot decode number 1e+39 into AllKinds.f32 of type float32"},
      {R"({"bytes":"a"})", "json: illegal base64 data in AllKinds.bytes"},
      {R"({"map":{"k":"v"}})", "json: cannot decode string into AllKinds.map[\"k\"] of type int64"},
      {R"({"b":"true"})", "json: cannot decode string into AllKinds.b of type bool"},
  };
  // Several cases sit just past a limit: 128 for int8, -1 for uint8, and 18446744073709551616,
  // which is 2^64. That one no longer fits uint64, so it is parsed as a double and the message
  // shows it rounded, as 18446744073709552000.
  for (const KindCase& c : kinds) EXPECT_EQ(ErrorOf([&] { FromJSON<AllKinds>(c.json); }), c.message) << c.json;
  // The limits themselves are accepted: the largest uint64 is compared, and the smallest int64
  // must decode without an error.
  EXPECT_EQ(FromJSON<AllKinds>(R"({"u64":18446744073709551615,"i64":-9223372036854775808})").U64,
            std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace core::record::testing
