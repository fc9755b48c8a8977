#include "core/error.h"

// Boost.Stacktrace only captures return addresses here; they are resolved
// when printed, through core/symbolize.h (libdw), under ResolveMutex(),
// each frame once per process. This is the only file that includes
// Boost.Stacktrace.
#include <boost/stacktrace.hpp>

#include <cstring>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <unordered_map>

#include "core/symbolize.h"

namespace core {

namespace detail {

// One level of an error chain. Immutable once built.
struct ErrorRep {
  std::string message;          // this level's own text
  std::string text;             // full text: message, then ": cause" when cause_in_text
  std::optional<Error> cause;   // level below
  bool cause_in_text = true;
  std::vector<void*> stack;     // raw return addresses, resolved when printed
  std::shared_ptr<const void> payload;
  const std::type_info* payload_type = nullptr;

  bool HasStackBelow() const {
    for (const ErrorRep* r = this; r != nullptr; r = r->cause ? r->cause->rep_.get() : nullptr) {
      if (!r->stack.empty()) return true;
    }
    return false;
  }
};

}  // namespace detail

namespace {

using detail::SymbolizedFrame;
using detail::Symbolize;

constexpr size_t kMaxFrames = 48;

// The stack of CaptureStack's caller's caller, minus `extra` more frames: the
// public entry points (New, Wrap, the Error constructor) call this directly
// or through one helper, so the first frame kept is the code that made the
// error. noinline keeps the frame count fixed at every optimisation level.
[[gnu::noinline]] std::vector<void*> CaptureStack(size_t extra) {
  boost::stacktrace::stacktrace st(2 + extra, kMaxFrames);
  std::vector<void*> out;
  out.reserve(st.size());
  for (const auto& f : st) out.push_back(const_cast<void*>(f.address()));
  return out;
}

std::shared_ptr<detail::ErrorRep> NewRep(std::string message) {
  auto rep = std::make_shared<detail::ErrorRep>();
  rep->message = std::move(message);
  rep->text = rep->message;
  return rep;
}

std::mutex& ResolveMutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: usable during exit
  return *mu;
}

// One frame as printed: "\n<function>" and, when known, "\n\t<file>:<line>".
std::string RenderFrame(void* addr) {
  std::string name, file;
  size_t line = 0;
  // Without libdw the frame is its address.
  if (SymbolizedFrame s; Symbolize(addr, &s)) {
    name = std::move(s.name);
    file = std::move(s.file);
    line = size_t(s.line);
  }
  if (name.empty()) name = fmt::format("{}", addr);
  std::string out = "\n" + name;
  if (!file.empty()) out += fmt::format("\n\t{}:{}", file, line);
  return out;
}

void AppendStack(std::string& out, const std::vector<void*>& stack) {
  std::lock_guard lock(ResolveMutex());
  // Errors are made at a few places, so the same frames come back: each is
  // resolved once. Never destroyed: usable during exit.
  static auto* resolved = new std::unordered_map<void*, std::string>;
  for (void* addr : stack) {
    auto it = resolved->find(addr);
    if (it == resolved->end()) it = resolved->emplace(addr, RenderFrame(addr)).first;
    out += it->second;
  }
}

}  // namespace

[[gnu::noinline]] Error::Error(std::string message, size_t skip_frames) {
  auto rep = NewRep(std::move(message));
  rep->stack = CaptureStack(skip_frames);
  rep_ = std::move(rep);
}

[[gnu::noinline]] Error::Error(std::string message) : Error(std::move(message), size_t{1}) {}

Error::Error(std::string message, NoStackTag) : rep_(NewRep(std::move(message))) {}

Error::Error(std::shared_ptr<const detail::ErrorRep> rep) noexcept : rep_(std::move(rep)) {}

const char* Error::what() const noexcept { return rep_->text.c_str(); }

const std::string& Error::Message() const noexcept { return rep_->text; }

const std::string& Error::LevelMessage() const noexcept { return rep_->message; }

const Error* Error::Cause() const noexcept { return rep_->cause ? &*rep_->cause : nullptr; }

const Error& Error::RootCause() const noexcept {
  const Error* e = this;
  while (const Error* c = e->Cause()) e = c;
  return *e;
}

const void* Error::PayloadOf(const std::type_info& type) const noexcept {
  if (rep_->payload_type != nullptr && *rep_->payload_type == type) return rep_->payload.get();
  return nullptr;
}

Error Error::AttachPayload(std::shared_ptr<const void> payload, const std::type_info& type) const {
  auto rep = std::make_shared<detail::ErrorRep>(*rep_);
  rep->payload = std::move(payload);
  rep->payload_type = &type;
  return Error(std::shared_ptr<const detail::ErrorRep>(std::move(rep)));
}

std::string Error::Verbose() const {
  std::string out = rep_->text;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (!e->rep_->stack.empty()) AppendStack(out, e->rep_->stack);
  }
  return out;
}

[[gnu::noinline]] Error Error::MakeWrap(const Error& cause, std::string phrase) {
  auto rep = NewRep(std::move(phrase));
  rep->text += ": ";
  rep->text += cause.rep_->text;
  rep->cause = cause;
  // Called through Wrap: skip that frame too.
  if (!cause.rep_->HasStackBelow()) rep->stack = CaptureStack(1);
  return Error(std::shared_ptr<const detail::ErrorRep>(std::move(rep)));
}

[[gnu::noinline]] Error Error::MakeWithCause(std::string message, const Error& cause) {
  auto rep = NewRep(std::move(message));
  rep->cause = cause;
  rep->cause_in_text = false;
  if (!cause.rep_->HasStackBelow()) rep->stack = CaptureStack(1);
  return Error(std::shared_ptr<const detail::ErrorRep>(std::move(rep)));
}

[[gnu::noinline]] Error New(std::string message) { return Error(std::move(message), size_t{1}); }

Error Sentinel(std::string message) { return Error(std::move(message), Error::NoStackTag{}); }

[[gnu::noinline]] Error Wrap(const Error& cause, std::string phrase) {
  return Error::MakeWrap(cause, std::move(phrase));
}

[[gnu::noinline]] Error WithCause(std::string message, const Error& cause) {
  return Error::MakeWithCause(std::move(message), cause);
}

Error WithStack(const Error& err) { return WithCause(err.what(), err); }

const Error& RootCause(const Error& err) noexcept { return err.RootCause(); }

bool Is(const Error& err, const Error& target) noexcept {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

Error ErrnoError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  std::string reason = strerror_r(code, buf, sizeof buf);
  // Lower-case like the rest of our messages ("no such file or directory"),
  // but leave words in capitals alone.
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = char(reason[0] - 'A' + 'a');
  }
  text += reason;
  return Error(std::move(text), size_t{1}).WithPayload(SysError{std::string(op), std::string(path), code});
}

namespace {
bool HasErrno(const Error& err, int a, int b = -1) noexcept {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const SysError* s = e->Payload<SysError>()) {
      if (s->code == a || s->code == b) return true;
    }
  }
  return false;
}
}  // namespace

bool IsNotExist(const Error& err) noexcept { return HasErrno(err, ENOENT) || Is(err, ErrNotExist()); }
bool IsExist(const Error& err) noexcept { return HasErrno(err, EEXIST, ENOTEMPTY); }
bool IsPermission(const Error& err) noexcept { return HasErrno(err, EACCES, EPERM); }
bool IsNoSpace(const Error& err) noexcept { return HasErrno(err, ENOSPC, EDQUOT); }

const Error& ErrEOF() {
  static const Error e = Sentinel("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Sentinel("unexpected EOF");
  return e;
}
const Error& ErrNotExist() {
  static const Error e = Sentinel("file does not exist");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Sentinel("file already closed");
  return e;
}
const Error& ErrShortWrite() {
  static const Error e = Sentinel("short write");
  return e;
}

Error FromException(std::exception_ptr ep) {
  if (!ep) return New("no exception in flight");
  try {
    std::rethrow_exception(ep);
  } catch (const Error& e) {
    return e;
  } catch (const Panic& p) {
    return p.AsError();
  } catch (const std::exception& e) {
    return New(e.what());
  } catch (...) {
    return New("unknown exception");
  }
}

Error FromCurrentException() { return FromException(std::current_exception()); }

Panic::Panic(std::string value) : err_(New("panic: " + value)), value_(std::move(value)) {}

}  // namespace core
