// The program's one error type.
//
// An Error is thrown as an exception and is also a cheap, copyable value
// (it shares an immutable chain of levels), so it can be stored in a
// LastError, sent over a Channel or shared by SingleFlight.
//
// Each level has its own message, an optional cause (the level below), an
// optional typed payload and an optional stack. The stack is captured as raw
// return addresses when a level is made by New/Errorf or when an error that
// has no stack yet is wrapped; it is only resolved to names when printed.
//
//   Error e = Wrap(cause, "opening DB for the first time");
//   fmt::format("{}", e)   -> "opening DB for the first time: <cause>"
//   fmt::format("{:+}", e) -> the same text, then the stack of each level
//
// Sentinels (ErrEOF, ErrCancelled, ...) are made once with Sentinel() and
// compared by identity with Is(), which walks the whole chain of causes.
//
// Thread safety: an Error is immutable; copies may be used from any thread.
#pragma once

#include <fmt/core.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace core {

class Error;

namespace detail {
struct ErrorRep;
}  // namespace detail

// Error is thrown by value and caught as `const core::Error&`.
class Error : public std::exception {
 public:
  // A new error with a message and a stack captured here.
  explicit Error(std::string message);

  // Copies share the chain (and so the identity). There is no move: a
  // "moved-from" Error stays the same valid error, so copying is noexcept.
  Error(const Error&) noexcept = default;
  Error& operator=(const Error&) noexcept = default;
  ~Error() override = default;

  // The full text: this level's message, then ": " and the cause's text
  // for every level that has a cause ("phrase: cause"); a WithCause level
  // leaves its cause out.
  const char* what() const noexcept override;
  const std::string& Message() const noexcept;

  // This level alone: its own message (without the cause).
  const std::string& LevelMessage() const noexcept;

  // The level below, if any. Returns nullptr when this level has no cause.
  // The pointer lives as long as any copy of this error.
  const Error* Cause() const noexcept;

  // The innermost level (this error when it has no cause).
  const Error& RootCause() const noexcept;

  // The payload of this level, when it is a T; else nullptr. The pointer
  // lives as long as any copy of this error.
  template <class T>
  const T* Payload() const noexcept {
    return static_cast<const T*>(PayloadOf(typeid(T)));
  }

  // The message, then for each level that has a stack, the resolved frames.
  // This is what "%+v" (fmt "{:+}") prints.
  std::string Verbose() const;

  // True when both name the same level (identity, not text).
  bool SameAs(const Error& other) const noexcept { return rep_ == other.rep_; }

  // --- construction helpers used by the free functions below ---
  struct NoStackTag {};
  Error(std::string message, NoStackTag);
  // A copy of this level with `payload` attached; a new identity.
  template <class T>
  Error WithPayload(T payload) const {
    return AttachPayload(std::make_shared<const T>(std::move(payload)), typeid(T));
  }

  // Used by Wrap: a new level over `cause`. Captures a stack only when no
  // level of `cause` has one yet.
  static Error MakeWrap(const Error& cause, std::string phrase);
  // Used by WithCause: a level with its own full message whose cause is
  // kept for Is/As but not repeated in the text.
  static Error MakeWithCause(std::string message, const Error& cause);

 private:
  explicit Error(std::shared_ptr<const detail::ErrorRep> rep) noexcept;
  // A new error whose stack starts `skip_frames` calls above the caller.
  Error(std::string message, size_t skip_frames);
  friend Error New(std::string message);
  friend Error ErrnoError(std::string_view op, std::string_view path, int code);
  const void* PayloadOf(const std::type_info& type) const noexcept;
  Error AttachPayload(std::shared_ptr<const void> payload, const std::type_info& type) const;

  std::shared_ptr<const detail::ErrorRep> rep_;  // never null
  friend struct detail::ErrorRep;
};

// A new error with a stack. Errorf formats with {fmt} syntax.
Error New(std::string message);
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A sentinel: no stack, compared by identity. Make each one once, as a
// function-local static or a namespace-scope const in one .cpp file.
Error Sentinel(std::string message);

// "phrase: cause". The stack of the new level is captured only when the
// cause has none (the first wrap of a sentinel, say).
Error Wrap(const Error& cause, std::string phrase);
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// A level with its own full message whose cause stays in the chain for
// Is/As/RootCause but is not repeated in the text.
Error WithCause(std::string message, const Error& cause);

// The same message one level up, so a failure passed on keeps the stack
// where this package saw it.
Error WithStack(const Error& err);

// Runs fn; a core::Error leaving it gains a level as with WithStack.
template <class Fn>
auto Stacked(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const Error& e) {
    throw WithStack(e);
  }
}

// Runs fn; a core::Error leaving it gains `phrase` as with Wrap ("phrase:
// cause"). The phrase is read only on failure: it must outlive the call.
template <class Fn>
auto Wrapped(std::string_view phrase, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const Error& e) {
    throw Wrap(e, std::string(phrase));
  }
}

// The innermost level of the chain.
const Error& RootCause(const Error& err) noexcept;

// True when `target` is any level of err's chain (by identity).
bool Is(const Error& err, const Error& target) noexcept;

// The first payload of type T found walking from err to its root; nullptr
// when none. The pointer lives as long as err.
template <class T>
const T* As(const Error& err) noexcept {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = e->Payload<T>()) return p;
  }
  return nullptr;
}

// --- operating-system errors ---

// Payload of an error made from errno: the operation, the path (may be
// empty) and the errno value.
struct SysError {
  std::string op;
  std::string path;
  int code = 0;
};

// "op path: strerror" (Go's PathError text), or "op: strerror" without path.
Error ErrnoError(std::string_view op, std::string_view path, int code = errno);

// True when a SysError of the chain has ENOENT (or the chain holds ErrNotExist).
bool IsNotExist(const Error& err) noexcept;
bool IsExist(const Error& err) noexcept;
bool IsPermission(const Error& err) noexcept;
// ENOSPC or EDQUOT anywhere in the chain.
bool IsNoSpace(const Error& err) noexcept;

// --- sentinels shared by every area ---
const Error& ErrEOF();            // "EOF": a read found no more data
const Error& ErrUnexpectedEOF();  // "unexpected EOF": data ended mid-record
const Error& ErrNotExist();       // "file does not exist"
const Error& ErrClosed();         // "file already closed"
const Error& ErrShortWrite();     // "short write"

// --- catching ---

// Turns whatever is in flight inside a catch block into an Error: an Error
// as it is, a Panic as its AsError(), a std::exception as a new error with
// its what(), anything else as "unknown exception". Meant for catch
// handlers; outside one the answer is "no exception in flight".
Error FromCurrentException();
// The same for a captured exception; a null pointer gives "no exception in flight".
Error FromException(std::exception_ptr e);

// --- panics ---

// Thrown by Must... helpers. Holds an Error (the daemon's router then maps
// it as that error) or a plain value, shown as "panic: <value>".
class Panic : public std::exception {
 public:
  explicit Panic(Error err) noexcept : err_(std::move(err)), has_error_(true) {}
  // A plain value; AsError() is then a new error "panic: <value>" whose
  // stack is captured here.
  explicit Panic(std::string value);

  bool HoldsError() const noexcept { return has_error_; }
  // The held error, or the error "panic: <value>" for a plain value.
  const Error& AsError() const noexcept { return err_; }
  // The plain value; empty when it holds an error.
  const std::string& Value() const noexcept { return value_; }
  const char* what() const noexcept override { return err_.what(); }

 private:
  Error err_;
  std::string value_;
  bool has_error_ = false;
};

}  // namespace core

// fmt: "{}" prints the message (%v), "{:+}" the message with stacks (%+v).
template <>
struct fmt::formatter<core::Error> {
  bool verbose = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      verbose = true;
      ++it;
    }
    return it;
  }
  template <class FormatContext>
  auto format(const core::Error& e, FormatContext& ctx) const {
    if (verbose) {
      std::string v = e.Verbose();
      return std::copy(v.begin(), v.end(), ctx.out());
    }
    const std::string& m = e.Message();
    return std::copy(m.begin(), m.end(), ctx.out());
  }
};
