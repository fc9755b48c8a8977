/*
 * Keeps the process-wide registry of installer kinds and answers simple questions about sources by
 * name, extension or file type. Kinds enter through RegisterManager at start-up and are later
 * looked up by GetManager, both working on one map without a lock. InstallerForExt reads a table
 * fixed at compile time, whose answers are kind names; "unsupported" is one of them although no
 * kind is registered under it. AsLocalFile is the shared gate for kinds that need a file on the
 * local disk.
 */
#include "installer/installer.h"

#include <array>
#include <cassert>
#include <map>
#include <utility>

#include "core/io/os_file.h"
#include "core/record/describe.h"
#include "keplin/save_consumer.h"
#include "trund/probe.h"

namespace installer {

VESTORIA_RECORD(InstallerInfo) {
  FIELD(Type);
  FIELD(ArchiveInfo);
  FIELD(Entries);
}

VESTORIA_RECORD(InstallResult) {
  FIELD(Files);
  FIELD(MSIProductCode);
}

namespace {

using Registry = std::map<std::string, std::shared_ptr<Manager>, std::less<>>;

// Built on first use: no static initialiser runs at start-up.
Registry& managers() {
  // Never deleted, so kinds can still be looked up while static objects are being destroyed at
  // exit.
  static Registry* r = new Registry();
  return *r;
}

// The texts stand in the row itself: a row of two string_views would be two
// addresses that the loader relocates on every start.
struct ExtRow {
  // The >= leaves room for a terminating zero, which Ext() and Type() need to find the end of the
  // text. ".unitypackage" has 13 characters and just fits ext[14], as "unsupported" with 11 fits
  // type[12]. In a constexpr table a longer text reaches the throw during constant evaluation and
  // so stops the build.
  constexpr ExtRow(std::string_view e, std::string_view t) {
    if (e.size() >= sizeof ext || t.size() >= sizeof type) throw "ExtRow: text too long";
    e.copy(ext, e.size());
    t.copy(type, t.size());
  }
  std::string_view Ext() const { return ext; }
  std::string_view Type() const { return type; }
  // Zero-filled before the constructor body copies the text, which is where the terminating zero
  // comes from.
  char ext[14] = {};
  char type[12] = {};
};

// Constant-initialised: costs nothing at start-up.
constexpr std::array<ExtRow, 58> kInstallerForExt{{
    {".zip", InstallerTypeArchive},  {".gz", InstallerTypeArchive},
    {".bz2", InstallerTypeArchive},  {".7z", InstallerTypeArchive},
    {".tar", InstallerTypeArchive},  {".xz", InstallerTypeArchive},
    {".rar", InstallerTypeArchive},

    {".deb", InstallerTypeUnsupported}, {".rpm", InstallerTypeUnsupported},
    {".pkg", InstallerTypeUnsupported},

    {".dmg", InstallerTypeDmg},
    {".msi", InstallerTypeMsi},

    {".jar", InstallerTypeNaked},    {".air", InstallerTypeNaked},   {".love", InstallerTypeNaked},
    {".unitypackage", InstallerTypeNaked},
    {".pdf", InstallerTypeNaked},    {".ps", InstallerTypeNaked},    {".djvu", InstallerTypeNaked},
    {".cbr", InstallerTypeNaked},    {".cbz", InstallerTypeNaked},   {".cb7", InstallerTypeNaked},
    {".cbt", InstallerTypeNaked},    {".cba", InstallerTypeNaked},   {".doc", InstallerTypeNaked},
    {".docx", InstallerTypeNaked},   {".epub", InstallerTypeNaked},  {".mobi", InstallerTypeNaked},
    {".pdb", InstallerTypeNaked},    {".fb2", InstallerTypeNaked},   {".xeb", InstallerTypeNaked},
    {".ceb", InstallerTypeNaked},    {".ibooks", InstallerTypeNaked}, {".txt", InstallerTypeNaked},
    {".ogg", InstallerTypeNaked},    {".mp3", InstallerTypeNaked},   {".wav", InstallerTypeNaked},
    {".mp4", InstallerTypeNaked},    {".avi", InstallerTypeNaked},   {".png", InstallerTypeNaked},
    {".jpg", InstallerTypeNaked},    {".gif", InstallerTypeNaked},   {".bmp", InstallerTypeNaked},
    {".tga", InstallerTypeNaked},    {".gmez", InstallerTypeNaked},  {".gmz", InstallerTypeNaked},
    {".yyz", InstallerTypeNaked},    {".yymp", InstallerTypeNaked},  {".gb", InstallerTypeNaked},
    {".gbc", InstallerTypeNaked},    {".sfc", InstallerTypeNaked},   {".smc", InstallerTypeNaked},
    {".swc", InstallerTypeNaked},    {".gen", InstallerTypeNaked},   {".sg", InstallerTypeNaked},
    {".smd", InstallerTypeNaked},    {".md", InstallerTypeNaked},    {".html", InstallerTypeNaked},
}};
// Every row filled: a short initialiser list would leave empty rows.
static_assert(std::string_view(kInstallerForExt.back().ext) == ".html");

}  // namespace

void RegisterManager(std::shared_ptr<Manager> manager) {
  assert(manager);
  // The name is read before the pointer is moved into the map; asking afterwards could go through
  // a null pointer.
  std::string name = manager->Name();
  managers().insert_or_assign(std::move(name), std::move(manager));
}

// The returned pointer does not own the kind. Registering the same name again may destroy the
// earlier object, so registration has to be over before pointers are handed out.
Manager* GetManager(std::string_view name) {
  Registry& r = managers();
  // The map's transparent std::less<> lets a string_view be looked up without building a
  // std::string.
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second.get();
}

core::io::OsFile& AsLocalFile(core::io::File& file) {
  // Returns the caller's own object, not a copy, so the read position is shared and the file has
  // to outlive the reference.
  if (auto* local = dynamic_cast<core::io::OsFile*>(&file)) return *local;
  // The same text, with a stack of its own; the sentinel stays the root.
  throw core::WithCause(ErrNeedLocal().Message(), ErrNeedLocal());
}

bool IsWindowsInstaller(std::string_view type) {
  return type == InstallerTypeMsi || type == InstallerTypeInno || type == InstallerTypeNsis;
}

// Lowers ASCII letters only, independent of the locale, and leaves other bytes as they are.
// "MySetup.EXE" becomes "mysetup.exe" and matches; "Uninstall.exe" matches as well, because it
// contains "install".
bool HasSuspiciouslySetupLikeName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("setup") != std::string::npos || lower.find("install") != std::string::npos;
}

// A linear scan for an exact match: ".zip" gives "archive", while ".ZIP" and "zip" give an empty
// view. Empty means no row exists, which differs from a row saying "unsupported". The view points
// into the static table and stays valid for the whole process.
std::string_view InstallerForExt(std::string_view extension) {
  for (const ExtRow& row : kInstallerForExt) {
    if (row.Ext() == extension) return row.Type();
  }
  return {};
}

}  // namespace installer
