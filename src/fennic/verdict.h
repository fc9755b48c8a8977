// The launch-target verdict of an install folder: what in it can be started.
//
// The install engine stores it as JSON on the cave row and the launcher reads
// it back, so its JSON form (member names, order, what is left out) binds
// every reader and writer. Descriptions are in verdict.cpp.
//
// Thread safety: value types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"

namespace fennic {

// Kind of a launch target: "linux", "macos", "windows", "windows-script",
// "script", "jar", "love", "html", "app-macos".
using Flavor = std::string;
// "386" or "amd64"; empty when unknown.
using Arch = std::string;
// "msi", "inno", "nsis" or "archive".
using WindowsInstallerType = std::string;

struct WindowsInfo {
  fennic::WindowsInstallerType InstallerType;  // "installerType", omitted when empty
  bool Uninstaller = false;                    // "uninstaller", omitted when false
  bool Gui = false;                            // "gui", omitted when false
  bool DotNet = false;                         // "dotNet", omitted when false
};
VESTORIA_RECORD_DECL(WindowsInfo);

struct LinuxInfo {};
VESTORIA_RECORD_DECL(LinuxInfo);

struct MacosInfo {};
VESTORIA_RECORD_DECL(MacosInfo);

struct LoveInfo {
  std::string Version;  // "version", omitted when empty
};
VESTORIA_RECORD_DECL(LoveInfo);

struct ScriptInfo {
  std::string Interpreter;  // "interpreter", omitted when empty
};
VESTORIA_RECORD_DECL(ScriptInfo);

struct JarInfo {
  std::string MainClass;  // "mainClass", omitted when empty
};
VESTORIA_RECORD_DECL(JarInfo);

// One launch target.
struct Candidate {
  std::string Path;            // "path": '/'-separated, relative to the base path
  uint32_t Mode = 0;           // "mode", omitted when 0
  int64_t Depth = 0;           // "depth"
  fennic::Flavor Flavor;       // "flavor"
  fennic::Arch Arch;           // "arch", omitted when empty
  int64_t Size = 0;            // "size"
  std::vector<std::string> Spell;  // "spell", omitted when empty
  std::shared_ptr<fennic::WindowsInfo> WindowsInfo;  // "windowsInfo", omitted when absent
  std::shared_ptr<fennic::LinuxInfo> LinuxInfo;      // "linuxInfo", omitted when absent
  std::shared_ptr<fennic::MacosInfo> MacosInfo;      // "macosInfo", omitted when absent
  std::shared_ptr<fennic::LoveInfo> LoveInfo;        // "loveInfo", omitted when absent
  std::shared_ptr<fennic::ScriptInfo> ScriptInfo;    // "scriptInfo", omitted when absent
  std::shared_ptr<fennic::JarInfo> JarInfo;          // "jarInfo", omitted when absent
};
VESTORIA_RECORD_DECL(Candidate);

// The result of one inspection.
struct Verdict {
  std::string BasePath;  // "basePath"
  int64_t TotalSize = 0;  // "totalSize"
  // "candidates": null when absent; readers take null as an empty list.
  std::optional<std::vector<std::shared_ptr<fennic::Candidate>>> Candidates;
};
VESTORIA_RECORD_DECL(Verdict);

}  // namespace fennic
