"""End-to-end tests of probe, repack, file and mkzip: patches written byte by
byte here, recompressed and read back with the brotli and zstd tools,
identified beside real archives and binaries, zips checked with unzip."""

import gzip
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import zipfile

import pytest

from helpers import fat_macho, pb_field
from helpers import pb_blob as blob, pb_container as container, pb_frame as frame, pb_num as num

PATCH, SIGNATURE, MANIFEST, WOUNDS = 0x0FEF5F00, 0x0FEF5F01, 0x0FEF5F02, 0x0FEF5F03
NONE, BROTLI, GZIP, ZSTD = 0, 1, 2, 3
RSYNC, BSDIFF = 0, 1
BLOCK_RANGE, DATA, HEY_YOU_DID_IT = 0, 1, 2049
BLOCK = 65536


# --- protobuf encoding, as the patch format frames it ---

def nested(field, data):
    return pb_field(field, 2, data)


def settings(algo, quality):
    return num(1, algo) + num(2, quality)


def sync_header(kind, index):
    return frame(num(1, kind) + num(16, index))


def block_range(file_index, block, span):
    return frame(num(1, BLOCK_RANGE) + num(2, file_index) + num(3, block) + num(4, span))


def data(payload):
    return frame(num(1, DATA) + blob(5, payload))


def done():
    return frame(num(1, HEY_YOU_DID_IT))


def control(add=b"", copy=b"", seek=0, eof=False):
    return frame(blob(1, add) + blob(2, copy) + num(3, seek) + num(4, 1 if eof else 0))


def framed_file(magic, header, body):
    return struct.pack("<i", magic) + frame(header) + body


OLD = [("a", 2 * BLOCK + 100), ("b", 10)]
NEW = [("dir/a", 200000), ("c/b", 10), ("d", 0), ("e", 1000)]


def known_body():
    """The series of NEW against OLD: a grown by literal data, b moved, d
    empty, e diffed against a with 400 of its 600 add bytes zero."""
    body = frame(container(OLD)) + frame(container(NEW, dirs=["dir", "c"]))
    body += sync_header(RSYNC, 0) + block_range(0, 0, 3) + data(b"x" * (200000 - 2 * BLOCK - 100)) + done()
    body += sync_header(RSYNC, 1) + block_range(1, 0, 1) + done()
    body += sync_header(RSYNC, 2) + done()
    body += sync_header(BSDIFF, 3) + frame(num(1, 0))
    body += control(add=b"\0" * 400 + b"y" * 200, copy=b"z" * 400) + control(eof=True) + done()
    return body


def known_patch(quality=0):
    return framed_file(PATCH, nested(1, settings(NONE, quality)), known_body())


def split_patch(raw):
    """(header settings bytes, everything after the header)."""
    assert struct.unpack("<i", raw[:4])[0] == PATCH
    n, at = 0, 4
    shift = 0
    while True:
        b = raw[at]
        at += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return raw[at:at + n], raw[at + n:]


def json_lines(stdout):
    return [json.loads(line) for line in stdout.splitlines() if line.strip()]


def messages(stdout):
    return [m["message"] for m in json_lines(stdout) if m["type"] == "log"]


def results(stdout):
    return [m["value"] for m in json_lines(stdout) if m["type"] == "result"]


# --- probe ---

def test_probe_figures_and_deep_analysis(run, tmp_path):
    p = tmp_path / "known.pwr"
    p.write_bytes(known_patch())
    r = run("probe", "--fullpath", str(p))
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    for line in ("  before: 128.11 KiB in 2 files, 0 dirs, 0 symlinks",
                 "   after: 196.30 KiB in 4 files, 2 dirs, 0 symlinks",
                 "1 bsdiff series, 3 rsync series",
                 "Most of the fresh data is in the following files:",
                 "  - 67.21 KiB / 195.31 KiB in dir/a (34.41% changed, RSYNC)",
                 " (2/4 files are changed by this patch, they weigh a total of 196.29 KiB)"):
        assert line + "\n" in out, out
    assert re.search(r"Analyzed \S+ \S+ @ \S+ \S+/s \(\S+ total\)\n", out), out
    assert re.search(r"All in all, that's 67\.80 KiB of fresh data in a \S+ \S+ optimized patch\n", out), out
    assert "Now deep-diving" not in out

    d = run("probe", "--deep", "--verbose", str(p))
    assert d.returncode == 0, d.stdout + d.stderr
    assert "  - 67.21 KiB / 195.31 KiB in a (34.41% changed, RSYNC)\n" in d.stdout
    for line in ("Now deep-diving into 2 touched files", "Taking 3 blocks from 'a'",
                 "400 B / 128.10 KiB pristine after patch application",
                 "All in all, that's 400 B / 196.29 KiB pristine of all the touched data"):
        assert line in d.stdout, d.stdout


def test_probe_json_lines(run, tmp_path):
    p = tmp_path / "known.pwr"
    p.write_bytes(known_patch())
    r = run("--json", "probe", "--deep", str(p))
    assert r.returncode == 0, r.stdout + r.stderr
    msgs = messages(r.stdout)
    assert "  before: 128.11 KiB in 2 files, 0 dirs, 0 symlinks" in msgs
    assert any(m.endswith("Now deep-diving into 2 touched files") for m in msgs)
    # Debug lines stay hidden without --verbose.
    assert not any("Taking" in m for m in msgs)
    assert results(r.stdout) == []


@pytest.mark.parametrize("name,content,message", [
    ("not a patch", b"PK\x03\x04 definitely not a patch", "wrong magic (invalid input file)"),
    ("no compression", framed_file(PATCH, b"", b""), "no compression specified"),
    ("out of order", framed_file(PATCH, nested(1, b""), frame(container(OLD)) + frame(container(NEW))
                                 + sync_header(RSYNC, 2)), "malformed patch: expected file 0, got 2"),
    ("old file out of range", framed_file(PATCH, nested(1, b""), frame(container(OLD)) + frame(container(NEW))
                                          + sync_header(RSYNC, 0) + block_range(9, 0, 1)),
     "malformed patch: old file index 9 out of range (2 files)"),
    ("cut short", known_patch()[:-30], "unexpected EOF"),
])
def test_probe_refuses_bad_patches(run, tmp_path, name, content, message):
    p = tmp_path / "bad.pwr"
    p.write_bytes(content)
    r = run("probe", str(p))
    assert r.returncode == 1, r.stdout
    assert message in r.stdout + r.stderr
    j = run("--json", "probe", str(p))
    assert j.returncode == 1
    errors = [m for m in json_lines(j.stdout) if m["type"] == "error"]
    assert errors and message in errors[0]["message"]


def test_probe_missing_file(run, tmp_path):
    r = run("probe", str(tmp_path / "nope.pwr"))
    assert r.returncode == 1
    assert "no such file or directory" in r.stdout + r.stderr


# --- repack ---

def test_repack_round_trip_through_real_tools(run, tmp_path):
    p0 = tmp_path / "p0.pwr"
    p0.write_bytes(known_patch())
    _, body0 = split_patch(p0.read_bytes())

    p1 = tmp_path / "p1.pwr"
    r = run("--compression", "brotli", "--quality", "3", "repack", str(p0), "-o", str(p1))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Repacking p0.pwr (" in r.stdout
    assert "from algorithm:NONE quality:0  to algorithm:BROTLI quality:3 \n" in r.stdout
    assert f"Wrote to {p1}\n" in r.stdout
    assert re.search(r"Repacked 68\.37 KiB @ \S+ \S+/s\n", r.stdout), r.stdout
    size1 = p1.stat().st_size
    assert re.search(r"=> \S+ \S+ \((0\.\d{3}) as large as the input\)", r.stdout)
    header1, compressed1 = split_patch(p1.read_bytes())
    assert header1 == nested(1, settings(BROTLI, 3))
    assert subprocess.run(["brotli", "-d", "-c"], input=compressed1, capture_output=True, check=True).stdout == body0
    assert size1 < p0.stat().st_size

    p2 = tmp_path / "p2.pwr"
    r = run("--compression", "zstd", "--quality", "2", "repack", str(p1), "--outpath", str(p2))
    assert r.returncode == 0, r.stdout + r.stderr
    header2, compressed2 = split_patch(p2.read_bytes())
    assert header2 == nested(1, settings(ZSTD, 2))
    assert subprocess.run(["zstd", "-d", "-c"], input=compressed2, capture_output=True, check=True).stdout == body0

    # Back to none: byte for byte the patch we started from.
    p3 = tmp_path / "p3.pwr"
    p3.write_bytes(b"stale content that must go" * 1000)
    r = run("--compression", "none", "--quality", "0", "repack", str(p2), "-o", str(p3))
    assert r.returncode == 0, r.stdout + r.stderr
    assert p3.read_bytes() == p0.read_bytes()

    # The recompressed patches read the same.
    figures = None
    for p in (p0, p1, p2):
        pr = run("probe", str(p))
        assert pr.returncode == 0, pr.stdout + pr.stderr
        lines = [line for line in pr.stdout.splitlines() if " - " in line or "series" in line]
        figures = figures or lines
        assert lines == figures


def test_repack_refusals(run, tmp_path):
    p0 = tmp_path / "p0.pwr"
    p0.write_bytes(known_patch())
    out = tmp_path / "out.pwr"
    r = run("--compression", "gzip", "repack", str(p0), "-o", str(out))
    assert r.returncode == 1
    assert "no compressor registered for GZIP" in r.stdout + r.stderr
    # The output is made before anything is read, but never over the input.
    os.link(p0, tmp_path / "hard.pwr")
    for target in (p0, tmp_path / "hard.pwr", tmp_path / "." / "p0.pwr"):
        r = run("repack", str(p0), "-o", str(target))
        assert r.returncode == 1
        assert "onto itself" in r.stdout + r.stderr
        assert p0.read_bytes() == known_patch()


ROWS = ["ZSTD-q1", "ZSTD-q3", "ZSTD-q6", "ZSTD-q9", "BROTLI-q1", "BROTLI-q3", "BROTLI-q6", "BROTLI-q9"]


@pytest.mark.parametrize("mode", [[], ["--json"]])
def test_repack_benchmark_rows(run, tmp_path, mode):
    p0 = tmp_path / "p0.pwr"
    p0.write_bytes(known_patch())
    r = run(*mode, "repack", str(p0))
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "algorithm,relative size,compression speed"
    assert [line.split(",")[0] for line in lines[1:]] == ROWS
    for line in lines[1:]:
        _, rel, speed = line.split(",")
        assert re.fullmatch(r"\d+\.\d{6}", rel) and float(rel) < 1, line
        assert re.fullmatch(r"(\d+\.\d{6}|\+Inf)", speed), line
    assert os.listdir(tmp_path) == ["p0.pwr"]


def test_repack_benchmark_of_a_non_patch(run, tmp_path):
    p = tmp_path / "x.txt"
    p.write_bytes(b"hello there, not a patch")
    r = run("repack", str(p))
    assert r.returncode == 1
    assert r.stdout.startswith("algorithm,relative size,compression speed\n")
    assert "ZSTD-q1" not in r.stdout
    assert "wrong magic (invalid input file)" in r.stdout + r.stderr


# --- file ---

def signature_file():
    c = container([("a", 5), ("b", 70000)], dirs=["d"], links=[("l", "a")])
    hashes = b"".join(frame(num(1, 7) + blob(2, b"\x01" * 16)) for _ in range(3))
    return framed_file(SIGNATURE, nested(1, b""), frame(c) + hashes)


def wounds_file(kinds):
    c = container([("a", 5), ("b", 70000)], dirs=["d"])
    wounds = b""
    for index, start, end, kind in kinds:
        wounds += frame(num(1, index) + num(2, start) + num(3, end) + num(4, kind))
    return struct.pack("<i", WOUNDS) + frame(b"") + frame(c) + wounds


def zip_bytes(prefix=b""):
    buf = io.BytesIO()
    buf.write(prefix)
    with zipfile.ZipFile(buf, "a" if prefix else "w") as z:
        z.writestr("top/", b"")
        z.writestr("top/one.txt", b"one" * 100)
        z.writestr("top/two.bin", b"\0" * 5000)
    return buf.getvalue()


def tar_bytes():
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as t:
        info = tarfile.TarInfo("x.txt")
        info.size = 3
        t.addfile(info, io.BytesIO(b"abc"))
    return buf.getvalue()


FILES = {
    # name: (content, expected line part, type, files, dirs, symlinks, size)
    "patch.pwr": (known_patch(), "patch.pwr: 68.38 KiB quarn patch file (NONE-q0) with 4 files, 2 dirs, 0 symlinks",
                  "quarn/patch", 4, 2, 0, 201010),
    "sig.pws": (signature_file(), " quarn signature file (NONE-q0) with 2 files, 1 dirs, 1 symlinks",
                "quarn/signature", 2, 1, 1, 70005),
    "wounds.pww": (wounds_file([(0, 0, 5, 0), (1, 100, 200, 0), (1, 0, 10, 0), (0, 0, 0, 2), (1, 0, 9, 3)]),
                   " quarn wounds file containing 2 files, 1 dirs, 0 symlinks, 115 B wounds in 2 files",
                   "quarn/wounds", 0, 0, 0, 0),
    "dirwounds.pww": (wounds_file([(0, 0, 0, 2), (0, 0, 0, 1)]),
                      " quarn wounds file containing 2 files, 1 dirs, 0 symlinks, 0 B wounds in 0 files",
                      "quarn/wounds", 0, 0, 0, 0),
    "a.zip": (zip_bytes(), "a.zip: 5.47 KiB zip file with 2 files, 1 dirs, 0 symlinks, 5.18 KiB uncompressed",
              "zip", 2, 1, 0, 5300),
    "sfx.exe": (zip_bytes(b"MZ" + b"\x90" * 1000), " zip file with 2 files, 1 dirs, 0 symlinks, 5.18 KiB uncompressed",
                "zip", 2, 1, 0, 5300),
    "t.tar": (tar_bytes(), "t.tar: POSIX tar archive", "other", 0, 0, 0, 0),
    "t.gz": (gzip.compress(b"hello" * 100), "t.gz: gzip compressed data", "other", 0, 0, 0, 0),
    "notes.txt": (b"plain words on a line\nand another\n", "notes.txt: ASCII text", "other", 0, 0, 0, 0),
    "noise.bin": (bytes([0x01, 0x9C, 0x02, 0xFE, 0x00, 0x11] * 50),
                  "noise.bin: not sure - try the file(1) command if your system has it!", "unknown", 0, 0, 0, 0),
}


@pytest.mark.parametrize("name", sorted(FILES))
def test_file_identifies(run, tmp_path, name):
    content, line, kind, files, dirs, links, size = FILES[name]
    p = tmp_path / name
    p.write_bytes(content)
    r = run("file", str(p))
    assert r.returncode == 0, r.stdout + r.stderr
    assert line in r.stdout, r.stdout
    j = run("--json", "file", str(p))
    assert j.returncode == 0, j.stdout + j.stderr
    assert any(line in m for m in messages(j.stdout)), j.stdout
    [res] = results(j.stdout)
    assert list(res) == ["type", "spell", "numFiles", "numDirs", "numSymlinks", "uncompressedSize"]
    assert (res["type"], res["numFiles"], res["numDirs"], res["numSymlinks"], res["uncompressedSize"]) == \
        (kind, files, dirs, links, size)
    if kind == "other":
        assert res["spell"] and line.split(": ", 1)[1] in " ".join(res["spell"])
    else:
        assert not res["spell"]


def test_file_on_an_elf_binary(run, tmp_path):
    exe = shutil.which("true") or sys.executable
    r = run("--json", "file", exe)
    assert r.returncode == 0, r.stdout + r.stderr
    [res] = results(r.stdout)
    assert res["type"] == "other" and res["spell"][:2] in (["ELF", "64-bit"], ["ELF", "32-bit"])


def test_file_without_result(run, tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "folder").mkdir()
    for name, line in (("empty", "empty: empty file. peaceful."), ("folder", "folder: directory")):
        r = run("--json", "file", str(tmp_path / name))
        assert r.returncode == 0, r.stdout + r.stderr
        assert any(m.endswith(line) for m in messages(r.stdout)), r.stdout
        assert results(r.stdout) == []


@pytest.mark.parametrize("name,content,message", [
    ("short", b"\x00\x5f", "unexpected EOF"),
    ("badpatch", struct.pack("<i", PATCH) + frame(nested(1, settings(7, 1))), "no decompressor registered for 7"),
    ("nocompression", struct.pack("<i", SIGNATURE) + frame(b""), "no compression specified"),
])
def test_file_failures(run, tmp_path, name, content, message):
    p = tmp_path / name
    p.write_bytes(content)
    r = run("file", str(p))
    assert r.returncode == 1, r.stdout
    assert message in r.stdout + r.stderr
    j = run("--json", "file", str(p))
    assert j.returncode == 1 and results(j.stdout) == []


def test_file_missing(run, tmp_path):
    r = run("file", str(tmp_path / "absent"))
    assert r.returncode == 1
    assert "no such file or directory" in r.stdout + r.stderr


# --- mkzip ---

def make_tree(root):
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_bytes(b"alpha " * 1000)
    (root / "sub" / "b.bin").write_bytes(os.urandom(3000))
    (root / "sub" / "exe.sh").write_bytes(b"#!/bin/sh\necho hi\n")
    os.chmod(root / "sub" / "exe.sh", 0o755)
    os.symlink("a.txt", root / "link")
    (root / ".git").mkdir()
    (root / ".git" / "HEAD").write_bytes(b"ref")
    (root / ".DS_Store").write_bytes(b"junk")


def test_mkzip_archive_reads_back(run, tmp_path):
    game = tmp_path / "game"
    make_tree(game)
    out = tmp_path / "out.zip"
    out.write_bytes(b"x" * 100000)  # overwritten from its start
    r = run("mkzip", str(out), str(game))
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"Walking {game}...\n" in r.stdout
    assert "Found 8.81 KiB (3 files, 2 dirs, 1 symlinks)\n" in r.stdout
    assert re.search(r"Compressed @ \S+ \S+ / s \(\S+ +total\)\n", r.stdout), r.stdout

    t = subprocess.run(["unzip", "-t", str(out)], capture_output=True, text=True)
    assert t.returncode == 0 and "No errors detected" in t.stdout, t.stdout
    names = subprocess.run(["zipinfo", "-1", str(out)], capture_output=True, text=True, check=True).stdout.split()
    assert names == ["game/a.txt", "game/sub/b.bin", "game/sub/exe.sh", "game/link", "game/", "game/sub/"]
    long = subprocess.run(["zipinfo", "-l", str(out)], capture_output=True, text=True, check=True).stdout
    assert re.search(r"^l\S+ .* game/link$", long, re.M), long
    assert re.search(r"^-rwxr-xr-x .* defN .* game/sub/exe.sh$", long, re.M), long
    with zipfile.ZipFile(out) as z:
        assert z.read("game/a.txt") == (game / "a.txt").read_bytes()
        assert z.read("game/sub/b.bin") == (game / "sub" / "b.bin").read_bytes()
        assert z.read("game/link") == b"a.txt"
        assert z.getinfo("game/a.txt").compress_type == zipfile.ZIP_DEFLATED

    ext = tmp_path / "ext"
    subprocess.run(["unzip", "-q", str(out), "-d", str(ext)], check=True)
    assert os.readlink(ext / "game" / "link") == "a.txt"

    j = run("--json", "mkzip", str(tmp_path / "j.zip"), str(game))
    assert j.returncode == 0
    assert any(m.endswith("Found 8.81 KiB (3 files, 2 dirs, 1 symlinks)") for m in messages(j.stdout))


def test_mkzip_empty_folder(run, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    out = tmp_path / "e.zip"
    r = run("mkzip", str(out), str(empty))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Found 0 B (0 files, 1 dirs, 0 symlinks)" in r.stdout
    with zipfile.ZipFile(out) as z:
        assert z.namelist() == ["empty/"]


@pytest.mark.parametrize("target", ["absent", "file.txt"])
def test_mkzip_refuses_a_non_directory(run, tmp_path, target):
    (tmp_path / "file.txt").write_bytes(b"x")
    out = tmp_path / "o.zip"
    r = run("mkzip", str(out), str(tmp_path / target))
    assert r.returncode != 0
    assert not out.exists()


def test_file_of_a_fat_mach_o_lists_its_architectures(run, tmp_path):
    # libmagic's separator before each nested match once came out raw ("\012- ").
    p = tmp_path / "fat"
    p.write_bytes(fat_macho(((0x01000007, 3), (0x0100000C, 0))))
    r = run("file", str(p))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[0] == (f"{p}: Mach-O universal binary with 2 architectures: "
                                        "[x86_64: Mach-O 64-bit x86_64 executable] [arm64: Mach-O 64-bit arm64 executable]")
    [res] = results(run("--json", "file", str(p)).stdout)
    assert not any("\\012" in f for f in res["spell"]), res["spell"]
