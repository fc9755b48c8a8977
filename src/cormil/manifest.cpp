// What an application manifest (converted by XMLToJSON) says.
#include "cormil/cormil.h"
#include "core/record/json.h"
#include "core/record/value.h"

namespace cormil {

namespace {

using core::record::Value;

// A null v is accepted and gives null, so lookups can be nested without checks in between. Text or
// a list under the key gives null as well. The pointer leads into v's document.
const Value* Obj(const Value* v, std::string_view key) {
  if (!v || !v->IsObject()) return nullptr;
  const Value* m = v->Find(key);
  return m && m->IsObject() ? m : nullptr;
}

// A missing or non-string member leaves *out as it was.
void Text(const Value& v, std::string_view key, std::string* out) {
  const Value* m = v.Find(key);
  if (m && m->IsString()) *out = m->AsString();
}

std::shared_ptr<AssemblyIdentity> Identity(const Value& v) {
  auto id = std::make_shared<AssemblyIdentity>();
  Text(v, "-name", &id->Name);
  Text(v, "-version", &id->Version);
  Text(v, "-type", &id->Type);
  Text(v, "-processorArchitecture", &id->ProcessorArchitecture);
  Text(v, "-publicKeyToken", &id->PublicKeyToken);
  Text(v, "-language", &id->Language);
  return id;
}

void AddDependent(const Value& dependent_assembly, PeInfo* info) {
  if (const Value* id = Obj(&dependent_assembly, "assemblyIdentity")) {
    // Created with the first identity found, so the list stays null when there is none.
    if (!info->DependentAssemblies) info->DependentAssemblies.emplace();
    info->DependentAssemblies->push_back(Identity(*id));
  }
}

}  // namespace

void InterpretManifest(std::string_view json, PeInfo* info) {
  // Parsing comes first: if it throws, info is unchanged.
  Value doc = core::record::ParseJSON(json);
  auto ai = std::make_shared<AssemblyInfo>();
  if (const Value* assembly = Obj(&doc, "assembly")) {
    if (const Value* id = Obj(assembly, "assemblyIdentity")) ai->Identity = Identity(*id);
    Text(*assembly, "description", &ai->Description);
    // Works from the inside out; one missing level makes the whole chain null.
    const Value* level = Obj(Obj(Obj(Obj(assembly, "trustInfo"), "security"), "requestedPrivileges"),
                             "requestedExecutionLevel");
    if (level) Text(*level, "-level", &ai->RequestedExecutionLevel);
    if (const Value* dependency = Obj(assembly, "dependency")) {
      // Looked up with Find and not Obj, because one element is converted to an object and several
      // to a list.
      if (const Value* da = dependency->Find("dependentAssembly")) {
        if (da->IsObject()) {
          AddDependent(*da, info);
        } else if (da->IsArray()) {
          for (const Value& e : da->AsArray()) {
            if (e.IsObject()) AddDependent(e, info);
          }
        }
      }
    }
  }
  info->AssemblyInfo = std::move(ai);
}

bool PeInfo::RequiresElevation() const {
  if (!AssemblyInfo) return false;
  // The comparison is exact, so "asInvoker", an empty level or different capitals mean no
  // elevation.
  const std::string& level = AssemblyInfo->RequestedExecutionLevel;
  return level == "highestAvailable" || level == "requireAdministrator";
}

}  // namespace cormil
