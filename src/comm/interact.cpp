/*
 * Puts questions, notices and the login request to the user, as prompts and tables for a person or
 * as messages in JSON mode. Answers are read one line at a time under a shared length limit, and
 * one that is missing or unusable becomes no or an empty string. Login only sends a message;
 * PrintLoginPrompt is its human form and passes the address to a replaceable opener, by default a
 * child process that is remembered and reaped at a later start.
 */
#include "comm/interact.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "comm/output.h"
#include "comm/state_impl.h"
#include "comm/table.h"
#include "comm/testing.h"
#include "core/error.h"
#include "core/log.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "webrig/progress/bar.h"

extern char** environ;

namespace comm {

namespace {

// The answer to a "yesno" message.
struct YesNoResponse {
  // Stays false when the answer has no such member, so {"other":1} means no.
  bool Response = false;
};
VESTORIA_RECORD_DECL(YesNoResponse);
VESTORIA_RECORD(YesNoResponse) { FIELD(Response); }

// Longest answer line read; longer ones count as no.
constexpr size_t kMaxAnswerBytes = 64 * 1024;
// Notice cells are wrapped to this many characters.
constexpr size_t kNoticeWidth = 60;

// Shown first by the login prompt.
constexpr std::string_view kBanner[] = {
    "+------------------------------------------+",
    "|                                          |",
    "|          V  E  S  T  O  R  I  A          |",
    "|                                          |",
    "+------------------------------------------+",
};

// Openers started so far and not yet reaped. An opener may linger while a
// browser starts, so none is waited for: each start reaps those that have
// ended, and the kernel takes the rest when the process ends.
struct Openers {
  std::mutex mu;
  std::vector<pid_t> running;
};

Openers& StartedOpeners() {
  // Allocated once and not deleted, so a thread still running during process exit finds a live
  // mutex.
  static Openers* openers = new Openers();
  return *openers;
}

// The caller must hold o.mu.
void ReapEndedOpeners(Openers& o) {
  std::erase_if(o.running, [](pid_t pid) {
    int status = 0;
    pid_t r;
    // WNOHANG makes this return 0 at once for an opener still running, which then stays in the
    // list. Only an interrupted call is repeated.
    while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return r != 0;  // ended, or no longer ours
  });
}

// Opens `address` with the desktop's opener, without a shell, detached
// from our standard streams. Failures are ignored.
void SpawnBrowser(std::string_view address) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  // The opener must neither take the user's answer from standard input nor mix its own text into
  // the output.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  std::string program = "xdg-open";
  // The argument array needs writable, null-terminated text, which a string_view does not promise.
  std::string arg(address);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  Openers& openers = StartedOpeners();
  std::lock_guard<std::mutex> lock(openers.mu);
  ReapEndedOpeners(openers);
  // The pid is meaningful only after a successful start. Ended openers are reaped either way.
  if (rc == 0) openers.running.push_back(pid);
}

struct Opener {
  std::mutex mu;
  std::function<void(std::string_view)> open;  // null: SpawnBrowser
};

Opener& BrowserOpener() {
  static Opener* o = new Opener();  // never destroyed
  return *o;
}

void OpenBrowser(std::string_view address) {
  std::function<void(std::string_view)> open;
  {
    Opener& o = BrowserOpener();
    std::lock_guard lock(o.mu);
    // Copied so that the call runs without the lock: a slow opener blocks nobody, and one that
    // replaces the opener does not deadlock.
    open = o.open;
  }
  if (open) {
    open(address);
  } else {
    SpawnBrowser(address);
  }
}

bool HumanYesNo(std::string_view question) {
  detail::WriteOut(fmt::format(":: {} [y/N] ", question));
  if (GetSettings().assumeYes) {
    detail::WriteOut("y (--assume-yes)\n");
    return true;
  }
  std::optional<std::string> line = detail::ReadLine(kMaxAnswerBytes);
  if (!line) return false;
  std::string answer = std::move(*line);
  // A line ended by "\r\n" still carries its "\r" here, so "Y\r" becomes "Y" and then "y".
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return answer == "y";
}

bool JsonYesNo(std::string_view question) {
  if (GetSettings().assumeYes) return true;
  core::record::Object message;
  message.AppendUnique("question", core::record::Value(question));
  detail::Send("yesno", core::record::Value(std::move(message)));
  // The end of input becomes an empty line and goes through the decoder like any other answer.
  std::string line = detail::ReadLine(kMaxAnswerBytes).value_or("");
  try {
    YesNoResponse response;
    core::record::DecodeJSON(line, &response);
    return response.Response;
  } catch (const core::Error&) {
    Logf("Couldn't unmarshal response {}", line);
    Log("...assuming no");
    return false;
  }
}

}  // namespace

std::string ReadAnswer() {
  std::string line = detail::ReadLine(kMaxAnswerBytes).value_or("");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<std::string> WrapLine(std::string_view text, size_t width) {
  // Only a text that fits keeps its runs of blanks; otherwise the words are joined again with
  // single ones.
  if (size_t(webrig::progress::DisplayWidth(text)) <= width) return {std::string(text)};
  std::vector<std::string> out;
  std::string current;
  size_t current_width = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(i, end - i);
    size_t word_width = size_t(webrig::progress::DisplayWidth(word));
    // The first word of a line is taken whatever its width, so a word that is too long is never
    // cut.
    if (current.empty()) {
      current = word;
      current_width = word_width;
    } else if (current_width + 1 + word_width <= width) {
      current += ' ';
      current += word;
      current_width += 1 + word_width;
    } else {
      out.push_back(std::move(current));
      current = word;
      current_width = word_width;
    }
    i = end;
  }
  // A text of blanks wider than the limit has no words and gives one empty line, so the result is
  // never empty.
  if (!current.empty() || out.empty()) out.push_back(std::move(current));
  return out;
}

std::string NoticeTable(std::string_view title, const std::vector<std::string>& lines) {
  TableOptions options;
  // Keeps the title's letters as the caller wrote them.
  options.upper_headers = false;
  options.center_headers = true;
  options.cell_width = kNoticeWidth;
  Table table({std::string(title)}, options);
  for (const std::string& line : lines) table.Append({line});
  return table.Render();
}

void Notice(std::string_view title, const std::vector<std::string>& lines) {
  if (JsonEnabled()) {
    Logf("notice: {}", title);
    for (const std::string& line : lines) Logf("notice: {}", line);
    return;
  }
  detail::WriteOut(NoticeTable(title, lines));
}

bool YesNo(std::string_view question) { return JsonEnabled() ? JsonYesNo(question) : HumanYesNo(question); }

void Login(std::string_view address) {
  core::record::Object message;
  message.AppendUnique("uri", core::record::Value(address));
  detail::Send("login", core::record::Value(std::move(message)));
}

namespace detail {

void PrintLoginPrompt(std::string_view address) {
  for (std::string_view line : kBanner) core::log::Println(line);
  core::log::Println("\nWelcome to the Vestoria command-line tools!");
  // Opened before the next line is printed, whose "If it hasn't already" refers to this attempt.
  OpenBrowser(address);
  core::log::Println("If it hasn't already, open the following link in your browser to authenticate:");
  core::log::Println(address);
  core::log::Println("\nIf you're running this on a remote server, the redirect will fail to load.");
  core::log::Println("In that case, copy the address you're redirected to, paste it below, and press enter.");
}

}  // namespace detail

// An empty function brings back SpawnBrowser.
void SetBrowserOpenerForTesting(std::function<void(std::string_view address)> opener) {
  Opener& o = BrowserOpener();
  std::lock_guard lock(o.mu);
  o.open = std::move(opener);
}

}  // namespace comm
