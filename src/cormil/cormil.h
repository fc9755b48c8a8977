// What a Windows executable is, read without running it: architecture,
// imported libraries, version-resource strings and what its embedded
// application manifest says.
//
// Thread safety: Probe may run on several files at once; the records are
// value types.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/file.h"
#include "core/record/record.h"
#include "quarn/state/consumer.h"

namespace cormil {

struct AssemblyIdentity {
  std::string Name;                   // "name"
  std::string Version;                // "version"
  std::string Type;                   // "type"
  std::string ProcessorArchitecture;  // "processorArchitecture", omitted when empty
  std::string Language;               // "language", omitted when empty
  std::string PublicKeyToken;         // "publicKeyToken", omitted when empty
};
VESTORIA_RECORD_DECL(AssemblyIdentity);

struct AssemblyInfo {
  std::shared_ptr<AssemblyIdentity> Identity;  // "identity", null when absent
  std::string Description;                     // "description"
  std::string RequestedExecutionLevel;         // "requestedExecutionLevel", omitted when empty
};
VESTORIA_RECORD_DECL(AssemblyInfo);

struct PeInfo {
  std::string Arch;                                     // "arch": "386", "amd64" or empty
  std::map<std::string, std::string> VersionProperties;  // "versionProperties"
  std::shared_ptr<cormil::AssemblyInfo> AssemblyInfo;   // "assemblyInfo", null until a manifest is read
  // "dependentAssemblies", null when none
  std::optional<std::vector<std::shared_ptr<AssemblyIdentity>>> DependentAssemblies;
  std::optional<std::vector<std::string>> Imports;  // "imports", null when none

  // True when the manifest asks for "highestAvailable" or "requireAdministrator".
  bool RequiresElevation() const;
};
VESTORIA_RECORD_DECL(PeInfo);

struct ProbeParams {
  quarn::state::Consumer Consumer;  // warnings and debug lines
  bool Strict = false;              // import and resource problems fail the probe
};

// Reads `file` (through ReadAt only; not closed) as a PE file. Throws
// "params must be set" without params and the PE reader's errors. With
// Strict off, import and resource problems are warnings ("Could not parse
// imported libraries: %+v", "Could not parse resources: %+v", ...) and what
// was found stays in the result; with Strict on they throw, wrapped as
// "while parsing imported libraries", "while parsing resources", ...
PeInfo Probe(core::io::File& file, const ProbeParams* params);
// The same over any random-access source holding `size` bytes.
PeInfo Probe(core::io::ReaderAt& source, int64_t size, const ProbeParams* params);

// The bytes as little-endian UTF-16 (a lone last byte ignored; unpaired
// surrogates become U+FFFD), as UTF-8.
std::string DecodeUTF16(std::string_view bytes);

// Adds the string-table entries of a version resource (VS_VERSIONINFO) to
// *properties: tables keyed for a neutral or English language only, values
// trimmed; sibling blocks are read from 4-byte boundaries. Throws on a malformed block ("invalid version block signature
// (%08x)", a block cut short, a block length below its header); entries
// read before the fault stay in *properties. `consumer` may be null.
void ParseVersion(std::string_view data, std::map<std::string, std::string>* properties,
                  const quarn::state::Consumer* consumer);

// The manifest's XML as JSON: the root element is the top object's one
// member; an element is an object with its attributes as "-name" members
// and its child elements under their local names (several of one name form
// a list); an element with only text (or nothing) and no attributes is that
// text; text beside attributes or children is "#content". Throws
// "xml: <reason> at offset %d" for a document that is not well-formed.
std::string XMLToJSON(std::string_view xml);

// Reads a manifest converted by XMLToJSON into info: sets AssemblyInfo
// (also when the document holds no "assembly") and appends the dependent
// assemblies. Throws the JSON reader's error.
void InterpretManifest(std::string_view json, PeInfo* info);

}  // namespace cormil
