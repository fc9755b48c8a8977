// Record descriptions of verdict.h.
#include "fennic/verdict.h"

#include "core/record/describe.h"

namespace fennic {

// A false flag and an empty string leave no member behind, so a reader cannot tell "not so" from
// "not found out". InstallerType "nsis" with only Gui true gives installerType and gui, nothing
// else.
VESTORIA_RECORD(WindowsInfo) {
  FIELD(InstallerType).Json("installerType").OmitEmpty();
  FIELD(Uninstaller).Json("uninstaller").OmitEmpty();
  FIELD(Gui).Json("gui").OmitEmpty();
  FIELD(DotNet).Json("dotNet").OmitEmpty();
}

// With no members, the only thing this record can tell a reader is whether Candidate's pointer to
// it is set.
VESTORIA_RECORD(LinuxInfo) {}

VESTORIA_RECORD(MacosInfo) {}

VESTORIA_RECORD(LoveInfo) { FIELD(Version).Json("version").OmitEmpty(); }

VESTORIA_RECORD(ScriptInfo) { FIELD(Interpreter).Json("interpreter").OmitEmpty(); }

VESTORIA_RECORD(JarInfo) { FIELD(MainClass).Json("mainClass").OmitEmpty(); }

VESTORIA_RECORD(Candidate) {
  FIELD(Path).Json("path");
  FIELD(Mode).Json("mode").OmitEmpty();
  // Written even at 0, unlike mode, where a missing member stands for 0.
  FIELD(Depth).Json("depth");
  FIELD(Flavor).Json("flavor");
  FIELD(Arch).Json("arch").OmitEmpty();
  FIELD(Size).Json("size");
  FIELD(Spell).Json("spell").OmitEmpty();
  FIELD(WindowsInfo).Json("windowsInfo").OmitEmpty();
  FIELD(LinuxInfo).Json("linuxInfo").OmitEmpty();
  FIELD(MacosInfo).Json("macosInfo").OmitEmpty();
  FIELD(LoveInfo).Json("loveInfo").OmitEmpty();
  FIELD(ScriptInfo).Json("scriptInfo").OmitEmpty();
  FIELD(JarInfo).Json("jarInfo").OmitEmpty();
}

VESTORIA_RECORD(Verdict) {
  FIELD(BasePath).Json("basePath");
  FIELD(TotalSize).Json("totalSize");
  FIELD(Candidates).Json("candidates");
}

}  // namespace fennic
