"""End-to-end tests of `diff` and `apply`: generated build pairs diffed and
applied back (into a folder, in place, from zips), checked against the new
tree with GNU diff and by walking both trees, plus the refusals."""

import os
import random
import shutil
import stat
import subprocess

import pytest
from helpers import pb_container, pb_field, tree
from helpers import pb_frame as _frame, pb_num as _num

PATCH_MAGIC = bytes([0x00, 0x5F, 0xEF, 0x0F])
SIG_MAGIC = bytes([0x01, 0x5F, 0xEF, 0x0F])


@pytest.fixture
def cli(run):
    probe = run("apply", "--help")
    if "expected command" in probe.stdout + probe.stderr:
        pytest.skip("apply is not registered in this build")
    return run


def out(p):
    return p.stdout + p.stderr


def rand_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def make(root, entries):
    """entries: path -> bytes (file), ("link", target), ("dir",) or
    (bytes, mode)."""
    root.mkdir(parents=True, exist_ok=True)
    for path, spec in entries.items():
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(spec, bytes):
            p.write_bytes(spec)
        elif spec[0] == "link":
            os.symlink(spec[1], p)
        elif spec[0] == "dir":
            p.mkdir(parents=True, exist_ok=True)
        else:
            p.write_bytes(spec[0])
            os.chmod(p, spec[1])


def same_tree(want, got, modes=True):
    mode = "exact" if modes else None
    assert tree(want, mode) == tree(got, mode)
    # GNU diff agrees (links compared by their text).
    p = subprocess.run(["diff", "-r", "--no-dereference", str(want), str(got)],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stdout + p.stderr


RNG = random.Random(5)
KEEP = rand_bytes(RNG, 150_000)
DEEP = rand_bytes(RNG, 90_000)
MOVED = rand_bytes(RNG, 140_000)
SHRINK = rand_bytes(RNG, 200_000)

OLD = {
    "keep.bin": KEEP,
    "sub/deep/edit.bin": DEEP,
    "grow.txt": b"grow me\n",
    "shrink.bin": SHRINK,
    "gone.txt": b"bye\n",
    "toempty.txt": b"abc",
    "tolink.txt": b"x",
    "mode.sh": (b"#!/bin/sh\necho hi\n", 0o644),
    "rename-me.bin": MOVED,
    "oldlink": ("link", "keep.bin"),
    "olddir/inner": ("dir",),
}
NEW = {
    "keep.bin": KEEP,
    "sub/deep/edit.bin": DEEP[:40_000] + b"inserted" + DEEP[41_000:],
    "grow.txt": b"grow me\n" * 20_000,
    "shrink.bin": SHRINK[:70_000],
    "toempty.txt": b"",
    "tolink.txt": ("link", "grow.txt"),
    "mode.sh": (b"#!/bin/sh\necho hi\n", 0o755),
    "renamed/here.bin": MOVED,
    "added.txt": b"new\n",
    "emptydir": ("dir",),
    "oldlink": ("link", "grow.txt"),
    "a/b/c/nested.bin": rand_bytes(RNG, 70_000),
}


@pytest.fixture
def pair(tmp_path):
    make(tmp_path / "old", OLD)
    make(tmp_path / "new", NEW)
    return tmp_path / "old", tmp_path / "new"


@pytest.mark.parametrize("compression", ["none", "brotli", "zstd"])
def test_round_trip(cli, tmp_path, pair, compression):
    old, new = pair
    patch = tmp_path / "patch.pwr"
    p = cli("diff", "--compression", compression, "--quality", "1", "--verify",
            str(old), str(new), str(patch))
    assert p.returncode == 0, out(p)
    text = out(p)
    assert "Hashing " + str(old) in text
    assert "Diffing " + str(new) in text
    assert "Re-used " in text and "% of old, added " in text
    assert "Applying patch to verify it..." in text
    assert "Patch applies cleanly!" in text
    assert patch.read_bytes()[:4] == PATCH_MAGIC
    assert (tmp_path / "patch.pwr.sig").read_bytes()[:4] == SIG_MAGIC

    # Into another folder: everything, modes included.
    p = cli("apply", str(patch), str(old), "--dir", str(tmp_path / "out"),
            "--signature", str(patch) + ".sig")
    assert p.returncode == 0, out(p)
    assert "Patching " + str(tmp_path / "out") + " with validation" in out(p)
    assert "(9 files, 7 dirs, 2 symlinks) @ " in out(p)
    same_tree(new, tmp_path / "out")

    # In place through the default stage folder; a file whose only change
    # is its mode takes the new one there too.
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    p = cli("apply", str(patch), str(work), "--inplace")
    assert p.returncode == 0, out(p)
    assert "No staging path specified, using: " + str(work) + "-stage" in out(p)
    assert "patched 6, renamed 1, deleted 1, " in out(p)
    same_tree(new, work)
    assert not (tmp_path / "work-stage").exists()
    assert stat.S_IMODE(os.lstat(work / "mode.sh").st_mode) == 0o755


# Updates that change what an entry is, and one that changes only a mode
# (content that no exec sniffing marks): old, new.
KINDS = {
    "file to folder": ({"conv": MOVED, "keep": KEEP},
                       {"conv/conv": MOVED, "conv/x": b"inner\n", "keep": KEEP}),
    "folder to file": ({"conv2/a": KEEP, "conv2/sub/b": b"beta\n", "conv2/g": DEEP, "conv3/x": b"x"},
                       {"conv2": KEEP, "g": DEEP, "conv3": b"brand new\n"}),
    "link to file": ({"t": KEEP, "l": ("link", "t"), "l2": ("link", "t")},
                     {"t": KEEP, "l": KEEP, "l2": b"fresh\n"}),
    "file to link": ({"f": b"ff\n", "f2": MOVED}, {"f": ("link", "f3"), "f2": ("link", "f3"), "f3": MOVED}),
    "link and folder swap": ({"d": ("link", "x"), "e/in": DEEP}, {"d/in": DEEP, "e": ("link", "d")}),
    "mode only": ({"run": (b"no magic, just text\n", 0o644)}, {"run": (b"no magic, just text\n", 0o755)}),
}


@pytest.mark.parametrize("case", list(KINDS))
def test_kinds_and_modes_in_place_as_into_a_folder(cli, tmp_path, case):
    make(tmp_path / "old", KINDS[case][0])
    make(tmp_path / "new", KINDS[case][1])
    old, new = tmp_path / "old", tmp_path / "new"
    patch = tmp_path / "p.pwr"
    p = cli("diff", str(old), str(new), str(patch))
    assert p.returncode == 0, out(p)
    p = cli("apply", str(patch), str(old), "--dir", str(tmp_path / "out"))
    assert p.returncode == 0, out(p)
    same_tree(new, tmp_path / "out")
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    p = cli("apply", str(patch), str(work), "--inplace", "--stage", str(tmp_path / "stage"),
            "--signature", str(patch) + ".sig")
    assert p.returncode == 0, out(p)
    same_tree(tmp_path / "out", work)
    # The resumable applier in place, through the same commit as the daemon.
    work2 = tmp_path / "work2"
    shutil.copytree(old, work2, symlinks=True)
    p = cli("apply2", str(patch), str(work2), "--staging-dir", str(tmp_path / "st2"))
    assert p.returncode == 0, out(p)
    same_tree(tmp_path / "out", work2)
    # No temporary name is left behind.
    for w in (work, work2):
        assert not [n for _, dirs, files in os.walk(w) for n in dirs + files if "bolvin" in n]


def test_in_place_refuses_a_folder_with_foreign_files_before_changing_it(cli, tmp_path):
    old_tree, new_tree = KINDS["folder to file"]
    make(tmp_path / "old", old_tree)
    make(tmp_path / "new", new_tree)
    patch = tmp_path / "p.pwr"
    assert cli("diff", str(tmp_path / "old"), str(tmp_path / "new"), str(patch)).returncode == 0
    work = tmp_path / "work"
    shutil.copytree(tmp_path / "old", work, symlinks=True)
    (work / "conv2" / "sub" / "save.dat").write_bytes(b"mine")
    before = tree(work, "exact")
    p = cli("apply", str(patch), str(work), "--inplace")
    assert p.returncode == 1, out(p)
    assert ("apply: folder 'conv2' becomes a file, but it holds 'conv2/sub/save.dat', "
            "which is not part of the old build") in out(p)
    assert tree(work, "exact") == before


def test_empty_builds_and_signature_as_old(cli, tmp_path, pair):
    old, new = pair
    patch = tmp_path / "full.pwr"
    p = cli("diff", "/dev/null", str(new), str(patch))
    assert p.returncode == 0, out(p)
    assert "0 B (0 files, 0 dirs, 0 symlinks)" in out(p)
    assert "Re-used 0.00% of old" in out(p)
    p = cli("apply", str(patch), "/dev/null", "--dir", str(tmp_path / "from-null"))
    assert p.returncode == 0, out(p)
    same_tree(new, tmp_path / "from-null")

    # The signature of the new build stands for it: no hashing.
    newer = tmp_path / "newer"
    shutil.copytree(new, newer, symlinks=True)
    (newer / "added.txt").write_bytes(b"changed again\n")
    p = cli("diff", str(patch) + ".sig", str(newer), str(tmp_path / "second.pwr"))
    assert p.returncode == 0, out(p)
    assert "Read signature from " + str(patch) + ".sig" in out(p)
    assert "Hashing" not in out(p)
    p = cli("apply", str(tmp_path / "second.pwr"), str(new), "--dir", str(tmp_path / "o2"))
    assert p.returncode == 0, out(p)
    same_tree(newer, tmp_path / "o2")

    # ...but --verify then has no old files to read.
    p = cli("diff", "--verify", str(patch) + ".sig", str(newer), str(tmp_path / "third.pwr"))
    assert p.returncode == 1
    assert "applying patch" in out(p)


def test_zip_builds(cli, tmp_path, pair):
    old, new = pair
    subprocess.run(["zip", "-q", "-r", "-y", str(tmp_path / "old.zip"), "."], cwd=old, check=True)
    subprocess.run(["zip", "-q", "-r", "-y", str(tmp_path / "new.zip"), "."], cwd=new, check=True)
    patch = tmp_path / "z.pwr"
    p = cli("diff", str(tmp_path / "old.zip"), str(tmp_path / "new.zip"), str(patch))
    assert p.returncode == 0, out(p)
    p = cli("apply", str(patch), str(tmp_path / "old.zip"), "--dir", str(tmp_path / "out"))
    assert p.returncode == 0, out(p)
    same_tree(new, tmp_path / "out", modes=False)


def test_refusals(cli, tmp_path, pair):
    old, new = pair
    patch = tmp_path / "p.pwr"
    assert cli("diff", str(old), str(new), str(patch)).returncode == 0
    before = tree(old)

    cases = [
        (["apply", str(patch), str(old)], "Refusing to destructively patch " + str(old) + " without --inplace"),
        (["apply", str(patch), str(old), "--dir", str(old) + "/"], "Refusing to destructively patch"),
        (["apply", str(patch), str(old), "--dir", str(old) + "//."], "Refusing to destructively patch"),
        (["apply", str(patch), str(old), "--dryrun", "--dir", str(tmp_path / "x")],
         "cannot specify both OutputPath and DryRun"),
        (["diff", str(old), str(new), ""], "diff: must specify Patch"),
        (["apply", str(tmp_path / "missing.pwr"), str(old), "--dir", str(tmp_path / "y")], "missing.pwr"),
        (["apply", str(patch) + ".sig", str(old), "--dir", str(tmp_path / "y")],
         "wrong magic (invalid input file)"),
    ]
    for args, want in cases:
        p = cli(*args)
        assert p.returncode == 1, (args, out(p))
        assert want in out(p), (args, out(p))

    tiny = tmp_path / "tiny"
    tiny.write_bytes(b"\x01\x5f")
    p = cli("diff", str(tiny), str(new), str(tmp_path / "q.pwr"))
    assert p.returncode == 1
    assert "determining if target is signature or directory" in out(p)

    # A stage folder that holds something is refused and left alone.
    stage = tmp_path / "stage"
    stage.mkdir()
    (stage / "mine.txt").write_text("precious")
    p = cli("apply", str(patch), str(old), "--inplace", "--stage", str(stage))
    assert p.returncode == 1
    assert "must be missing or empty" in out(p)
    assert (stage / "mine.txt").read_text() == "precious"

    # A cut patch fails in place and leaves the old build as it was.
    cut = tmp_path / "cut.pwr"
    cut.write_bytes(patch.read_bytes()[:-10])
    p = cli("apply", str(cut), str(old), "--inplace")
    assert p.returncode == 1
    assert tree(old) == before
    assert not (tmp_path / "old-stage").exists()

    # A dry run writes nothing, also in place.
    p = cli("apply", str(patch), str(old), "--dryrun", "--inplace")
    assert p.returncode == 0, out(p)
    assert "Doing a dry-run, ignoring" in out(p)
    assert tree(old) == before


def test_stage_and_wounds(cli, tmp_path, pair):
    old, new = pair
    patch = tmp_path / "p.pwr"
    assert cli("diff", str(old), str(new), str(patch)).returncode == 0

    # A named empty stage is used, emptied and kept.
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    stage = tmp_path / "stage"
    stage.mkdir()
    p = cli("apply", str(patch), str(work), "--inplace", "--stage", str(stage))
    assert p.returncode == 0, out(p)
    same_tree(new, work, modes=False)
    assert stage.is_dir() and not any(stage.iterdir())

    # Corrupt the fresh signature's view: the wounds go to a file.
    sig = tmp_path / "other.sig"
    other = tmp_path / "other"
    shutil.copytree(new, other, symlinks=True)
    with open(other / "grow.txt", "r+b") as f:
        f.seek(100)
        f.write(b"Z")
    assert cli("diff", "/dev/null", str(other), str(tmp_path / "o.pwr")).returncode == 0
    shutil.copy(tmp_path / "o.pwr.sig", sig)
    wounds = tmp_path / "wounds.dat"
    p = cli("apply", str(patch), str(old), "--dir", str(tmp_path / "w"),
            "--signature", str(sig), "--wounds", str(wounds))
    assert p.returncode == 0, out(p)
    assert "Result has wounds, " in out(p)
    assert "(written to " + str(wounds) + ")" in out(p)
    assert wounds.read_bytes()[:4] == bytes([0x03, 0x5F, 0xEF, 0x0F])

    p = cli("apply", str(patch), str(old), "--dir", str(tmp_path / "w2"), "--signature", str(sig))
    assert p.returncode == 1
    assert "expected" in out(p)


# --- patches written byte by byte ---

def _nested(field, data):
    return pb_field(field, 2, data)


def _patch(body, algo=0):
    header = _nested(1, _num(1, algo) + _num(2, 19 if algo else 0)) if algo else _nested(1, b"")
    if algo == 3:
        body = subprocess.run(["zstd", "-19", "-q", "-c"], input=body, stdout=subprocess.PIPE, check=True).stdout
    return PATCH_MAGIC + _frame(header) + body


def _series(kind, index, *ops):
    return _frame(_num(1, kind) + _num(16, index)) + b"".join(ops)


def _data(payload):
    return _frame(_num(1, 1) + _nested(5, payload))


_DONE = _frame(_num(1, 2049))


def test_hand_made_patches(cli, tmp_path):
    old = tmp_path / "old"
    old.mkdir()
    (old / "f").write_bytes(b"old")
    (old / "g").write_bytes(b"gone")
    before = tree(old)
    olds = _frame(pb_container([("f", 3), ("g", 4)]))

    def write(name, data):
        p = tmp_path / name
        p.write_bytes(data)
        return str(p)

    # Refused at the series header, the old folder as it was.
    cases = [
        ("unknown kind", _series(99, 0, _data(b"abc"), _DONE), "unknown patch series kind 99 for 'f'"),
        ("unknown op", _series(0, 0, _frame(_num(1, 7)), _DONE), "unknown sync op type: 7"),
        ("wrong index", _series(0, 1, _data(b"abc"), _DONE),
         "corrupted patch or internal error: expected file 0, got file 1"),
    ]
    for name, series, want in cases:
        patch = write(name + ".pwr", _patch(olds + _frame(pb_container([("f", 3)])) + series))
        for args in (["--dir", str(tmp_path / name)], ["--inplace"]):
            p = cli("apply", patch, str(old), *args)
            assert p.returncode == 1, (name, args, out(p))
            assert want in out(p), (name, args, out(p))
            assert tree(old) == before, (name, args)
        if name == "unknown kind":
            p = cli("probe", patch)
            assert p.returncode == 1 and want in out(p), out(p)
            newb = tmp_path / "newb"
            newb.mkdir(exist_ok=True)
            (newb / "f").write_bytes(b"abc")
            p = cli("rediff", "--patch", patch, "--old", str(old), "--new", str(newb),
                    "-o", str(tmp_path / "re.pwr"))
            assert p.returncode == 1 and want in out(p), out(p)

    # A container whose total says 0: the summary counts the bytes built.
    patch = write("total.pwr", _patch(olds + _frame(pb_container([("f", 3)], total=0)) +
                                      _series(0, 0, _data(b"abc"), _DONE)))
    p = cli("apply", patch, str(old), "--dir", str(tmp_path / "total"))
    assert p.returncode == 0, out(p)
    assert (tmp_path / "total" / "f").read_bytes() == b"abc"
    assert "3 B (1 files, 0 dirs, 0 symlinks)" in out(p), out(p)


@pytest.mark.skipif(shutil.which("zstd") is None, reason="zstd missing")
def test_container_bombs(cli, tmp_path):
    """A few hundred bytes of zstd that inflate to 200000 container records
    are refused at the first record (empty paths) or once they outnumber
    what the patch's bytes can carry, by every reader, in little memory."""
    old = tmp_path / "old"
    old.mkdir()
    empty = _frame(b"\x0a\x00" * 200000)
    same = _frame(_nested(1, _nested(1, b"a")) * 200000)
    for name, body, want in (("empty", empty, "file 0 has an empty path"),
                             ("same", same, "more than its stream can carry")):
        patch = tmp_path / (name + ".pwr")
        patch.write_bytes(_patch(body + body, algo=3))
        assert patch.stat().st_size < 1000
        for args in (["apply", str(patch), str(old), "--dir", str(tmp_path / "o")],
                     ["apply", str(patch), str(old), "--inplace"], ["probe", str(patch)], ["ls", str(patch)]):
            p = cli(*args)
            assert p.returncode == 1, (name, args, out(p))
            assert want in out(p), (name, args, out(p))
        sig = tmp_path / (name + ".sig")
        sig.write_bytes(SIG_MAGIC + patch.read_bytes()[4:])
        p = cli("verify", str(sig), str(old))
        assert p.returncode == 1 and want in out(p), (name, out(p))
