"""End-to-end tests of configure: samples built here with gcc, mingw-w64,
makensis and wixl, their file-type fragments set beside file(1)."""

import json
import os
import re
import shutil
import subprocess
import zipfile

import pytest
from helpers import results

HELLO = "int main(void) { return 0; }\n"


def logs(stdout):
    return [json.loads(line)["message"] for line in stdout.splitlines()
            if line.startswith("{") and json.loads(line)["type"] == "log"]


def merge(fragments):
    """The fragments as file(1) prints them."""
    out = ""
    for f in " ".join(fragments).split("\\b"):
        out = out[:-1] + f if out else f
    return out.strip()


def file_says(path, tmp_path):
    """file(1) on a copy of `path`. Our rule book reads bytes only: file(1)'s
    own ELF-header reader is off, and the copy is not executable, since some
    rules print another text for executable files ("pie executable")."""
    copy = tmp_path / ("copy-" + path.name)
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o644)
    r = subprocess.run(["file", "-b", "-e", "elf", str(copy)], capture_output=True, text=True,
                       env={"LC_ALL": "C", "PATH": os.environ["PATH"]})
    return r.stdout.strip()


def compile_c(compiler, flags, out, tmp_path):
    if shutil.which(compiler) is None:
        pytest.skip(compiler + " not installed")
    src = tmp_path / "hello.c"
    src.write_text(HELLO)
    subprocess.run([compiler, *flags, "-o", str(out), str(src)], check=True)
    return out


def configure(run, *args):
    r = run("--json", "configure", *args)
    assert r.returncode == 0, r.stdout + r.stderr
    [verdict] = results(r.stdout)
    return verdict, logs(r.stdout)


SAMPLES = {
    # name: (compiler, flags, flavor, arch, gui)
    "game64": ("gcc", [], "linux", "amd64", None),
    "game32": ("gcc", ["-m32"], "linux", "386", None),
    "con64.exe": ("x86_64-w64-mingw32-gcc", [], "windows", "amd64", False),
    "gui64.exe": ("x86_64-w64-mingw32-gcc", ["-mwindows"], "windows", "amd64", True),
    "con32.exe": ("i686-w64-mingw32-gcc", [], "windows", "386", False),
    "gui32.exe": ("i686-w64-mingw32-gcc", ["-mwindows"], "windows", "386", True),
}


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_fragments_match_file(run, tmp_path, name):
    compiler, flags, flavor, arch, gui = SAMPLES[name]
    folder = tmp_path / "game"
    folder.mkdir()
    exe = compile_c(compiler, flags, folder / name, tmp_path)
    verdict, _ = configure(run, "--no-filter", "--show-spell", str(folder))
    [c] = verdict["candidates"]
    assert (c["path"], c["flavor"], c["arch"], c["depth"]) == (name, flavor, arch, 1)
    assert c["size"] == exe.stat().st_size
    assert merge(c["spell"]) == file_says(exe, tmp_path)
    if flavor == "windows":
        assert "PE" in c["spell"]
        assert c["windowsInfo"].get("gui", False) == gui
        assert ("(GUI)" in c["spell"]) == gui


def test_nsis_installer_and_msi(run, tmp_path):
    if shutil.which("makensis") is None or shutil.which("wixl") is None:
        pytest.skip("makensis or wixl not installed")
    folder = tmp_path / "setup"
    folder.mkdir()
    (tmp_path / "s.nsi").write_text('OutFile "{}"\nSection\nSectionEnd\n'.format(folder / "setup.exe"))
    subprocess.run(["makensis", "-V1", str(tmp_path / "s.nsi")], check=True)
    (tmp_path / "readme.txt").write_text("hi\n")
    (tmp_path / "p.wxs").write_text("""<?xml version="1.0"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="T" Language="1033" Version="1.0.0" Manufacturer="T"
           UpgradeCode="12345678-1234-1234-1234-123456789012">
    <Package InstallerVersion="200" Compressed="yes"/>
    <Media Id="1" Cabinet="t.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir"><Directory Id="ProgramFilesFolder">
      <Directory Id="D" Name="T"><Component Id="C" Guid="12345678-1234-1234-1234-123456789013">
        <File Id="F" Source="readme.txt"/></Component></Directory></Directory></Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="C"/></Feature>
  </Product>
</Wix>
""")
    subprocess.run(["wixl", "-o", str(folder / "t.msi"), "p.wxs"], check=True, cwd=tmp_path)
    verdict, _ = configure(run, "--no-filter", "--show-spell", str(folder))
    by_path = {c["path"]: c for c in verdict["candidates"]}
    assert by_path["setup.exe"]["windowsInfo"]["installerType"] == "nsis"
    assert "\\b, Nullsoft Installer self-extracting archive" in by_path["setup.exe"]["spell"]
    assert merge(by_path["setup.exe"]["spell"]) == file_says(folder / "setup.exe", tmp_path)
    assert by_path["t.msi"]["windowsInfo"] == {"installerType": "msi"} and "spell" not in by_path["t.msi"]


def test_filters_spell_and_permissions(run, tmp_path):
    folder = tmp_path / "game"
    folder.mkdir()
    linux = compile_c("gcc", [], folder / "game", tmp_path)
    compile_c("x86_64-w64-mingw32-gcc", [], folder / "game.exe", tmp_path)
    os.chmod(linux, 0o644)
    (folder / "run.sh").write_text("#!/bin/sh -e\necho hi\n")
    os.chmod(folder / "run.sh", 0o755)
    for ignored in (".git", ".tovik", ".vestoria"):
        (folder / ignored).mkdir()
        (folder / ignored / "x.sh").write_text("#!/bin/sh\n\n\n\n")
    for name in (".DS_Store", "._foo", "Thumbs.db"):
        (folder / name).write_text("#!/bin/sh\n\n\n\n")
    total = sum(p.stat().st_size for p in (linux, folder / "game.exe", folder / "run.sh"))

    verdict, lines = configure(run, "--no-filter", str(folder))
    assert verdict["totalSize"] == total
    assert [(c["path"], c["flavor"]) for c in verdict["candidates"]] == \
        [("game", "linux"), ("game.exe", "windows"), ("run.sh", "script")]
    assert all("spell" not in c and "mode" not in c for c in verdict["candidates"])
    assert verdict["candidates"][2]["scriptInfo"] == {"interpreter": "/bin/sh -e"}
    # Result and operation lines start with the theme's sign and a blank.
    signed = [m.split(" ", 1)[1] for m in lines if not m.startswith(" ")]
    assert "Fixed permissions of 1 executables:" in signed and "  - game" in lines
    assert "Fixing permissions for game" in lines and "Not filtering, by request" in signed
    assert any(m.startswith("Configured in ") for m in signed)
    assert os.stat(linux).st_mode & 0o777 == 0o755

    # The default filter is "darwin": no Linux or Windows program is kept,
    # and the script alone is.
    verdict, lines = configure(run, str(folder))
    assert [c["path"] for c in verdict["candidates"]] == ["run.sh"]
    assert not any("Fixed permissions" in m for m in lines)
    os.remove(folder / "run.sh")
    verdict, _ = configure(run, str(folder))
    assert verdict["candidates"] is None
    verdict, _ = configure(run, "--os-filter", "linux", str(folder))
    assert [c["path"] for c in verdict["candidates"]] == ["game"]

    # Human mode prints the text form.
    r = run("configure", "--os-filter", "windows", "--arch-filter", "386", str(folder))
    assert r.returncode == 0, r.stdout + r.stderr
    assert " Final candidates are:\n| " in r.stdout
    assert "|-- " in r.stdout and " game.exe windows-amd64 win" in r.stdout


def test_ignore_flag_and_inputs(run, tmp_path):
    folder = tmp_path / "game"
    folder.mkdir()
    for name in ("a.sh", "b.pdb", "C.PDB"):
        (folder / name).write_text("#!/bin/sh\necho\n")
    verdict, _ = configure(run, "--ignore", "*.pdb", "--ignore", "*.pdb", "--no-filter", str(folder))
    assert [c["path"] for c in verdict["candidates"]] == ["C.PDB", "a.sh"]

    # A zip: read in place, nothing changes on disk.
    z = tmp_path / "game.zip"
    with zipfile.ZipFile(z, "w") as zf:
        info = zipfile.ZipInfo("bin/run.sh")
        info.external_attr = 0o644 << 16
        zf.writestr(info, "#!/bin/sh\necho\n")
    before = z.read_bytes()
    verdict, lines = configure(run, "--no-filter", str(z))
    assert [(c["path"], c["depth"]) for c in verdict["candidates"]] == [("bin/run.sh", 2)]
    assert not any("Fixed permissions" in m for m in lines)
    assert z.read_bytes() == before

    # A single file is its own target.
    single = tmp_path / "tool.sh"
    single.write_text("#!/bin/sh\necho\n")
    os.chmod(single, 0o600)
    verdict, lines = configure(run, "--no-filter", str(single))
    assert [c["path"] for c in verdict["candidates"]] == ["tool.sh"]
    assert "  - tool.sh" in lines
    assert os.stat(single).st_mode & 0o777 == 0o755

    r = run("configure", str(tmp_path / "absent"))
    assert r.returncode == 1
    assert "no such file or directory" in r.stdout + r.stderr


def test_configure_is_hidden(run):
    r = run("--help")
    assert not re.search(r"^\s+configure\b", r.stdout + r.stderr, re.M)
    assert "(Advanced) Look for launchables" not in r.stdout + r.stderr


def test_jar_manifest_is_read_to_a_bound(run, tmp_path):
    # A manifest that inflates to a flood of line feeds is read to 1 MiB,
    # not to its end (1 GiB of them once took configure 13 s or more).
    folder = tmp_path / "game"
    folder.mkdir()
    for name, feeds in (("small.jar", 10), ("flood.jar", 8 << 20)):
        with zipfile.ZipFile(folder / name, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\n" + b"\n" * feeds + b"Main-Class: Game\n")
    assert (folder / "flood.jar").stat().st_size < 20_000
    verdict, lines = configure(run, "--verbose", str(folder))
    assert [(c["path"], c["jarInfo"]["mainClass"]) for c in verdict["candidates"]] == [("small.jar", "Game")]
    assert "Stopped reading the manifest of flood.jar after 1 MiB: no Main-Class line before it" in lines, lines
