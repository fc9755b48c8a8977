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


def zero_image(sectors):
    """A UDIF image of one Apple_HFS partition whose only chunk claims
    `sectors` zero sectors: 1,504 bytes for 2^27 of them (64 GiB)."""
    import plistlib
    import struct
    chunks = [(mkudif.ZERO, 0, sectors, 0, 0), (mkudif.END, sectors, 0, 0, 0)]
    mish = struct.pack(">4sIQQQII24x", b"mish", 1, 0, sectors, 0, 2056, 0) + b"\0" * 136
    mish += struct.pack(">I", len(chunks))
    for c in chunks:
        mish += struct.pack(">IIQQQQ", c[0], 0, *c[1:])
    name = "disk image (Apple_HFS : 1)"
    xml = plistlib.dumps({"resource-fork": {"blkx": [
        {"Attributes": "0x0050", "CFName": name, "Data": mish, "ID": "0", "Name": name}]}})
    koly = struct.pack(">4sIIIQQQQQII16s", b"koly", 4, 512, 1, 0, 0, 0, 0, 0, 1, 1, b"\0" * 16)
    koly += b"\0" * 136 + struct.pack(">QQ", 0, len(xml)) + b"\0" * 256 + struct.pack(">IQ12x", 1, sectors)
    assert len(koly) == 512
    return xml + koly


def leftovers(tmp_path):
    """Mount points under the run's temporary folder and files in the stand-in's state folder."""
    state = tmp_path / ".local" / "state" / "vestoria-hdiutil"
    return sorted(os.listdir(tmp_path / "tmp")) + (sorted(os.listdir(state)) if state.exists() else [])


@pytest.mark.parametrize("sectors", [1 << 27, 1 << 40])
def test_claimed_zeros_fill_no_disk(run, tmp_path, wired, sectors):
    img = tmp_path / "zeros.dmg"
    img.write_bytes(zero_image(sectors))
    if sectors == 1 << 27:
        assert img.stat().st_size == 1504
    (tmp_path / "tmp").mkdir()
    # The guard is far above what the image needs (it once wrote 64 GiB).
    r = run("ls", str(img), env={"TMPDIR": str(tmp_path / "tmp")}, timeout=120)
    # The stand-in's reason, in one line, and a failure.
    assert r.returncode == 1, r.stdout + r.stderr
    assert "listing disk image: hdiutil attach: " in r.stdout + r.stderr
    assert "not able to list contents" not in r.stdout + r.stderr
    assert leftovers(tmp_path) == []


def overlapping_image():
    """A UDIF image of two one-sector partitions that both claim sector 0."""
    import plistlib
    import struct
    blkx = []
    for i in range(2):
        chunks = [(mkudif.ZERO, 0, 1, 0, 0), (mkudif.END, 1, 0, 0, 0)]
        mish = struct.pack(">4sIQQQII24x", b"mish", 1, 0, 1, 0, 2056, i) + b"\0" * 136
        mish += struct.pack(">I", len(chunks))
        for c in chunks:
            mish += struct.pack(">IIQQQQ", c[0], 0, *c[1:])
        name = f"disk image (Apple_HFS : {i + 1})"
        blkx.append({"Attributes": "0x0050", "CFName": name, "Data": mish, "ID": str(i), "Name": name})
    xml = plistlib.dumps({"resource-fork": {"blkx": blkx}})
    koly = struct.pack(">4sIIIQQQQQII16s", b"koly", 4, 512, 1, 0, 0, 0, 0, 0, 1, 1, b"\0" * 16)
    koly += b"\0" * 136 + struct.pack(">QQ", 0, len(xml)) + b"\0" * 256 + struct.pack(">IQ12x", 1, 2)
    return xml + koly


def test_errors_pass_on_the_stand_ins_reason(run, tmp_path, wired):
    # Once only "hdiutil attach: exit status 1", and `ls` printed a stack
    # and "not able to list contents" with status 0.
    img = tmp_path / "overlap.dmg"
    img.write_bytes(overlapping_image())
    (tmp_path / "tmp").mkdir()
    env = {"TMPDIR": str(tmp_path / "tmp")}
    reason = "hdiutil imageinfo: udif: partitions 0 and 1 overlap (exit status 1)"
    r = run("extract", str(img), "--dir", str(tmp_path / "out"), env=env)
    assert r.returncode == 1 and reason in r.stdout + r.stderr, r.stdout + r.stderr
    r = run("ls", str(img), env=env)
    assert r.returncode == 1, r.stdout + r.stderr
    errors = [line for line in (r.stdout + r.stderr).splitlines() if "hdiutil" in line]
    assert errors == [f"listing disk image: {reason}"], r.stdout + r.stderr
    assert "not able to list contents" not in r.stdout + r.stderr and ".cpp:" not in r.stdout + r.stderr
    assert leftovers(tmp_path) == []


def test_ls_leaves_no_mount_point(run, tmp_path, wired):
    img = make_image(tmp_path)
    (tmp_path / "tmp").mkdir()
    assert run("ls", str(img), env={"TMPDIR": str(tmp_path / "tmp")}).returncode == 0
    assert leftovers(tmp_path) == []


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_killed_ls_takes_the_stand_in_along(cli_path, tmp_path, wired):
    import signal
    import subprocess
    import time
    img = mkudif.many_files_image(tmp_path)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "TZ": "UTC", "TMPDIR": str(tmp)}
    for attempt in range(10):
        p = subprocess.Popen([cli_path, "ls", str(img)], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tool = None
        deadline = time.monotonic() + 60
        # Wait until the stand-in is writing the tree into the mount point.
        while p.poll() is None and time.monotonic() < deadline:
            points = list(tmp.iterdir())
            if points and any(points[0].iterdir()):
                kids = children(p.pid)
                if kids:
                    tool = kids[0]
                    p.send_signal(signal.SIGKILL)
                break
            time.sleep(0.001)
        p.wait()
        if tool is None:
            continue  # the attach ended before it was seen: try again
        deadline = time.monotonic() + 30
        while alive(tool) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not alive(tool), "the stand-in outlived its caller"
        assert leftovers(tmp_path) == []
        return
    pytest.fail("never caught the stand-in during attach")
