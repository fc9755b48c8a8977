"""End-to-end tests of ls on every kind of input: folders, app bundles,
empty files, patches, signatures, wounds files, zip and tar archives, what
the probing lists, disk images from a local path and from a loopback URL."""

import gzip
import io
import json
import os
import subprocess
import tarfile
import zipfile

import pytest

from fake_service import fake_service  # noqa: F401 (fixture)
from test_probe_file import known_patch, signature_file, wounds_file, zip_bytes


def lines(r):
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.splitlines()


def test_folder_listing_is_filtered(run, tmp_path):
    d = tmp_path / "game"
    (d / ".git").mkdir(parents=True)
    (d / ".git" / "HEAD").write_text("ref")
    (d / "data").mkdir()
    (d / ".DS_Store").write_text("x")
    (d / "data" / "a.txt").write_text("hello")
    os.symlink("data/a.txt", d / "link")
    os.chmod(d / "data", 0o755)
    os.chmod(d / "data" / "a.txt", 0o644)
    assert lines(run("ls", str(d))) == [
        f"{d}: directory",
        "drwxr-xr-x          - data/",
        "Lrwxrwxrwx          - link -> data/a.txt",
        "-rw-r--r--        5 B data/a.txt",
    ]


def test_app_bundle_is_the_top_folder(run, tmp_path):
    d = tmp_path / "Foo.APP"
    (d / "Contents").mkdir(parents=True)
    (d / "Contents" / "Info.plist").write_text("<plist/>")
    out = lines(run("ls", str(d)))
    assert out[0] == f"({d}) is a macOS app bundle, making it the top-level directory in the container"
    assert out[1] == f"{d}: directory"
    assert all(" Foo.APP" in line for line in out[2:]), out
    assert out[-1].endswith(" Foo.APP/Contents/Info.plist")


def test_empty_and_missing(run, tmp_path):
    (tmp_path / "e").write_bytes(b"")
    assert lines(run("ls", str(tmp_path / "e"))) == [f"{tmp_path / 'e'}: empty file. peaceful."]
    r = run("ls", str(tmp_path / "absent"))
    assert r.returncode == 1
    assert f"{tmp_path / 'absent'}: no such file or directory" in r.stdout + r.stderr
    (tmp_path / "abc").write_bytes(b"abc")
    r = run("ls", str(tmp_path / "abc"))
    assert r.returncode == 1 and "reading magic number: unexpected EOF" in r.stdout + r.stderr


def test_framed_files(run, tmp_path):
    (tmp_path / "p.pwr").write_bytes(known_patch())
    out = lines(run("ls", str(tmp_path / "p.pwr")))
    sep = out.index("================================")
    assert out[0] == "pre-patch container:" and out[sep + 1] == "post-patch container:"
    assert len(out) > sep + 2

    (tmp_path / "s.pws").write_bytes(signature_file())
    assert lines(run("ls", str(tmp_path / "s.pws"))) == [
        "drwxr-xr-x          - d/",
        "Lrw-r--r--          - l -> a",
        "-rw-r--r--        5 B a",
        "-rw-r--r--  68.36 KiB b",
    ]

    # A closed-file marker (kind 3) is an unknown wound.
    (tmp_path / "w.pww").write_bytes(wounds_file([(1, 100, 200, 0), (0, 0, 0, 2), (1, 0, 9, 3)]))
    out = lines(run("ls", str(tmp_path / "w.pww")))
    assert out[-3:] == ["~100 B wound 100 B into b", "directory wound (d should exist)", "unknown wound (3)"]


def test_archives(run, tmp_path):
    (tmp_path / "a.zip").write_bytes(zip_bytes())
    assert lines(run("ls", str(tmp_path / "a.zip")))[-2:] == [
        "-rw-r--r--      300 B top/one.txt",
        "-rw-r--r--   4.88 KiB top/two.bin",
    ]

    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as t:
        for name, mode, data in (("dir/", 0o755, None), ("dir/x.txt", 0o640, b"abc")):
            info = tarfile.TarInfo(name)
            info.mode = mode
            if data is None:
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    (tmp_path / "t.tar").write_bytes(buf.getvalue())
    assert lines(run("ls", str(tmp_path / "t.tar"))) == ["-rwxr-xr-x        0 B dir/", "-rw-r-----        3 B dir/x.txt"]

    # A gzipped tar is listed as the plain one is.
    (tmp_path / "t.tar.gz").write_bytes(gzip.compress(buf.getvalue()))
    assert lines(run("ls", str(tmp_path / "t.tar.gz"))) == ["-rwxr-xr-x        0 B dir/",
                                                           "-rw-r-----        3 B dir/x.txt"]


def tree_tar(tmp_path):
    src = tmp_path / "src"
    (src / "dir" / "sub").mkdir(parents=True)
    (src / "dir" / "a.txt").write_text("some text\n" * 5000)
    (src / "dir" / "sub" / "r.bin").write_bytes(os.urandom(200_000))
    os.symlink("a.txt", src / "dir" / "link")
    out = tmp_path / "t.tar"
    subprocess.run(["tar", "-C", str(src), "-cf", str(out), "dir"], check=True)
    return out


@pytest.mark.parametrize("tool,ext", [("gzip", ".gz"), ("bzip2", ".bz2"), ("xz", ".xz")])
def test_compressed_tars_are_listed_in_one_pass_and_damage_is_an_error(run, tmp_path, tool, ext):
    plain = tree_tar(tmp_path)
    packed = tmp_path / ("t.tar" + ext)
    packed.write_bytes(subprocess.run([tool, "-c", str(plain)], check=True, capture_output=True).stdout)
    want = lines(run("ls", str(plain)))
    assert len(want) == 5, want
    assert lines(run("ls", str(packed))) == want
    names = subprocess.run(["tar", "-tf", str(packed)], check=True, capture_output=True, text=True).stdout.split()
    assert [line.split()[-1] for line in want] == names

    whole = packed.read_bytes()
    damaged = {"cut in half": whole[:len(whole) // 2], "trailer cut": whole[:-4]}
    flipped = bytearray(whole)
    flipped[len(whole) // 2] ^= 0x10
    damaged["byte changed"] = bytes(flipped)
    for name, data in damaged.items():
        bad = tmp_path / ("bad.tar" + ext)
        bad.write_bytes(data)
        assert subprocess.run(["tar", "-tf", str(bad)], capture_output=True).returncode != 0, name
        r = run("ls", str(bad))
        assert r.returncode == 1, (name, r.stdout + r.stderr)
        assert f"listing {bad}: " in r.stdout + r.stderr, (name, r.stdout + r.stderr)


def test_plain_text_is_not_listable(run, tmp_path):
    p = tmp_path / "notes.txt"
    p.write_text("just words\n" * 100)
    out = lines(run("ls", str(p)))
    assert out[-1] == f"{p}: not able to list contents"


def test_percent_signs_are_printed_unchanged(run, tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    (d / "100%s %d.txt").write_text("x")
    assert lines(run("ls", str(d)))[-1].endswith(" 100%s %d.txt")
    with zipfile.ZipFile(tmp_path / "p.zip", "w") as z:
        z.writestr("50%x.txt", b"y")
    assert lines(run("ls", str(tmp_path / "p.zip")))[-1].endswith(" 50%x.txt")


def test_disk_images(run, tmp_path, fake_service):  # noqa: F811
    # From a local path the disk-image support lists it; when it cannot,
    # that is an error of one line that says why, and status 1.
    (tmp_path / "x.dmg").write_bytes(b"not really a disk image" * 10)
    r = run("ls", str(tmp_path / "x.dmg"))
    assert r.returncode == 1
    assert (r.stdout + r.stderr).splitlines() == [
        "listing disk image: hdiutil imageinfo: udif: file too small for an image trailer (exit status 1)"], r.stdout

    fake_service.put("/files/x.dmg", b"not really a disk image" * 10)
    out = lines(run("ls", fake_service.url("/files/x.dmg")))
    assert any("install source needs to be available locally" in line for line in out), out
    assert out[-1] == "/files/x.dmg: not able to list contents"


def test_json_mode_sends_logs_only(run, tmp_path):
    (tmp_path / "a.zip").write_bytes(zip_bytes())
    r = run("--json", "ls", str(tmp_path / "a.zip"))
    assert r.returncode == 0
    kinds = {json.loads(line)["type"] for line in r.stdout.splitlines() if line.startswith("{")}
    assert kinds == {"log"}
