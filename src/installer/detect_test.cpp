/*
 * Pins down how an install source is sorted into a type: by extension table first, then by
 * sniffing and archive probing, with Windows executables judged by known installer type, manifest
 * and name. Most cases write a small file into a temporary folder, pass it through Detect and
 * compare both the type and the messages a Recorder collected, so the wording of log lines is part
 * of the contract. Other cases call the table, the name check, the local-file check and the
 * candidate classifier directly, and the last one fixes the JSON names of the result records.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/io/os_file.h"
#include "core/record/json.h"
#include "cormil/pe/samples_test.h"
#include "fennic/verdict.h"
#include "installer/test_util.h"
#include "installer/installer.h"
#include "keplin/save_consumer.h"
#include "quarn/tlc/tree_test_util.h"
#include "trund/probe.h"

namespace installer {
namespace {

using installer::testing::Recorder;
using quarn::tlc::testing::Sh;
using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

// The file object lives only for this call, so whatever a test reads from the returned info is
// read after that object is gone. Without a recorder the consumer is passed on as null.
InstallerInfo Detect(const std::string& path, Recorder* rec = nullptr) {
  core::io::OsFile f = core::io::Open(path);
  return GetInstallerInfo(rec ? &rec->consumer : nullptr, f);
}

// A miss is an empty string, not an error. The key needs its leading dot and exact lower case, and
// no prefix matching takes place: ".htm" misses although ".html" is listed.
TEST(InstallerForExt, TableIsExactAndCaseSensitive) {
  struct Case {
    const char* ext;
    const char* type;
  };
  const Case cases[] = {
      {".zip", "archive"}, {".gz", "archive"},     {".rar", "archive"},      {".deb", "unsupported"},
      {".pkg", "unsupported"}, {".dmg", "dmg"},    {".msi", "msi"},          {".unitypackage", "naked"},
      {".html", "naked"},  {".md", "naked"},       {".ZIP", ""},             {".exe", ""},
      {"zip", ""},         {"", ""},               {".htm", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(InstallerForExt(c.ext), c.type) << c.ext;
}

// Matches parts of a name: "GameSetup.exe" holds "setup" and "uninstall.exe" holds "install" once
// case is ignored, while "set-up.exe" and "instal.exe" hold neither word whole.
TEST(HasSuspiciouslySetupLikeName, AnyCaseAnywhere) {
  for (const char* yes : {"GameSetup.exe", "SETUP", "uninstall.exe", "MyInstaller"}) {
    EXPECT_TRUE(HasSuspiciouslySetupLikeName(yes)) << yes;
  }
  for (const char* no : {"game.exe", "set-up.exe", "instal.exe", ""}) EXPECT_FALSE(HasSuspiciouslySetupLikeName(no)) << no;
  // Takes a type string as detection returns it, not a file name.
  EXPECT_TRUE(IsWindowsInstaller("inno"));
  EXPECT_TRUE(IsWindowsInstaller("nsis"));
  EXPECT_TRUE(IsWindowsInstaller("msi"));
  EXPECT_FALSE(IsWindowsInstaller("archive"));
}

TEST(AsLocalFile, RemoteFilesNeedLocal) {
  TempDir t;
  WriteFile(t / "f", "x");
  core::io::OsFile local = core::io::Open(t / "f");
  // Compares addresses: a local file must come back as the same object, neither copied nor
  // reopened.
  EXPECT_EQ(&AsLocalFile(local), &local);
  // Built on the same path as the local file, so only the kind of file object can explain the
  // different outcome.
  installer::testing::RemoteLike remote(t / "f");
  try {
    AsLocalFile(remote);
    // Without this, a call that did not throw would skip the catch block and the test would pass.
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    // The root cause is compared because a caller has to recognise this error even when context
    // has been wrapped around it.
    EXPECT_TRUE(core::RootCause(e).SameAs(ErrNeedLocal()));
    EXPECT_STREQ(e.what(), "install source needs to be available locally");
  }
}

TEST(GetInstallerInfo, TableAnswersWithoutSniffing) {
  TempDir t;
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {{"manual.pdf", "naked"}, {"game.love", "naked"}, {"tool.deb", "unsupported"},
                        {"image.dmg", "dmg"},    {"setup.msi", "msi"}};
  for (const Case& c : cases) {
    // The content would sniff as a script: the table must win unread.
    WriteFile(t / c.name, "#!/bin/sh\necho\n", 0755);
    // A fresh recorder for each case, since the whole message list is compared below.
    Recorder rec;
    InstallerInfo info = Detect(t / c.name, &rec);
    EXPECT_EQ(info.Type, c.type) << c.name;
    EXPECT_FALSE(info.ArchiveInfo);
    // Equality, not a search: "tool.deb" must log its source line and then the registry line with
    // "unsupported", and nothing else. One probing message would fail the case, which shows that
    // even "unsupported" is a final answer.
    EXPECT_EQ(rec.lines, (std::vector<std::string>{std::string("info ↝ For source (") + c.name + ")",
                                                   std::string("info ✓ Using file extension registry (") + c.type + ")"}));
  }
}

// The table lists ".zip" and ".gz" as "archive", yet that answer still leads to a probe, which
// supplies the format and the entries. ".ZIP" misses the table and reaches the same result through
// the probe alone.
TEST(GetInstallerInfo, ArchivesAreProbedWhateverTheirName) {
  TempDir t;
  Sh(t.Path(), "mkdir -p src/d && printf hello > src/d/a.txt && printf x > src/b.bin");
  // Packing from inside src keeps entry paths relative to it, such as "d/a.txt", which is what the
  // entry check expects.
  Sh(t.Path(), "cd src && zip -qr ../game.zip . && cp ../game.zip ../Game.ZIP && tar czf ../game.tar.gz d b.bin");
  for (const char* name : {"game.zip", "Game.ZIP", "game.tar.gz"}) {
    Recorder rec;
    InstallerInfo info = Detect(t / name, &rec);
    EXPECT_EQ(info.Type, "archive") << name;
    // Fatal on failure, because the format is read through this pointer further down.
    ASSERT_TRUE(info.ArchiveInfo) << name;
    std::set<std::string> paths;
    // Collected into a set so that the order of entries does not matter.
    for (const auto& e : info.Entries) paths.insert(e->CanonicalPath);
    // A zip lists its entries up front; a compressed tar only as it is read.
    if (std::string(name) != "game.tar.gz") {
      EXPECT_TRUE(paths.count("d/a.txt") && paths.count("b.bin")) << name << " " << ::testing::PrintToString(paths);
    }
    EXPECT_TRUE(rec.Has("info   Probing with fennic...")) << name;
    EXPECT_TRUE(rec.Has("info   No results from configurator")) << name;
    EXPECT_TRUE(rec.Has("info ✓ Source is a supported archive format (" + info.ArchiveInfo->Format + ")")) << name;
  }
}

TEST(GetInstallerInfo, SniffedKinds) {
  TempDir t;
  std::string elf(64, '\0');
  // The literal is split because "E" is a hex digit and would be read as part of the \x7f escape.
  // Seven bytes replace seven, so the header stays 64 bytes long.
  elf.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  elf[16] = 2, elf[18] = 0x3e, elf[20] = 1;
  WriteFile(t / "game.x86_64", elf, 0755);
  WriteFile(t / "start", "#!/usr/bin/env python3\nprint(1)\n", 0755);
  WriteFile(t / "notes", "just text\n");
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::string> lines;  // must all appear
  };
  const Case cases[] = {
      {"game.x86_64", "naked", {"info   → Native linux executable", "info ✗ Source is not a supported archive format",
                                "info ✓ Using configurator results"}},
      {"start", "naked", {"info   → Script"}},
      {"notes", "unknown", {"info   No results from configurator", "info ✗ Source is not a supported archive format"}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    InstallerInfo info = Detect(t / c.name, &rec);
    EXPECT_EQ(info.Type, c.type) << c.name;
    EXPECT_FALSE(info.ArchiveInfo);
    EXPECT_TRUE(info.Entries.empty());
    // Only the listed lines must be present here; other messages may surround them. "notes" ends
    // as "unknown" because both the configurator and the archive check come back empty.
    for (const std::string& l : c.lines) EXPECT_TRUE(rec.Has(l)) << c.name << ": " << l;
  }
}

// Candidates are built by hand and share one junk file, so each answer in the table has to come
// from the candidate's own fields.
TEST(GetInstallerTypeForCandidate, FlavorsAndWindowsInformation) {
  TempDir t;
  WriteFile(t / "junk.exe", "not a pe file at all");
  core::io::OsFile f = core::io::Open(t / "junk.exe");
  auto with_type = std::make_shared<fennic::WindowsInfo>();
  with_type->InstallerType = "inno";
  struct Case {
    std::string flavor;
    std::shared_ptr<fennic::WindowsInfo> windows;
    std::string interpreter;
    std::string type;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"macos", nullptr, "", "naked", {"info   → Native macOS executable"}},
      {"script", nullptr, "/bin/bash", "naked", {"info   → Script", "info     with interpreter /bin/bash"}},
      {"windows-script", nullptr, "", "naked", {"info   → Windows script"}},
      {"jar", nullptr, "", "unknown", {}},
      {"app-macos", nullptr, "", "unknown", {}},
      // The PE file is not read: it is not one.
      {"windows", with_type, "", "inno", {"info   → Windows installer of type inno"}},
  };
  for (const Case& c : cases) {
    fennic::Candidate cand;
    cand.Flavor = c.flavor;
    cand.WindowsInfo = c.windows;
    // Script details are attached only when the case names an interpreter; the other candidates go
    // in with a null ScriptInfo.
    if (!c.interpreter.empty()) {
      cand.ScriptInfo = std::make_shared<fennic::ScriptInfo>();
      cand.ScriptInfo->Interpreter = c.interpreter;
    }
    Recorder rec;
    EXPECT_EQ(GetInstallerTypeForCandidate(&rec.consumer, cand, f), c.type) << c.flavor;
    // Exact comparison again: "jar" must be answered without a message, and the interpreter line
    // must follow the "Script" line.
    EXPECT_EQ(rec.lines, c.lines) << c.flavor;
  }
  // A "windows" candidate without installer type reads the PE file; this
  // one is not a PE file, so detection fails.
  fennic::Candidate plain;
  plain.Flavor = "windows";
  EXPECT_THROW(GetInstallerTypeForCandidate(nullptr, plain, f), core::Error);
}

// The raw string starts directly with the XML declaration, which has to be the first thing in the
// document. The level is pasted in unescaped, so it must be plain attribute text.
std::string Manifest(const std::string& level) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>
    <requestedExecutionLevel level=")" + level + R"(" uiAccess="false"/>
  </requestedPrivileges></security></trustInfo>
</assembly>
)";
}

TEST(GetInstallerInfo, WindowsExecutablesByManifestAndName) {
  struct Case {
    std::string name;
    std::string level;  // empty: no manifest
    std::string type;
    std::string line;
  };
  // A manifest outweighs the name: "GameSetup.exe" is "naked" with asInvoker but "unsupported"
  // with no manifest at all. "Game.exe" shows the reverse, where only the requested level makes it
  // "unsupported".
  const Case cases[] = {
      {"GameSetup.exe", "asInvoker", "naked", "info   → Native windows executable, but not an installer"},
      {"GameSetup.exe", "", "unsupported", "info   → Unsupported Windows installer (no manifest, has name 'GameSetup.exe')"},
      {"Game.exe", "", "naked", "info   → Native windows executable, but not an installer"},
      {"Game.exe", "requireAdministrator", "unsupported",
       "info   → Unsupported Windows installer (requested execution level requireAdministrator)"},
  };
  for (const Case& c : cases) {
    // The resource script line embeds the manifest as resource 1 of type 24, the Windows manifest
    // type. An empty level builds the sample without it.
    cormil::pe::testing::Sample s =
        c.level.empty() ? cormil::pe::testing::BuildSample(c.name, true, false, "")
                        : cormil::pe::testing::BuildSample(c.name, true, false, "1 24 \"app.manifest\"\n",
                                                           {{"app.manifest", Manifest(c.level)}});
    Recorder rec;
    InstallerInfo info = Detect(s.path, &rec);
    EXPECT_EQ(info.Type, c.type) << c.name << " " << c.level;
    EXPECT_TRUE(rec.Has(c.line)) << c.name << " " << c.level << "\n" << ::testing::PrintToString(rec.lines);
    (void)std::system(("rm -rf '" + s.path.substr(0, s.path.rfind('/')) + "'").c_str());
  }
}

TEST(Records, JSONUnderFieldNames) {
  InstallerInfo info;
  info.Type = "archive";
  info.ArchiveInfo = std::make_shared<trund::Info>();
  info.ArchiveInfo->Format = "zip";
  auto e = std::make_shared<keplin::Entry>();
  e->CanonicalPath = "a.txt";
  info.Entries.push_back(e);
  core::record::WriteOptions o;
  o.field_names = true;
  std::string json = core::record::ToJSON(info, o);
  // Looks for fragments, so the record may carry further members in between.
  for (const char* member : {"\"Type\":\"archive\"", "\"ArchiveInfo\":{", "\"Format\":\"zip\"", "\"Entries\":[{",
                             "\"CanonicalPath\":\"a.txt\""}) {
    EXPECT_NE(json.find(member), std::string::npos) << member << " in " << json;
  }
  InstallResult r{{"a", "b/c"}, "{CODE}"};
  // Compared as a whole, which fixes the order of the members as well as their spelling.
  EXPECT_EQ(core::record::ToJSON(r, o), R"({"Files":["a","b/c"],"MSIProductCode":"{CODE}"})");
}

}  // namespace
}  // namespace installer
