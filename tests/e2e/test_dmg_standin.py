"""The UDIF sample tool against dmg2img and 7z, and the stand-in disk-image
tool beside the executable (imageinfo, udifderez, attach, detach)."""

import os
import plistlib
import stat
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import mkudif  # noqa: E402


def make_tree(root):
    (root / "Game.app" / "Contents" / "MacOS").mkdir(parents=True)
    game = root / "Game.app" / "Contents" / "MacOS" / "game"
    game.write_bytes(b"#!/bin/sh\necho hi\n")
    game.chmod(0o755)
    (root / "big.bin").write_bytes(os.urandom(1 << 20) + bytes(1 << 20))
    (root / "suid").write_bytes(b"x")
    (root / "suid").chmod(0o4755)
    (root / "link").symlink_to("Game.app/Contents/MacOS/game")
    (root / "escape").symlink_to("../../../etc/passwd")
    return root


@pytest.fixture
def hdiutil(cli_path, tmp_path, monkeypatch):
    tool = os.path.join(os.path.dirname(cli_path), "hdiutil")
    if not os.path.exists(tool):
        pytest.fail(f"no stand-in at {tool}; build the hdiutil target")
    monkeypatch.setenv("VESTORIA_HDIUTIL_STATE", str(tmp_path / "state"))

    def run(*args, input=b""):
        return subprocess.run([tool, *args], input=input, capture_output=True)
    return run


@pytest.fixture
def volume(tmp_path):
    return mkudif.hfs_volume(str(make_tree(tmp_path / "src")))


@pytest.mark.parametrize("method", ["zlib", "bzip2", "raw", "mixed"])
@pytest.mark.parametrize("crc", [False, True])
def test_samples_give_back_the_volume(tmp_path, volume, method, crc):
    img, raw = tmp_path / "s.dmg", tmp_path / "s.raw"
    chunk = {"zlib": mkudif.ZLIB, "bzip2": mkudif.BZIP2, "raw": mkudif.RAW, "mixed": "mixed"}[method]
    extra = [("extra (Apple_Free : 2)", b"\0" * 512)]
    img.write_bytes(mkudif.build([("disk image (Apple_HFS : 1)", volume)] + extra, chunk, crc=crc, sla=b"ok"))
    subprocess.run(["dmg2img", "-i", str(img), "-o", str(raw)], check=True, capture_output=True)
    assert raw.read_bytes()[:len(volume)] == volume
    listing = subprocess.run(["7z", "l", str(img)], check=True, capture_output=True, text=True).stdout
    assert "Game.app/Contents/MacOS/game" in listing


def image(tmp_path, volume, **kw):
    img = tmp_path / "g.dmg"
    img.write_bytes(mkudif.build([("disk image (Apple_HFS : 1)", volume)], kw.pop("method", mkudif.ZLIB), **kw))
    return str(img)


def test_imageinfo_and_resources(tmp_path, volume, hdiutil):
    img = image(tmp_path, volume, crc=True, sla=b"Terms.\n")
    r = hdiutil("imageinfo", "-plist", img)
    assert r.returncode == 0, r.stderr
    info = plistlib.loads(r.stdout)
    assert info["Format"] == "UDZO"
    assert info["Format Description"] == "UDIF read-only compressed (zlib)"
    assert info["Properties"] == {"Checksummed": True, "Compressed": True, "Encrypted": False,
                                  "Partitioned": False, "Software License Agreement": True}
    assert info["Size Information"]["Total Non-Empty Bytes"] == len(volume)
    (part,) = info["partitions"]["partitions"]
    assert part["partition-hint"] == "Apple_HFS" and "HFS+" in part["partition-filesystems"]
    r = hdiutil("udifderez", "-xml", img)
    rez = plistlib.loads(r.stdout)
    assert rez["TEXT"][0]["Data"] == b"Terms.\n" and rez["LPic"][0]["ID"] == "5000"


def test_attach_writes_the_tree_safely_and_detach_empties_it(tmp_path, volume, hdiutil):
    img, mp = image(tmp_path, volume, method="mixed"), tmp_path / "mp"
    mp.mkdir()
    r = hdiutil("attach", "-plist", "-nobrowse", "-mount", "required", "-mountpoint", str(mp), "-readonly", img)
    assert r.returncode == 0, r.stderr
    assert plistlib.loads(r.stdout)["system-entities"][0]["mount-point"] == str(mp)
    src = tmp_path / "src"
    for rel in ["Game.app/Contents/MacOS/game", "big.bin"]:
        assert (mp / rel).read_bytes() == (src / rel).read_bytes()
    assert stat.S_IMODE((mp / "Game.app/Contents/MacOS/game").stat().st_mode) == 0o755
    assert stat.S_IMODE((mp / "suid").lstat().st_mode) == 0o755  # setuid dropped
    assert os.readlink(mp / "link") == "Game.app/Contents/MacOS/game"
    assert os.readlink(mp / "escape") == "../../../etc/passwd"  # stored, never followed
    assert not (mp / "Sample").exists()
    state = tmp_path / "state"
    assert stat.S_IMODE(state.stat().st_mode) == 0o700
    other = tmp_path / "busy"
    other.mkdir()
    (other / "x").write_text("x")
    r = hdiutil("attach", "-mountpoint", str(other), img)
    assert r.returncode == 1 and b"is not empty" in r.stderr and not r.stdout
    assert hdiutil("detach", str(other)).returncode == 1
    # A point left recorded (as by a crashed run) is detached first.
    assert hdiutil("attach", "-mountpoint", str(mp), img).returncode == 0
    assert hdiutil("detach", str(mp)).returncode == 0
    assert os.listdir(mp) == []
    assert hdiutil("detach", str(mp)).returncode == 1


def test_agreement_needs_yes(tmp_path, volume, hdiutil):
    img, mp = image(tmp_path, volume, sla=b"Terms."), tmp_path / "mp"
    mp.mkdir()
    r = hdiutil("attach", "-mountpoint", str(mp), img, input=b"N\n")
    assert r.returncode == 1 and b"not accepted" in r.stderr and os.listdir(mp) == []
    assert hdiutil("attach", "-mountpoint", str(mp), img, input=b"Y").returncode == 0
    assert hdiutil("detach", str(mp)).returncode == 0


def test_bad_images_fail_cleanly(tmp_path, volume, hdiutil):
    good = open(image(tmp_path, volume), "rb").read()
    mp = tmp_path / "mp"
    mp.mkdir()
    cases = {
        "truncated": good[:len(good) // 2],
        "no trailer": good[:-512],
        "encrypted": b"encrcdsa" + good[8:],
        "flipped plist": good[:-600] + bytes([good[-600] ^ 0x40]) + good[-599:],
    }
    for name, data in cases.items():
        bad = tmp_path / (name.replace(" ", "_") + ".dmg")
        bad.write_bytes(data)
        for args in (["imageinfo", "-plist", str(bad)], ["attach", "-mountpoint", str(mp), str(bad)]):
            r = hdiutil(*args)
            if r.returncode == 0:
                assert name == "flipped plist", name  # a flip inside a text may still parse
                hdiutil("detach", str(mp))
                continue
            assert r.returncode == 1 and r.stderr.startswith(b"hdiutil: ") and r.stdout == b"", (name, r)
            assert os.listdir(mp) == [], name
    r = hdiutil("imageinfo", "-plist", str(tmp_path / "encrypted.dmg"))
    assert b"image is encrypted" in r.stderr


def test_a_signal_during_attach_takes_the_tree_away(tmp_path, hdiutil, cli_path):
    import signal
    import time
    img = mkudif.many_files_image(tmp_path)
    mp, state = tmp_path / "mp", tmp_path / "state"
    mp.mkdir()
    tool = os.path.join(os.path.dirname(cli_path), "hdiutil")
    for attempt in range(10):
        p = subprocess.Popen([tool, "attach", "-mountpoint", str(mp), str(img)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sent = False
        while p.poll() is None:
            if any(mp.iterdir()):
                p.send_signal(signal.SIGTERM)
                sent = True
                break
            time.sleep(0.001)
        p.wait()
        if not sent:  # the attach ended before it was seen: detach and try again
            assert hdiutil("detach", str(mp)).returncode == 0
            continue
        assert p.returncode == -signal.SIGTERM
        # Its caller is still there: the mount point stays, empty.
        assert os.listdir(mp) == [] and os.listdir(state) == []
        return
    pytest.fail("never caught the stand-in during attach")
