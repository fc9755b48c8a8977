/*
 * Checks the way from TOML text to manifest records and the helpers that work on those records.
 * Most tests feed text held in memory to Decode, or to ParseTOML and DecodeTree when they need the
 * tree or strict mode, while the two about reading put real files in a temporary folder and call
 * Read. Failures are compared as message text taken by ErrorOf, often the whole of it, so a change
 * in wording, order or column breaks a test here. The bounds on key parts, nesting depth and file
 * size are tried from both sides: the largest input that passes and one just beyond it.
 */
#include "endpoints/launch/manifest/manifest.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/record/json.h"
#include "endpoints/launch/manifest/decode.h"
#include "testing/error_of_test.h"
#include "testing/temp_dir_test.h"

namespace endpoints::launch::manifest {
namespace {

using testing_support::ErrorOf;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shared by the decoding, truncation and folder tests. The order of the blocks matters: in TOML,
// [actions.locales.fr] belongs to the latest [[actions]] entry, so "Jouer" is a locale of "Play".
// Moved below "Manual" it would belong to that one.
constexpr std::string_view kRealManifest = R"(# A build with two actions and a prerequisite.
[[actions]]
name = "Play"
path = "bin/game{{EXT}}"
args = ["--fullscreen", "-w"]
icon = "icon.png"
scope = "profile:me"
sandbox = true
console = false
platform = "linux"

[actions.locales.fr]
name = "Jouer"

[[actions]]
name = "Manual"
path = "https://example.invalid/manual"

[[prereqs]]
name = "vcredist-2015-x64"
)";

TEST(Manifest, DecodesEveryField) {
  bolvind::Manifest m = Decode(kRealManifest, "m.toml");
  // The ASSERT lines guard the dereferences after them: Actions and Prereqs can be unset, and a
  // failed ASSERT leaves the test at once.
  ASSERT_TRUE(m.Actions);
  ASSERT_EQ(m.Actions->size(), 2u);
  const bolvind::Action& a = *(*m.Actions)[0];
  EXPECT_EQ(a.Name, "Play");
  EXPECT_EQ(a.Path, "bin/game{{EXT}}");
  EXPECT_THAT(*a.Args, ElementsAre("--fullscreen", "-w"));
  EXPECT_EQ(a.Icon, "icon.png");
  EXPECT_EQ(a.Scope, "profile:me");
  EXPECT_TRUE(a.Sandbox);
  EXPECT_EQ(a.Platform, "linux");
  EXPECT_EQ(a.Locales.at("fr").Name, "Jouer");
  ASSERT_TRUE(m.Prereqs);
  // The JSON check that follows uses the second action, which sets just two keys, to show that
  // fields left at their defaults are not written.
  EXPECT_EQ((*m.Prereqs)[0]->Name, "vcredist-2015-x64");
  // The protocol's JSON form of the same records.
  EXPECT_EQ(core::record::ToJSON(*(*m.Actions)[1]), R"({"name":"Manual","path":"https://example.invalid/manual"})");
}

TEST(Manifest, KeysIgnoreCaseAndUnknownKeysAreIgnored) {
  // The misspelt "argz" matches no field even when case is ignored, so it is dropped without an
  // error and Args stays unset rather than becoming an empty list.
  bolvind::Manifest m = Decode("[[Actions]]\nNAME = \"x\"\nPath = \"y\"\nargz = [\"a\"]\n", "m");
  ASSERT_TRUE(m.Actions);
  EXPECT_EQ((*m.Actions)[0]->Name, "x");
  EXPECT_EQ((*m.Actions)[0]->Path, "y");
  EXPECT_FALSE((*m.Actions)[0]->Args);
  // The exact spelling wins over a folded one.
  m = Decode("[[actions]]\nname = \"folded\"\nName = \"exact\"\n", "m");
  EXPECT_EQ((*m.Actions)[0]->Name, "exact");
}

// The text sets sandbox before args, yet the report has Args first: errors do not follow the order
// of the text. Decoding goes on after the first bad value, so one run names both.
TEST(Manifest, WrongTypesAreAllReportedTogether) {
  EXPECT_EQ(ErrorOf([] { Decode("[[actions]]\nname = \"a\"\nsandbox = \"yes\"\nargs = \"one\"\n", "m"); }),
            "2 error(s) decoding:\n\n"
            "* 'Actions[0].Args' expected type '[]string', got 'string'\n"
            "* 'Actions[0].Sandbox' expected type 'bool', got 'string'");
  // No conversion: a date is not text, an integer not a bool.
  EXPECT_THAT(ErrorOf([] { Decode("[[actions]]\nname = 1979-05-27\nconsole = 1\n", "m"); }),
              HasSubstr("'Actions[0].Name' expected type 'string', got 'date-time'"));
  // Here the value of the whole key has the wrong type, so the path in the message has no index.
  EXPECT_THAT(ErrorOf([] { Decode("actions = 3\n", "m"); }), HasSubstr("'Actions' expected type"));
}

// Errors are counted by table, not by key: three unknown keys in two tables give "2 error(s)". The
// root table's path is the empty ''. Within a table the keys are sorted by byte value, so "Bad"
// comes before "argz" although the text has them the other way round.
TEST(Manifest, UnknownKeysInStrictMode) {
  bolvind::Manifest m;
  const std::string err = ErrorOf([&] {
    DecodeTree(ParseTOML("zzz = 1\n[[actions]]\nname = \"a\"\nargz = 1\nBad = 2\n", "m"), &m,
               DecodeOptions{.ReportUnknownKeys = true});
  });
  EXPECT_EQ(err, "2 error(s) decoding:\n\n* '' has invalid keys: zzz\n* 'Actions[0]' has invalid keys: Bad, argz");
  try {
    DecodeTree(ParseTOML("x = 1\n", "m"), &m, DecodeOptions{.ReportUnknownKeys = true});
  } catch (const core::Error& e) {
    EXPECT_TRUE(OnlyUnknownKeys(e));
  }
  // One wrong-typed value beside an unknown key is enough to make OnlyUnknownKeys false, so a
  // caller that tolerates unknown keys still sees the bad value.
  try {
    DecodeTree(ParseTOML("x = 1\nactions = 2\n", "m"), &m, DecodeOptions{.ReportUnknownKeys = true});
  } catch (const core::Error& e) {
    EXPECT_FALSE(OnlyUnknownKeys(e));
  }
}

TEST(Manifest, SyntaxErrorsNameTheLine) {
  EXPECT_THAT(ErrorOf([] { Decode("[[actions]]\nname = \"a\"\npath = \n", "dir/.vestoria.toml"); }),
              HasSubstr("dir/.vestoria.toml: line 3"));
}

// Inputs on which the parser library's own assertions once ended the
// program (found by the fuzz run): each is a syntax error.
TEST(Manifest, InputsTheParserAssertedOnAreSyntaxErrors) {
  // The length 7 is needed because the text holds NUL bytes: built from the pointer alone, the
  // string would end at the first one and be "[[", which is the last case of this list.
  for (std::string text : {std::string("[[\0\0]]\n", 7), std::string("[[*actions]]\nname = \"Play\"\n"),
                           std::string("x = [1, 2.5, ,]\n"), std::string("x = [1, 2.5,)-inf]\n"),
                           std::string("[[\n")}) {
    EXPECT_THAT(ErrorOf([&] { ParseTOML(text, "m"); }), HasSubstr("m: line ")) << text;
  }
}

// `n` parts joined by `sep`: "k.k.k".
std::string Parts(size_t n, std::string_view part = "k", std::string_view sep = ".") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The separator goes before each part but the first, so n parts have n - 1 separators and n =
    // 0 gives an empty string.
    if (i > 0) out += sep;
    out += part;
  }
  return out;
}

TEST(Manifest, DeepKeysAndHeadersAreSyntaxErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // 200 inline tables inside each other, each under a key of 8 parts.
  std::string open_tables = "x = { ";
  // Each round adds 20 characters (15 for the key, 5 for " = { ") after the 6 of "x = { ". The
  // 128th key thus starts at column 6 + 127 * 20 + 1 = 2547. It is also the first to pass the
  // depth bound: 1 + 127 * 8 = 1017 levels still fit, 1 + 128 * 8 = 1025 do not. Keys of 8 parts
  // stay well below the limit on parts, and the braces are left open because the depth error comes
  // first.
  for (int i = 0; i < 200; ++i) open_tables += Parts(8) + " = { ";
  const Case cases[] = {
      {Parts(50'000) + " = 1\n", "m: line 1, column 1: key with more than 128 parts"},
      {"# a game\n\n[" + Parts(50'000) + "]\n", "m: line 3, column 2: table header with more than 128 parts"},
      {"[[" + Parts(50'000) + "]]\nname = \"x\"\n", "m: line 1, column 3: table header with more than 128 parts"},
      {"a = 1\n  " + Parts(129, "\"k\"", " . ") + " = 2\n", "m: line 2, column 3: key with more than 128 parts"},
      {"a = { b = 1, " + Parts(50'000, "'k'") + " = 2 }\n", "m: line 1, column 14: key with more than 128 parts"},
      {"[" + Parts(128) + "]\n" + Parts(128) + " = 1\n" + Parts(129) + " = 1\n",
       "m: line 3, column 1: key with more than 128 parts"},
      {open_tables, "m: line 1, column 2547: keys and values nested more than 1024 levels deep"},
  };
  for (const Case& c : cases) {
    // The failure message shows the first 60 characters, as some inputs run to 100,000 and more.
    EXPECT_EQ(ErrorOf([&] { Decode(c.text, "m"); }), c.want) << c.text.substr(0, 60);
  }
}

TEST(Manifest, KeysAndNestingUpToTheBoundStillParse) {
  // The header and the first key both sit exactly at 128 parts, which nests the value 256 levels
  // deep. The 200 nested arrays of "d" add to the header's 128 levels and also stay under 1024.
  const std::string text = "[" + Parts(128) + "]\n" + Parts(128) + " = 1\n" +
                           // Dots in strings, comments and numbers are not key parts.
                           "s = \"" + Parts(500) + "\"\n" +  //
                           "t = '''\n" + Parts(500) + "\n'''\n" +  //
                           "u = \"\"\"\\\"a\"\"\"\"\"\n" +  //
                           "# " + Parts(500) + "\n" +  //
                           "f = [" + Parts(300, "1.5", ", ") + "]\n" +  //
                           "d = " + std::string(200, '[') + std::string(200, ']') + "\n";
  const core::record::Value tree = ParseTOML(text, "m");
  const core::record::Value* table = &tree;
  // Every key below the header lives in the table 128 levels down, so the lookups of "s", "t", "u"
  // and "f" start from there. The value 1 lies another 128 levels below it.
  for (int i = 0; i < 128; ++i) table = table->AsObject().Find("k");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->AsObject().Find("s")->AsString(), Parts(500));
  // TOML drops the newline right after the opening ''' and keeps the one before the closing '''.
  EXPECT_EQ(table->AsObject().Find("t")->AsString(), Parts(500) + "\n");
  // The string ends in five quotes: the last three close it and the two before them are content.
  // The scan that counts dots has to end the string at the same place as the parser, or it would
  // misread what follows.
  EXPECT_EQ(table->AsObject().Find("u")->AsString(), "\"a\"\"");
  EXPECT_EQ(table->AsObject().Find("f")->AsArray().size(), 300u);
  const core::record::Value* key = table;
  for (int i = 0; i < 128; ++i) key = key->AsObject().Find("k");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->AsInt(), 1);
}

// Letters where the parser tests for white space: after a line-ending
// backslash in a """ string, or between tokens. The sanitizers abort on
// what this did before.
TEST(Manifest, LettersWhereWhiteSpaceMayStand) {
  // The backslash at the end of a line removes the newline and the blanks after it, so the two
  // spaces go, while the multi-byte characters that follow must stay whole.
  const core::record::Value tree =
      ParseTOML("a = \"\"\"\\\n  \xc3\xa9t\xc3\xa9\"\"\"\nb = \"\"\"\\\n\xe3\x80\x81\xef\xb1\x80\"\"\"\n", "m");
  EXPECT_EQ(tree.AsObject().Find("a")->AsString(), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(tree.AsObject().Find("b")->AsString(), "\xe3\x80\x81\xef\xb1\x80");
  // Outside a string the same kind of characters are neither blanks nor part of a bare key, so
  // each text has to fail on its first line.
  for (const char* text : {"a = \xc3\xa9\n", "k\xd2\x96 = 1\n", "a = 1 \xe3\x80\x81\n", "[a \xef\xb1\x80]\n"}) {
    EXPECT_THAT(ErrorOf([&] { ParseTOML(text, "m"); }), HasSubstr("m: line 1, column ")) << text;
  }
}

// Cuts the text at each length down to one byte, through keys, strings and brackets. Either
// outcome is fine, but an exception of another type than core::Error leaves the loop and fails the
// test.
TEST(Manifest, EveryTruncationIsAnErrorOrAManifest) {
  for (size_t n = kRealManifest.size(); n > 0; --n) {
    try {
      Decode(kRealManifest.substr(0, n), "m");
    } catch (const core::Error& e) {
      EXPECT_FALSE(e.Message().empty());
    }
  }
}

TEST(Manifest, ReadFromAFolder) {
  testing_support::TempDir dir("manifest-test");
  const std::string& tmpl = dir.Path();
  EXPECT_EQ(Read(tmpl), nullptr);
  // The unnamed stream is closed at the end of the statement, so the text is on disk before Read
  // opens it.
  std::ofstream(fs::path(tmpl) / ".vestoria.toml") << kRealManifest;
  auto m = Read(tmpl);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Actions->size(), 2u);
  fs::remove(fs::path(tmpl) / ".vestoria.toml");
  // A folder under the manifest's name does exist, so Read must throw and not return null as it
  // does for a missing file.
  fs::create_directory(fs::path(tmpl) / ".vestoria.toml");
  EXPECT_THAT(ErrorOf([&] { Read(tmpl); }), HasSubstr(".vestoria.toml"));
}

TEST(Manifest, OnlyRegularFilesUpToOneMebibyteAreRead) {
  testing_support::TempDir dir("manifest-test");
  const std::string& tmpl = dir.Path();
  const fs::path file = fs::path(tmpl) / ".vestoria.toml";
  // A FIFO would block an ordinary open until a writer came.
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  EXPECT_EQ(ErrorOf([&] { Read(tmpl); }), file.string() + ": not a regular file");
  fs::remove(file);
  // The link leads to a device that never runs out of bytes, so the check has to look at what the
  // link points to and come before any reading.
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(ErrorOf([&] { Read(tmpl); }), file.string() + ": not a regular file");
  fs::remove(file);

  const fs::path real = fs::path(tmpl) / "real.toml";
  std::string text = "[[actions]]\nname = \"a\"\n#";
  // The filler continues the "#" comment, so the text stays valid TOML at exactly 1,048,576 bytes,
  // the largest size accepted. The byte appended below makes it one too many.
  text += std::string((size_t(1) << 20) - text.size(), 'x');  // 1 MiB in all
  std::ofstream(real) << text;
  fs::create_symlink(real, file);  // links are followed
  auto m = Read(tmpl);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ((*m->Actions)[0]->Name, "a");
  std::ofstream(real, std::ios::app) << "x";
  // The message names the link that Read was given, not the file behind it.
  EXPECT_EQ(ErrorOf([&] { Read(tmpl); }), file.string() + ": larger than 1 MiB, more than any manifest needs");
}

TEST(Manifest, ListActionsByPlatform) {
  bolvind::Manifest m = Decode(
      "[[actions]]\nname = \"w\"\nplatform = \"windows\"\n[[actions]]\nname = \"o\"\nplatform = \"osx\"\n"
      "[[actions]]\nname = \"any\"\n[[actions]]\nname = \"O\"\nplatform = \"OSX\"\n",
      "m");
  std::vector<std::string> names;
  // The match is exact: "OSX" is left out for the runtime "osx", while the action without a
  // platform is kept in its place.
  for (const auto& a : ListActions(m, vaska::Runtime{"osx", true})) names.push_back(a->Name);
  EXPECT_THAT(names, ElementsAre("o", "any"));
  EXPECT_TRUE(ListActions(bolvind::Manifest{}, vaska::Runtime{"linux", true}).empty());
}

TEST(Manifest, ExpandPath) {
  struct Case {
    std::string path;
    std::string platform;
    std::string want;
  };
  // An absolute path comes back as it is, placeholder included. In a relative one just the first
  // placeholder is replaced, so "b{{EXT}}" survives. Cleaning turns "./x/../y//z" into "y/z"
  // before it shows under the folder.
  const Case cases[] = {
      {"bin/game{{EXT}}", "osx", "/games/a/bin/game.app"},
      {"bin/game{{EXT}}", "windows", "/games/a/bin/game.exe"},
      {"bin/game{{EXT}}", "linux", "/games/a/bin/game"},
      {"/opt/game{{EXT}}", "windows", "/opt/game{{EXT}}"},
      {"a{{EXT}}/b{{EXT}}", "windows", "/games/a/a.exe/b{{EXT}}"},
      {"./x/../y//z", "linux", "/games/a/y/z"},
  };
  for (const Case& c : cases) {
    bolvind::Action a;
    a.Path = c.path;
    EXPECT_EQ(ExpandPath(a, vaska::Runtime{c.platform, true}, "/games/a"), c.want) << c.path;
  }
}

TEST(Manifest, GoString) {
  bolvind::Action a;
  a.Name = "Play";
  a.Path = "g";
  a.Args = std::vector<std::string>{"-x"};
  // The whole text is compared, so the order of the fields counts, and those left unset must
  // appear with their empty values, down to the nil map of Locales.
  EXPECT_EQ(GoString(a),
            "&bolvind.Action{Name:\"Play\", Path:\"g\", Icon:\"\", Args:[]string{\"-x\"}, Sandbox:false, Scope:\"\", "
            "Console:false, Platform:\"\", Locales:map[string]bolvind.ActionLocale(nil)}");
}

}  // namespace
}  // namespace endpoints::launch::manifest
