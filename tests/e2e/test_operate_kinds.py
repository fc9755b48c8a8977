"""Install kinds and the engine's edges through tests/harness/operate:
naked and 7-Zip sources (local copy), external hosts, sealed secrets,
cancellation, uninstalls."""

import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "harness"))
sys.path.insert(0, os.path.dirname(__file__))
from fake_service import fake_service  # noqa: E402,F401
from operate import DEFAULT_KEY, Harness, receipt, tree  # noqa: E402
from test_operate import chain4, chain4_files, install, random_tree  # noqa: E402,F401


@pytest.fixture
def h(tmp_path, fake_service):
    return Harness(tmp_path, fake_service)


SCRIPT = b"#!/bin/sh\necho hello\n" + b"# padding\n" * 400_000


def naked_build(fake_service, data=SCRIPT):
    b = fake_service.builds
    game = b.game()
    upload = b.upload(game, filename="run.sh")
    return game, upload, b.build(upload, data)


def storage_paths(fake_service, build):
    return [fake_service.downloads[p][0] for p in fake_service.downloads if f"/{build['id']}/" in p]


def test_naked_install_places_the_file(h, fake_service):
    game, upload, build = naked_build(fake_service)
    r = install(h, game, upload, build, "tool", "dl1")
    rec = receipt(h.folder("tool"))
    assert rec["installerName"] == "naked"
    (name,) = rec["files"]
    assert (h.folder("tool") / name).read_bytes() == SCRIPT
    assert any("Pre-allocating" in l for l in r.logs)


def test_7z_source_is_copied_locally_then_installed(h, fake_service, tmp_path):
    if shutil.which("7z") is None:
        pytest.skip("7z not installed")
    src = random_tree(tmp_path / "src", 5, files=4, size=20_000)
    archive = tmp_path / "game.7z"
    subprocess.run(["7z", "a", "-bd", str(archive), "."], cwd=src, check=True, capture_output=True)
    b = fake_service.builds
    game = b.game()
    upload = b.upload(game, filename="game.7z")
    build = b.build(upload, archive.read_bytes())
    r = install(h, game, upload, build, "hop", "dl1")
    assert tree(h.folder("hop")) == tree(src)
    started = [n["params"]["type"] for n in r.notifications("TaskStarted")]
    assert started == ["install", "download", "install"], started
    assert "Re-invoking manager with local file..." in r.logs


@pytest.mark.parametrize("host,code", [("www.dropbox.com", 3001), ("dropbox.com", 3001),
                                       ("files.dropbox.com", None)])
def test_external_hosts(h, fake_service, host, code):
    b = fake_service.builds
    game = b.game()
    upload = b.external_upload(game, host=host, filename="run.sh")
    build = b.build(upload, SCRIPT)
    dl = h.stage(game, upload, build, "ext", download_id="dl1")
    r = h.perform(dl)
    if code:
        assert r.code == code and r.error == "This title is hosted on an incompatible third-party website", r
        assert h.staging(dl).exists()
    else:
        assert r.ok, r
        assert "Forcing download before we check anything else." in r.logs


def test_corrupted_staged_record_is_refused_before_any_request(h, fake_service):
    game, upload, build = naked_build(fake_service)
    dl = h.stage(game, upload, build, "tool", download_id="dl1")
    ctx_path = h.staging(dl) / "operate-context.json"
    doc = json.loads(ctx_path.read_text())
    doc["meta"]["upload"] = None
    ctx_path.write_text(json.dumps(doc))
    before = len(fake_service.requests)
    r = h.perform(dl)
    assert r.error == "Corrupted download info (missing upload), refusing to continue.", r
    assert len(fake_service.requests) == before


def test_api_key_is_sealed_and_never_logged(h, fake_service):
    game, upload, build = naked_build(fake_service)
    dl = h.stage(game, upload, build, "tool", download_id="dl1")
    ctx = json.loads((h.staging(dl) / "operate-context.json").read_text())
    assert ctx["meta"]["credentials"]["api_key"].startswith("vsec1:")
    assert oct(os.stat(h.staging(dl) / "operate-context.json").st_mode & 0o777) == "0o600"
    r = h.perform(dl, crash_at="receipt:1")  # killed: the staging folder stays
    assert r.killed
    seen = r.raw
    for root, _, files in os.walk(h.staging(dl)):
        for name in files:
            seen += open(os.path.join(root, name), "rb").read().decode("latin-1")
    assert DEFAULT_KEY not in seen
    r = h.perform(dl)
    assert r.ok, r
    assert DEFAULT_KEY not in r.raw


def test_access_sealed_with_another_key_is_a_clear_error(h, fake_service):
    game, upload, build = naked_build(fake_service)
    dl = h.stage(game, upload, build, "tool", download_id="dl1")
    with open(h.db + ".key", "w") as f:  # another database key: the seal no longer opens
        f.write("ab" * 32 + "\n")
    r = h.perform(dl)
    assert r.error == "Corrupted download info (missing credentials), refusing to continue.", r
    assert "The staged game access cannot be opened with this database's key; dropping it" in r.logs


def test_cancel_keeps_checkpoint_then_resumes(h, fake_service):
    game, upload, build = naked_build(fake_service, data=b"#!/bin/sh\n" + os.urandom(3_000_000))
    for p in storage_paths(fake_service, build):
        fake_service.slow(p, 400_000)
    dl = h.stage(game, upload, build, "tool", download_id="dl1")
    state = h.staging(dl) / "download-state.dat"
    p = h.start(h.perform_words(dl))
    deadline = time.time() + 30
    while not state.exists() and time.time() < deadline:
        time.sleep(0.1)
    assert state.exists()
    time.sleep(0.5)
    p.send_signal(signal.SIGTERM)
    out, _ = p.communicate(timeout=60)
    last = json.loads(out.strip().splitlines()[-1])
    assert last.get("code") == 499, out[-2000:]
    offset = json.loads(state.read_text())["sourceCheckpoint"]["offset"]
    assert offset > 0
    for sp in storage_paths(fake_service, build):
        fake_service.rates.pop(sp, None)
    r = h.perform(dl)
    assert r.ok, r
    assert any(l.startswith("↻ Resuming @ ") and not l.endswith(" 0 B") for l in r.logs), r.logs
    (name,) = receipt(h.folder("tool"))["files"]
    assert (h.folder("tool") / name).stat().st_size == 3_000_010


def test_uninstalls(h, fake_service):
    game, upload, build = naked_build(fake_service)
    install(h, game, upload, build, "a", "dl-a")
    install(h, game, upload, build, "b", "dl-b")
    r = h.uninstall("cave-a")
    assert r.ok, r
    assert [n["params"]["type"] for n in r.notifications("TaskStarted")] == ["uninstall"]
    assert not h.folder("a").exists()
    r = h.uninstall("cave-b", hard=True)
    assert r.ok and not r.notifications("TaskStarted")
    assert not h.folder("b").exists()
    assert h.caves() == []
    r = h.uninstall("cave-b")
    assert r.error == "cave not found: (cave-b)", r


def test_uninstall_never_wipes_an_install_location(h, fake_service):
    game, upload, build = naked_build(fake_service)
    install(h, game, upload, build, "a", "dl-a")
    with sqlite3.connect(h.db) as c:
        c.execute("UPDATE caves SET custom_install_folder = ? WHERE id = ?", (str(h.location), "cave-a"))
    r = h.uninstall("cave-a", hard=True)
    assert r.ok, r
    assert any(l.startswith(f"Refusing to remove ({h.location}): it holds install location loc1") for l in r.logs)
    assert h.folder("a").exists()


def test_dmg_install_writes_the_agreement(h, fake_service, tmp_path):
    if shutil.which("xorriso") is None:
        pytest.skip("xorriso not installed")
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
    import mkudif
    src = tmp_path / "vol"
    (src / "Hop.app" / "Contents").mkdir(parents=True)
    (src / "Hop.app" / "Contents" / "Info.plist").write_bytes(b"<plist/>")
    (src / "readme.txt").write_bytes(b"read me")
    sla = tmp_path / "sla.txt"
    sla.write_bytes(b"You agree to have fun.\r\n")
    img = mkudif.build([("disk image (Apple_HFS : 1)", mkudif.hfs_volume(str(src)))], mkudif.ZLIB,
                       sla=sla.read_bytes())
    b = fake_service.builds
    game = b.game()
    upload = b.upload(game, filename="hop.dmg")
    build = b.build(upload, img)
    r = install(h, game, upload, build, "hop", "dl1")
    folder = h.folder("hop")
    assert receipt(folder)["installerName"] == "dmg"
    assert (folder / "readme.txt").read_bytes() == b"read me"
    assert (folder / ".vestoria" / "sla.txt").read_bytes().startswith(b"You agree to have fun.")
    mount = h.staging("dl1") / "dmg-mountpoint"
    assert not mount.exists() or not os.listdir(mount)


def test_archive_holding_one_nsis_installer_runs_the_nested_step(h, fake_service, tmp_path):
    if shutil.which("makensis") is None:
        pytest.skip("makensis not installed")
    script = tmp_path / "setup.nsi"
    script.write_text('OutFile "setup.exe"\nSection\nSectionEnd\n')
    subprocess.run(["makensis", "-V1", str(script)], cwd=tmp_path, check=True, capture_output=True)
    import zipfile
    z = tmp_path / "game.zip"
    with zipfile.ZipFile(z, "w") as zf:
        zf.write(tmp_path / "setup.exe", "setup.exe")
    b = fake_service.builds
    game = b.game()
    upload = b.upload(game, filename="game.zip")
    build = b.build(upload, z.read_bytes())
    dl = h.stage(game, upload, build, "hop", download_id="dl1")
    r = h.perform(dl)
    assert not r.ok
    assert "Installed a single file" in r.logs
    assert "Will use nested installer (nsis)" in r.logs, r.logs
    assert r.error.startswith("running nsis installer: performing inner task while saving angels: "), r.error
    # The single file waits in the staging folder for the next attempt.
    assert (h.staging(dl) / "nested-install-source" / "setup.exe").exists()
    r = h.perform(dl)
    assert "First install already completed (1 files)" in r.logs and "Using cached second installer info" in r.logs


def test_full_disk_commits_nothing_and_keeps_staging(h, fake_service, tmp_path):
    """The install location on a 1 MiB file system of the test's own mount
    namespace; the archive holds 3 MiB of incompressible data."""
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs unshare and root for a private mount namespace")
    src = random_tree(tmp_path / "src", 9, files=3, size=1_000_000)
    import zipfile
    z = tmp_path / "game.zip"
    with zipfile.ZipFile(z, "w") as zf:
        for p in sorted(src.rglob("*.bin")):
            zf.write(p, str(p.relative_to(src)))
    b = fake_service.builds
    game = b.game()
    upload = b.upload(game)
    build = b.build(upload, z.read_bytes())
    dl = h.stage(game, upload, build, "hop", download_id="dl1")
    staged = h.staging(dl)
    saved = tmp_path / "staged-copy"
    shutil.copytree(staged, saved)
    shutil.rmtree(h.location)
    h.location.mkdir()
    words = " ".join(f"'{w}'" for w in [h.path] + h.perform_words(dl) + ["--db", h.db, "--address",
                                                                        fake_service.url("/")])
    script = (f"mount -t tmpfs -o size=1m tmpfs '{h.location}' && mkdir -p '{staged.parent}' && "
              f"cp -a '{saved}' '{staged}' && {words} > '{tmp_path}/out.txt' 2>&1; "
              f"ls -a '{staged}' > '{tmp_path}/staging.txt'; "
              f"test -e '{h.folder('hop')}/.vestoria/receipt.json.gz' && echo receipt > '{tmp_path}/receipt.txt'; true")
    subprocess.run(["unshare", "-m", "sh", "-c", script], check=True, env=h.env, timeout=120)
    out = (tmp_path / "out.txt").read_text()
    last = json.loads(out.strip().splitlines()[-1])
    assert last["type"] == "error" and "no space left on device" in last["message"], out[-2000:]
    assert "operate-context.json" in (tmp_path / "staging.txt").read_text()
    assert not (tmp_path / "receipt.txt").exists()
    assert h.caves() == []
