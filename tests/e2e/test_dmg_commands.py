"""`extract` and `ls` of disk images made by the sample tool, through the
stand-in disk-image tool beside the executable."""

import http.server
import os
import sys
import threading

import pytest
from helpers import tree

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import mkudif  # noqa: E402

NOT_WIRED = "listing disk images is not supported in this build"


def make_image(tmp_path, **kw):
    src = tmp_path / "src"
    (src / "Game.app" / "Contents" / "MacOS").mkdir(parents=True)
    game = src / "Game.app" / "Contents" / "MacOS" / "game"
    game.write_bytes(b"\x7fELF game")
    game.chmod(0o755)
    (src / "Game.app" / "Contents" / "Info.plist").write_text("<plist/>")
    (src / ".DS_Store").write_bytes(b"junk")
    (src / "Applications").symlink_to("/Applications")
    img = tmp_path / "game.dmg"
    vol = mkudif.hfs_volume(str(src))
    img.write_bytes(mkudif.build([("disk image (Apple_HFS : 1)", vol)], mkudif.ZLIB, **kw))
    return img


@pytest.fixture
def wired(run, tmp_path):
    probe = tmp_path / "probe.dmg"
    probe.write_bytes(b"x" * 1024)
    r = run("ls", str(probe))
    if NOT_WIRED in r.stdout + r.stderr:
        pytest.skip("disk images are not wired into this build yet")


def test_extract_copies_the_volume(run, tmp_path, wired):
    img = make_image(tmp_path, crc=True, sla=b"Terms.")
    out = tmp_path / "out"
    r = run("extract", str(img), "--dir", str(out))
    assert r.returncode == 0, r.stdout + r.stderr
    text = r.stdout + r.stderr
    for line in ["Using dmgextract", "Analyzing DMG file...", "UDZO image [checksum] [compress] [sla]",
                 "Found SLA (Software License Agreement)", "Mounting...", "Mounted!",
                 "Found 2 files, 3 dirs, 0 symlinks", "Overall extraction speed:"]:
        assert line in text, line
    want = [e for e in tree(tmp_path / "src", "exact") if e[1] not in (".DS_Store", "Applications")]
    assert tree(out, "exact") == want


def test_ls_lists_the_volume(run, tmp_path, wired):
    img = make_image(tmp_path)
    r = run("ls", str(img))
    assert r.returncode == 0
    assert "-rwxr-xr-x" in r.stdout and "Game.app/Contents/MacOS/game" in r.stdout
    assert ".DS_Store" not in r.stdout and "Applications" not in r.stdout


def test_a_url_is_not_extracted(run, tmp_path, wired):
    img = make_image(tmp_path)
    handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=str(tmp_path))  # noqa: E731
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{srv.server_address[1]}/{img.name}"
        r = run("extract", url, "--dir", str(tmp_path / "out"))
        assert r.returncode == 1 and "install source needs to be available locally" in r.stdout + r.stderr
        r = run("ls", url)
        assert "install source needs to be available locally" in r.stdout + r.stderr
        assert "not able to list contents" in r.stdout + r.stderr
    finally:
        srv.shutdown()
