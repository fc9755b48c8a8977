/*
 * Turns what a command wants to say into messages and writes them either as JSON lines or as human
 * text. The logging, result and fatal-error calls each build a small object and hand it to
 * detail::Send, which reads the stored settings and picks SendJson or SendHuman. Both end the
 * process after an "error" message. Settings, descriptors, locks and clock live in one shared
 * state, so Configure and the test setters act on later calls. Table and progress output skip the
 * message path but share the same locked writes.
 */
#include "comm/output.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "comm/progress.h"
#include "comm/state_impl.h"
#include "comm/testing.h"
#include "core/error.h"
#include "core/exit.h"
#include "core/log.h"
#include "core/record/json.h"
#include "core/time.h"

namespace comm {

using core::record::Value;

namespace {

struct Streams {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  int err = STDERR_FILENO;
};

// Process-wide state. Never destroyed: threads may output until _exit.
struct OutputState {
  Settings settings;
  Streams streams;
  std::mutex out_mu;  // serialises writes to standard output and error
  std::mutex in_mu;   // one reader of standard input at a time
  std::shared_ptr<core::Clock> clock;  // null: core::SystemClock()
};

// Initialisation of a function-local static is thread-safe, so the first caller on any thread may
// create the state.
OutputState& State() {
  static OutputState* s = new OutputState();
  return *s;
}

// Callers hold `out_mu`, so the continuation of a short write cannot be split by another thread's
// text.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored
    }
    // If 4 of 10 bytes were taken, the next round writes the remaining 6.
    text.remove_prefix(size_t(n));
  }
}

// `quiet` wins: with both switches on, debug lines stay hidden.
bool ShowDebug(const Settings& s) { return s.verbose && !s.quiet; }

// The message as an object whatever the caller gave: a held record is
// turned into its members.
core::record::Object AsObject(Value message) {
  if (message.IsObject()) return std::move(message.AsObject());
  if (message.IsRecord()) {
    const core::record::RecordRef& ref = message.AsRecord();
    Value v = core::record::ToValue(*ref.desc, ref.ptr.get());
    if (v.IsObject()) return std::move(v.AsObject());
  }
  // Anything that is neither an object nor a record becomes an empty object, so the message still
  // goes out under its type.
  return {};
}

// Null when the member is missing or not a string. The pointer refers into `object`, so it must
// not outlive it or a change to it.
const std::string* TextMember(const core::record::Object& object, std::string_view key) {
  const Value* v = object.Find(key);
  return v != nullptr && v->IsString() ? &v->AsString() : nullptr;
}

// The bar is ended before the message is printed, so the two do not mix on one line. EndProgress
// takes the progress lock, so no caller may already hold it.
[[noreturn]] void EndHuman(std::string_view message) {
  const Settings& s = State().settings;
  EndProgress();
  core::log::Println(message);
  if (s.panic) {
    core::Error err = core::New(std::string(message));
    detail::WriteErr(fmt::format("panic: {:+}\n", err));
    std::abort();
  }
  core::Exit(1);
}

// Takes the object by value because it adds members of its own. Only debug logs are filtered here:
// `quiet` does not drop info lines in this mode.
void SendJson(std::string_view type, core::record::Object object) {
  const Settings& s = State().settings;
  object.Set("type", Value(type));
  object.Set("time", Value(detail::UnixNow()));
  if (type == "log") {
    const std::string* level = TextMember(object, "level");
    if (level != nullptr && *level == "debug" && !ShowDebug(s)) return;
  }
  std::string line;
  try {
    // The line is encoded in full before anything is written, so a failure cannot leave half an
    // object on standard output.
    line = core::record::ToJSON(Value(object));
  } catch (const core::Error&) {
    line.clear();  // a message that cannot be encoded is an empty line
  }
  line += '\n';
  detail::WriteOut(line);
  if (type == "error") {
    if (const std::string* text = TextMember(object, "message")) {
      detail::WriteErr(fmt::format("bailing out: {}\n", *text));
    }
    // Exits even when the error has no text "message"; only the line on standard error is skipped
    // then.
    core::Exit(1);
  }
}

void SendHuman(std::string_view type, const core::record::Object& object) {
  const Settings& s = State().settings;
  if (type == "log") {
    const std::string* level = TextMember(object, "level");
    const std::string* text = TextMember(object, "message");
    std::string_view lv = level ? std::string_view(*level) : std::string_view();
    std::string_view msg = text ? std::string_view(*text) : std::string_view();
    if (lv == "info") {
      if (!s.quiet) core::log::Println(msg);
    } else if (lv == "debug") {
      if (ShowDebug(s)) core::log::Println(msg);
    } else {
      // Level "warning" with message "disk low" prints "warning: disk low".
      core::log::Println(fmt::format("{}: {}", lv, msg));
    }
    return;
  }
  if (type == "error") {
    const std::string* text = TextMember(object, "message");
    EndHuman(text ? std::string_view(*text) : std::string_view());
  }
  if (type == "login") {
    const std::string* uri = TextMember(object, "uri");
    detail::PrintLoginPrompt(uri ? std::string_view(*uri) : std::string_view());
    return;
  }
  // Result and progress messages are meant for programs reading JSON, so they leave no trace here.
  if (type == "result" || type == "progress") return;
  std::string members;
  try {
    members = core::record::ToJSON(Value(object));
  } catch (const core::Error&) {
    members = "{}";
  }
  // "type" and "time" are added only by SendJson, so the members shown are the caller's own.
  core::log::Println(fmt::format("{} {}", type, members));
}

}  // namespace

namespace detail {

// Shares its lock with WriteErr, so the two streams do not mix even when both lead to the same
// terminal.
void WriteOut(std::string_view text) {
  OutputState& st = State();
  std::lock_guard lock(st.out_mu);
  WriteAll(st.streams.out, text);
}

void WriteErr(std::string_view text) {
  OutputState& st = State();
  std::lock_guard lock(st.out_mu);
  WriteAll(st.streams.err, text);
}

// With a limit of 3, "abc\n" gives "abc", while "abcd\n" is consumed whole and gives nullopt. A
// bare "\n" gives an empty string, not nullopt, because `any` records that a byte was read.
std::optional<std::string> ReadLine(size_t limit) {
  OutputState& st = State();
  std::lock_guard lock(st.in_mu);
  // One byte at a time: what follows the line stays unread for the next
  // reader of standard input.
  std::string line;
  bool any = false;
  bool too_long = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(st.streams.in, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // the last line may lack its "\n"
    any = true;
    if (c == '\n') break;
    if (line.size() >= limit) {
      too_long = true;  // skip the rest of the line
      continue;
    }
    line += c;
  }
  if (!any || too_long) return std::nullopt;
  return line;
}

std::shared_ptr<core::Clock> GetClock() {
  OutputState& st = State();
  return st.clock ? st.clock : core::SystemClock();
}

int64_t UnixNow() { return GetClock()->Now().Unix(); }

void Send(std::string_view type, Value message) {
  core::record::Object object = AsObject(std::move(message));
  if (State().settings.json) {
    SendJson(type, std::move(object));
  } else {
    SendHuman(type, object);
  }
}

}  // namespace detail

void Configure(const Settings& settings) { State().settings = settings; }

const Settings& GetSettings() { return State().settings; }

bool JsonEnabled() { return State().settings.json; }

bool DebugEnabled() { return ShowDebug(State().settings); }

void Logl(std::string_view level, std::string_view message) {
  core::record::Object object;
  object.AppendUnique("level", Value(level));
  object.AppendUnique("message", Value(message));
  detail::Send("log", Value(std::move(object)));
}

void Log(std::string_view message) { Logl("info", message); }

void Debug(std::string_view message) { Logl("debug", message); }

void Die(std::string_view message) {
  core::record::Object object;
  object.AppendUnique("message", Value(message));
  detail::Send("error", Value(std::move(object)));
  core::Exit(1);  // not reached: an "error" message ends the process
}

// Wraps the value under "value", so scalars and records alike travel as an object.
void Result(const Value& value) {
  core::record::Object object;
  object.AppendUnique("value", value);
  detail::Send("result", Value(std::move(object)));
}

void ResultOrPrint(const Value& value, const std::function<void()>& printer) {
  if (JsonEnabled()) {
    Result(value);
  } else if (printer) {
    printer();
  }
}

void Object(std::string_view type, Value message) { detail::Send(type, std::move(message)); }

// --- testing.h ---

void SetStreamsForTesting(int in_fd, int out_fd, int err_fd) {
  State().streams = Streams{in_fd, out_fd, err_fd};
}

// A progress bar is handed its clock when it starts, so set this before starting one.
void SetClockForTesting(std::shared_ptr<core::Clock> clock) { State().clock = std::move(clock); }

void ResetForTesting() {
  // The bar goes first, while the test's descriptors are still in place. Its output callback looks
  // up the descriptor on each write, so a bar left running would reach the real standard output.
  detail::ResetProgress();
  OutputState& st = State();
  st.settings = Settings{};
  st.streams = Streams{};
  st.clock = nullptr;
  SetBrowserOpenerForTesting(nullptr);
}

}  // namespace comm
