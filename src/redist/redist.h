// The prerequisites (redistributables) registry the distribution service
// publishes, and the install plan that names prerequisites to install with
// their downloaded payloads.
//
// Thread safety: value types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"

namespace redist {

struct ExitCode {
  uint32_t Code = 0;    // "code"
  bool Success = false;  // "success"
  std::string Message;  // "message"
};
VESTORIA_RECORD_DECL(ExitCode);

struct RedistEntryWindows {
  std::string Command;  // "command"
  bool Elevate = false;  // "elevate"
  std::vector<std::string> Args;  // "args"
  std::optional<std::vector<std::string>> RegistryKeys;  // "registryKeys", omitted when empty
  std::optional<std::vector<std::string>> DLLs;          // "dlls", omitted when empty
  std::optional<std::vector<redist::ExitCode>> ExitCodes;  // "exitCodes", omitted when empty
};
VESTORIA_RECORD_DECL(RedistEntryWindows);

struct LinuxSanityCheck {
  std::string Command;            // "command"
  std::vector<std::string> Args;  // "args"
};
VESTORIA_RECORD_DECL(LinuxSanityCheck);

// "hosted": the payload is a folder of files used where it lies.
using LinuxRedistType = std::string;
inline constexpr const char* kLinuxRedistTypeHosted = "hosted";

struct RedistEntryLinux {
  redist::LinuxRedistType Type;  // "type"
  std::optional<std::vector<std::string>> EnsureExecutable;  // "ensureExecutable", omitted when empty
  std::optional<std::vector<std::string>> EnsureSuidRoot;    // "ensureSuidRoot", omitted when empty
  std::optional<std::vector<redist::LinuxSanityCheck>> SanityChecks;  // "sanityChecks", omitted when empty
};
VESTORIA_RECORD_DECL(RedistEntryLinux);

struct RedistEntryOSX {};
VESTORIA_RECORD_DECL(RedistEntryOSX);

struct RedistEntry {
  std::string FullName;                // "fullName"
  std::vector<std::string> Platforms;  // "platforms"
  std::string Version;                 // "version"
  std::string Arch;                    // "arch"
  std::shared_ptr<RedistEntryWindows> Windows;  // "windows", omitted when absent
  std::shared_ptr<RedistEntryLinux> Linux;      // "linux", omitted when absent
  std::shared_ptr<RedistEntryOSX> OSX;          // "osx", omitted when absent
  std::string Command;                 // "command": the payload's file name
  bool Elevate = false;                // "elevate"
  std::optional<std::vector<std::string>> Args;          // "args", omitted when empty
  std::optional<std::vector<std::string>> RegistryKeys;  // "registryKeys", omitted when empty
  std::optional<std::vector<std::string>> DLLs;          // "dlls", omitted when empty
  std::optional<std::vector<redist::ExitCode>> ExitCodes;  // "exitCodes", omitted when empty
};
VESTORIA_RECORD_DECL(RedistEntry);

struct RedistRegistry {
  std::map<std::string, std::shared_ptr<RedistEntry>> Entries;  // "entries"
};
VESTORIA_RECORD_DECL(RedistRegistry);

struct NamedRedistEntry {
  std::string Name;                    // "name"
  std::shared_ptr<RedistEntry> Entry;  // "entry"
};
VESTORIA_RECORD_DECL(NamedRedistEntry);

struct PrereqTask {
  std::string Name;                   // "name": the registry key
  std::string WorkDir;                // "workDir": holds the downloaded payload
  std::shared_ptr<RedistEntry> Info;  // "info"
};
VESTORIA_RECORD_DECL(PrereqTask);

struct PrereqPlan {
  std::vector<PrereqTask> Tasks;  // "tasks", in install order
};
VESTORIA_RECORD_DECL(PrereqPlan);

// One change of a task's state, sent as a result message.
struct PrereqState {
  std::string Type = "state";  // "type"
  std::string Name;            // "name"
  std::string Status;          // "status": "installing" or "done"
};
VESTORIA_RECORD_DECL(PrereqState);

// The registry decoded from JSON text; throws the decoder's error.
RedistRegistry DecodeRegistry(std::string_view json);

}  // namespace redist
