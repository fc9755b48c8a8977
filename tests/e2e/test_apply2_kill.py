"""apply2 killed at any moment (while patching, saving, committing or
cleaning up), then started again until it succeeds: the build ends exactly
as after a run that was never killed (bytes, modes, links), and no run
reports success over anything else."""

import os
import random
import shutil
import signal
import subprocess
import time

import pytest

import build_tree

MIB = 1 << 20


def make_builds(root):
    """About 20 MiB in nested folders: most files edited in a few places,
    some grown, cut or rewritten in a long stretch, one renamed, one
    copied, one removed, five added, a mode change, an empty folder and a
    symbolic link."""
    rng = random.Random(25)
    old, new = root / "old", root / "new"
    for i in range(18):
        rel = f"d{i % 3}/s{i % 2}/f{i}.bin"
        data = rng.randbytes(rng.randint(MIB // 2, 3 * MIB // 2))
        for base in (old, new):
            (base / rel).parent.mkdir(parents=True, exist_ok=True)
        (old / rel).write_bytes(data)
        edited = bytearray(data)
        for _ in range(3):
            at = rng.randrange(len(edited) - 8)
            edited[at:at + 8] = rng.randbytes(8)
        if i % 6 == 1:
            edited += rng.randbytes(200_000)
        elif i % 6 == 2:
            del edited[len(edited) * 2 // 3:]
        elif i % 6 == 3:
            edited[len(edited) // 4:len(edited) // 2] = rng.randbytes(len(edited) // 2 - len(edited) // 4)
        if i == 4:
            rel = "d1/renamed.bin"
            edited = bytearray(data)
        if i == 10:
            edited = bytearray(data)
            (new / "d2/copy.bin").parent.mkdir(parents=True, exist_ok=True)
            (new / "d2/copy.bin").write_bytes(data)
        if i == 5:
            continue
        (new / rel).parent.mkdir(parents=True, exist_ok=True)
        (new / rel).write_bytes(bytes(edited))
        if i == 7:
            os.chmod(new / rel, 0o755)
    for k in range(5):
        (new / f"d1/added{k}.bin").write_bytes(rng.randbytes(300_000))
    (new / "empty").mkdir()
    os.symlink("d0/s0/f0.bin", new / "link")
    return old, new


def tree(path):
    return build_tree.tree(path, modes="exact")


class Builds:
    def __init__(self, root, cli):
        self.root, self.cli = root, cli
        self.old, self.new = make_builds(root)
        self.patch = root / "patch.pwr"
        r = subprocess.run([cli, "diff", str(self.old), str(self.new), str(self.patch)],
                           capture_output=True, text=True, env=self.env())
        assert r.returncode == 0, r.stdout + r.stderr
        # The uninterrupted runs, and how long each took.
        self.want, self.seconds = {}, {}
        for fresh in (False, True):
            work, staging, out = self.fresh_work(f"ref-{fresh}", fresh)
            t0 = time.monotonic()
            r = self.run(work, staging, out)
            self.seconds[fresh] = time.monotonic() - t0
            assert r.returncode == 0, r.stdout + r.stderr
            self.want[fresh] = tree(out or work)
        assert [e[:2] for e in self.want[False]] == [e[:2] for e in tree(self.new)]

    def env(self):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.root)}

    def words(self, work, staging, out, interval):
        w = [self.cli, "apply2", str(self.patch), str(work), "--staging-dir", str(staging),
             "--save-interval", str(interval)]
        return w + (["--dir", str(out)] if out else [])

    def fresh_work(self, name, fresh):
        base = self.root / name
        shutil.copytree(self.old, base / "work", symlinks=True)
        return base / "work", base / "staging", (base / "out" if fresh else None)

    def run(self, work, staging, out, interval=0.05):
        return subprocess.run(self.words(work, staging, out, interval), capture_output=True, text=True,
                              env=self.env(), timeout=120)

    def killed(self, work, staging, out, interval, after=None, delay=0.0):
        """Starts a run and kills it `delay` seconds after its first output
        line containing `after` (None: after its start). Returns its exit
        status, -9 when the kill ended it."""
        p = subprocess.Popen(self.words(work, staging, out, interval), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=self.env())
        if after is not None:
            for line in p.stdout:
                if after in line.decode(errors="replace"):
                    break
        time.sleep(delay)
        p.send_signal(signal.SIGKILL)
        p.stdout.close()
        return p.wait()


    def killed_at_write(self, work, staging, out, k):
        """A run killed as it makes its k-th write system call (before it
        is carried out). Returns its exit status, -9 when killed."""
        words = ["strace", "-f", "-o", "/dev/null", "-e", "trace=write",
                 "-e", f"inject=write:signal=KILL:when={k}"] + self.words(work, staging, out, 0.05)
        return subprocess.run(words, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env(),
                              timeout=120).returncode

    def writes(self, work, staging, out):
        """Runs to the end, counting its write system calls."""
        log = self.root / "writes.log"
        words = ["strace", "-f", "-o", str(log), "-e", "trace=write"]
        r = subprocess.run(words + self.words(work, staging, out, 0.05), capture_output=True, text=True,
                           env=self.env(), timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        return sum(" write(" in line for line in log.read_text().splitlines())


@pytest.fixture(scope="module")
def builds(cli_path, tmp_path_factory):
    return Builds(tmp_path_factory.mktemp("kill"), cli_path)


def kill_and_resume(builds, fresh, work, staging, out, kills):
    """Runs with each kill of `kills` ((interval, after, delay) as in
    Builds.killed) in turn over the same folders, then to the end. Returns
    how many kills came in the middle of a commit."""
    old = tree(builds.old)
    mid_commit = 0
    for interval, after, delay in kills:
        status = builds.killed(work, staging, out, interval, after, delay)
        got = tree(out or work)
        if status == 0 or (status == -signal.SIGKILL and not (staging / "checkpoint.bwl").exists() and
                           got == builds.want[fresh]):
            # It finished (the kill came after its last step).
            assert got == builds.want[fresh]
            return mid_commit
        assert status == -signal.SIGKILL
        mid_commit += not fresh and got not in (old, builds.want[fresh])
    r = builds.run(work, staging, out)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Patched " in r.stdout
    assert tree(out or work) == builds.want[fresh]
    assert os.listdir(staging) == []
    return mid_commit


def commit_base(builds):
    """Folders of a run killed as its commit began. On a loaded machine the
    kill can come after the whole commit; such a run is made again."""
    for attempt in range(6):
        base, staging, _ = builds.fresh_work(f"commit-base-{attempt}", False)
        assert builds.killed(base, staging, None, 0.05, "Committing...", 0) == -signal.SIGKILL
        assert (staging / "checkpoint.bwl").exists()
        if tree(base) != builds.want[False]:
            return base, staging
    pytest.fail("every run finished its commit before the kill")


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace to cut a run at a chosen call")
def test_killed_all_through_the_commit(builds):
    """Runs cut at every write of the commit (every step records itself
    with one, and overlays write with them), each followed by one cut
    earlier in the next run's commit, then a run to the end. Every case
    starts from a run cut as its commit began."""
    base, base_staging = commit_base(builds)

    def copy(name):
        work, staging = builds.root / name / "work", builds.root / name / "staging"
        shutil.copytree(base, work, symlinks=True)
        shutil.copytree(base_staging, staging, symlinks=True)
        return work, staging

    work, staging = copy("commit-count")
    total = builds.writes(work, staging, None)
    assert tree(work) == builds.want[False]
    shutil.rmtree(work.parent)
    old = tree(builds.old)
    mid_commit = 0
    for k in range(1, total + 1, max(1, total // 15)):
        work, staging = copy(f"commit-{k}")
        for cut in (k, max(1, k // 2)):
            status = builds.killed_at_write(work, staging, None, cut)
            if status == 0:
                break  # it had fewer writes left than that
            assert status == -signal.SIGKILL
            assert (staging / "checkpoint.bwl").exists()
            if cut == k:
                mid_commit += tree(work) not in (old, builds.want[False])
        else:
            r = builds.run(work, staging, None)
            assert r.returncode == 0, r.stdout + r.stderr
        assert tree(work) == builds.want[False]
        assert os.listdir(staging) == []
        shutil.rmtree(work.parent)
    assert mid_commit >= 8


@pytest.mark.parametrize("fresh", [False, True], ids=["in-place", "fresh"])
def test_killed_at_any_moment(builds, fresh):
    """Kills spread over whole runs (patching, saving, committing, cleaning
    up), several in a row over the same folders."""
    total = builds.seconds[fresh]
    rng = random.Random(7 + fresh)
    for n in range(3 if fresh else 5):
        kills = [(rng.choice([0.01, 0.05, 0.3]), None, rng.uniform(0, 1.1) * total) for _ in range(3)]
        work, staging, out = builds.fresh_work(f"any-{fresh}-{n}", fresh)
        kill_and_resume(builds, fresh, work, staging, out, kills)
        shutil.rmtree(work.parent)


@pytest.mark.parametrize("loss", ["folder removed", "files cut"])
def test_killed_then_output_lost(builds, loss):
    """A fresh run killed while patching, then its output folder removed or
    every file in it cut short: the next run finds the checkpoint does not
    match the disk, starts over, and builds the new build exactly."""
    # Killed as soon as a save is seen, however fast the machine runs.
    for attempt in range(8):
        work, staging, out = builds.fresh_work(f"lost-{loss}-{attempt}", True)
        p = subprocess.Popen(builds.words(work, staging, out, 0.01), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=builds.env())
        while p.poll() is None and not ((staging / "checkpoint.bwl").exists() and out.exists()):
            time.sleep(0.002)
        p.send_signal(signal.SIGKILL)
        status = p.wait()
        if status == -signal.SIGKILL and (staging / "checkpoint.bwl").exists() and out.exists():
            break
        shutil.rmtree(work.parent)
    else:
        pytest.fail("no run was killed after a save")
    if loss == "folder removed":
        shutil.rmtree(out)
    else:
        for f in out.rglob("*"):
            if f.is_file() and not f.is_symlink():
                os.truncate(f, f.stat().st_size // 2)
    r = builds.run(work, staging, out)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "does not match what is on disk" in r.stdout and "starting over" in r.stdout, r.stdout
    assert tree(out) == builds.want[True]
    assert os.listdir(staging) == []
