"""The mode every file ends with after a patch, through both appliers, into
a fresh folder and in place: each file the patch writes or moves takes its
own new mode (less setuid, setgid and sticky), in place too, also a file
identical to the old one at the same path."""

import os
import shutil

import pytest

# name: (old bytes, old mode, new bytes, new mode); None: absent.
BIG = bytes(range(256)) * 1024  # 256 KiB: patched as an overlay with skips
FILES = {
    "run.sh": (b"#!/bin/sh\necho 1\n", 0o644, b"#!/bin/sh\necho 2\n", 0o755),
    "same.sh": (b"same\n", 0o644, b"same\n", 0o755),
    "drop": (b"drop old\n", 0o644, b"drop new\n", 0o644),
    "down": (b"down old\n", 0o755, b"down new\n", 0o644),
    "a.sh": (b"moved bytes\n", 0o644, None, None),
    "sub/b.sh": (None, None, b"moved bytes\n", 0o755),
    "copy/one": (None, None, b"same\n", 0o700 | 0o644),
    "big": (BIG, 0o644, BIG[:100_000] + b"EDIT" + BIG[100_004:] + b"tail", 0o755),
    "suid": (b"s old\n", 0o644, b"s new\n", 0o4755),
    "added": (None, None, b"added\n", 0o2775),
}

# What each file ends with.
WANT = {
    "run.sh": 0o755, "same.sh": 0o755, "drop": 0o644, "down": 0o644, "sub/b.sh": 0o755, "copy/one": 0o744,
    "big": 0o755, "suid": 0o755, "added": 0o775,
}


def build(root, which):
    root.mkdir()
    for name, spec in FILES.items():
        data, mode = (spec[0], spec[1]) if which == "old" else (spec[2], spec[3])
        if data is None:
            continue
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.chmod(path, mode)


def modes(root):
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            p = os.path.join(dirpath, name)
            out[os.path.relpath(p, root)] = os.lstat(p).st_mode & 0o7777
    return out


@pytest.fixture
def patch(run, tmp_path):
    build(tmp_path / "old", "old")
    build(tmp_path / "new", "new")
    p = tmp_path / "patch.pwr"
    r = run("diff", str(tmp_path / "old"), str(tmp_path / "new"), str(p))
    assert r.returncode == 0, r.stdout + r.stderr
    return p


# The command and its words after the patch.
APPLIERS = {
    "apply --dir": lambda old, out, stage: ["apply", old, "--dir", out],
    "apply --inplace": lambda old, out, stage: ["apply", old, "--inplace", "--stage", stage],
    "apply2 --dir": lambda old, out, stage: ["apply2", old, "--dir", out, "--staging-dir", stage],
    "apply2 in place": lambda old, out, stage: ["apply2", old, "--staging-dir", stage],
}


@pytest.mark.parametrize("applier", list(APPLIERS))
def test_modes(run, tmp_path, patch, applier):
    work = tmp_path / "work"
    shutil.copytree(tmp_path / "old", work, symlinks=True)
    out = tmp_path / "out"
    words = APPLIERS[applier](str(work), str(out), str(tmp_path / "stage"))
    r = run(words[0], str(patch), *words[1:])
    assert r.returncode == 0, r.stdout + r.stderr
    result = work if "--dir" not in words else out
    got = modes(result)
    assert {k: oct(v) for k, v in got.items()} == {k: oct(v) for k, v in WANT.items()}
    for name, spec in FILES.items():
        if spec[2] is not None:
            assert (result / name).read_bytes() == spec[2], name
