/*
 * Drives the command-line parser through whole command lines and compares the resulting fields,
 * messages and output with tables of expected values. A fixture declares a sample program whose
 * flags and arguments are bound to plain record structs, so a parse is judged by what it leaves in
 * those records. Table-driven tests build a new fixture for each line, because bound values
 * outlive a parse; the tests of repeated parsing and redeclaring reuse one fixture on purpose. The
 * fixture can also postpone declaring its commands, with counters that show when that work really
 * happens.
 */
#include "core/cli/app.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/cli/usage.h"

namespace core::cli {
namespace {

// Global flags as the program declares them once per process.
struct Globals {
  // These initial values are what a flag without a default leaves behind when it is not given, so
  // they are part of the expected results. `ignore` starts non-empty to show that given patterns
  // are added after what the field already holds.
  bool json = false, quiet = false, verbose = false, elevate = false, offline = false;
  std::string identity, address, compression, cpuprofile;
  int quality = 0;
  std::int64_t throttle = 0;
  std::vector<std::string> ignore{"default-pattern"};
  std::string script_file;
};

// Records of a few command packages.
struct Commands {
  std::string push_src, push_target;
  bool fix_permissions = false, dry_run = false, force_yes = false;
  std::string apk, oculus_target;
  bool head = false;
  std::string old_dir, new_dir, patch;
  std::vector<std::string> run_words;
  std::string run_dir;
  std::vector<std::int64_t> destiny;
  std::string transport;
  int grace = 0;
  std::string mkzip_out, mkzip_dir;
  double save_interval = 0;
  std::vector<std::string> prereqs;
  std::string platform;
  bool filter = false, no_filter = false;
};

// Owns the App together with the records its declarations point into, so bindings and targets live
// in one object. The callbacks capture `this`, which ties them to this object's address; App's
// deleted copying keeps a Program from being copied as well.
class Program {
 public:
  // `lazy`: every start-up leaves its commands to be declared on first use.
  explicit Program(bool lazy = false) : lazy_(lazy) {
    app.SetOutput([this](std::string_view text) { out += text; });
    // The mix of flags with and without a default matters to the repeated-parse test: `json` and
    // `cpuprofile` have none and carry their value into the next parse, while `identity` and
    // `simulateOffline` have one and fall back to it.
    app.Flag("json", "Enable machine-readable JSON-lines output").Short('j').Hidden().Bool(&g.json);
    app.Flag("quiet", "Hide progress indicators & other extra info").Hidden().Bool(&g.quiet);
    app.Flag("verbose", "Be very chatty about what's happening").Short('v').Bool(&g.verbose);
    app.Flag("identity", "Path to your vestoria API token").Short('i').Default("/home/k").String(&g.identity);
    app.Flag("address", "Vestoria server to talk to").Short('a').Hidden().Default("https://api.example").String(&g.address);
    app.Flag("compression", "Compression algorithm").Hidden().Default("brotli").Enum(&g.compression, {"none", "brotli", "gzip", "zstd"});
    app.Flag("quality", "Quality level").Short('q').Hidden().Default("1").Int(&g.quality);
    app.Flag("cpuprofile", "Write CPU profile to given file").Hidden().String(&g.cpuprofile);
    app.Flag("elevate", "Run as administrator").Hidden().Bool(&g.elevate);
    app.Flag("throttle", "Use less than 'throttle' Kbps").Hidden().Default("-1").Int64(&g.throttle);
    app.Flag("simulateOffline", "Simulate offline").Hidden().Default("false").Bool(&g.offline);
    // Declared once here and not in StartUp, so it stands ahead of the other commands in the usage
    // order. It has to come before StartUp: Command() runs a postponed declaring, and after
    // StartUp a lazy Program would already count one.
    app.Command("script", "Run a series of vestoria-cli commands").Hidden()
        .Arg("file", "File containing a list of commands").Required().String(&g.script_file);
    StartUp();
  }

  // What every start-up declares again.
  void StartUp() {
    // Only the commands are postponed. The flags below are declared at once in both modes, since a
    // parse must know them before it reaches any command word.
    if (lazy_) {
      app.DeclareCommandsOnUse([this] {
        declared++;
        DeclareCommands();
      });
    } else {
      DeclareCommands();
    }
    // Declaring this again binds the same field and does not clear it, so patterns gathered by
    // earlier parses survive a new start-up.
    app.Flag("ignore", "Glob patterns of files to ignore when pushing or diffing").Strings(&g.ignore);
    app.HelpFlag().Short('h');
    if (lazy_) {
      // The callable form makes the text anew each time it is shown; the counter lets a test tell
      // a line that showed the version from one that merely declared it.
      app.Version([this] {
        versions_made++;
        return std::string("1.0.6, no build date");
      }).Short('V');
    } else {
      app.Version("1.0.6, no build date").Short('V');
    }
  }

  // Binds every flag and argument to a field of `c`, so running it again on the same Program
  // points the fresh declarations at the same storage. It can be called directly or later through
  // the postponed callback with the same effect.
  void DeclareCommands() {
    // Must be a reference: the clause belongs to the App, and the arguments and flags added below
    // have to land on that stored clause. Arguments fill in declaration order, so `src` takes the
    // first positional word and `target` the second.
    auto& push = app.Command("push", "Upload a new build to Vestoria.");
    push.Arg("src", "Directory to upload").Required().String(&c.push_src);
    push.Arg("target", "Where to push").String(&c.push_target);
    push.Flag("fix-permissions", "Detect executables").Default("true").Bool(&c.fix_permissions);
    push.Flag("dry-run", "Don't push anything").Default("false").Bool(&c.dry_run);
    push.Flag("force-yes", "answer yes").Hidden().Default("false").Bool(&c.force_yes);

    auto& oculus = app.Command("push-oculus-build", "Upload a new build to Vestoria.");
    oculus.Arg("target", "Where to push").String(&c.oculus_target);
    oculus.Flag("apk", "The apk to upload").Required().String(&c.apk);

    app.Command("upgrade", "Upgrades vestoria-cli to the latest version").Alias("ugprade").Alias("update")
        .Flag("head", "Force bleeding-edge version").Default("false").Bool(&c.head);

    auto& diff = app.Command("diff", "Compute the difference between two directories");
    diff.Arg("old", "Old").Required().String(&c.old_dir);
    diff.Arg("new", "New").Required().String(&c.new_dir);
    // An optional argument with a default, unlike `target` of `push`: left out, it yields
    // "patch.pwr" instead of being cleared.
    diff.Arg("patch", "Path to write the patch file").Default("patch.pwr").String(&c.patch);

    auto& run = app.Command("run", "Runs a command").Hidden();
    // Takes all remaining positional words, so it can only be the last argument of its command;
    // with no words at all it ends up empty, which is accepted.
    run.Arg("command", "A command to run, with arguments").Strings(&c.run_words);
    run.Flag("dir", "The working directory for the command").Hidden().String(&c.run_dir);

    auto& daemon = app.Command("daemon", "Start a vestoria-daemon instance").Hidden();
    daemon.Flag("destiny-pid", "Destiny PIDs").Int64s(&c.destiny);
    daemon.Flag("transport", "Which transport to use").Default("http").Enum(&c.transport, {"http", "tcp"});
    daemon.Flag("p2p-grace-period", "Grace period").Default("5").Int(&c.grace);

    auto& mkzip = app.Command("mkzip", "(Advanced) Create a .zip file").Hidden();
    mkzip.Arg("out", "Output file").Required().String(&c.mkzip_out);
    mkzip.Arg("dir", "Directory to compress").Required().ExistingDir(&c.mkzip_dir);

    app.Command("apply2", "Apply a patch, resumably")
        .Flag("save-interval", "Save interval").Default("2").Float64(&c.save_interval);

    app.Command("test-prereqs", "Download and install prereqs").Hidden()
        .Arg("prereqs", "Which prereqs to install").Strings(&c.prereqs);

    // The default "" is not one of the listed values. It is applied as it stands when the flag is
    // absent, whereas an explicit `--platform=` is checked against the list and refused.
    app.Command("validate", "Validate a build folder")
        .Flag("platform", "Platform to validate for").Default("").Enum(&c.platform, {"linux", "osx", "windows"});

    // Two switches whose names collide under negation: `--no-filter` could mean "filter off" or
    // the second flag. The tests expect the exact name to win, so both must stay declared for that
    // case to mean anything.
    auto& configure = app.Command("configure", "(Advanced) Look for launchables in a directory").Hidden();
    configure.Flag("filter", "A switch whose negation is another flag").Default("true").Bool(&c.filter);
    configure.Flag("no-filter", "Do not filter at all").Default("false").Bool(&c.no_filter);
  }

  // Takes a vector so that callers can pass a braced list; App::Parse wants a span, and the
  // parameter keeps the words alive for the whole call.
  ParseResult Parse(std::vector<std::string> args) { return app.Parse(args); }

  // The message of the ParseError the line gives, or "" when it parses.
  std::string ErrorOf(std::vector<std::string> args, std::string* command = nullptr) {
    // `command` is written only when a ParseError is caught. A caller that presets it to a value
    // no command has can therefore tell "refused before any command" (empty) from "not refused"
    // (unchanged).
    try {
      app.Parse(args);
    } catch (const ParseError& e) {
      if (command != nullptr) *command = e.Command();
      return e.Message();
    }
    return "";
  }

  App app{"vestoria-cli", "Vestoria CLI Tool"};
  Globals g;
  Commands c;
  std::string out;
  int declared = 0;  // lazy: times the commands were declared
  int versions_made = 0;  // lazy: times the version text was made

 private:
  bool lazy_;
};

struct RunCase {
  std::vector<std::string> args;
  std::string command;
  // May be null for a line where the selected command is the whole expectation; the loop tests it
  // before calling, as calling an empty std::function throws.
  std::function<void(const Globals&, const Commands&)> check;
};

TEST(ParseTest, CommandLinesSelectCommandsAndFillValues) {
  const RunCase cases[] = {
      {{"push", "dir"}, "push", [](const Globals& g, const Commands& c) {
         EXPECT_EQ(c.push_src, "dir");
         EXPECT_EQ(c.push_target, "");
         EXPECT_TRUE(c.fix_permissions);  // default true
         EXPECT_FALSE(c.dry_run);
         EXPECT_EQ(g.identity, "/home/k");
         EXPECT_EQ(g.compression, "brotli");
         EXPECT_EQ(g.quality, 1);
         EXPECT_EQ(g.throttle, -1);
       }},
      // Flags before and after the command, every value form.
      {{"-j", "--quality", "9", "push", "--compression=zstd", "dir", "me/game:win", "-i", "/k"}, "push",
       [](const Globals& g, const Commands& c) {
         EXPECT_TRUE(g.json);
         EXPECT_EQ(g.quality, 9);
         EXPECT_EQ(g.compression, "zstd");
         EXPECT_EQ(g.identity, "/k");
         EXPECT_EQ(c.push_target, "me/game:win");
       }},
      {{"-q3", "push", "d"}, "push", [](const Globals& g, const Commands&) { EXPECT_EQ(g.quality, 3); }},
      {{"-vjq", "7", "push", "d"}, "push", [](const Globals& g, const Commands&) {
         // In `-vjq 7` the letters v and j are switches and take no value, so reading goes on to
         // q, which needs one; the bundle ends there and the next word, 7, becomes the quality.
         EXPECT_TRUE(g.verbose);
         EXPECT_TRUE(g.json);
         EXPECT_EQ(g.quality, 7);
       }},
      // A value is taken as it stands, even with a leading dash.
      {{"--throttle", "-5", "--identity=", "push", "d"}, "push", [](const Globals& g, const Commands&) {
         EXPECT_EQ(g.throttle, -5);
         // `--identity=` gives an empty value, which differs from not giving the flag: the default
         // "/home/k" is not put in its place.
         EXPECT_EQ(g.identity, "");
       }},
      {{"push", "--no-fix-permissions", "--dry-run", "--force-yes", "d"}, "push",
       [](const Globals&, const Commands& c) {
         EXPECT_FALSE(c.fix_permissions);
         EXPECT_TRUE(c.dry_run);
         EXPECT_TRUE(c.force_yes);  // hidden, still accepted
       }},
      {{"push", "--fix-permissions=false", "d"}, "push",
       [](const Globals&, const Commands& c) { EXPECT_FALSE(c.fix_permissions); }},
      // Aliases answer with the command's own name.
      {{"ugprade", "--head"}, "upgrade", [](const Globals&, const Commands& c) { EXPECT_TRUE(c.head); }},
      {{"update"}, "upgrade", nullptr},
      {{"diff", "a", "b"}, "diff", [](const Globals&, const Commands& c) { EXPECT_EQ(c.patch, "patch.pwr"); }},
      {{"diff", "a", "b", "p.pwr"}, "diff", [](const Globals&, const Commands& c) { EXPECT_EQ(c.patch, "p.pwr"); }},
      // The rest-of-line argument; "--" makes later words positional.
      {{"run", "echo", "a", "--", "--elevate", "-x"}, "run", [](const Globals& g, const Commands& c) {
         // The first `--` is consumed and does not appear among the words. `--elevate` after it is
         // a known global flag, yet it is kept as plain text and the switch stays off.
         EXPECT_EQ(c.run_words, (std::vector<std::string>{"echo", "a", "--elevate", "-x"}));
         EXPECT_FALSE(g.elevate);
       }},
      {{"--elevate", "run", "--dir", "/tmp", "ls"}, "run", [](const Globals& g, const Commands& c) {
         EXPECT_TRUE(g.elevate);
         EXPECT_EQ(c.run_dir, "/tmp");
         EXPECT_EQ(c.run_words, std::vector<std::string>{"ls"});
       }},
      {{"run"}, "run", [](const Globals&, const Commands& c) { EXPECT_TRUE(c.run_words.empty()); }},
      {{"--", "run", "-v"}, "run", [](const Globals& g, const Commands& c) {
         // Ending the flags before the command does not end the search for a command: `run` is
         // still taken as its name, and `-v` then falls to its rest-of-line argument.
         EXPECT_FALSE(g.verbose);
         EXPECT_EQ(c.run_words, std::vector<std::string>{"-v"});
       }},
      {{"daemon", "--destiny-pid", "12", "--destiny-pid=-3", "--transport", "tcp"}, "daemon",
       [](const Globals&, const Commands& c) {
         // Both value forms add to the same list in the order given, so 12 comes first and -3
         // second.
         EXPECT_EQ(c.destiny, (std::vector<std::int64_t>{12, -3}));
         EXPECT_EQ(c.transport, "tcp");
         EXPECT_EQ(c.grace, 5);
       }},
      {{"apply2", "--save-interval", "0.25"}, "apply2",
       [](const Globals&, const Commands& c) { EXPECT_DOUBLE_EQ(c.save_interval, 0.25); }},
      {{"apply2"}, "apply2", [](const Globals&, const Commands& c) { EXPECT_DOUBLE_EQ(c.save_interval, 2); }},
      {{"test-prereqs", "a", "b"}, "test-prereqs",
       [](const Globals&, const Commands& c) { EXPECT_EQ(c.prereqs, (std::vector<std::string>{"a", "b"})); }},
      // An empty default outside the enumeration stands for "not given".
      {{"validate"}, "validate", [](const Globals&, const Commands& c) { EXPECT_EQ(c.platform, ""); }},
      {{"validate", "--platform", "osx"}, "validate",
       [](const Globals&, const Commands& c) { EXPECT_EQ(c.platform, "osx"); }},
      {{"mkzip", "o.zip", "."}, "mkzip", [](const Globals&, const Commands& c) { EXPECT_EQ(c.mkzip_dir, "."); }},
      {{"--ignore", "*.pdb", "--ignore=*.tmp", "script", "f.txt"}, "script", [](const Globals& g, const Commands&) {
         // No default is declared for this flag, so the two given patterns are added to the
         // initial entry: one entry before the parse, three after it.
         EXPECT_EQ(g.ignore, (std::vector<std::string>{"default-pattern", "*.pdb", "*.tmp"}));
         EXPECT_EQ(g.script_file, "f.txt");
       }},
      // A flag named no-... is itself before it is a negation.
      {{"configure", "--no-filter"}, "configure", [](const Globals&, const Commands& c) {
         // `--no-filter` matches the second flag by its full name, so `filter` is untouched by it
         // and receives its default, true.
         EXPECT_TRUE(c.no_filter);
         EXPECT_TRUE(c.filter);
       }},
      {{"configure", "--no-no-filter", "--filter=0"}, "configure", [](const Globals&, const Commands& c) {
         // Here no flag is called `no-no-filter`, so the first `no-` is read as a negation of
         // `no-filter`. The 0 in `--filter=0` is accepted as false.
         EXPECT_FALSE(c.no_filter);
         EXPECT_FALSE(c.filter);
       }},
      {{"push", "-q", "2", "d"}, "push", [](const Globals& g, const Commands&) { EXPECT_EQ(g.quality, 2); }},
  };
  for (const RunCase& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    // A new Program for each line keeps fields written by one case from satisfying the next.
    Program p;
    ParseResult r;
    try {
      r = p.Parse(tc.args);
    } catch (const ParseError& e) {
      ADD_FAILURE() << e.Message();
      // Without a result the checks below would only add misleading failures, so the loop moves on
      // to the next line.
      continue;
    }
    EXPECT_EQ(r.action, Action::kRun);
    EXPECT_EQ(r.command, tc.command);
    if (tc.check) tc.check(p.g, p.c);
    EXPECT_EQ(p.out, "");
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
  std::string command;  // the command reached
};

TEST(ParseTest, RefusedCommandLines) {
  // A regular file is needed to get past the "does not exist" refusal and reach "is not a
  // directory". It is made before the table because a row uses its path both as a word and inside
  // the expected message.
  std::string file = std::filesystem::temp_directory_path() / "h5-cli-test-file";
  { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // Short flags are reported by their long name when the flag is known (`-q` gives '--quality')
  // and as typed when it is not. The integer limits depend on the bound type: 3000000000 is above
  // the 32-bit maximum 2147483647, while the throttle needs a number beyond 9223372036854775807 to
  // be refused. The command column holds the command's own name, so `update now` reports
  // "upgrade".
  const ErrorCase cases[] = {
      {{}, "command not specified", ""},
      {{"-v", "--json"}, "command not specified", ""},
      {{"pus"}, "expected command but got \"pus\"", ""},
      {{"say \"hi\"\n"}, "expected command but got \"say \\\"hi\\\"\\n\"", ""},
      {{"--xyz", "push"}, "unknown long flag '--xyz'", ""},
      {{"push", "--xyz=1", "d"}, "unknown long flag '--xyz'", "push"},
      {{"-x"}, "unknown short flag '-x'", ""},
      {{"-vx"}, "unknown short flag '-x'", ""},
      // A command's flags are unknown before its name.
      {{"--head", "upgrade"}, "unknown long flag '--head'", ""},
      // --no- only negates switches.
      {{"--no-identity", "push", "d"}, "unknown long flag '--no-identity'", ""},
      {{"--no-json=1", "push"}, "flag '--no-json' does not take a value", ""},
      {{"push", "d", "--identity"}, "expected a value for flag '--identity'", "push"},
      {{"-q"}, "expected a value for flag '--quality'", ""},
      {{"--quality", "abc", "push", "d"}, "flag '--quality': expected an integer but got 'abc'", ""},
      {{"-q", "3000000000", "push", "d"}, "flag '--quality': integer '3000000000' is out of range", ""},
      {{"--throttle=99999999999999999999"}, "flag '--throttle': integer '99999999999999999999' is out of range", ""},
      {{"--throttle=0x10"}, "flag '--throttle': expected an integer but got '0x10'", ""},
      {{"--compression", "xz"}, "flag '--compression': expected one of none, brotli, gzip, zstd but got 'xz'", ""},
      {{"--json=maybe"}, "flag '--json': expected true or false but got 'maybe'", ""},
      {{"apply2", "--save-interval", "nan"}, "flag '--save-interval': expected a number but got 'nan'", "apply2"},
      {{"daemon", "--transport", "udp"}, "flag '--transport': expected one of http, tcp but got 'udp'", "daemon"},
      {{"validate", "--platform="}, "flag '--platform': expected one of linux, osx, windows but got ''", "validate"},
      {{"push"}, "required argument 'src' not provided", "push"},
      {{"push-oculus-build", "t"}, "required flag '--apk' not provided", "push-oculus-build"},
      {{"push", "a", "b", "c"}, "unexpected argument 'c'", "push"},
      {{"update", "now"}, "unexpected argument 'now'", "upgrade"},
      {{"mkzip", "o.zip", "/nonexistent-h5"}, "argument 'dir': path '/nonexistent-h5' does not exist", "mkzip"},
      {{"mkzip", "o.zip", file}, "argument 'dir': '" + file + "' is not a directory", "mkzip"},
      {{"help", "nope"}, "expected command but got \"nope\"", ""},
      {{"help", "push", "extra"}, "unexpected argument 'extra'", "push"},
  };
  for (const ErrorCase& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    Program p;
    // Taken before the parse, when even the defaults are not yet in the fields: identity is still
    // empty and quality 0. Equality afterwards thus shows that a refused line applies neither its
    // given values nor the defaults, as in `-vx`, where `-v` was already read.
    Globals before = p.g;
    // No row expects "unset", so a match with the expected command, often empty, proves that the
    // error really supplied it.
    std::string command = "unset";
    EXPECT_EQ(p.ErrorOf(tc.args, &command), tc.message);
    EXPECT_EQ(command, tc.command);
    // A refused line writes nothing.
    EXPECT_EQ(p.g.json, before.json);
    EXPECT_EQ(p.g.verbose, before.verbose);
    EXPECT_EQ(p.g.identity, before.identity);
    EXPECT_EQ(p.g.quality, before.quality);
    // The parser does not print the error itself; the text travels in the exception and the caller
    // formats it.
    EXPECT_EQ(p.out, "");
  }
  std::filesystem::remove(file);
}

// The script command parses line after line on one App, declaring the
// commands again before each line.
TEST(ParseTest, RepeatedParsesKeepOrResetValuesAsDeclared) {
  Program p;
  p.Parse({"--json", "--simulateOffline", "--cpuprofile", "/tmp/prof", "-i", "/k1", "--ignore", "a", "script", "s"});
  EXPECT_TRUE(p.g.json);
  EXPECT_TRUE(p.g.offline);
  EXPECT_EQ(p.g.identity, "/k1");

  // Declares the commands, `ignore`, help and version again, as before a script's next line. The
  // other global flags keep their first declaration, and no field is reset by this step; changes
  // show up only through the next parse.
  p.StartUp();
  p.Parse({"--compression", "none", "--ignore", "b", "push", "d", "t"});
  EXPECT_TRUE(p.g.json);                  // no default: stays on
  EXPECT_FALSE(p.g.offline);              // default false: reset
  EXPECT_EQ(p.g.identity, "/home/k");     // default taken again
  EXPECT_EQ(p.g.cpuprofile, "/tmp/prof");  // no default: keeps its last value
  EXPECT_EQ(p.g.compression, "none");
  EXPECT_EQ(p.c.push_target, "t");
  EXPECT_EQ(p.g.ignore, (std::vector<std::string>{"default-pattern", "a", "b"}));

  p.StartUp();
  // `json` has no default, so leaving it out would keep it on from the first line; the negated
  // form is what turns it off.
  p.Parse({"--no-json", "push", "d"});
  EXPECT_FALSE(p.g.json);
  EXPECT_EQ(p.g.compression, "brotli");
  EXPECT_EQ(p.c.push_target, "");  // optional argument without default: cleared
  // Neither this start-up nor this parse adds a pattern, so the list stays at the three entries
  // collected before.
  EXPECT_EQ(p.g.ignore.size(), 3u);

  // Repeatable with a default: this parse's values, or the default.
  std::vector<std::string> names;
  p.app.Command("names", "Names").Flag("name", "A name").Default("x").Strings(&names);
  p.Parse({"names", "--name", "a", "--name", "b"});
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // With a default declared, the list starts over in each parse: a and b are dropped and only c
  // remains. `ignore`, which has no default, would have kept growing instead.
  p.Parse({"names", "--name", "c"});
  EXPECT_EQ(names, std::vector<std::string>{"c"});
  p.Parse({"names"});
  EXPECT_EQ(names, std::vector<std::string>{"x"});
}

TEST(ParseTest, RedeclaringReplacesInPlace) {
  Program p;
  // The full usage text is compared, so a duplicated entry or a changed order after the repeated
  // start-ups would show up as a difference.
  std::string usage_before = Usage(p.app);
  p.StartUp();
  p.StartUp();
  EXPECT_EQ(Usage(p.app), usage_before);

  // The later declaration's help, flags and binding win; the place stays.
  bool fresh = false;
  std::string target;
  auto& push = p.app.Command("push", "Push, redeclared");
  push.Flag("fresh", "A new flag").Bool(&fresh);
  push.Arg("target", "Target").Required().String(&target);
  // `--dry-run` belonged to the earlier declaration. Redeclaring starts the clause empty, so
  // anything not declared again is unknown.
  EXPECT_EQ(p.ErrorOf({"push", "--dry-run", "x"}), "unknown long flag '--dry-run'");
  EXPECT_EQ(p.Parse({"push", "--fresh", "x"}).command, "push");
  EXPECT_TRUE(fresh);
  EXPECT_EQ(target, "x");
  std::string usage = Usage(p.app);
  EXPECT_NE(usage.find("  push [<flags>] <target>\n    Push, redeclared\n"), std::string::npos) << usage;
  // `push` was redeclared last but must still be listed before `upgrade`, where its first
  // declaration put it.
  EXPECT_LT(usage.find("push [<flags>]"), usage.find("upgrade"));

  // A flag declared again keeps its place and takes the new binding.
  std::vector<std::string> other;
  p.app.Flag("ignore", "Other help").Strings(&other);
  p.Parse({"--ignore", "z", "update"});
  EXPECT_EQ(other, std::vector<std::string>{"z"});
  // The old target gets nothing once the flag is bound elsewhere; it still holds just its initial
  // entry.
  EXPECT_EQ(p.g.ignore, std::vector<std::string>{"default-pattern"});
  usage = Usage(p.app);
  std::size_t ignore_at = usage.find("--ignore=IGNORE ...");
  ASSERT_NE(ignore_at, std::string::npos) << usage;
  // Cuts the text from the flag up to the end of its line, so the check below cannot be satisfied
  // by help text that belongs to another flag.
  std::string line = usage.substr(ignore_at, usage.find('\n', ignore_at) - ignore_at);
  EXPECT_TRUE(line.ends_with(" Other help")) << line;
  EXPECT_LT(ignore_at, usage.find("--version"));

  // An alias dropped by the new declaration no longer answers.
  p.app.Command("upgrade", "Upgrades");
  EXPECT_EQ(p.ErrorOf({"ugprade"}), "expected command but got \"ugprade\"");
}

TEST(ParseTest, HelpAndVersionAreShownNotRun) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string command;
    std::string out;  // expected output, empty: the usage of `command`
  };
  // Supplies the expected usage texts and is never parsed with, so the lines under test cannot
  // influence what they are compared to.
  Program reference;
  const Case cases[] = {
      {{"--help"}, Action::kHelpShown, "", ""},
      {{"-h", "push"}, Action::kHelpShown, "", ""},
      {{"help"}, Action::kHelpShown, "", ""},
      {{"push", "-h"}, Action::kHelpShown, "push", ""},
      {{"push", "-vh"}, Action::kHelpShown, "push", ""},
      // Missing required values do not stop the help.
      {{"push-oculus-build", "--help"}, Action::kHelpShown, "push-oculus-build", ""},
      {{"help", "push"}, Action::kHelpShown, "push", ""},
      {{"-v", "help", "ugprade"}, Action::kHelpShown, "upgrade", ""},
      {{"help", "daemon"}, Action::kHelpShown, "daemon", ""},
      {{"-V"}, Action::kVersionShown, "", "1.0.6, no build date\n"},
      {{"push", "--version", "--bogus"}, Action::kVersionShown, "push", "1.0.6, no build date\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    Program p;
    ParseResult r = p.Parse(tc.args);
    EXPECT_EQ(r.action, tc.action);
    EXPECT_EQ(r.command, tc.command);
    // An empty command name asks for the whole program's usage. That is the expectation for `-h
    // push` too: help stops the parse at once, before `push` is reached.
    EXPECT_EQ(p.out, tc.out.empty() ? UsageOf(reference.app, tc.command) : tc.out);
    // In `push -vh` the `-v` is read before the help stops the line, yet its field must stay false
    // because values are written only for a line that runs.
    EXPECT_FALSE(p.g.verbose);  // nothing is written
  }
}

// Commands declared and the version text made on first use: a line that
// stops at --version declares none, only that line makes the text; every
// other line sees the same commands, usage and errors as when they are
// declared at once.
TEST(ParseTest, CommandsAreDeclaredWhenFirstNeeded) {
  struct Case {
    std::vector<std::string> args;
    int declared;
    int versions_made;  // the version text is made only to be shown
  };
  const Case cases[] = {
      {{"-V"}, 0, 1},
      {{"--json", "--version", "push"}, 0, 1},
      {{"-jV"}, 0, 1},
      {{"help"}, 1, 0},
      {{"-h"}, 1, 0},
      {{"help", "upgrade"}, 1, 0},
      {{"push", "src"}, 1, 0},
      {{"push", "-V"}, 1, 1},
      {{"ugprade", "--head"}, 1, 0},
      {{}, 1, 0},                   // "command not specified", and the usage
      {{"--bogus", "-V"}, 1, 0},    // the error's usage lists the commands
      {{"nosuch"}, 1, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    // The same line goes through both modes, so the eager Program serves as the expected result
    // for everything except the two counters.
    Program eager;
    Program lazy(true);
    EXPECT_EQ(lazy.declared, 0);
    std::string eager_error, lazy_error;
    ParseResult eager_result, lazy_result;
    try {
      eager_result = eager.Parse(tc.args);
    } catch (const ParseError& e) {
      // Formatting the error builds a usage, which in the lazy Program may be what triggers the
      // declaring. It therefore has to happen before the counters are read: `--bogus -V` expects
      // one declaring.
      eager_error = FormatError(eager.app, e);
    }
    try {
      lazy_result = lazy.Parse(tc.args);
    } catch (const ParseError& e) {
      lazy_error = FormatError(lazy.app, e);
    }
    // Must be read before the Usage call below, which needs the commands and would raise the count
    // of a version-only line from 0 to 1.
    EXPECT_EQ(lazy.declared, tc.declared);
    EXPECT_EQ(lazy.versions_made, tc.versions_made);
    EXPECT_EQ(lazy_error, eager_error);
    EXPECT_EQ(lazy_result.action, eager_result.action);
    EXPECT_EQ(lazy_result.command, eager_result.command);
    EXPECT_EQ(lazy.out, eager.out);
    EXPECT_EQ(lazy.c.push_src, eager.c.push_src);
    EXPECT_EQ(lazy.c.head, eager.c.head);
    // Declared once, then kept.
    EXPECT_EQ(Usage(lazy.app), Usage(eager.app));
    // Holds for every row: either the line already ran the declaring and Usage did not repeat it,
    // or Usage ran it for the first time.
    EXPECT_EQ(lazy.declared, 1);
  }

  // A start-up before the last one's commands were needed replaces its
  // declaring; the later one runs, once.
  Program p(true);
  // The constructor has already left one declaring pending. This second one takes its place
  // instead of queueing behind it, so the parse below brings the count to 1, not 2.
  p.StartUp();
  EXPECT_EQ(p.Parse({"push", "a"}).command, "push");
  EXPECT_EQ(p.declared, 1);
  // The previous declaring has been used up by now, so this one is new work, and the next line
  // that needs a command raises the count to 2.
  p.StartUp();
  EXPECT_EQ(p.Parse({"diff", "a", "b"}).command, "diff");
  EXPECT_EQ(p.declared, 2);
  EXPECT_EQ(p.c.patch, "patch.pwr");
}

// Kept at namespace scope because the default is supplied by a plain function, which cannot
// capture a counter of the test.
int defaults_made = 0;
// Returns text, as a plain default would be written; the flag's integer binding turns "4" into 4.
std::string MadeDefault() {
  defaults_made++;
  return "4";
}

// A default made on use is asked for only by its command's usage and by a
// parse that reaches its command, and then holds like a plain default.
TEST(ParseTest, DefaultMadeOnUseIsAppliedWhenItsCommandRuns) {
  App app("vestoria-cli", "Vestoria CLI Tool");
  std::string out;
  app.SetOutput([&out](std::string_view text) { out += text; });
  int partitions = 0;
  app.Command("rediff", "Optimize a patch").Flag("partitions", "Number of partitions").DefaultFrom(&MadeDefault).Int(&partitions);
  app.Command("other", "Another command");
  // Counting starts after the declarations, so the checks below measure only what the parses and
  // usages ask for.
  defaults_made = 0;

  const std::vector<std::string> other = {"other"};
  const std::vector<std::string> help = {"help"};
  app.Parse(other);
  app.Parse(help);
  // Neither running another command nor showing the whole program's usage needs this flag's
  // default, and the bound field is left at 0.
  EXPECT_EQ(defaults_made, 0);
  EXPECT_EQ(partitions, 0);

  const std::vector<std::string> run = {"rediff"};
  EXPECT_EQ(app.Parse(run).command, "rediff");
  EXPECT_EQ(partitions, 4);
  const std::vector<std::string> given = {"rediff", "--partitions=7"};
  app.Parse(given);
  EXPECT_EQ(partitions, 7);
  // The field holds 7 from the line before, so getting 4 back shows that the made default is
  // applied anew whenever the flag is not given.
  app.Parse(run);
  EXPECT_EQ(partitions, 4);

  // The usage shows the made default as the flag's value. The trailing space in the searched text
  // marks the end of the number, so a value such as 40 would not match.
  EXPECT_NE(UsageOf(app, "rediff").find("--partitions=4 "), std::string::npos);
}

}  // namespace
}  // namespace core::cli
