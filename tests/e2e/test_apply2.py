"""apply2: resumable patching into a fresh folder or in place, resumed
after --stop-early and after SIGKILL, with its checkpoint bound to its
patch, and a full disk that leaves the old build as it was."""

import os
import random
import shutil
import signal
import subprocess
import textwrap

import pytest

import build_tree


def sh(cwd, script):
    subprocess.run(["sh", "-ec", script], cwd=cwd, check=True)


def make_pair(root):
    """An old and a new build with every kind of change; returns both paths."""
    old, new = root / "old", root / "new"
    old.mkdir()
    rng = random.Random(11)
    big = bytes(rng.getrandbits(8) for _ in range(3_000_000))
    (old / "big.bin").write_bytes(big)
    sh(old, textwrap.dedent("""
        mkdir -p a/b gone/deep
        echo same > a/same; echo old > a/changed; echo bye > gone/deep/f
        echo moved > here; ln -s a/same lnk; : > empty
        echo aaaaaaaa > swap1; echo bbbbbbbb > swap2
        printf '#!/bin/sh\\necho hi\\n' > run.sh; chmod 755 run.sh
    """))
    shutil.copytree(old, new, symlinks=True)
    edited = bytearray(big)
    for pos in (10, 70_000, 1_500_000, 2_999_000):
        edited[pos:pos + 4] = b"EDIT"
    (new / "big.bin").write_bytes(bytes(edited) + big[:200_000])
    sh(new, textwrap.dedent("""
        rm -r gone here lnk
        echo new content > a/changed; echo moved > there; ln -s a/changed lnk
        mkdir c; echo fresh > c/fresh; chmod 600 c/fresh; ln -s c newlnk
        echo bbbbbbbb > swap1; echo aaaaaaaa > swap2
    """))
    return old, new


def tree(path, modes=False):
    return build_tree.tree(path, modes="walker" if modes else None)


@pytest.fixture
def pair(run, tmp_path):
    old, new = make_pair(tmp_path)
    patch = tmp_path / "patch.pwr"
    r = run("diff", str(old), str(new), str(patch))
    assert r.returncode == 0, r.stdout + r.stderr
    return old, new, patch


def apply2(run, patch, old, staging, dir=None, *extra, timeout=60):
    words = ["apply2", str(patch), str(old), "--staging-dir", str(staging)]
    if dir is not None:
        words += ["--dir", str(dir)]
    return run(*words, *extra, timeout=timeout)


@pytest.mark.parametrize("fresh", [True, False], ids=["fresh", "in-place"])
@pytest.mark.parametrize("stops", [False, True], ids=["straight", "stop-early"])
def test_apply_and_resume(run, tmp_path, pair, fresh, stops):
    old, new, patch = pair
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    before = tree(work, modes=True)
    staging = tmp_path / "staging"
    staging.mkdir()
    out = tmp_path / "out" if fresh else None
    extra = ["--stop-early", "--save-interval", "0"] if stops else []
    runs = 0
    while True:
        runs += 1
        assert runs < 500
        r = apply2(run, patch, work, staging, out, *extra)
        if r.returncode == 0:
            break
        assert "Stopped early! (@ " in r.stdout, r.stdout + r.stderr
        assert (staging / "checkpoint.bwl").exists()
        # Before the commit the old build is unchanged.
        assert tree(work, modes=True) == before
    if stops:
        assert runs > 2
    assert "Patched " in r.stdout
    if fresh:
        assert tree(out, modes=True) == tree(new, modes=True)
        assert tree(work, modes=True) == before
    else:
        assert tree(work) == tree(new)
    # The checkpoint is spent by the commit; the stage too.
    assert os.listdir(staging) == []


@pytest.mark.parametrize("fresh", [True, False], ids=["fresh", "in-place"])
def test_missing_staging_folder_is_made(run, tmp_path, pair, fresh):
    old, new, patch = pair
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    staging = tmp_path / "not" / "yet" / "staging"
    out = tmp_path / "out" if fresh else None
    # The stop comes right after the first checkpoint is written there.
    r = apply2(run, patch, work, staging, out, "--stop-early", "--save-interval", "0")
    assert r.returncode == 1 and "Stopped early!" in r.stdout, r.stdout + r.stderr
    r = apply2(run, patch, work, staging, out)
    assert r.returncode == 0, r.stdout + r.stderr
    assert tree(out or work) == tree(new)
    assert os.listdir(staging) == []


def test_bsdiff_patch_resumed(run, tmp_path, pair):
    """A rediffed patch (bsdiff series, brotli) stopped at every checkpoint."""
    old, new, patch = pair
    optimized = tmp_path / "opt.pwr"
    r = run("rediff", "--patch", str(patch), "--old", str(old), "--new", str(new), "-o", str(optimized))
    if r.returncode != 0:
        pytest.skip("rediff unavailable: " + r.stdout + r.stderr)
    for fresh in (True, False):
        work = tmp_path / f"work-{fresh}"
        shutil.copytree(old, work, symlinks=True)
        staging = tmp_path / f"staging-{fresh}"
        staging.mkdir()
        out = tmp_path / "fresh-out" if fresh else None
        # Six stops, then a run to the end.
        for _ in range(6):
            r = apply2(run, optimized, work, staging, out, "--stop-early", "--save-interval", "0")
            assert r.returncode == 1 and "Stopped early!" in r.stdout, r.stdout + r.stderr
        r = apply2(run, optimized, work, staging, out)
        assert r.returncode == 0, r.stdout + r.stderr
        assert tree(out if fresh else work) == tree(new)


@pytest.mark.parametrize("fresh", [True, False], ids=["fresh", "in-place"])
def test_signature_check(run, tmp_path, pair, fresh):
    old, new, patch = pair
    sig = str(patch) + ".sig"
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    out = tmp_path / "out" if fresh else None
    r = apply2(run, patch, work, tmp_path / "staging", out, "--signature", sig)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Phew, everything checks out!" in r.stdout
    # An extra file in the patched folder (an ignored name too) fails it.
    if not fresh:
        shutil.rmtree(work)
        shutil.copytree(old, work, symlinks=True)
    (out if fresh else work).joinpath(".DS_Store").write_text("x")
    r = apply2(run, patch, work, tmp_path / "staging", out, "--signature", sig)
    assert r.returncode == 1
    assert "Phew" not in r.stdout


def test_sigkill_then_resume(run, cli_path, tmp_path, pair):
    old, new, patch = pair
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    before = tree(work)
    staging = tmp_path / "staging"
    checkpoint = staging / "checkpoint.bwl"
    killed = 0
    for _ in range(6):
        p = subprocess.Popen([cli_path, "apply2", str(patch), str(work), "--staging-dir", str(staging),
                              "--save-interval", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env={"PATH": os.environ["PATH"], "HOME": str(tmp_path)})
        # Kill it as soon as it has saved once (or let it finish).
        while p.poll() is None:
            if checkpoint.exists():
                p.send_signal(signal.SIGKILL)
                p.wait()
                killed += 1
                break
        if p.returncode == 0:
            break
        assert tree(work) == before
    r = apply2(run, patch, work, staging)
    assert r.returncode == 0, r.stdout + r.stderr
    assert killed >= 1
    assert tree(work) == tree(new)


def test_checkpoint_of_another_patch_is_refused(run, tmp_path, pair):
    old, new, patch = pair
    other_new = tmp_path / "other"
    shutil.copytree(new, other_new, symlinks=True)
    (other_new / "extra").write_text("different build\n")
    other_patch = tmp_path / "other.pwr"
    assert run("diff", str(old), str(other_new), str(other_patch)).returncode == 0
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    staging = tmp_path / "staging"
    staging.mkdir()
    r = apply2(run, patch, work, staging, None, "--stop-early", "--save-interval", "0")
    assert r.returncode == 1 and "Stopped early!" in r.stdout
    cases = [
        ("another patch", [other_patch, work, staging], "was saved for another patch"),
        ("another bowl kind", [patch, work, staging, tmp_path / "fresh"], "was saved for a overlay apply"),
    ]
    for name, args, want in cases:
        r = apply2(run, *args)
        assert r.returncode == 1, name
        assert "decoding checkpoint" in r.stdout + r.stderr, name
        assert want in r.stdout + r.stderr, name
    assert tree(work) == tree(old)


def test_damaged_checkpoint_is_refused(run, tmp_path, pair):
    old, new, patch = pair
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    staging = tmp_path / "staging"
    staging.mkdir()
    r = apply2(run, patch, work, staging, None, "--stop-early", "--save-interval", "0")
    assert r.returncode == 1 and "Stopped early!" in r.stdout
    checkpoint = staging / "checkpoint.bwl"
    good = checkpoint.read_bytes()
    damaged = [good[:n] for n in (0, 1, 4, len(good) // 3, len(good) // 2, len(good) - 1)]
    for pos in range(5, len(good), max(1, len(good) // 12)):
        flipped = bytearray(good)
        flipped[pos] ^= 0x41
        damaged.append(bytes(flipped))
    for data in damaged:
        checkpoint.write_bytes(data)
        r = apply2(run, patch, work, staging)
        assert r.returncode == 1, r.stdout
        assert "decoding checkpoint" in r.stdout + r.stderr
        assert tree(work) == tree(old)
    checkpoint.write_bytes(good)
    r = apply2(run, patch, work, staging)
    assert r.returncode == 0, r.stdout + r.stderr
    assert tree(work) == tree(new)


@pytest.mark.parametrize("kind", ["fifo", "dev-zero", "folder"])
def test_checkpoint_that_is_no_regular_file_is_refused(run, tmp_path, pair, kind):
    # A FIFO once blocked the open for good, /dev/zero was read until memory ran out.
    old, new, patch = pair
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    staging = tmp_path / "staging"
    staging.mkdir()
    checkpoint = staging / "checkpoint.bwl"
    {"fifo": lambda: os.mkfifo(checkpoint), "dev-zero": lambda: checkpoint.symlink_to("/dev/zero"),
     "folder": lambda: checkpoint.mkdir()}[kind]()
    r = apply2(run, patch, work, staging, None, timeout=30)
    assert r.returncode == 1, r.stdout
    assert f"opening checkpoint: {checkpoint}: not a regular file" in r.stdout + r.stderr
    assert tree(work) == tree(old)


def test_foreign_staging_entries_left_alone(run, tmp_path, pair):
    old, new, patch = pair
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    staging = tmp_path / "staging"
    staging.mkdir()
    (staging / "notes.txt").write_text("mine\n")
    r = apply2(run, patch, work, staging)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "notes.txt" in r.stdout
    assert os.listdir(staging) == ["notes.txt"]
    assert (staging / "notes.txt").read_text() == "mine\n"
    assert tree(work) == tree(new)


def test_refuses_dir_equal_to_old(run, tmp_path, pair):
    old, new, patch = pair
    before = tree(old)
    r = apply2(run, patch, old, tmp_path / "staging", old)
    assert r.returncode == 1
    assert "is the old folder" in r.stdout + r.stderr
    assert tree(old) == before


def test_full_disk_leaves_old_build(cli_path, tmp_path, pair):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private mount namespace")
    old, new, patch = pair
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    result = tmp_path / "result"
    # A file system just big enough for the old build: staging the new
    # files runs out of space.
    script = textwrap.dedent(f"""
        set -e
        need=$(du -sk {old} | cut -f1)
        mount -t tmpfs -o size=$((need + 96))k tmpfs {mnt}
        cp -a {old} {mnt}/work
        set +e
        {cli_path} apply2 {patch} {mnt}/work --staging-dir {mnt}/staging > {result}.out 2>&1
        echo $? > {result}.rc
        set -e
        cp -a {mnt}/work {tmp_path}/after
    """)
    subprocess.run(["unshare", "-m", "sh", "-c", script], check=True,
                   env={"PATH": os.environ["PATH"], "HOME": str(tmp_path)})
    out = (tmp_path / "result.out").read_text()
    assert (tmp_path / "result.rc").read_text().strip() == "1", out
    assert "no space left on device" in out
    assert tree(tmp_path / "after") == tree(old)


@pytest.mark.parametrize("damage", ["output removed", "output zeroed", "stage removed"])
def test_resume_checks_what_is_written(run, tmp_path, pair, damage):
    """A checkpoint counts files and blocks an earlier run wrote; when the
    folder no longer holds them the run starts over instead of reporting
    success over NUL-filled files."""
    old, new, patch = pair
    work = tmp_path / "work"
    shutil.copytree(old, work, symlinks=True)
    staging = tmp_path / "staging"
    staging.mkdir()
    fresh = damage != "stage removed"
    out = tmp_path / "out" if fresh else None
    # Stopped at its first save, inside a file.
    r = apply2(run, patch, work, staging, out, "--stop-early", "--save-interval", "0")
    assert r.returncode == 1 and "Stopped early!" in r.stdout, r.stdout + r.stderr
    if damage == "output removed":
        shutil.rmtree(out)
    elif damage == "output zeroed":
        # Every file keeps its size: the one in progress loses its bytes.
        for f in out.rglob("*"):
            if f.is_file() and not f.is_symlink():
                f.write_bytes(bytes(f.stat().st_size))
    else:
        shutil.rmtree(staging / "patch-overlay")
    r = apply2(run, patch, work, staging, out)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "does not match what is on disk" in r.stdout + r.stderr, r.stdout + r.stderr
    assert "starting over" in r.stdout + r.stderr
    if fresh:
        assert tree(out, modes=True) == tree(new, modes=True)
    else:
        assert tree(work) == tree(new)
