/*
 * Pins the exact text the JSON writer emits by comparing it with literals for escapes, floats,
 * each field kind, indentation, redaction and generic values. A test fills a record or a Value,
 * writes it with ToJSON and compares the whole string, so a moved member, a lost null or a
 * different escape shows up. AppendJSON, which adds to a caller's string, and WriteJSON, which
 * feeds an io::Writer, must give the same text as ToJSON. Records keep their field order while
 * generic objects sort their keys, so ToValue results are parsed before the comparison wherever
 * the two orders differ.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/record/json.h"
#include "core/record/test_records_test.h"

namespace core::record::testing {
namespace {

// The result includes the surrounding quotes, so the expected strings must carry them too.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

TEST(JSONWrite, EscapesLikeGo) {
  struct Case {
    // A std::string and not a C string, because one case holds a NUL byte: it is built with an
    // explicit length of 3 and would otherwise end before its first character.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is fine as it is
      // Invalid UTF-8: one replacement per byte that starts no valid sequence.
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"ok\x80ok", R"("ok\ufffdok")"},
      // Long runs go through the word-at-a-time scan.
      {"0123456789abcdef<0123456789abcdefg\xc3\xa9hijklmnop&q", R"("0123456789abcdef\u003c0123456789abcdefg)"
                                                                "\xc3\xa9" R"(hijklmnop\u0026q")"},
      {"abcdefghijklmnopqrstuvwxyz0123\x1f", R"("abcdefghijklmnopqrstuvwxyz0123\u001f")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << c.out;
}

// Magnitudes from 1e-6 up to but not including 1e21 are written in plain digits, anything outside
// that with an exponent: 1e20 has 21 digits, 1e21 is "1e+21". Exponents are not zero-padded, so
// 1e-7 does not become 1e-07. The digits are the shortest that read back as the same number, hence
// 0.30000000000000004 for 0.1 + 0.2.
TEST(JSONWrite, FloatsLikeGo) {
  struct Case {
    double in;
    const char* out64;
  } cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {0.00001, "0.00001"},
      {3.14, "3.14"},
      {-0.0, "-0"},
      {0, "0"},
      {100, "100"},
      {-12345.678, "-12345.678"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e300, "1.5e+300"},
      {1152921504606846976.0, "1152921504606847000"},  // digits then zeros, not the binary expansion
      {5e-324, "5e-324"},
      {1.2e-10, "1.2e-10"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    std::string s;
    AppendFloat(&s, c.in, 64);
    EXPECT_EQ(s, c.out64) << c.out64;
  }
  struct Case32 {
    float in;
    const char* out;
  } cases32[] = {
      {3.14f, "3.14"},
      {0.1f, "0.1"},
      {1e21f, "1e+21"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "1e-7"},
      {16777216.0f, "16777216"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {-0.0f, "-0"},
  };
  for (const Case32& c : cases32) {
    std::string s;
    // With width 32 the digits need only tell one float from its neighbours, so 0.1f is "0.1"; the
    // same value at width 64 needs 0.10000000149011612.
    AppendFloat(&s, c.in, 32);
    EXPECT_EQ(s, c.out) << c.out;
  }
  // A float32 field is written with float32 digits, not widened ones.
  AllKinds a;
  a.F32 = 0.1f;
  // The comma in the pattern matters: widened digits would also start with 0.1, and only the comma
  // proves that the number ends there.
  EXPECT_NE(ToJSON(a).find(R"("f32":0.1,)"), std::string::npos);
}

TEST(JSONWrite, NonFiniteNumbersAreRefused) {
  struct Case {
    double v;
    const char* message;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    AllKinds a;
    a.F64 = c.v;
    // Starts with text in it, so the check after the throw shows that earlier content survives and
    // that the members before f64 were taken back.
    std::string out = "keep";
    // A try block instead of EXPECT_THROW, because the message has to be compared as well.
    try {
      AppendJSON(&out, Describe<AllKinds>(), &a);
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(out, "keep");  // nothing half-written
    // The same number inside a generic value takes another route into the writer and must be
    // refused there too.
    Value v = Value::MakeObject();
    v["x"] = c.v;
    EXPECT_THROW(ToJSON(v), core::Error);
  }
  AllKinds a;
  a.F32 = std::numeric_limits<float>::infinity();
  EXPECT_THROW(ToJSON(a), core::Error);
}

TEST(JSONWrite, DeclarationOrderNullsAndEmptyLists) {
  Build b;
  b.ID = 1;
  b.State = "ok";
  // An empty list is written as [], but an absent user or time as null, and neither is dropped
  // because these fields are not marked to be omitted when empty.
  EXPECT_EQ(ToJSON(b), R"({"id":1,"parentBuildId":0,"state":"ok","files":[],"user":null,"createdAt":null})");

  b.Files.push_back(std::make_shared<BuildFile>());
  // A null pointer in a list keeps its place and is written as null, so the list still has two
  // elements.
  b.Files.push_back(nullptr);
  b.User = std::make_shared<User>(User{7, "amos", "Amos", true});
  b.CreatedAt = Time::Parse3339("2018-09-11T11:45:21.5Z");
  EXPECT_EQ(ToJSON(b),
            R"({"id":1,"parentBuildId":0,"state":"ok","files":[{"id":0,"size":0,"state":"","createdAt":null},null],)"
            R"("user":{"id":7,"username":"amos","displayName":"Amos","developer":true},"createdAt":"2018-09-11T11:45:21.5Z"})");
}

TEST(JSONWrite, FieldNamesWhereNoJSONNameWasGiven) {
  // Explicit names stay; the others take the field name, at every depth, in
  // the writer and in ToValue alike.
  Build b;
  b.State = "ok";
  b.Files.push_back(std::make_shared<BuildFile>());
  b.User = std::make_shared<User>(User{7, "amos", "Amos", true});
  WriteOptions o;
  o.field_names = true;
  const char* want =
      R"({"id":0,"parentBuildId":0,"State":"ok","Files":[{"id":0,"Size":0,"State":"","CreatedAt":null}],)"
      R"("User":{"id":7,"Username":"amos","DisplayName":"Amos","Developer":true},"CreatedAt":null})";
  EXPECT_EQ(ToJSON(b, o), want);
  // Both sides are parsed because the object from ToValue is written with sorted keys, while the
  // wanted text is in field order.
  EXPECT_EQ(ParseJSON(ToJSON(ToValue(Describe<Build>(), &b, o))), ParseJSON(want));
  // The strict decoder reads it back (names match without regard to case).
  EXPECT_EQ(ToJSON(FromJSON<Build>(want)), ToJSON(b));
}

TEST(JSONWrite, OmitEmptyLikeGo) {
  // Every marked field vanishes; the squashed platforms stay as an empty object.
  Game g;
  EXPECT_EQ(ToJSON(g), R"({"id":0,"platforms":{}})");
  g.Title = "x";
  g.Platforms.Windows = "all";
  // Only zero counts as empty for a number, so a negative price is written.
  g.MinPrice = -1;
  // Unix second 0 is a present time and must appear; only an absent time is left out.
  g.PublishedAt = Time::FromUnix(0);
  g.ViewsCount = 3;
  EXPECT_EQ(ToJSON(g),
            R"({"id":0,"title":"x","platforms":{"windows":"all"},"minPrice":-1,"publishedAt":"1970-01-01T00:00:00Z","viewsCount":3})");

  // A present but empty optional list is omitted like an empty Go slice.
  LaunchParams p;
  // Makes the optional present while its list stays empty, which has to look the same as an absent
  // one here. The three members that remain carry no omit mark.
  p.Args.emplace();
  EXPECT_EQ(ToJSON(p), R"({"caveId":"","prereqsDir":"","forcePrereqs":false})");
  p.Args->push_back("-v");
  EXPECT_EQ(ToJSON(p), R"({"caveId":"","prereqsDir":"","forcePrereqs":false,"args":["-v"]})");
}

TEST(JSONWrite, EveryKind) {
  RegisterTestVariants();
  AllKinds a;
  EXPECT_EQ(ToJSON(a),
            R"({"b":false,"i8":0,"i16":0,"i32":0,"i64":0,"u8":0,"u16":0,"u32":0,"u64":0,"f32":0,"f64":0,"text":"",)"
            R"("bytes":"","t":"0001-01-01T00:00:00Z","d":0,"list":[],"nullableList":null,"map":{},"optInt":null,)"
            R"("ref":null,"var":null,"any":null})");
  a.B = true;
  // The integers sit at the ends of their ranges where that can show a wrong width or sign. The
  // 64-bit ones also need exact integer output, since a double could not hold
  // 18446744073709551615.
  a.I8 = -128;
  a.I16 = -32768;
  a.I32 = -5;
  a.I64 = std::numeric_limits<int64_t>::min();
  a.U8 = 255;
  a.U16 = 65535;
  a.U32 = 4294967295u;
  a.U64 = std::numeric_limits<uint64_t>::max();
  a.F32 = 1.5f;
  a.F64 = 2.25;
  a.Text = "t<";
  a.Bytes = {std::byte{'h'}, std::byte{'e'}, std::byte{'l'}, std::byte{'l'}, std::byte{'o'}};
  a.T = Time::Parse3339("2018-09-11T11:45:21.123456789+02:00");
  a.D = Duration(1500000000);
  a.List = {"x", "y"};
  // Present but empty, so it is written as [] where the default record above gave null.
  a.NullableList.emplace();
  // Given with z first and expected with a first: map keys are sorted, unlike record members.
  a.Map = {{"z", 1}, {"a", 2}};
  // A present zero is written as 0, not as null.
  a.OptInt = 0;
  a.Ref = std::make_shared<User>();
  // Written as an object with kind and value; the kind is the registered name
  // FlateSourceCheckpoint, not the C++ type name.
  a.Var = Variant::Of(FlateState{{std::byte{1}, std::byte{2}}, 3});
  a.Any = Value::MakeObject();
  a.Any["b"] = Array{1, "two", nullptr, true};
  a.Any["a"] = 0.5;
  EXPECT_EQ(ToJSON(a),
            R"({"b":true,"i8":-128,"i16":-32768,"i32":-5,"i64":-9223372036854775808,"u8":255,"u16":65535,)"
            R"("u32":4294967295,"u64":18446744073709551615,"f32":1.5,"f64":2.25,"text":"t\u003c","bytes":"aGVsbG8=",)"
            R"("t":"2018-09-11T11:45:21.123456789+02:00","d":1500000000,"list":["x","y"],"nullableList":[],)"
            R"("map":{"a":2,"z":1},"optInt":0,"ref":{"id":0,"username":"","displayName":"","developer":false},)"
            R"("var":{"kind":"FlateSourceCheckpoint","value":{"window":"AQI=","bits":3}},"any":{"a":0.5,"b":[1,"two",null,true]}})");
}

TEST(JSONWrite, IndentedLikeMarshalIndent) {
  Build b;
  b.ID = 1;
  b.Files.push_back(std::make_shared<BuildFile>());
  b.User = nullptr;
  // The prefix starts each line except the first, and the indent follows once per depth. The
  // members of the file object are three levels deep, so they begin with > and six spaces.
  WriteOptions opt = WriteOptions::Indented("  ", ">");
  EXPECT_EQ(ToJSON(b, opt), "{\n"
                            ">  \"id\": 1,\n"
                            ">  \"parentBuildId\": 0,\n"
                            ">  \"state\": \"\",\n"
                            ">  \"files\": [\n"
                            ">    {\n"
                            ">      \"id\": 0,\n"
                            ">      \"size\": 0,\n"
                            ">      \"state\": \"\",\n"
                            ">      \"createdAt\": null\n"
                            ">    }\n"
                            ">  ],\n"
                            ">  \"user\": null,\n"
                            ">  \"createdAt\": null\n"
                            ">}");
  // Empty objects and lists stay on one line even when indenting.
  Value v = Value::MakeObject();
  v["empty"] = Value::MakeObject();
  v["list"] = Value::MakeArray();
  EXPECT_EQ(ToJSON(v, WriteOptions::Indented("\t")), "{\n\t\"empty\": {},\n\t\"list\": []\n}");
}

TEST(JSONWrite, GenericValuesSortKeysAndCarryRecords) {
  // A JSON-lines message: keys ascending whatever the insertion order.
  Value msg = Value::MakeObject();
  msg["type"] = "log";
  msg["time"] = int64_t{1700000000};
  msg["message"] = "<done> & ok";
  msg["level"] = "info";
  EXPECT_EQ(ToJSON(msg), R"({"level":"info","message":"\u003cdone\u003e \u0026 ok","time":1700000000,"type":"log"})");

  User u{1, "a", "", false};
  Value result = Value::MakeObject();
  // The text must not depend on which way the record was put into the Value. The user is declared
  // before the result and therefore outlives it.
  result["value"] = Value::FromRecord(u);
  result["borrowed"] = Value::Borrow(u);
  // Above the int64 range, so the value must keep its unsigned form to be written with all its
  // digits.
  result["u"] = uint64_t{18446744073709551615u};
  EXPECT_EQ(ToJSON(result),
            R"({"borrowed":{"id":1,"username":"a","displayName":"","developer":false},"u":18446744073709551615,)"
            R"("value":{"id":1,"username":"a","displayName":"","developer":false}})");
}

TEST(JSONWrite, RedactedModeMasksSecrets) {
  FileUploadSpec spec;
  spec.ID = 3;
  spec.AccessKey = "s3cr3t";
  spec.UploadHeaders = {{"X-Goog-Meta", "v"}};
  EXPECT_EQ(ToJSON(spec), R"({"id":3,"uploadHeaders":{"X-Goog-Meta":"v"},"accessKey":"s3cr3t"})");
  EXPECT_EQ(ToJSON(spec, WriteOptions::Redacted()), R"({"id":3,"uploadHeaders":{"X-Goog-Meta":"v"},"accessKey":"[redacted]"})");
  // An empty secret is omitted before masking applies, so the reader sees no accessKey at all
  // instead of a masked empty one.
  spec.AccessKey.clear();
  EXPECT_EQ(ToJSON(spec, WriteOptions::Redacted()), R"({"id":3,"uploadHeaders":{"X-Goog-Meta":"v"}})");

  Value v = Value::MakeObject();
  v["apiKey"] = "k";
  v["name"] = "n";
  // A generic value has no field descriptions to mark a secret, so the caller names the secret
  // keys through a predicate.
  WriteOptions opt = WriteOptions::Redacted([](std::string_view k) { return k == "apiKey"; });
  EXPECT_EQ(ToJSON(v, opt), R"({"apiKey":"[redacted]","name":"n"})");
}

// Joins the chunks in the order they arrive and counts them, so a test can check the full text and
// that it took more than one Write.
class Collect : public io::Writer {
 public:
  void Write(io::ConstByteSpan data) override {
    ++writes;
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  std::string text;
  int writes = 0;
};

TEST(JSONWrite, StreamsToAWriterInChunks) {
  Node root{"root", {}, nullptr};
  // Each name takes at least 21 bytes once quoted, since < and > grow to six characters each. 5000
  // of them give over 105000 bytes, comfortably past the 64 KiB that the size check below asks
  // for.
  for (int i = 0; i < 5000; ++i) root.Children.push_back(Node{"child <" + std::to_string(i) + ">", {}, nullptr});
  std::string expected = ToJSON(root);
  Collect w;
  WriteJSON(w, root);
  EXPECT_EQ(w.text, expected);
  EXPECT_GT(w.writes, 1);
  EXPECT_GT(expected.size(), 64u * 1024);

  // Existing text must stay in front of the record, which shows that AppendJSON adds and does not
  // assign.
  std::string appended = "prefix:";
  AppendJSON(&appended, Describe<Node>(), &root);
  EXPECT_EQ(appended, "prefix:" + expected);
}

TEST(JSONWrite, CyclesAreRefused) {
  // The first node points to the second and the second back to the first, so a writer that
  // followed the links without a check would never end.
  auto a = std::make_shared<Node>();
  a->Next = std::make_shared<Node>();
  a->Next->Next = a;
  std::string out;
  EXPECT_THROW(AppendJSON(&out, Describe<Node>(), a.get()), core::Error);
  EXPECT_TRUE(out.empty());
  a->Next->Next.reset();  // break the cycle so the nodes are freed
}

TEST(JSONWrite, ToValueMatchesTheWriter) {
  RegisterTestVariants();
  AllKinds a;
  a.Map = {{"k", 1}};
  a.Var = Variant::Of(Entry{"a/b", 2, 0644, 10, 5});
  a.Bytes = {std::byte{0xff}};
  Value v = ToValue(Describe<AllKinds>(), &a);
  // Same members; the generic writer sorts keys, so compare after a parse.
  EXPECT_EQ(ParseJSON(ToJSON(v)), ParseJSON(ToJSON(a)));
  Game g;
  // Empty marked fields are left out by ToValue as well. No parse is needed here because id and
  // platforms are already in sorted order.
  EXPECT_EQ(ToJSON(ToValue(Describe<Game>(), &g)), R"({"id":0,"platforms":{}})");
}

}  // namespace
}  // namespace core::record::testing
