/*
 * Pins down the usage and error texts by exact comparison, so one changed space or line break
 * fails a test. Small declares a program that mixes hidden and visible, required and optional,
 * defaulted and plain declarations. Two tests render that program or one of its commands, a third
 * formats the error that a failed parse throws, and the last builds a separate App from a table to
 * check the order of the command list.
 */
#include "core/cli/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::cli {
namespace {

// The app is bound to the addresses of this object's own fields, so a Small must not be copied or
// moved once built.
struct Small {
  Small() {
    app.Flag("json", "Enable machine-readable JSON-lines output").Short('j').Hidden().Bool(&json);
    app.Flag("verbose", "Be very chatty about what's happening").Short('v').Bool(&verbose);
    app.Flag("identity", "Path to your vestoria API token").Short('i').Default("/home/user/creds").String(&identity);
    app.Flag("quality", "Quality level").Default("1").Int(&quality);
    app.Flag("cpuprofile", "Write CPU profile to given file").String(&cpuprofile);
    app.Command("script", "Run a series of commands").Hidden().Arg("file", "File").Required().String(&file);
    app.Command("login", "Connect to your account.");
    auto& push = app.Command("push", "Upload a new build. See `vestoria-cli help push`.");
    push.Arg("src", "Directory to upload").Required().String(&src);
    push.Arg("target", "Where to push").String(&target);
    // A switch that defaults to true is listed as --[no-]fix-permissions, while --verbose, without
    // a default, keeps its plain name.
    push.Flag("fix-permissions", "Detect executables and adjust their permissions").Default("true").Bool(&fix);
    push.Flag("force-yes", "answer yes").Hidden().Bool(&fix);
    auto& oculus = app.Command("push-oculus-build", "Upload an apk.");
    // A required flag is spelled out in the command's summary, as --apk=APK, instead of being
    // folded into [<flags>].
    oculus.Flag("apk", "The apk to upload").Required().String(&apk);
    oculus.Arg("target", "Where to push").String(&target);
    app.Command("daemon", "Start a daemon").Hidden();
    app.Command("run", "Runs a command").Arg("command", "A command to run, with arguments").Strings(&words);
    // Declared after the commands, yet still a global flag, so it is listed ahead of push's own
    // flags.
    app.Flag("ignore", "Glob patterns of files to ignore when pushing or diffing").Strings(&words);
    app.HelpFlag().Short('h');
    app.Version("1.0.6").Short('V');
  }
  App app{"vestoria-cli", "Vestoria CLI Tool"};
  bool json = false, verbose = false, fix = false;
  int quality = 0;
  std::string identity, cpuprofile, file, src, target, apk;
  std::vector<std::string> words;
};

TEST(UsageTest, WholeProgramInCompactLayout) {
  Small s;
  // Help starts after 31 characters: --cpuprofile=CPUPROFILE ends at 29 and two spaces follow. The
  // --identity entry is 35 wide, so its help drops to the next line. The --ignore help breaks at
  // 79 columns, as "diffing" would pass 80. A text default is quoted, a number is not.
  EXPECT_EQ(Usage(s.app),
            "usage: vestoria-cli [<flags>] <command> [<args> ...]\n"
            "\n"
            "Vestoria CLI Tool\n"
            "\n"
            "Flags:\n"
            "  -h, --help                   Show context-sensitive help.\n"
            "  -v, --verbose                Be very chatty about what's happening\n"
            "  -i, --identity=\"/home/user/creds\"\n"
            "                               Path to your vestoria API token\n"
            "      --quality=1              Quality level\n"
            "      --cpuprofile=CPUPROFILE  Write CPU profile to given file\n"
            "      --ignore=IGNORE ...      Glob patterns of files to ignore when pushing or\n"
            "                               diffing\n"
            "  -V, --version                Show application version.\n"
            "\n"
            "Commands:\n"
            "  help [<command>...]\n"
            "    Show help.\n"
            "\n"
            "  login\n"
            "    Connect to your account.\n"
            "\n"
            "  push [<flags>] <src> [<target>]\n"
            "    Upload a new build. See `vestoria-cli help push`.\n"
            "\n"
            "  push-oculus-build --apk=APK [<target>]\n"
            "    Upload an apk.\n"
            "\n"
            "  run [<command>...]\n"
            "    Runs a command\n");
}

TEST(UsageTest, OneCommandListsItsFlagsAndArgs) {
  Small s;
  // Arguments are aligned on their own, not with the flags: "[<target>]" is the widest, so help
  // starts after 14 characters.
  EXPECT_EQ(UsageOf(s.app, "push"),
            "usage: vestoria-cli [<flags>] push [<flags>] <src> [<target>]\n"
            "\n"
            "Upload a new build. See `vestoria-cli help push`.\n"
            "\n"
            "Flags:\n"
            "  -h, --help                   Show context-sensitive help.\n"
            "  -v, --verbose                Be very chatty about what's happening\n"
            "  -i, --identity=\"/home/user/creds\"\n"
            "                               Path to your vestoria API token\n"
            "      --quality=1              Quality level\n"
            "      --cpuprofile=CPUPROFILE  Write CPU profile to given file\n"
            "      --ignore=IGNORE ...      Glob patterns of files to ignore when pushing or\n"
            "                               diffing\n"
            "  -V, --version                Show application version.\n"
            "      --[no-]fix-permissions   Detect executables and adjust their permissions\n"
            "\n"
            "Args:\n"
            "  <src>       Directory to upload\n"
            "  [<target>]  Where to push\n");
  // Hidden commands have a usage of their own when asked for.
  EXPECT_TRUE(UsageOf(s.app, "script").starts_with("usage: vestoria-cli [<flags>] script <file>\n\nRun a series"));
  EXPECT_EQ(UsageOf(s.app, "nope"), Usage(s.app));
}

TEST(UsageTest, ErrorLineThenUsageOfTheCommandReached) {
  Small s;
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::string usage_of;
  };
  // An empty usage_of stands for the whole program's usage. The first two cases fail before a
  // command is recognised; the others fail inside one and show that command's usage.
  const Case cases[] = {
      {{}, "vestoria-cli: error: command not specified", ""},
      {{"frobnicate"}, "vestoria-cli: error: expected command but got \"frobnicate\"", ""},
      {{"push"}, "vestoria-cli: error: required argument 'src' not provided", "push"},
      {{"push-oculus-build"}, "vestoria-cli: error: required flag '--apk' not provided", "push-oculus-build"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    try {
      s.app.Parse(tc.args);
      // Without this, a parse that throws nothing would pass unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const ParseError& e) {
      EXPECT_EQ(FormatError(s.app, e), tc.first_line + "\n\n" + UsageOf(s.app, tc.usage_of));
    }
  }
}

// The usage lists the table's visible commands in declaration order after
// `help`, whatever was hidden between them.
TEST(UsageTest, CommandTreeFollowsDeclarationOrder) {
  App app("vestoria-cli", "Vestoria CLI Tool");
  const char* table[] = {"login", "logout", "push", "fetch", "dl*", "cp*", "heal", "msi-info*",
                         "auditzip", "mkprotozip", "daemon*", "validate", "rediff", "list-creds*"};
  // The second round declares each name again, and the expected list still has each visible one
  // once.
  for (int round = 0; round < 2; round++) {
    for (std::string name : table) {
      bool hidden = name.back() == '*';
      if (hidden) name.pop_back();
      // The string dies at the end of each pass while a declaration holds only a view of its
      // texts, so they go through Keep.
      auto& c = app.Command(app.Keep(name), app.Keep("help of " + name));
      if (hidden) c.Hidden();
    }
  }
  std::string usage = Usage(app);
  std::vector<std::string> listed;
  // Searching from here leaves out the flag lines, which are also indented by two.
  std::size_t at = usage.find("Commands:\n");
  ASSERT_NE(at, std::string::npos);
  for (std::size_t i = at; (i = usage.find("\n  ", i)) != std::string::npos; i++) {
    if (usage[i + 3] == ' ') continue;  // help line
    // The match starts at the newline, so the name begins three characters on and runs to the
    // first space or line end: "help [<command>...]" yields "help".
    listed.push_back(usage.substr(i + 3, usage.find_first_of(" \n", i + 3) - i - 3));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"help", "login", "logout", "push", "fetch", "heal",
                                              "auditzip", "mkprotozip", "validate", "rediff"}));
}

}  // namespace
}  // namespace core::cli
