// Consumer: the one sink through which library code reports progress and
// messages without knowing where they go (the console, a daemon request,
// an install log).
//
// Every callback is optional. Every operation does nothing when the
// consumer is absent (a null pointer, through the free functions below) or
// when the callback it would call is absent; the formatting variants then
// skip the formatting as well. Formats use {fmt} syntax ("{}").
//
// Thread safety: operations add no lock and keep no state; several threads
// may report through one consumer at once, so each callback must be safe to
// call concurrently.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "quarn/state/theme.h"

namespace quarn::state {

using ProgressCallback = std::function<void(double alpha)>;
using VoidCallback = std::function<void()>;
using ProgressLabelCallback = std::function<void(std::string_view label)>;
// `level` is exactly "debug", "info", "warning" or "error".
using MessageCallback = std::function<void(std::string_view level, std::string_view message)>;
// Given a running total of bytes.
using CountCallbackFunc = std::function<void(int64_t count)>;

struct Consumer {
  ProgressCallback OnProgress;
  VoidCallback OnPauseProgress;
  VoidCallback OnResumeProgress;
  ProgressLabelCallback OnProgressLabel;
  MessageCallback OnMessage;

  // Calls OnProgress with `alpha`, a fraction of the work from 0 to 1.
  void Progress(double alpha) const {
    if (OnProgress) OnProgress(alpha);
  }
  void PauseProgress() const {
    if (OnPauseProgress) OnPauseProgress();
  }
  void ResumeProgress() const {
    if (OnResumeProgress) OnResumeProgress();
  }
  void ProgressLabel(std::string_view label) const {
    if (OnProgressLabel) OnProgressLabel(label);
  }

  void Debug(std::string_view msg) const { Message("debug", msg); }
  void Info(std::string_view msg) const { Message("info", msg); }
  void Warn(std::string_view msg) const { Message("warning", msg); }
  void Error(std::string_view msg) const { Message("error", msg); }

  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (OnMessage) OnMessage("debug", fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    if (OnMessage) OnMessage("info", fmt::format(format, std::forward<Args>(args)...));
  }
  // Same as Infof.
  template <class... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (OnMessage) OnMessage("info", fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    if (OnMessage) OnMessage("warning", fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    if (OnMessage) OnMessage("error", fmt::format(format, std::forward<Args>(args)...));
  }

  // An operation line: info "<OpSign> <message>" with the current theme.
  template <class... Args>
  void Opf(fmt::format_string<Args...> format, Args&&... args) const {
    if (OnMessage) Infof("{} {}", CurrentTheme().OpSign, fmt::format(format, std::forward<Args>(args)...));
  }
  // A result line: info "<StatSign> <message>" with the current theme.
  template <class... Args>
  void Statf(fmt::format_string<Args...> format, Args&&... args) const {
    if (OnMessage) Infof("{} {}", CurrentTheme().StatSign, fmt::format(format, std::forward<Args>(args)...));
  }

  // A callback that, given a count, reports Progress(count / total) in
  // double precision. It holds a copy of OnProgress, so it may outlive
  // this consumer. With a total of 0 it reports nothing: the fraction has
  // no finite value.
  CountCallbackFunc CountCallback(int64_t total) const;

 private:
  void Message(std::string_view level, std::string_view msg) const {
    if (OnMessage) OnMessage(level, msg);
  }
};

// The same operations on a consumer that may be absent (null).
inline void Progress(const Consumer* c, double alpha) {
  if (c) c->Progress(alpha);
}
inline void PauseProgress(const Consumer* c) {
  if (c) c->PauseProgress();
}
inline void ResumeProgress(const Consumer* c) {
  if (c) c->ResumeProgress();
}
inline void ProgressLabel(const Consumer* c, std::string_view label) {
  if (c) c->ProgressLabel(label);
}
inline void Debug(const Consumer* c, std::string_view msg) {
  if (c) c->Debug(msg);
}
inline void Info(const Consumer* c, std::string_view msg) {
  if (c) c->Info(msg);
}
inline void Warn(const Consumer* c, std::string_view msg) {
  if (c) c->Warn(msg);
}
inline void Error(const Consumer* c, std::string_view msg) {
  if (c) c->Error(msg);
}
template <class... Args>
void Debugf(const Consumer* c, fmt::format_string<Args...> format, Args&&... args) {
  if (c) c->Debugf(format, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(const Consumer* c, fmt::format_string<Args...> format, Args&&... args) {
  if (c) c->Infof(format, std::forward<Args>(args)...);
}
template <class... Args>
void Logf(const Consumer* c, fmt::format_string<Args...> format, Args&&... args) {
  if (c) c->Logf(format, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(const Consumer* c, fmt::format_string<Args...> format, Args&&... args) {
  if (c) c->Warnf(format, std::forward<Args>(args)...);
}
template <class... Args>
void Errorf(const Consumer* c, fmt::format_string<Args...> format, Args&&... args) {
  if (c) c->Errorf(format, std::forward<Args>(args)...);
}
template <class... Args>
void Opf(const Consumer* c, fmt::format_string<Args...> format, Args&&... args) {
  if (c) c->Opf(format, std::forward<Args>(args)...);
}
template <class... Args>
void Statf(const Consumer* c, fmt::format_string<Args...> format, Args&&... args) {
  if (c) c->Statf(format, std::forward<Args>(args)...);
}
// A callback that reports nothing when `c` is absent.
CountCallbackFunc CountCallback(const Consumer* c, int64_t total);

}  // namespace quarn::state
