/*
 * Builds version resources, resource directories and whole executables byte by byte and checks
 * what the probe's parsers make of them. The builders nest: String entries go into language
 * tables, Version wraps those in a root block, Rsrc places the result in a resource directory,
 * WithRsrc puts that in a PE image, and ProbeBytes runs Probe over it from memory while collecting
 * the warnings. Errors are mostly compared by message text, so rewording one in a parser breaks
 * tests here. The last tests run on executables from BuildSample instead of crafted bytes.
 */
#include "cormil/cormil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/io/buffer.h"
#include "core/record/json.h"
#include "cormil/pe/build_test.h"
#include "cormil/pe/pe.h"
#include "cormil/pe/samples_test.h"

namespace cormil {
namespace {

using pe::testing::Put16;
using pe::testing::Put32;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// Widens each character by appending a zero byte, which is right for ASCII only. With terminate
// set, "AB" becomes 41 00 42 00 00 00.
Bytes UTF16(std::string_view ascii, bool terminate) {
  Bytes b;
  for (char c : ascii) {
    b.push_back(uint8_t(c));
    b.push_back(0);
  }
  if (terminate) b.insert(b.end(), {0, 0});
  return b;
}

// Rounds the size up to a multiple of 4: 5 bytes become 8, and 8 stay 8. Alignment counts from the
// start of this buffer, which works for nested blocks because Block inserts its children at padded
// offsets.
void Pad4(Bytes& b) { b.resize((b.size() + 3) & ~size_t(3), 0); }

// One VS_VERSIONINFO block: header, key, padding, value, children (each
// starting on 4 bytes); the length covers the block padded to 4 bytes, as
// windres writes it.
Bytes Block(std::string_view key, const Bytes& value, uint16_t value_length, const std::vector<Bytes>& children,
            uint16_t type = 1, bool pad_length = true) {
  Bytes b(6, 0);
  // The 6-byte header and the terminated key come before the value, which must start on 4 bytes:
  // key "A" ends at 10, so its value starts at 12.
  Bytes k = UTF16(key, true);
  b.insert(b.end(), k.begin(), k.end());
  Pad4(b);
  b.insert(b.end(), value.begin(), value.end());
  for (const Bytes& c : children) {
    // Padding goes before a child, not after it, so a block built without pad_length really ends
    // at its last child's end.
    Pad4(b);
    b.insert(b.end(), c.begin(), c.end());
  }
  if (pad_length) Pad4(b);
  // The length can be written only once everything is appended. It is a 16-bit field, so a block
  // must stay below 64 KiB to be described correctly.
  Put16(b, 0, uint32_t(b.size()));
  Put16(b, 2, value_length);
  Put16(b, 4, type);
  return b;
}

// The value length of a string counts UTF-16 units with the terminator, not bytes: "Rocket" gives
// 7 although its value takes 14 bytes.
Bytes String(std::string_view name, std::string_view value) {
  return Block(name, UTF16(value, true), uint16_t(value.size() + 1), {});
}

// Only the signature is filled in; the other fields stay zero. The size of 52 must match the value
// length that Version passes for the root block.
Bytes FixedInfo(uint32_t signature = 0xFEEF04BD) {
  Bytes b(52, 0);
  Put32(b, 0, signature);
  return b;
}

// The VarFileInfo block comes after the string tables, so the parser also meets a sibling that
// holds no strings. The Translation value is 0x0409 and 0x04b0 in little-endian order.
Bytes Version(const std::vector<Bytes>& tables, uint32_t signature = 0xFEEF04BD) {
  Bytes vfi = Block("VarFileInfo", {}, 0, {Block("Translation", {9, 4, 0xb0, 4}, 4, {}, 0)});
  return Block("VS_VERSION_INFO", FixedInfo(signature), 52, {Block("StringFileInfo", {}, 0, tables), vfi}, 0);
}

// An error leaves through here and takes the partly filled map with it, so tests that look at
// entries read before a fault call ParseVersion themselves.
std::map<std::string, std::string> Parse(const Bytes& b) {
  std::map<std::string, std::string> props;
  ParseVersion(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), &props, nullptr);
  return props;
}

TEST(ParseVersion, LanguagesAndValues) {
  // The first four digits of a table key are its language: 0409 (English) and 0000 (neutral) are
  // kept, 0407 (German) is skipped, and "04" is too short to name one. Extra or Short in the
  // result would show that a wrong table was read.
  Bytes v = Version({Block("040904b0", {}, 0, {String("CompanyName", " Acme 100%\t"), String("ProductName", "Rocket")}),
                     Block("040704b0", {}, 0, {String("CompanyName", "Acme GmbH"), String("Extra", "x")}),
                     Block("000004b0", {}, 0, {String("FileVersion", "1.2")}),
                     Block("04", {}, 0, {String("Short", "no")})});
  EXPECT_EQ(Parse(v), (std::map<std::string, std::string>{
                          {"CompanyName", "Acme 100%"}, {"ProductName", "Rocket"}, {"FileVersion", "1.2"}}));
}

// Lengths that stop at the last child's end, as other resource compilers
// write them: each sibling still starts on 4 bytes.
TEST(ParseVersion, UnpaddedLengths) {
  auto str = [](std::string_view name, std::string_view value) {
    return Block(name, UTF16(value, true), uint16_t(value.size() + 1), {}, 1, false);
  };
  Bytes t1 = Block("040904b0", {}, 0, {str("A", "1"), str("B", "22")}, 1, false);
  Bytes t2 = Block("000004b0", {}, 0, {str("C", "333")}, 1, false);
  Bytes sfi = Block("StringFileInfo", {}, 0, {t1, t2}, 1, false);
  Bytes vfi = Block("VarFileInfo", {}, 0, {Block("Translation", {9, 4, 0xb0, 4}, 4, {}, 0, false)}, 1, false);
  Bytes root = Block("VS_VERSION_INFO", FixedInfo(), 52, {sfi, vfi}, 0, false);
  // Guards the test itself: t1 is 58 bytes, 24 of header and key, 16 for A and 18 for B, so t2 has
  // to be found two bytes after its end. With a multiple of 4 nothing would be tested.
  ASSERT_NE(t1.size() % 4, 0u);
  EXPECT_EQ(Parse(root), (std::map<std::string, std::string>{{"A", "1"}, {"B", "22"}, {"C", "333"}}));
}

TEST(ParseVersion, EdgeCases) {
  // Root value length 0: nothing recorded, no error.
  Bytes empty = Block("VS_VERSION_INFO", {}, 0, {}, 0);
  EXPECT_TRUE(Parse(empty).empty());

  // A value without terminator ends at its block's end.
  Bytes open_value = Block("Name", UTF16("open", false), 4, {});
  EXPECT_EQ(Parse(Version({Block("040904b0", {}, 0, {open_value})})).at("Name"), "open");

  std::map<std::string, std::string> props;
  struct Case {
    Bytes bytes;
    std::string want;
  } cases[] = {
      {Version({}, 0x12345678), "invalid version block signature (12345678)"},
      {{}, "EOF"},
      {Bytes(3, 0), "version block at offset 0 has length 0, below its 6-byte header"},
  };
  // Empty input is an error and not an empty map. For three zero bytes the length complaint is
  // expected, although the header is cut short as well.
  for (const Case& c : cases) {
    try {
      Parse(c.bytes);
      ADD_FAILURE() << "no error for " << c.want;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), c.want);
    }
  }

  // A zero-length string block after a good one: the good one is kept and
  // the parser stops with an error instead of reading the same block again.
  Bytes table = Block("040904b0", {}, 0, {String("A", "1"), String("B", "2")});
  Bytes v = Version({table});
  // The second string's length field sits right after the first string, padded.
  size_t second = 0;
  // Finds the key "B" with its terminator; the length field starts 6 bytes earlier, at the block's
  // header. This relies on no earlier text in the resource holding a capital B followed by three
  // zero bytes.
  for (size_t i = 0; i + 4 <= v.size(); i++) {
    if (v[i] == 'B' && v[i + 1] == 0 && v[i + 2] == 0 && v[i + 3] == 0) {
      second = i - 6;
      break;
    }
  }
  ASSERT_NE(second, 0u);
  // Only this string's length is damaged. The lengths of the enclosing blocks stay right, so the
  // fault is met inside the table, after A was read.
  Put16(v, second, 0);
  std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
  EXPECT_THROW(ParseVersion(text, &props, nullptr), core::Error);
  // props is still empty before this call, since the cases above went through Parse and its own
  // map.
  EXPECT_EQ(props, (std::map<std::string, std::string>{{"A", "1"}}));
}

TEST(ParseVersion, ABlockEndingBeforeItsKeyEndsCleanly) {
  // Found by fuzzing: a string block whose length ends before its key
  // starts, at the end of the resource.
  const unsigned char bytes[] = {
      0x70, 0x01, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0xbd, 0x04, 0xef, 0xfe, 0x00, 0x6c, 0x3c, 0x00,
      0x00, 0xb0, 0x60, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00, 0x04, 0x00, 0x03, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x5f, 0xd0, 0x00, 0x00, 0x34, 0xb9, 0x00,
      0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd0, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x53, 0x00, 0x74, 0x00, 0x72, 0x00, 0x69, 0x00, 0x6e, 0x00, 0x67, 0x00, 0x46, 0x00,
      0x69, 0x00, 0x6c, 0x00, 0x65, 0x00, 0x49, 0x00, 0x6e, 0x00, 0x66, 0x00, 0x6f, 0x00, 0x00, 0x00,
      0xac, 0x00, 0x00, 0x00, 0x01, 0x00, 0x30, 0x00, 0x34, 0x00, 0x30, 0x00, 0x39, 0x00, 0x00, 0x00,
      0x36, 0x00, 0x0b, 0x01, 0xe6, 0x04};
  // What ends up in props is not checked; the test fails only on a crash, a hang or an exception
  // of another type.
  std::map<std::string, std::string> props;
  try {
    ParseVersion(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), &props, nullptr);
  } catch (const core::Error&) {
    // Refusing the damaged block is as good as reading what came before it.
  }
}

// A resource section holding (type, bytes) pairs under name 1, language
// 0x409; `named` entries are identified by name instead.
Bytes Rsrc(uint32_t va, const std::vector<std::pair<uint32_t, Bytes>>& res, bool named = false) {
  // The root directory is a 16-byte header followed by one 8-byte entry per resource. The header
  // counts named entries at offset 12 and numbered ones at 14.
  Bytes b(16 + 8 * res.size(), 0);
  Put16(b, named ? 12 : 14, uint32_t(res.size()));
  for (size_t i = 0; i < res.size(); i++) {
    // Each resource takes 64 bytes of structure before its data: the name directory at base with
    // its entry at 16, the language directory at 24 with its entry at 40, and the data entry at
    // 48.
    size_t base = b.size();
    b.resize(base + 64, 0);
    // The high bit says that the first word is a name's offset and not a number. The offset given
    // is that of the zeroed directory header, which reads as a name of length 0.
    Put32(b, 16 + 8 * i, named ? 0x80000000u | uint32_t(base) : res[i].first);
    // The high bit in the second word marks a subdirectory; the language entry below leaves it
    // clear because it leads to a data entry.
    Put32(b, 16 + 8 * i + 4, 0x80000000u | uint32_t(base));
    Put16(b, base + 14, 1);
    Put32(b, base + 16, 1);
    Put32(b, base + 20, 0x80000000u | uint32_t(base + 24));
    Put16(b, base + 24 + 14, 1);
    Put32(b, base + 40, 0x409);
    Put32(b, base + 44, uint32_t(base + 48));
    // Directory offsets count from the section's start, but a data entry holds an address in the
    // loaded image, so va is added. With va 0x4000 and a single resource, base is 24 and the data
    // is at 0x4058.
    Put32(b, base + 48, va + uint32_t(base + 64));
    Put32(b, base + 52, uint32_t(res[i].second.size()));
    b.insert(b.end(), res[i].second.begin(), res[i].second.end());
    Pad4(b);
  }
  return b;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Probed {
  PeInfo info;
  std::vector<std::string> warnings;
};

// Collects messages of level "warning" and drops the others. Errors from Probe pass to the caller,
// which the strict cases depend on.
Probed ProbeBytes(const Bytes& file, bool strict = false) {
  Probed p;
  ProbeParams params;
  params.Strict = strict;
  params.Consumer.OnMessage = [&](std::string_view level, std::string_view msg) {
    if (level == "warning") p.warnings.emplace_back(msg);
  };
  core::io::BytesReader r(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(file.data()), file.size()));
  p.info = Probe(r, int64_t(file.size()), &params);
  return p;
}

Bytes WithRsrc(const Bytes& rsrc) {
  pe::testing::TestPE t;
  // The address must equal the va given to Rsrc, or the data entries would point outside this
  // section.
  t.sections = {pe::testing::TestSection{.name = ".rsrc", .va = 0x4000, .data = rsrc}};
  t.rsrc_va = 0x4000;
  t.rsrc_size = uint32_t(rsrc.size());
  return pe::testing::Build(t);
}

constexpr std::string_view kManifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" xmlns:asmv3="urn:schemas-microsoft-com:asm.v3" manifestVersion="1.0">
  <assemblyIdentity version="1.0.0.0" processorArchitecture="X86" name="Acme.Rocket" type="win32"/>
  <description>  Rocket game </description>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="A" version="6.0.0.0" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="B" version="1.0.0.0"/>
    </dependentAssembly>
  </dependency>
  <asmv3:trustInfo>
    <asmv3:security><asmv3:requestedPrivileges>
      <asmv3:requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>
    </asmv3:requestedPrivileges></asmv3:security>
  </asmv3:trustInfo>
</assembly>
)";

TEST(Probe, CraftedResources) {
  Bytes v = Version({Block("040904b0", {}, 0, {String("ProductName", "Rocket")})});
  // The type 3 entry carries filler bytes and must be passed over without a warning.
  Probed p = ProbeBytes(WithRsrc(Rsrc(0x4000, {{16, v}, {24, Text(kManifest)}, {3, Bytes(10, 1)}})));
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
  EXPECT_EQ(p.info.Arch, "amd64");
  EXPECT_EQ(p.info.VersionProperties.at("ProductName"), "Rocket");
  ASSERT_TRUE(p.info.AssemblyInfo);
  EXPECT_TRUE(p.info.RequiresElevation());
  // Identity members that are empty are left out, while "imports" is written as null because the
  // crafted image has no import directory. The description comes out without its outer spaces, and
  // the dependent assemblies keep the document's order.
  EXPECT_EQ(core::record::ToJSON(p.info),
            R"({"arch":"amd64","versionProperties":{"ProductName":"Rocket"},"assemblyInfo":{"identity":)"
            R"({"name":"Acme.Rocket","version":"1.0.0.0","type":"win32","processorArchitecture":"X86"},)"
            R"("description":"Rocket game","requestedExecutionLevel":"requireAdministrator"},)"
            R"("dependentAssemblies":[{"name":"A","version":"6.0.0.0","type":"win32","language":"*",)"
            R"("publicKeyToken":"6595b64144ccf1df"},{"name":"B","version":"1.0.0.0","type":"win32"}],"imports":null})");

  // Named resources are never read, manifests included.
  p = ProbeBytes(WithRsrc(Rsrc(0x4000, {{24, Text(kManifest)}}, true)));
  EXPECT_FALSE(p.info.AssemblyInfo);
}

TEST(Probe, ResourceProblemsAreWarnings) {
  struct Case {
    Bytes rsrc;
    std::string warning;  // empty: none
    std::string strict;   // the strict error
  } cases[] = {
      {Rsrc(0x4000, {{16, Version({}, 0xdeadbeef)}}), "Could not parse resources: invalid version block signature (deadbeef)",
       "while parsing resources: while parsing version block: invalid version block signature (deadbeef)"},
      {Rsrc(0x4000, {{24, Text("<assembly><oops></assembly>")}}), "Could not convert manifest to json: xml: ",
       "while parsing resources: while converting manifest to json: xml: "},
      {Bytes(8, 0), "Could not parse resources: unexpected EOF", "while parsing resources: unexpected EOF"},
  };
  // Each resource is probed twice. The lenient run must give exactly one warning and leave the
  // result's fields unset; the strict run must throw the same cause with its context in front.
  // Eight bytes are too few for a directory header, hence the unexpected EOF.
  for (const Case& c : cases) {
    Probed p = ProbeBytes(WithRsrc(c.rsrc));
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_THAT(p.warnings[0], HasSubstr(c.warning));
    EXPECT_TRUE(p.info.VersionProperties.empty());
    EXPECT_FALSE(p.info.AssemblyInfo);
    try {
      ProbeBytes(WithRsrc(c.rsrc), true);
      ADD_FAILURE() << "strict probe passed";
    } catch (const core::Error& e) {
      EXPECT_THAT(e.Message(), HasSubstr(c.strict));
    }
  }
}

TEST(Probe, ResourceWalkLimits) {
  // A directory whose one subdirectory entry points back at itself.
  Bytes loop(24, 0);
  // One numbered entry, at offset 16. Its second word is the high bit alone, a subdirectory at
  // offset 0, which is the root again, so only the depth limit ends the walk.
  Put16(loop, 14, 1);
  Put32(loop, 16, 16);
  Put32(loop, 20, 0x80000000u);
  Probed p = ProbeBytes(WithRsrc(loop));
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_THAT(p.warnings[0], HasSubstr("resource directory at offset 0 is nested deeper than 8 levels"));

  // Two entries leading to one subdirectory of 60,000 named entries.
  Bytes wide(48 + 8 * 60000, 0);
  // The root's two entries at 16 and 24 both lead to the directory at 32, whose own entries start
  // at 48.
  Put16(wide, 14, 2);
  for (int i = 0; i < 2; i++) {
    Put32(wide, 16 + 8 * size_t(i), 16);
    Put32(wide, 20 + 8 * size_t(i), 0x80000000u | 32);
  }
  Put16(wide, 32 + 12, 60000);
  // The entries are named and so never read, yet they count towards the limit. One pass over
  // 60,000 stays below 100,000; the second pass goes over it, which shows that visits are counted
  // and not distinct entries.
  for (size_t i = 0; i < 60000; i++) Put32(wide, 48 + 8 * i, 0x80000000u);
  p = ProbeBytes(WithRsrc(wide));
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_THAT(p.warnings[0], HasSubstr("resource tree holds more than 100000 entries"));
}

TEST(Probe, NeedsParams) {
  core::io::BytesReader r;
  try {
    // The source is empty too, so getting this message shows that params is checked before
    // anything is read.
    Probe(r, 0, nullptr);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "params must be set");
  }
}

TEST(XMLToJSON, Shapes) {
  struct Case {
    std::string xml;
    std::string json;
  } cases[] = {
      {"<a/>", R"({"a":""})"},
      {"<a>text</a>", R"({"a":"text"})"},
      {R"(<p:a x="1" p:y="2"><b>t</b><b>u</b><c/></p:a>)", R"({"a":{"-x":"1","-y":"2","b":["t","u"],"c":""}})"},
      {R"(<a k="v">text</a>)", R"({"a":{"#content":"text","-k":"v"}})"},
      {"<a><b><c>1</c></b><b/><b>3</b></a>", R"({"a":{"b":[{"c":"1"},"","3"]}})"},
      {"\xef\xbb\xbf<a>\n  x &amp; y\n</a>", R"({"a":"x \u0026 y"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(XMLToJSON(c.xml), c.json) << c.xml;
  for (std::string bad : {"", "<a>", "<a></b>", "text"}) EXPECT_THROW(XMLToJSON(bad), core::Error) << bad;
}

TEST(InterpretManifest, DependenciesAndLevels) {
  // Goes through XMLToJSON, so these cases also depend on the member names that the conversion
  // produces.
  auto interpret = [](std::string_view xml) {
    PeInfo info;
    InterpretManifest(XMLToJSON(xml), &info);
    return info;
  };
  PeInfo two = interpret(
      "<assembly><dependency><dependentAssembly><assemblyIdentity name='A'/></dependentAssembly></dependency>"
      "<dependency><dependentAssembly><assemblyIdentity name='B'/></dependentAssembly></dependency></assembly>");
  // Two "dependency" elements are converted to a list, which Obj does not accept, so neither is
  // recorded. Several dependentAssembly elements inside one dependency, as in kManifest, are.
  EXPECT_FALSE(two.DependentAssemblies);
  ASSERT_TRUE(two.AssemblyInfo);
  // Only an assemblyIdentity directly under the assembly counts as its own; the nested ones belong
  // to dependencies.
  EXPECT_FALSE(two.AssemblyInfo->Identity);

  PeInfo invoker = interpret(
      "<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel level='asInvoker'/>"
      "</requestedPrivileges></security></trustInfo></assembly>");
  EXPECT_EQ(invoker.AssemblyInfo->RequestedExecutionLevel, "asInvoker");
  EXPECT_FALSE(invoker.RequiresElevation());
  PeInfo highest = interpret(
      "<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel level='highestAvailable'/>"
      "</requestedPrivileges></security></trustInfo></assembly>");
  EXPECT_TRUE(highest.RequiresElevation());

  PeInfo other = interpret("<notassembly/>");
  ASSERT_TRUE(other.AssemblyInfo);
  // AssemblyInfo is set even without an "assembly" root. Its empty execution level is omitted,
  // while the empty description is written.
  EXPECT_EQ(core::record::ToJSON(*other.AssemblyInfo), R"({"identity":null,"description":""})");
  EXPECT_FALSE(PeInfo{}.RequiresElevation());
}

TEST(DecodeUTF16, Table) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes that a plain literal would end at. The pair D83D DE00 gives
  // 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, the four bytes expected. In the unpaired case the
  // literal is split because "A" would otherwise be taken as another hex digit.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"A\0B\0"s, "AB"},
      {"A\0B"s, "A"},
      {"\xe9\x00"s, "\xc3\xa9"},
      {"\x3d\xd8\x00\xde"s, "\xf0\x9f\x98\x80"},  // a surrogate pair
      {"\x3d\xd8" "A\0"s, "\xef\xbf\xbd" "A"},     // an unpaired high surrogate
      {"\x00\xde"s, "\xef\xbf\xbd"},               // a lone low surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeUTF16(c.in), c.out);
}

// Repeats the crafted cases in script form: spaces to trim, a German table to skip and a manifest
// as type 24. The Translation's 1200 is 0x04b0, the second half of the table keys.
constexpr std::string_view kVersionScript = R"(#include <winver.h>
1 VERSIONINFO
FILEVERSION 1,2,3,4
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Acme 100% Corp"
      VALUE "ProductName", "  Rocket Game  "
    END
    BLOCK "040704b0"
    BEGIN
      VALUE "CompanyName", "Acme GmbH"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
1 24 "app.manifest"
)";

TEST(Probe, RealExecutables) {
  pe::testing::Sample gui = pe::testing::BuildSample("gui.exe", true, true, std::string(kVersionScript),
                                                     {{"app.manifest", std::string(kManifest)}});
  Probed p = ProbeBytes(gui.bytes);
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
  EXPECT_EQ(p.info.Arch, "amd64");
  EXPECT_EQ(p.info.VersionProperties,
            (std::map<std::string, std::string>{{"CompanyName", "Acme 100% Corp"}, {"ProductName", "Rocket Game"}}));
  ASSERT_TRUE(p.info.AssemblyInfo);
  EXPECT_EQ(p.info.AssemblyInfo->Description, "Rocket game");
  EXPECT_TRUE(p.info.RequiresElevation());
  ASSERT_TRUE(p.info.DependentAssemblies);
  EXPECT_EQ(p.info.DependentAssemblies->size(), 2u);
  ASSERT_TRUE(p.info.Imports);
  // The list must match the one ObjdumpImports gives for the same file, order included.
  EXPECT_EQ(*p.info.Imports, pe::testing::ObjdumpImports(gui.path));

  // Built without a resource script, so the version strings and the manifest must come back empty
  // and not as errors.
  pe::testing::Sample console = pe::testing::BuildSample("console.exe", false, false, "");
  p = ProbeBytes(console.bytes);
  EXPECT_EQ(p.info.Arch, "386");
  EXPECT_TRUE(p.info.VersionProperties.empty());
  EXPECT_FALSE(p.info.AssemblyInfo);
  EXPECT_FALSE(p.info.RequiresElevation());
  EXPECT_EQ(*p.info.Imports, pe::testing::ObjdumpImports(console.path));
}

// Every truncation and every flipped bit in the resource section of a real
// file gives a result or an error, never a crash or a hang.
TEST(Probe, TruncationsAndBitFlips) {
  pe::testing::Sample gui = pe::testing::BuildSample("gui.exe", false, true, std::string(kVersionScript),
                                                     {{"app.manifest", std::string(kManifest)}});
  // Above 4096 bytes the cut moves by 7, and from there down by 1, so each length in the leading
  // part of the file, where the headers are, is tried.
  for (size_t size = gui.bytes.size(); size > 0; size -= std::min<size_t>(size, size > 4096 ? 7 : 1)) {
    // The cut gets a buffer of its own, so a read past its end leaves the buffer instead of
    // finding the rest of the file.
    Bytes cut(gui.bytes.begin(), gui.bytes.begin() + ptrdiff_t(size));
    for (bool strict : {false, true}) {
      try {
        ProbeBytes(cut, strict);
      } catch (const core::Error& e) {
        EXPECT_FALSE(e.Message().empty());
      }
    }
  }
  // Find the resource section's bytes through the reader itself.
  core::io::BytesReader r(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(gui.bytes.data()), gui.bytes.size()));
  // The sections of f keep a pointer to r, so r must stay alive as long as f is used.
  auto f = pe::NewFile(r, int64_t(gui.bytes.size()));
  pe::Section* rsrc = f->Section(".rsrc");
  ASSERT_NE(rsrc, nullptr);
  const size_t start = rsrc->Header.Offset, end = start + rsrc->StoredSize();
  int read = 0, refused = 0;
  for (size_t i = start; i < end; i++) {
    // Three of the eight bits are tried in each byte. In the last byte of a directory word, 0x80
    // is the mark for a name or a subdirectory.
    for (uint8_t bit : {0x01, 0x10, 0x80}) {
      Bytes flipped = gui.bytes;
      flipped[i] ^= bit;
      try {
        // Strict, because a lenient probe would turn resource damage into warnings and leave
        // little to count as refused.
        ProbeBytes(flipped, true);
        read++;
      } catch (const core::Error& e) {
        EXPECT_FALSE(e.Message().empty());
        refused++;
      }
    }
  }
  // Most flips in the resources still read (a version string or manifest
  // byte changes); the ones in their directory are refused.
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace cormil
