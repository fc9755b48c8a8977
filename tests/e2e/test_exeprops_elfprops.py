"""End-to-end tests of exeprops and elfprops: Windows programs built here with
mingw-w64 (windres resources and manifests), an NSIS installer (makensis), an
MSI package (wixl), ELF files from gcc (32 and 64 bits), dependency traces
over a made-up loader configuration and the distribution analysis against
the loopback fake service."""

import json
import os
import re
import subprocess

import pytest

from fake_service import fake_service  # noqa: F401 (fixture)
from helpers import fat_macho

MANIFEST = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity version="1.0.0.0" processorArchitecture="{arch}" name="{name}" type="win32"/>
  <description>{description}</description>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
        processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security><requestedPrivileges>
      <requestedExecutionLevel level="{level}" uiAccess="false"/>
    </requestedPrivileges></security>
  </trustInfo>
</assembly>
"""

VERSION_RC = """#include <winver.h>
1 VERSIONINFO
FILEVERSION 1,2,3,4
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
{values}
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
1 24 "app.manifest"
"""


def sh(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, shell=True, check=True, capture_output=True)


def build_exe(folder, name, x64, gui, values=None, manifest=None, source="int main(void){return 0;}\n", libs=""):
    """A mingw-w64 program, with a version resource and manifest when given."""
    os.makedirs(folder, exist_ok=True)
    triple = "x86_64-w64-mingw32" if x64 else "i686-w64-mingw32"
    with open(os.path.join(folder, name + ".c"), "w") as f:
        f.write(source)
    objs = name + ".c"
    if values is not None:
        with open(os.path.join(folder, "app.manifest"), "w") as f:
            f.write(manifest)
        lines = "\n".join(f'      VALUE "{k}", "{v}"' for k, v in values.items())
        with open(os.path.join(folder, name + ".rc"), "w") as f:
            f.write(VERSION_RC.format(values=lines))
        sh(f"{triple}-windres {name}.rc -O coff -o {name}.res", folder)
        objs += f" {name}.res"
    sh(f"{triple}-gcc -O1 {objs} {'-mwindows' if gui else ''} -o {name}.exe {libs}", folder)
    return os.path.join(folder, name + ".exe")


def objdump_imports(path):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True, text=True).stdout
    return re.findall(r"DLL Name: (\S+)", out) or None


def readelf_needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    return re.findall(r"Shared library: \[([^\]]+)\]", out) or None


def result_of(proc):
    """The value of the one "result" line of a --json run."""
    results = [json.loads(l) for l in proc.stdout.splitlines() if l.startswith("{")]
    results = [r for r in results if r.get("type") == "result"]
    assert len(results) == 1, proc.stdout
    return results[0]["value"]


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("pe"))
    s = {}
    props = {"CompanyName": "Acme 100% Corp", "ProductName": "  Rocket Game  ", "FileVersion": "1.2.3.4"}
    s["gui64"] = build_exe(d + "/gui64", "rocket", True, True, props,
                           MANIFEST.format(arch="amd64", name="Acme.Rocket", description="Rocket game",
                                           level="asInvoker"))
    s["gui32"] = build_exe(d + "/gui32", "rocket", False, True, props,
                           MANIFEST.format(arch="x86", name="Acme.Rocket", description="Rocket game",
                                           level="highestAvailable"))
    s["console64"] = build_exe(d + "/c64", "tool", True, False)
    s["console32"] = build_exe(d + "/c32", "tool", False, False)
    # Installer and runtime markers as such programs carry them.
    s["inno"] = build_exe(d + "/inno", "setup", False, True,
                          {"Comments": "This installation was built with Inno Setup.", "CompanyName": "Acme"},
                          MANIFEST.format(arch="x86", name="JR.Inno.Setup", description="Inno Setup",
                                          level="requireAdministrator"))
    with open(s["inno"], "ab") as f:
        f.write(b"Inno Setup Setup Data (5.5.7)\x00" + b"\x00" * 64)
    s["installshield"] = build_exe(d + "/is", "setup", False, True,
                                   {"CompanyName": "Acme", "Comments": "InstallShield(R) Setup Launcher"},
                                   MANIFEST.format(arch="X86", name="InstallShield.Setup",
                                                   description="InstallShield.Setup", level="requireAdministrator"))
    # A .NET launcher stub imports the runtime's entry from mscoree.dll.
    os.makedirs(d + "/net")
    with open(d + "/net/mscoree.def", "w") as f:
        f.write("LIBRARY mscoree.dll\nEXPORTS\n_CorExeMain@0\n")
    sh("i686-w64-mingw32-dlltool -d mscoree.def -l libmscoree.a", d + "/net")
    s["dotnet"] = build_exe(d + "/net", "app", False, False,
                            source="int __stdcall _CorExeMain(void);\nint main(void){return _CorExeMain();}\n",
                            libs="-L. -lmscoree")
    # An NSIS installer asking for administrator rights.
    nsis = d + "/nsis"
    os.makedirs(nsis)
    with open(nsis + "/setup.nsi", "w") as f:
        f.write('OutFile "setup.exe"\nName "Rocket"\nRequestExecutionLevel admin\n'
                'InstallDir "$PROGRAMFILES\\Rocket"\nSection\nSetOutPath $INSTDIR\nSectionEnd\n')
    sh("makensis -V1 setup.nsi", nsis)
    s["nsis"] = nsis + "/setup.exe"
    # An MSI package: no PE file at all.
    msi = d + "/msi"
    os.makedirs(msi)
    with open(msi + "/readme.txt", "w") as f:
        f.write("hello\n")
    with open(msi + "/product.wxs", "w") as f:
        f.write("""<?xml version="1.0"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Rocket" Language="1033" Version="1.0.0" Manufacturer="Acme"
           UpgradeCode="12345678-1234-1234-1234-123456789012">
    <Package InstallerVersion="200" Compressed="yes"/>
    <Media Id="1" Cabinet="product.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Rocket">
          <Component Id="C" Guid="12345678-1234-1234-1234-123456789013">
            <File Id="F" Source="readme.txt"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="C"/></Feature>
  </Product>
</Wix>
""")
    sh("wixl -o product.msi product.wxs", msi)
    s["msi"] = msi + "/product.msi"
    # ELF files.
    elf = d + "/elf"
    os.makedirs(elf)
    with open(elf + "/hello.cpp", "w") as f:
        f.write('#include <cstdio>\n#include <stdexcept>\nint main(int c, char**){'
                'try { if (c > 5) throw std::runtime_error("x"); } catch (...) { return 2; }'
                ' std::puts("hi"); return 0; }\n')
    with open(elf + "/hello.c", "w") as f:
        f.write('#include <stdio.h>\nint main(void){ puts("hi"); return 0; }\n')
    sh("g++ -O1 hello.cpp -o hello64 && gcc -m32 -O1 hello.c -o hello32", elf)
    s["elf64"], s["elf32"] = elf + "/hello64", elf + "/hello32"
    return s


@pytest.mark.parametrize("kind,arch", [("gui64", "amd64"), ("gui32", "386"), ("console64", "amd64"),
                                       ("console32", "386"), ("nsis", "386"), ("inno", "386"),
                                       ("installshield", "386"), ("dotnet", "386")])
def test_exeprops_imports_and_arch(run, samples, kind, arch):
    proc = run("--json", "exeprops", samples[kind])
    assert proc.returncode == 0, proc.stderr
    info = result_of(proc)
    assert list(info) == ["arch", "versionProperties", "assemblyInfo", "dependentAssemblies", "imports"]
    assert info["arch"] == arch
    assert info["imports"] == objdump_imports(samples[kind])


def test_exeprops_resources(run, samples):
    info = result_of(run("--json", "exeprops", samples["gui64"]))
    assert info["versionProperties"] == {"CompanyName": "Acme 100% Corp", "ProductName": "Rocket Game",
                                         "FileVersion": "1.2.3.4"}
    assert info["assemblyInfo"] == {
        "identity": {"name": "Acme.Rocket", "version": "1.0.0.0", "type": "win32", "processorArchitecture": "amd64"},
        "description": "Rocket game", "requestedExecutionLevel": "asInvoker"}
    assert info["dependentAssemblies"] == [{
        "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0", "type": "win32",
        "processorArchitecture": "*", "language": "*", "publicKeyToken": "6595b64144ccf1df"}]

    plain = result_of(run("--json", "exeprops", samples["console32"]))
    assert plain["versionProperties"] == {} and plain["assemblyInfo"] is None
    assert plain["dependentAssemblies"] is None

    for kind, level in [("gui32", "highestAvailable"), ("nsis", "requireAdministrator"),
                        ("inno", "requireAdministrator"), ("installshield", "requireAdministrator")]:
        info = result_of(run("--json", "exeprops", samples[kind]))
        assert info["assemblyInfo"]["requestedExecutionLevel"] == level, kind
    inno = result_of(run("--json", "exeprops", samples["inno"]))
    assert inno["versionProperties"]["Comments"] == "This installation was built with Inno Setup."
    shield = result_of(run("--json", "exeprops", samples["installshield"]))
    assert shield["assemblyInfo"]["identity"]["name"] == "InstallShield.Setup"
    assert "mscoree.dll" in result_of(run("--json", "exeprops", samples["dotnet"]))["imports"]


def test_exeprops_human_output(run, samples):
    proc = run("exeprops", samples["gui64"])
    assert proc.returncode == 0, proc.stderr
    # The record indented by two blanks, percent sign and all.
    assert '\n  "versionProperties": {\n    "CompanyName": "Acme 100% Corp",' in proc.stdout
    assert json.loads(proc.stdout)["arch"] == "amd64"


def test_wrong_kinds_fail_with_the_readers_error(run, samples):
    cases = [
        (["exeprops", samples["elf64"]], "Unrecognised COFF file header machine value of 0x457f."),
        (["exeprops", samples["msi"]], "Unrecognised COFF file header machine value of 0xcfd0."),
        (["elfprops", samples["gui64"]], "bad magic number [77 90 144 0] in record at byte 0x0"),
    ]
    for args, message in cases:
        proc = run(*args)
        assert proc.returncode == 1
        assert message in proc.stdout + proc.stderr, proc.stdout + proc.stderr
        assert "{" not in proc.stdout  # nothing else printed
    proc = run("exeprops", "/nonexistent/file.exe")
    assert proc.returncode == 1


@pytest.mark.parametrize("kind,arch", [("elf64", "amd64"), ("elf32", "386")])
def test_elfprops(run, samples, kind, arch):
    proc = run("--json", "elfprops", samples[kind], "--analyze-distro", "xenial")
    assert proc.returncode == 0, proc.stderr
    info = result_of(proc)
    assert list(info) == ["arch", "imports", "glibcVersion", "cxxAbiVersion"]
    assert info["arch"] == arch
    assert info["imports"] == readelf_needed(samples[kind])
    assert re.fullmatch(r"2\.\d+(\.\d+)?", info["glibcVersion"])
    if arch == "amd64":  # the C++ one
        assert re.fullmatch(r"1\.3(\.\d+)?", info["cxxAbiVersion"])
    else:
        assert info["cxxAbiVersion"] == ""
    # --analyze-distro without --trace does nothing more.
    assert "Analyzing" not in proc.stdout


def build_tree(root):
    """A made-up machine: libA and libB in the first folder, libC (needed by
    both) in a folder of an included configuration file."""
    for sub in ("usr/lib", "lib64", "conf.d", "build"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    files = {"c.c": "void c(void){}\n", "a.c": "void c(void);void a(void){c();}\n",
             "b.c": "void c(void);void b(void){c();}\n", "m.c": "void m(void){}\n",
             "prog.c": "void a(void);void b(void);void m(void);\nint main(void){a();b();m();return 0;}\n"}
    for name, text in files.items():
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    sh("gcc -shared -fPIC -Wl,-soname,libC.so c.c -o lib64/libC.so"
       " && gcc -shared -fPIC -Wl,-soname,libA.so a.c -Llib64 -lC -o usr/lib/libA.so"
       " && gcc -shared -fPIC -Wl,-soname,libB.so b.c -Llib64 -lC -o usr/lib/libB.so"
       " && gcc -shared -fPIC -Wl,-soname,libm_missing.so m.c -o build/libm_missing.so"
       " && gcc prog.c -Lusr/lib -Lbuild -Wl,-rpath-link,lib64 -lA -lB -lm_missing -o prog", root)
    with open(os.path.join(root, "ld.so.conf"), "w") as f:
        f.write(f"# folders\ninclude {root}/conf.d/*.conf   # more\nnot/absolute\n")
    with open(os.path.join(root, "conf.d", "x.conf"), "w") as f:
        f.write(f"{root}/lib64\n")
    return {"OMBREL_LD_SO_CONF": f"{root}/ld.so.conf", "OMBREL_USR_LIB": f"{root}/usr/lib"}


def test_elfprops_trace(run, tmp_path):
    root = str(tmp_path / "machine")
    env = build_tree(root)
    proc = run("elfprops", "--trace", os.path.join(root, "prog"), env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    tree = (f"- {root}/prog\n  - MISSING libm_missing.so\n  - MISSING libc.so.6\n"
            f"  - {root}/usr/lib/libA.so\n    - {root}/lib64/libC.so\n  - {root}/usr/lib/libB.so\n")
    assert tree in proc.stdout

    # A configuration that includes itself ends with a clear error.
    with open(os.path.join(root, "ld.so.conf"), "w") as f:
        f.write(f"include {root}/ld.so.conf\n")
    proc = run("elfprops", "--trace", os.path.join(root, "prog"), env=env)
    assert proc.returncode == 1
    assert "includes nested deeper than 16 levels" in proc.stdout + proc.stderr
    env["OMBREL_LD_SO_CONF"] = os.path.join(root, "absent.conf")
    assert run("elfprops", "--trace", os.path.join(root, "prog"), env=env).returncode == 1


def distro_env(env, service):
    base = service.url("/").rstrip("/")
    return dict(env, VESTORIA_RELEASE_MANIFEST_ADDRESS=base, VESTORIA_PACKAGE_SEARCH_ADDRESS=base)


def test_analyze_distro(run, tmp_path, fake_service):
    root = str(tmp_path / "machine")
    env = distro_env(build_tree(root), fake_service)
    lib_a, lib_b = f"{root}/usr/lib/libA.so", f"{root}/usr/lib/libB.so"
    fake_service.put("/16.04.4/ubuntu-16.04.4-desktop-amd64.manifest",
                     "libb1:amd64\t1.0-1\nbase-files 9.4\n")
    fake_service.distro.packages[lib_a] = ["liba-dbg", "liba-cross", "liba1", "liba-extra"]
    fake_service.distro.packages[lib_b] = ["libb1"]
    proc = run("elfprops", "--trace", "--analyze-distro", "xenial", os.path.join(root, "prog"), env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout
    assert "Analyzing for distro xenial (amd64)" in out
    assert f"Looking for: {lib_a}, {lib_b}" in out
    assert "Recorded 3 base packages" in out  # the empty piece after the last line counts
    assert "2 packages found in total:\n - liba1\n - libb1\n" in out
    assert "1 non-base packages remaining:\n - liba1\n" in out
    queries = [r for r in fake_service.requests if r.path.startswith("/debsearch/")]
    assert [r.path for r in queries] == ["/debsearch/by-file-path/ubuntu/xenial/amd64"] * 2
    assert [r.query["file"][0] for r in queries] == [lib_a, lib_b]

    # A query answered with another status is skipped; only dbg and cross
    # packages add nothing.
    fake_service.distro.packages[lib_a] = ["liba-dbg"]
    fake_service.distro.status[lib_b] = 500
    proc = run("elfprops", "--trace", "--analyze-distro", "xenial", os.path.join(root, "prog"), env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Ignoring, got HTTP 500 for " in proc.stdout
    assert "0 packages found in total:" in proc.stdout


def test_analyze_distro_failures(run, tmp_path, fake_service):
    root = str(tmp_path / "machine")
    env = distro_env(build_tree(root), fake_service)
    prog = os.path.join(root, "prog")
    proc = run("elfprops", "--trace", "--analyze-distro", "bionic", prog, env=env)
    assert proc.returncode == 1
    out = proc.stdout + proc.stderr
    assert "Unknown codeword: bionic" in out
    assert out.index("Looking for: ") < out.index("Unknown codeword: bionic")

    proc = run("elfprops", "--trace", "--analyze-distro", "xenial", prog, env=env)
    assert proc.returncode == 1
    assert f"Got HTTP 404 for {fake_service.url('/')}16.04.4/ubuntu-16.04.4-desktop-amd64.manifest" in \
        proc.stdout + proc.stderr

    fake_service.put("/16.04.4/ubuntu-16.04.4-desktop-amd64.manifest", "base-files\n")
    fake_service.distro.raw[f"{root}/usr/lib/libA.so"] = b"not json"
    proc = run("elfprops", "--trace", "--analyze-distro", "xenial", prog, env=env)
    assert proc.returncode == 1
    assert "json" in proc.stdout + proc.stderr

    # Another machine type: an empty arch, which the analysis cannot map.
    with open(prog, "r+b") as f:
        f.seek(18)
        f.write(bytes([183, 0]))  # EM_AARCH64
    proc = run("--json", "elfprops", "--trace", "--analyze-distro", "xenial", prog, env=env)
    assert proc.returncode == 1
    assert result_of(proc)["arch"] == ""
    assert "Don't know equivalent debian arch for ()" in proc.stdout + proc.stderr


def test_exeprops_of_a_mach_o_says_it_is_no_pe_file(run, tmp_path):
    import struct
    thin = tmp_path / "thin"
    thin.write_bytes(struct.pack("<IiiIIII", 0xFEEDFACF, 0x01000007, 3, 2, 0, 0, 0) + b"\0" * 200)
    fat = tmp_path / "fat"
    fat.write_bytes(fat_macho())
    for path, message in ((fat, "not a PE file: a Mach-O universal binary"), (thin, "not a PE file: a Mach-O binary")):
        proc = run("exeprops", str(path))
        assert proc.returncode == 1
        assert message in proc.stdout + proc.stderr, proc.stdout + proc.stderr
        assert "COFF" not in proc.stdout + proc.stderr
