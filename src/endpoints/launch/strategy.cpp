/*
 * Decides how a launch target is started, from a manifest action or from a detected candidate. For
 * an action the disk is asked first: what exists is judged by its kind, with regular files passed
 * to fennic, and the action's text is read as a URL only after stat has failed. A candidate found
 * by fennic takes the same route as one picked elsewhere, through DetermineCandidateStrategy and
 * the flavor table. An empty strategy is a valid outcome for a flavor outside that table, so
 * callers must be ready for it.
 */
#include "endpoints/launch/strategy.h"

#include <sys/stat.h>

#include <cerrno>

#include "bolvind/errors.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/url.h"
#include "endpoints/launch/manifest/manifest.h"
#include "fennic/fennic.h"
#include "filtering/filtering.h"

namespace endpoints::launch {

// The static is built once, on first use, and each call returns that same object. Returning a new
// sentinel from each call would break the identity comparison in ReconfigureReason.
const core::Error& ErrCandidateDisappeared() {
  static const core::Error err = core::Sentinel("candidate disappeared from disk!");
  return err;
}

// Both checks look through context added by core::Wrap, so an error that gained a prefix on its
// way up still matches.
std::optional<std::string> ReconfigureReason(const core::Error& e) {
  if (core::Is(e, ErrCandidateDisappeared())) return "Candidate disappeared!";
  if (bolvind::IsCode(e, bolvind::CodeNothingToLaunch)) return "No candidates!";
  return std::nullopt;
}

LaunchStrategy FlavorToStrategy(std::string_view flavor) {
  // Flavors are compared exactly, case included. One that is in neither this list nor the "html"
  // test gives the empty strategy: "dmg", for example.
  static constexpr std::string_view kNative[] = {"jar",    "love",    "linux",   "macos",
                                                 "app-macos", "script", "windows", "windows-script"};
  for (std::string_view f : kNative) {
    if (flavor == f) return LaunchStrategy(kStrategyNative);
  }
  if (flavor == "html") return LaunchStrategy(kStrategyHTML);
  return {};
}

std::string StrategyResult::String() const {
  std::string out = "| (" + FullTargetPath + ") (" + Strategy + ")";
  if (Candidate) out += "\n" + fennic::String(*Candidate);
  // This label stays when no branch below matches, which includes the empty strategy of an unknown
  // flavor.
  std::string_view label = "(Unknown strategy)";
  if (Strategy == kStrategyURL) {
    label = "🗏 Will be opened in browser, as web page";
  } else if (Strategy == kStrategyHTML) {
    label = "☁ Will be opened as HTML5 app";
  } else if (Strategy == kStrategyShell) {
    label = "🗁 Will be opened in file manager";
  } else if (Strategy == kStrategyNative) {
    label = "↗ Will be launched as a native application";
  }
  out += "\n|-- ";
  out += label;
  return out;
}

// The candidate must not be null, as it is read without a check. Its path is taken as relative to
// base_folder, and the result shares ownership of it.
StrategyResult DetermineCandidateStrategy(const std::string& base_folder,
                                          const std::shared_ptr<fennic::Candidate>& candidate) {
  StrategyResult r;
  r.FullTargetPath = core::io::JoinPath(base_folder, candidate->Path);
  r.Strategy = FlavorToStrategy(candidate->Flavor);
  r.Candidate = candidate;
  return r;
}

namespace {

// Go's url.Parse verdict for what the action's path can be: a URL with a
// scheme, a reference without one, or no URL at all.
enum class URLShape { kWithScheme, kWithoutScheme, kInvalid };

URLShape ShapeOf(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed, and would
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return URLShape::kInvalid;
  }
  // A scheme: a letter, then letters, digits, '+', '-', '.', then ':'.
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    break;
  }
  // The size check covers a text made up entirely of scheme characters, such as "game", where the
  // loop runs to the end.
  if (i > 0 && i < text.size() && text[i] == ':') {
    try {
      core::ParseURL(text);
    } catch (const core::Error&) {
      return URLShape::kInvalid;
    }
    return URLShape::kWithScheme;
  }
  if (!text.empty() && text[0] == ':') return URLShape::kInvalid;  // "missing protocol scheme"
  // A colon in the first segment of a reference cannot be told from a scheme.
  const size_t slash = text.find('/');
  // When there is no slash, npos makes substr take the whole text. A colon after the first slash
  // is allowed, so "a/1x:y" passes this test.
  if (text.substr(0, slash).find(':') != std::string_view::npos) return URLShape::kInvalid;
  try {
    core::ParseURL(text);
  } catch (const core::Error&) {
    return URLShape::kInvalid;
  }
  return URLShape::kWithoutScheme;
}

}  // namespace

StrategyResult DetermineStrategy(const quarn::state::Consumer* consumer, const vaska::Runtime& runtime,
                                 const std::string& install_folder, const bolvind::Action& action) {
  const std::string full = manifest::ExpandPath(action, runtime, install_folder);
  struct ::stat st {};
  // Anything on disk wins over a reading as URL. The call follows links, so a link is judged by
  // what it points to.
  if (::stat(full.c_str(), &st) == 0) {
    StrategyResult r;
    r.FullTargetPath = full;
    if (S_ISDIR(st.st_mode)) {
      // Lowercasing a copy lets "Game.APP" count as an app bundle while the returned path keeps
      // its spelling.
      std::string lower = full;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      r.Strategy = (runtime.Platform == vaska::kPlatformOSX && lower.ends_with(".app")) ? kStrategyNative
                                                                                        : kStrategyShell;
      return r;
    }
    // Sniffing opens the file, and opening a FIFO waits for a writer.
    if (!S_ISREG(st.st_mode)) {
      throw core::Errorf("Manifest action '{}' refers to neither a regular file nor a folder ({})", action.Name, full);
    }
    fennic::ConfigureParams params;
    params.Consumer = consumer;
    params.Filter = &filtering::FilterPaths;
    fennic::Verdict verdict = fennic::Configure(full, params);
    if (verdict.Candidates && !verdict.Candidates->empty()) {
      // The candidate's path is relative to the folder of the file, not to the install folder: for
      // "/g/bin/run.sh" the base is "/g/bin" and the path "run.sh". Other candidates are ignored.
      return DetermineCandidateStrategy(core::io::DirName(full), verdict.Candidates->front());
    }
    r.Strategy = kStrategyShell;
    return r;
  }
  // Saved at once, because the string work and URL parsing below may change errno before it is
  // tested.
  const int stat_errno = errno;
  const core::Error stat_err = core::ErrnoError("stat", full, stat_errno);
  switch (ShapeOf(action.Path)) {
    case URLShape::kWithScheme: {
      StrategyResult r;
      r.Strategy = kStrategyURL;
      // The raw text is used because joining and cleaning has already folded the "//" in the full
      // path.
      r.FullTargetPath = action.Path;
      return r;
    }
    case URLShape::kWithoutScheme:
      throw stat_err;
    case URLShape::kInvalid:
      break;
  }
  // Reached just for text that is no URL at all. ENOTDIR means that a parent in the path is a
  // file, so the target is as absent as with ENOENT. Other failures, such as a denied permission,
  // keep the stat error.
  if (stat_errno == ENOENT || stat_errno == ENOTDIR) {
    throw core::Errorf("Manifest action '{}' refers to non-existent path ({})", action.Name, full);
  }
  throw stat_err;
}

}  // namespace endpoints::launch
