"""The install engine's remaining paths through tests/harness/operate: a
SIGKILL in the middle of a download then a resume in a fresh process,
graceful uninstalls of Windows-kind installs (whose uninstallers cannot
run here), and installs that go through a peer node (a fake one given to
the harness)."""

import gzip
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
sys.path.insert(0, os.path.dirname(__file__))
from fake_service import fake_service  # noqa: E402,F401
from operate import Harness, receipt, tree  # noqa: E402
from test_operate import chain4, chain4_files, install  # noqa: E402,F401
from test_operate_kinds import naked_build, storage_paths  # noqa: E402


@pytest.fixture
def h(tmp_path, fake_service):
    return Harness(tmp_path, fake_service)


def kill_mid_download(h, fake_service, build, dl):
    """Starts the perform over a slowed download, SIGKILLs it once a
    checkpoint past byte 0 is on disk; returns that offset."""
    paths = storage_paths(fake_service, build)
    for p in paths:
        fake_service.slow(p, 400_000)
    state = h.staging(dl) / "download-state.dat"
    p = h.start(h.perform_words(dl))
    deadline = time.time() + 60
    offset = 0
    while time.time() < deadline and offset == 0:
        time.sleep(0.05)
        try:
            offset = json.loads(state.read_text())["sourceCheckpoint"]["offset"]
        except (OSError, ValueError, KeyError, TypeError):
            pass
    p.send_signal(signal.SIGKILL)
    p.communicate(timeout=30)
    assert p.returncode == -signal.SIGKILL
    assert offset > 0
    for sp in paths:
        fake_service.rates.pop(sp, None)
    return offset


@pytest.mark.parametrize("damage", [False, True])
def test_kill_during_download_then_resume(h, fake_service, damage):
    data = b"#!/bin/sh\n" + os.urandom(3_000_000)
    game, upload, build = naked_build(fake_service, data)
    dl = h.stage(game, upload, build, "tool", download_id="dl1")
    offset = kill_mid_download(h, fake_service, build, dl)
    part = h.folder("tool") / "run.sh"
    assert part.exists()
    if damage:
        # A byte the killed run wrote, below the checkpoint: the digest of
        # the resumed download still covers it.
        with open(part, "r+b") as f:
            f.seek(offset // 2)
            b = f.read(1)
            f.seek(offset // 2)
            f.write(bytes([b[0] ^ 0xFF]))
    r = h.perform(dl)
    assert r.ok, r
    assert any(l.startswith("↻ Resuming @ ") and not l.endswith(" 0 B") for l in r.logs), r.logs
    restarted = "Had integrity errors, we have to start over" in r.logs
    assert restarted == damage, r.logs
    assert part.read_bytes() == data
    rec = receipt(h.folder("tool"))
    assert rec["installerName"] == "naked" and rec["files"] == ["run.sh"]
    (cave,) = h.caves()
    assert cave["id"] == "cave-tool" and cave["build_id"] == build["id"]
    assert not h.staging(dl).exists()


# --- uninstalls of Windows kinds -------------------------------------------

def pe_program(tmp_path, name):
    src = tmp_path / "p.c"
    src.write_text("int main(void) { return 0; }\n")
    out = tmp_path / name
    subprocess.run(["x86_64-w64-mingw32-gcc", "-o", str(out), str(src)], check=True, capture_output=True)
    return out


def inno_uninstaller(tmp_path):
    """A PE program marked as Inno Setup builds theirs (the tag in the DOS
    header's reserved words)."""
    exe = pe_program(tmp_path, "unins000.exe")
    b = bytearray(exe.read_bytes())
    b[0x30:0x34] = b"Inno"
    exe.write_bytes(bytes(b))
    return exe


def nsis_uninstaller(tmp_path):
    (tmp_path / "u.nsi").write_text('OutFile "uninst.exe"\nSection\nSectionEnd\n')
    subprocess.run(["makensis", "-V1", "u.nsi"], cwd=tmp_path, check=True, capture_output=True)
    return tmp_path / "uninst.exe"


def set_receipt(folder, **fields):
    path = folder / ".vestoria" / "receipt.json.gz"
    rec = json.loads(gzip.decompress(path.read_bytes()))
    rec.update(fields)
    path.write_bytes(gzip.compress(json.dumps(rec).encode()))


def uninstall(h, cave, *extra):
    return h._run(["uninstall", "--cave", cave, *extra])


@pytest.mark.parametrize("kind", ["inno", "nsis", "msi"])
def test_graceful_uninstall_of_windows_kinds(h, fake_service, tmp_path, cli_path, kind):
    tools = {"inno": "x86_64-w64-mingw32-gcc", "nsis": "makensis", "msi": None}
    if tools[kind] and shutil.which(tools[kind]) is None:
        pytest.skip(f"{tools[kind]} not installed")
    game, upload, build = naked_build(fake_service, b"#!/bin/sh\necho hi\n")
    install(h, game, upload, build, "win", "dl1")
    folder = h.folder("win")
    extra = []
    if kind == "inno":
        shutil.copy(inno_uninstaller(tmp_path), folder)
        set_receipt(folder, installerName="inno")
        want = "cannot run windows program " + str(folder / "unins000.exe") + " on linux"
    elif kind == "nsis":
        shutil.copy(nsis_uninstaller(tmp_path), folder)
        set_receipt(folder, installerName="nsis")
        want = "making sure nsis uninstaller ran correctly: elevate is a not supported on linux"
    else:
        set_receipt(folder, installerName="msi", msiProductCode="{12345678-1234-1234-1234-123456789012}")
        # The product's removal is a sub-command of the real executable.
        extra = ["--self", cli_path]
        want = "msi-uninstall is a windows-only command"
    before = tree(folder)
    r = uninstall(h, "cave-win", *extra)
    assert not r.ok
    assert want in r.error, r
    assert f"Will use installer ({kind})" in r.logs
    # Nothing is lost: the folder and the cave stay for another try.
    assert tree(folder) == before
    assert [c["id"] for c in h.caves()] == ["cave-win"]
    # A hard uninstall does not need the uninstaller.
    r = uninstall(h, "cave-win", "--hard")
    assert r.ok, r
    assert not folder.exists() and h.caves() == []


def test_msi_uninstall_without_product_code(h, fake_service):
    game, upload, build = naked_build(fake_service, b"#!/bin/sh\necho hi\n")
    install(h, game, upload, build, "win", "dl1")
    set_receipt(h.folder("win"), installerName="msi")
    r = uninstall(h, "cave-win")
    assert r.error == "Missing product code in receipt, don't know what to uninstall", r


# --- installs through a peer -----------------------------------------------

def perform_with_peer(h, dl, peer):
    return h._run(h.perform_words(dl) + ["--peer", peer])


@pytest.mark.parametrize("mode", ["copy", "busy"])
def test_copy_from_peer_is_healed_and_committed(h, chain4, tmp_path, mode):
    game, upload, builds, trees = chain4
    src = trees[1]
    # The peer's copy: one file damaged, one missing, one ghost of its own.
    peer = tmp_path / "peer"
    shutil.copytree(src, peer)
    victim = sorted(p for p in peer.rglob("*.bin"))[0]
    victim.write_bytes(b"\0" * victim.stat().st_size)
    sorted(peer.rglob("*.bin"))[1].unlink()
    dl = h.stage(game, upload, builds[1], "hop", download_id="dl1")
    r = perform_with_peer(h, dl, f"{mode}:{peer}")
    assert r.ok, r
    assert "proceeding with a copy" in r.logs
    assert f"build {builds[1]['id']} (Hop) present amongst peers, copy from peer" in r.logs, r.logs
    assert any(l.startswith("fake peer: copying build ") for l in r.logs)
    assert [n["params"]["type"] for n in r.notifications("TaskStarted")][:1] == ["copy"]
    folder = h.folder("hop")
    assert tree(folder) == tree(src)
    rec = receipt(folder)
    assert rec["installerName"] == "archive" and rec["build"]["id"] == builds[1]["id"]
    (cave,) = h.caves()
    assert cave["build_id"] == builds[1]["id"]
    (row,) = [d for d in h.downloads() if d["id"] == "dl1"] or [None]
    assert row is None or row.get("from_server") in (1, True)
    assert not h.staging(dl).exists()


@pytest.mark.parametrize("mode,line", [
    ("vanished", "actually, the game doens't appear to be present amongst peers: <nil>"),
    ("absent", "build not present amongst peers, fetch from server: the build is not present on this machine"),
])
def test_peer_without_the_build_falls_back_to_the_server(h, chain4, mode, line):
    game, upload, builds, trees = chain4
    dl = h.stage(game, upload, builds[0], "hop", download_id="dl1")
    r = perform_with_peer(h, dl, mode)
    assert r.ok, r
    assert line in r.logs, r.logs
    assert tree(h.folder("hop")) == tree(trees[0])
    assert receipt(h.folder("hop"))["build"]["id"] == builds[0]["id"]
    assert not h.staging(dl).exists()
