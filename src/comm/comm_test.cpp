/*
 * Drives the output layer end to end and compares the exact bytes it writes. The fixture points
 * the layer's three streams at temporary files, freezes its clock and captures the logger's lines
 * in a string, so JSON messages and prompts are read with Out() while human log lines are read
 * with Logged(). Because the layer's state is process-wide, it is reset around every test, and
 * tests that try several settings call TearDown and SetUp themselves between cases. Calls that end
 * the process run in a child, whose exit status and output are then checked.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "comm/testing.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "webrig/progress/bar.h"

namespace comm {

// A result record whose fields are not in key order.
struct TestResult {
  std::string Type;
  int64_t Size = 0;
  std::string Path;
};
VESTORIA_RECORD_DECL(TestResult);
VESTORIA_RECORD(TestResult) {
  FIELD(Type).Json("type");
  FIELD(Size).Json("size");
  // An empty Path leaves the member out of the JSON, which is why the expected result below holds
  // only "type" and "size".
  FIELD(Path).Json("path").OmitEmpty();
}

namespace {

using std::chrono::milliseconds;

// Start of the fake clock. The expected JSON lines spell this number out as their "time" member,
// so both must change together.
constexpr int64_t kUnixNow = 1700000000;

// A temporary file standing in for one standard stream.
class TempStream {
 public:
  // tmpfile() deletes the file when it is closed, so nothing is left on disk after a test.
  TempStream() : file_(std::tmpfile()) {}
  ~TempStream() { std::fclose(file_); }
  int Fd() const { return fileno(file_); }
  // Returns everything written so far. pread works with its own offset and leaves the descriptor's
  // position alone, so a test can read in the middle of the output and the next write still lands
  // at the end.
  std::string Read() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = pread(Fd(), buf, sizeof buf, off);
      // Zero is the end of the file and a negative value an error; both end the loop with what was
      // collected.
      if (n <= 0) break;
      out.append(buf, size_t(n));
      off += n;
    }
    return out;
  }

 private:
  // Owned here, so a descriptor taken from Fd() must not be used after this object is gone.
  std::FILE* file_;
};

// Standard input holding `text`.
class Input {
 public:
  explicit Input(std::string_view text) {
    if (write(file_.Fd(), text.data(), text.size()) != ssize_t(text.size())) ADD_FAILURE() << "write";
    // Writing left the shared position behind the text; without going back to the start, the
    // reader would meet the end of input at once.
    lseek(file_.Fd(), 0, SEEK_SET);
  }
  int Fd() const { return file_.Fd(); }

 private:
  TempStream file_;
};

class CommTest : public ::testing::Test {
 protected:
  // Also called by hand inside tests, so it must rebuild or clear everything a former case may
  // have touched, including the collected log and the opened addresses.
  void SetUp() override {
    ResetForTesting();
    out_ = std::make_unique<TempStream>();
    err_ = std::make_unique<TempStream>();
    // With no input set, a question meets the end of input instead of waiting for the terminal.
    input_ = std::make_unique<Input>("");
    opened_.clear();
    log_.clear();
    SetStreamsForTesting(input_->Fd(), out_->Fd(), err_->Fd());
    clock_ = std::make_shared<core::FakeClock>(core::Time::FromUnix(kUnixNow));
    SetClockForTesting(clock_);
    // Records the address instead of starting a real browser.
    SetBrowserOpenerForTesting([this](std::string_view a) { opened_.emplace_back(a); });
    core::log::SetOutput([this](std::string_view line) {
      // Lines may be logged from several threads, while the test reads log_ through Logged().
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    ResetForTesting();
    // The logger's sink captures this fixture, so it has to be replaced before the fixture is
    // destroyed.
    core::log::SetOutput(STDERR_FILENO);
  }

  void Use(const Settings& s) { Configure(s); }
  // Replacing input_ closes the previous file, so the layer must be given the new descriptor. The
  // output files stay the same, and what they hold is kept.
  void UseInput(std::string_view text) {
    input_ = std::make_unique<Input>(text);
    SetStreamsForTesting(input_->Fd(), out_->Fd(), err_->Fd());
  }
  void Advance(milliseconds d) { clock_->Advance(d); }
  std::string Out() const { return out_->Read(); }
  std::string Err() const { return err_->Read(); }
  std::string Logged() {
    std::lock_guard lock(mu_);
    return log_;
  }

  struct Child {
    int status = -1;     // exit status, or -1
    int signal = 0;      // terminating signal, or 0
  };
  // Runs `body` in a forked child that shares the streams; it must end
  // the process.
  Child RunChild(const std::function<void()>& body) {
    // Text still waiting in stdio buffers would be copied by fork and could then be written twice,
    // once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // The capturing sink would append to the child's own copy of log_, which the parent never
      // sees. The file is shared, so human log lines of a child are found in Out().
      core::log::SetOutput(out_->Fd());
      body();
      // Reached only when the body returned; 99 then fails the status checks. _exit skips exit
      // handlers and buffers inherited from the parent.
      _exit(99);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    Child c;
    // A child that ended by a signal keeps status -1, and one that exited keeps signal 0, so a
    // test can tell the two apart.
    if (WIFEXITED(wstatus)) c.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) c.signal = WTERMSIG(wstatus);
    return c;
  }

  std::unique_ptr<TempStream> out_, err_;
  std::unique_ptr<Input> input_;
  std::shared_ptr<core::FakeClock> clock_;
  std::vector<std::string> opened_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(CommTest, JsonLogLineHasSortedKeysAndDebugNeedsVerbose) {
  Use({.json = true});
  Debugf("hidden {}", 1);
  Debug("hidden");
  Logf("copied {} files", 3);
  EXPECT_EQ(Out(), R"({"level":"info","message":"copied 3 files","time":1700000000,"type":"log"})"
                   "\n");
  // JSON lines go straight to standard output and bypass the logger.
  EXPECT_EQ(Logged(), "");
}

TEST_F(CommTest, LevelFilteringByMode) {
  struct Case {
    const char* name;
    Settings settings;
    std::string level;
    std::string want;  // the human line or the JSON line; empty: nothing
  };
  const std::string json_prefix = R"({"level":")";
  auto json_line = [](const std::string& level) {
    return R"({"level":")" + level + R"(","message":"m","time":1700000000,"type":"log"})" "\n";
  };
  // Quiet drops info only in human mode; a JSON front-end still gets it. For debug lines quiet
  // wins over verbose in both modes, and warnings pass in every row that has them.
  const Case cases[] = {
      {"human info", {}, "info", "m\n"},
      {"human debug hidden", {}, "debug", ""},
      {"human debug verbose", {.verbose = true}, "debug", "m\n"},
      {"human warning", {}, "warning", "warning: m\n"},
      {"human error", {}, "error", "error: m\n"},
      {"human quiet drops info", {.quiet = true}, "info", ""},
      {"human quiet drops debug even verbose", {.quiet = true, .verbose = true}, "debug", ""},
      {"human quiet keeps warning", {.quiet = true}, "warning", "warning: m\n"},
      {"json info", {.json = true}, "info", json_line("info")},
      {"json quiet keeps info", {.quiet = true, .json = true}, "info", json_line("info")},
      {"json debug verbose", {.verbose = true, .json = true}, "debug", json_line("debug")},
      {"json quiet drops debug even verbose", {.quiet = true, .verbose = true, .json = true}, "debug", ""},
      {"json warning", {.json = true}, "warning", json_line("warning")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs empty streams, or the lines of earlier rows would still be in the output.
    TearDown();
    SetUp();
    Use(c.settings);
    Logl(c.level, "m");
    // The mode decides the channel: JSON lines are expected in Out() and human lines in Logged(),
    // with the other one empty.
    EXPECT_EQ(c.settings.json ? Out() : Logged(), c.want);
    EXPECT_EQ(c.settings.json ? Logged() : Out(), "");
  }
}

TEST_F(CommTest, JsonEscapesAndUnencodableMessages) {
  Use({.json = true});
  Log("<a & b>");
  core::record::Object bad;
  // JSON has no form for NaN, so this message cannot be encoded.
  bad.AppendUnique("value", core::record::Value(std::nan("")));
  Object("odd", core::record::Value(std::move(bad)));
  // The first newline ends the log line; the second is all that comes out for the message that
  // cannot be encoded.
  EXPECT_EQ(Out(), R"({"level":"info","message":"\u003ca \u0026 b\u003e","time":1700000000,"type":"log"})"
                   "\n\n");
}

TEST_F(CommTest, OpfAndStatfCarryTheThemeSigns) {
  Opf("Walking {}...", "dir");
  Statf("done");
  const auto& theme = quarn::state::CurrentTheme();
  // The signs are taken from the current theme, so the test does not depend on which one is
  // active.
  EXPECT_EQ(Logged(), theme.OpSign + " Walking dir...\n" + theme.StatSign + " done\n");
}

TEST_F(CommTest, ObjectSortsMembers) {
  Use({.json = true});
  core::record::Object tcp;
  tcp.AppendUnique("address", core::record::Value("127.0.0.1:13141"));
  core::record::Object msg;
  // Added before "secret" but expected after it: the added "time" and "type" and the caller's
  // members are sorted together.
  msg.AppendUnique("tcp", core::record::Value(std::move(tcp)));
  msg.AppendUnique("secret", core::record::Value("s"));
  Object("vestoria-daemon/listen-notification", core::record::Value(std::move(msg)));
  EXPECT_EQ(Out(), R"({"secret":"s","tcp":{"address":"127.0.0.1:13141"},"time":1700000000,)"
                   R"("type":"vestoria-daemon/listen-notification"})"
                   "\n");
}

TEST_F(CommTest, ResultOrPrint) {
  TestResult r{.Type = "file", .Size = 3, .Path = ""};
  int printed = 0;
  // In human mode the callback runs and nothing is written by the layer; Result, having no
  // callback, is silent.
  ResultOrPrint(r, [&] { ++printed; });
  Result(r);
  EXPECT_EQ(printed, 1);
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Logged(), "");

  Use({.json = true});
  // In JSON mode the record is sent instead and the callback is skipped, so the count stays at 1.
  ResultOrPrint(r, [&] { ++printed; });
  EXPECT_EQ(printed, 1);
  // The record keeps its declaration order inside the sorted message.
  EXPECT_EQ(Out(), R"({"time":1700000000,"type":"result","value":{"type":"file","size":3}})"
                   "\n");
}

TEST_F(CommTest, YesNoAnswers) {
  struct Case {
    const char* name;
    Settings settings;
    std::string input;
    bool want;
    std::string want_out;
    std::string want_log;  // human log lines
  };
  const std::string ask = R"({"question":"Go on?","time":1700000000,"type":"yesno"})" "\n";
  auto info = [](const std::string& m) {
    return R"({"level":"info","message":")" + m + R"(","time":1700000000,"type":"log"})" "\n";
  };
  // Only a lone "y" in either case is yes, so "yes" is no, and so are 70000 bytes of "y", being
  // over the 65536-byte limit. An undecodable JSON answer adds two info lines after the question
  // in the same stream. With assumeYes, human mode still shows the question and ignores the
  // waiting "n", whereas JSON mode sends nothing.
  const Case cases[] = {
      {"human Y CRLF", {}, "Y\r\n", true, ":: Go on? [y/N] ", ""},
      {"human y at end of input", {}, "y", true, ":: Go on? [y/N] ", ""},
      {"human yes spelled out", {}, "yes\n", false, ":: Go on? [y/N] ", ""},
      {"human empty line", {}, "\n", false, ":: Go on? [y/N] ", ""},
      {"human end of input", {}, "", false, ":: Go on? [y/N] ", ""},
      {"human line too long", {}, std::string(70000, 'y') + "\n", false, ":: Go on? [y/N] ", ""},
      {"human assume yes", {.assumeYes = true}, "n\n", true, ":: Go on? [y/N] y (--assume-yes)\n", ""},
      {"json upper-case member", {.json = true}, "{\"RESPONSE\":true}\n", true, ask, ""},
      {"json false", {.json = true}, "{\"response\":false}\n", false, ask, ""},
      {"json member absent", {.json = true}, "{\"other\":1}\n", false, ask, ""},
      {"json not json", {.json = true}, "sure\n", false,
       ask + info("Couldn't unmarshal response sure") + info("...assuming no"), ""},
      {"json wrong type", {.json = true}, "{\"response\":\"yes\"}\n", false,
       ask + info(R"(Couldn't unmarshal response {\"response\":\"yes\"})") + info("...assuming no"), ""},
      {"json assume yes", {.json = true, .assumeYes = true}, "", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Use(c.settings);
    UseInput(c.input);
    EXPECT_EQ(YesNo("Go on?"), c.want);
    EXPECT_EQ(Out(), c.want_out);
    EXPECT_EQ(Logged(), c.want_log);
  }
}

TEST_F(CommTest, YesNoReadsOneLineAtATime) {
  // The middle line is over the limit. The third question can get its "y" only if the long line
  // was consumed to its end and its remainder was not taken as the next answer.
  UseInput("n\n" + std::string(70000, 'y') + "\ny\n");
  EXPECT_FALSE(YesNo("first?"));
  EXPECT_FALSE(YesNo("too long?"));
  EXPECT_TRUE(YesNo("third?"));
}

TEST_F(CommTest, ReadAnswerTakesOneLineWithoutItsEnding) {
  // Four lines: one ended by "\r\n", an empty one, one over the limit, and a last one without a
  // newline, which still counts as an answer.
  UseInput("Owner/Game\r\n\n" + std::string(70000, 'x') + "\nlast");
  EXPECT_EQ(ReadAnswer(), "Owner/Game");
  // An empty line, an overlong line and the end of input all give the same empty string, so
  // callers cannot tell them apart.
  EXPECT_EQ(ReadAnswer(), "");
  EXPECT_EQ(ReadAnswer(), "");  // too long: consumed, answered empty
  EXPECT_EQ(ReadAnswer(), "last");
  EXPECT_EQ(ReadAnswer(), "");  // end of input
}

TEST_F(CommTest, DiefInJsonModeWritesErrorThenBailsOut) {
  // The panic setting changes nothing in JSON mode: both runs must exit with status 1 and write
  // the same text.
  for (bool panic : {false, true}) {
    SCOPED_TRACE(panic);
    TearDown();
    SetUp();
    Use({.json = true, .panic = panic});
    Child c = RunChild([] { Dief("copying {}: {}", "a", "no space"); });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(Out(), R"({"message":"copying a: no space","time":1700000000,"type":"error"})"
                     "\n");
    // Standard output carries only the JSON error; the plain text goes to standard error, so it
    // cannot disturb a reader of the messages.
    EXPECT_EQ(Err(), "bailing out: copying a: no space\n");
  }
}

TEST_F(CommTest, DieInHumanModeEndsTheBarThenExits) {
  // The child starts the bar's thread, so it must be a fresh process rather
  // than a fork of this multi-threaded one. Everything it writes goes to
  // standard error, which the death test matches: the bar erased, then the
  // message.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test binary again for this statement, so SetUp has run in the
  // child too, and the streams are redirected once more to the standard error that is matched. The
  // pattern expects 80 blanks between carriage returns, which clear the bar's line, before the
  // message.
  EXPECT_EXIT(
      {
        SetStreamsForTesting(input_->Fd(), STDERR_FILENO, STDERR_FILENO);
        core::log::SetOutput(STDERR_FILENO);
        StartProgress();
        Die("it broke");
      },
      ::testing::ExitedWithCode(1), "\r {80}\rit broke\n$");
}

TEST_F(CommTest, DieInHumanModeWithPanicAborts) {
  Use({.panic = true});
  Child c = RunChild([] { Die("it broke"); });
  // With panic set, human mode ends by a signal instead of an exit status.
  EXPECT_EQ(c.signal, SIGABRT);
  EXPECT_EQ(Out(), "it broke\n");
  // Only the beginning is compared, so whatever follows the message is left open.
  EXPECT_EQ(Err().rfind("panic: it broke", 0), 0u) << Err();
}

TEST_F(CommTest, NoticeByMode) {
  std::string long_line =
      "Run `vestoria-cli upgrade` to get it, and mind that this line is longer than sixty characters.";
  std::vector<std::string> lines = {"Current version: 1.0", "Latest version:  1.1", "", long_line};
  Notice("New version available", lines);
  // The long line breaks after "this": the words up to there take 56 columns, and a blank plus
  // "line" would make 61, over the limit of 60. The column is as wide as its widest wrapped row,
  // so the border has 56 dashes plus one for the blank on each side, 58 in all.
  EXPECT_EQ(Out(),
            "+----------------------------------------------------------+\n"
            "|                  New version available                   |\n"
            "+----------------------------------------------------------+\n"
            "| Current version: 1.0                                     |\n"
            "| Latest version:  1.1                                     |\n"
            "|                                                          |\n"
            "| Run `vestoria-cli upgrade` to get it, and mind that this |\n"
            "| line is longer than sixty characters.                    |\n"
            "+----------------------------------------------------------+\n");
  EXPECT_EQ(Logged(), "");

  TearDown();
  SetUp();
  // Quiet does not hide the notice here, since JSON mode keeps info lines.
  Use({.quiet = true, .json = true});
  Notice("Title", {"a", "b"});
  auto info = [](const std::string& m) {
    return R"({"level":"info","message":")" + m + R"(","time":1700000000,"type":"log"})" "\n";
  };
  EXPECT_EQ(Out(), info("notice: Title") + info("notice: a") + info("notice: b"));
}

TEST(WrapLineTest, Table) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> want;
  };
  // Widths are counted in columns, not bytes: the shaded blocks take 13 bytes but 5 columns and
  // fit. A text that fits keeps its double blanks, whereas one that is wrapped has them reduced to
  // one, so "a  b   c" at width 3 gives "a b" and "c".
  const Case cases[] = {
      {"", 10, {""}},
      {"fits  as is", 11, {"fits  as is"}},
      {"aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"averyveryverylongword b", 5, {"averyveryverylongword", "b"}},
      {"a  b   c", 3, {"a b", "c"}},
      {"\u2593\u2593\u2593 \u2593", 5, {"\u2593\u2593\u2593 \u2593"}},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapLine(c.text, c.width), c.want) << c.text;
}

TEST_F(CommTest, LoginByMode) {
  Login("https://example.invalid/user/oauth?a=1&b=2");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.invalid/user/oauth?a=1&b=2"});
  std::string logged = Logged();
  // Only the end of the log is compared; the banner printed before it is not checked.
  std::string want_tail =
      "\nWelcome to the Vestoria command-line tools!\n"
      "If it hasn't already, open the following link in your browser to authenticate:\n"
      "https://example.invalid/user/oauth?a=1&b=2\n"
      "\nIf you're running this on a remote server, the redirect will fail to load.\n"
      "In that case, copy the address you're redirected to, paste it below, and press enter.\n";
  // Guards the subtraction below, which would wrap around if the log were shorter than the
  // expected tail.
  ASSERT_GE(logged.size(), want_tail.size());
  EXPECT_EQ(logged.substr(logged.size() - want_tail.size()), want_tail);

  TearDown();
  SetUp();
  Use({.json = true});
  Login("https://example.invalid/?a=1&b=2");
  // In JSON mode opening the address is left to the front-end.
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(Out(), R"({"time":1700000000,"type":"login","uri":"https://example.invalid/?a=1\u0026b=2"})"
                   "\n");
}

TEST(CutLabelTest, KeepsTheLast37BytesOfLongLabels) {
  std::string label50 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  ASSERT_EQ(label50.size(), 50u);
  // 50 bytes lose the first 13, and "..." with the remaining 37 makes 40.
  EXPECT_EQ(CutLabel(label50), "..." + label50.substr(13));
  EXPECT_EQ(CutLabel(label50).size(), 40u);
  std::string label40 = label50.substr(0, 40);
  EXPECT_EQ(CutLabel(label40), label40);
  // 40 bytes are kept whole, but one more already loses the first 4, because 37 of 41 remain.
  EXPECT_EQ(CutLabel(label50.substr(0, 41)), "..." + label50.substr(4, 37));
}

// The drawn lines: the output between carriage returns.
std::vector<std::string> Draws(const std::string& out) {
  std::vector<std::string> draws;
  size_t i = 0;
  // A carriage return ends one draw and starts the next, so the search resumes on it and not
  // behind it: "\rab\rcd" gives "ab" and "cd". Text before the first one is skipped, and the last
  // draw runs to the end of the output.
  while ((i = out.find('\r', i)) != std::string::npos) {
    size_t end = out.find('\r', i + 1);
    draws.push_back(out.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1));
    if (end == std::string::npos) break;
    i = end;
  }
  return draws;
}

TEST_F(CommTest, HumanBarStartsAtTheLastFractionAnd79Columns) {
  Progress(0.5);  // no bar yet: records only
  EXPECT_EQ(Out(), "");
  StartProgress();
  ProgressLabel("label");
  // The refresher draws every 125 ms; wait for a draw with the label.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string drawn;
  // The bar is drawn from its own thread in real time, so the fake clock is no help here. The
  // deadline turns a bar that never draws into a failure instead of a hang.
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& d : Draws(Out())) {
      if (d.find("label") != std::string::npos) drawn = d;
    }
    if (!drawn.empty()) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_FALSE(drawn.empty());
  EXPECT_NE(drawn.find("  50.00% "), std::string::npos) << drawn;
  EXPECT_EQ(webrig::progress::DisplayWidth(drawn), 79) << drawn;
  EndProgress();
  std::string out = Out();
  // Ending the bar overwrites its line with 80 blanks and returns the cursor to the first column.
  EXPECT_TRUE(out.ends_with("\r" + std::string(80, ' ') + "\r"));
  EXPECT_EQ(Logged(), "");
  EndProgress();  // no bar: nothing
  EXPECT_EQ(Out(), out);
}

TEST_F(CommTest, JsonProgressAtMostEvery500ms) {
  Use({.json = true});
  StartProgress();
  std::vector<int> sent_at;  // fake milliseconds of the calls that sent
  size_t seen = 0;
  for (int t = 0; t <= 3000; t += 100) {
    Progress(0.25);
    std::string out = Out();
    // The output grows only when a call sent a message, so its size shows which calls did.
    if (out.size() > seen) sent_at.push_back(t);
    seen = out.size();
    Advance(milliseconds(100));
  }
  // More than 500 ms must have passed: the call at 500 is exactly on the limit and sends nothing,
  // the one at 600 does. Counting restarts there, so the next is 1200 and not 1100.
  EXPECT_EQ(sent_at, (std::vector<int>{600, 1200, 1800, 2400, 3000}));
  std::string first = Out().substr(0, Out().find('\n'));
  core::record::Value v = core::record::ParseJSON(first);
  EXPECT_EQ(first.substr(0, 7), R"({"bps":)");
  EXPECT_EQ(v.Find("type")->AsString(), "progress");
  EXPECT_EQ(v.Find("progress")->NumberAsDouble(), 0.25);
  EXPECT_EQ(v.Find("percentage")->NumberAsDouble(), 25);
  // The fraction never moved, so the speed is zero. The "eta" is only required to be a number.
  EXPECT_EQ(v.Find("bps")->NumberAsDouble(), 0);
  EXPECT_TRUE(v.Find("eta")->IsNumber());

  // EndProgress keeps the clock: the next bar's first call at 3100 ms is
  // only 100 ms after the last message.
  EndProgress();
  EXPECT_TRUE(Out().find('\r') == std::string::npos) << "JSON mode draws no bar";
  StartProgress();
  seen = Out().size();
  Progress(0.5);
  EXPECT_EQ(Out().size(), seen);
  // Now at 3550 ms, 550 ms after the message sent at 3000, so the next call sends again.
  Advance(milliseconds(450));
  Progress(0.6);
  EXPECT_GT(Out().size(), seen);
  EndProgress();
}

TEST_F(CommTest, StateConsumerReachesTheOutputLayer) {
  Use({.json = true});
  quarn::state::Consumer c = NewStateConsumer();
  c.Warnf("low on {}", "space");
  c.Progress(0.75);  // no bar: recorded
  c.PauseProgress();
  c.ResumeProgress();
  c.ProgressLabel("x");
  // The warning is the only output: without a bar, the progress, pause, resume and label calls
  // write nothing.
  EXPECT_EQ(Out(), R"({"level":"warning","message":"low on space","time":1700000000,"type":"log"})"
                   "\n");
  // The recorded fraction starts the next bar.
  StartProgress();
  // One millisecond past the limit that must be exceeded between messages. The check below passes
  // when either of the two calls sends the fraction.
  Advance(milliseconds(501));
  Progress(0.75);
  Advance(milliseconds(501));
  Progress(0.75);
  EXPECT_NE(Out().find(R"("progress":0.75)"), std::string::npos);
  EndProgress();
}

TEST_F(CommTest, ConcurrentLinesStayWhole) {
  Use({.json = true});
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    // The inner block ends by joining the threads, so the output is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Logf("thread {} line {} {}", t, i, std::string(100, 'x'));
      });
    }
  }
  std::string out = Out();
  size_t lines = 0, start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // A line mixed with another thread's text would not parse as a single JSON object.
    core::record::Value v = core::record::ParseJSON(out.substr(start, end - start));
    EXPECT_EQ(v.Find("type")->AsString(), "log");
    ++lines;
    start = end + 1;
  }
  // 8 threads with 200 lines each make 1600; a lost line would show here.
  EXPECT_EQ(lines, size_t(kThreads * kLines));
}

}  // namespace
}  // namespace comm
