#include "core/error.h"

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include <cstring>
#include <typeinfo>

namespace core {

namespace detail {

// One level of an error chain. Immutable once built.
struct ErrorRep {
  std::string message;                       // this level's own text
  std::shared_ptr<const ErrorRep> cause;     // level below, or null
  bool cause_in_text = true;                 // "message: cause" when true
  std::vector<void*> stack;                  // raw return addresses
  std::shared_ptr<const void> payload;
  const std::type_info* payload_type = nullptr;
  // The Error object of the cause, kept so Cause() can hand out a reference.
  std::shared_ptr<const Error> cause_error;

  bool HasStackBelow() const {
    for (const ErrorRep* r = this; r != nullptr; r = r->cause.get()) {
      if (!r->stack.empty()) return true;
    }
    return false;
  }
};

}  // namespace detail

namespace {

// Frames to drop: the capture itself and the Error constructor paths.
constexpr size_t kSkipFrames = 3;
constexpr size_t kMaxFrames = 48;

std::vector<void*> CaptureStack() {
  boost::stacktrace::stacktrace st(kSkipFrames, kMaxFrames);
  std::vector<void*> out;
  out.reserve(st.size());
  for (const auto& f : st) out.push_back(const_cast<void*>(f.address()));
  return out;
}

std::string FullText(const detail::ErrorRep& rep) {
  std::string text = rep.message;
  if (rep.cause && rep.cause_in_text) {
    text += ": ";
    text += FullText(*rep.cause);
  }
  return text;
}

void AppendStack(std::string& out, const std::vector<void*>& stack) {
  for (void* addr : stack) {
    boost::stacktrace::frame f(addr);
    std::string name = f.name();
    if (name.empty()) name = fmt::format("{}", addr);
    out += "\n";
    out += name;
    std::string file = f.source_file();
    if (!file.empty()) out += fmt::format("\n\t{}:{}", file, f.source_line());
  }
}

}  // namespace

Error::Error(std::string message) {
  auto rep = std::make_shared<detail::ErrorRep>();
  rep->message = std::move(message);
  rep->stack = CaptureStack();
  text_ = rep->message;
  rep_ = std::move(rep);
}

Error::Error(std::string message, NoStackTag) {
  auto rep = std::make_shared<detail::ErrorRep>();
  rep->message = std::move(message);
  text_ = rep->message;
  rep_ = std::move(rep);
}

Error::Error(std::shared_ptr<const detail::ErrorRep> rep)
    : rep_(std::move(rep)), text_(FullText(*rep_)) {}

const char* Error::what() const noexcept { return text_.c_str(); }

const std::string& Error::LevelMessage() const noexcept { return rep_->message; }

const Error* Error::Cause() const noexcept { return rep_->cause_error.get(); }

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
  std::string out = text_;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_->stack.empty()) continue;
    AppendStack(out, e->rep_->stack);
  }
  return out;
}

Error Error::MakeWrap(const Error& cause, std::string phrase) {
  auto rep = std::make_shared<detail::ErrorRep>();
  rep->message = std::move(phrase);
  rep->cause = cause.rep_;
  rep->cause_error = std::make_shared<const Error>(cause);
  if (!cause.rep_->HasStackBelow()) rep->stack = CaptureStack();
  return Error(std::shared_ptr<const detail::ErrorRep>(std::move(rep)));
}

Error Error::MakeWithCause(std::string message, const Error& cause) {
  auto rep = std::make_shared<detail::ErrorRep>();
  rep->message = std::move(message);
  rep->cause = cause.rep_;
  rep->cause_in_text = false;
  rep->cause_error = std::make_shared<const Error>(cause);
  if (!cause.rep_->HasStackBelow()) rep->stack = CaptureStack();
  return Error(std::shared_ptr<const detail::ErrorRep>(std::move(rep)));
}

Error New(std::string message) { return Error(std::move(message)); }

Error Sentinel(std::string message) { return Error(std::move(message), Error::NoStackTag{}); }

Error Wrap(const Error& cause, std::string phrase) { return Error::MakeWrap(cause, std::move(phrase)); }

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
  std::string reason = strerror_r(code, buf, sizeof buf);
  // Lower-case like the rest of our messages ("no such file or directory").
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = char(reason[0] - 'A' + 'a');
  }
  text += reason;
  return New(std::move(text)).WithPayload(SysError{std::string(op), std::string(path), code});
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

}  // namespace core
