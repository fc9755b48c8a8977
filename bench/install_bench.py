#!/usr/bin/env python3
"""Install-engine benchmarks, side by side, on a loopback fake service
(tests/fake_service) started here; one run each, ratios printed.

  archive  the install of a zip build (range requests, no local copy)
           beside `curl -o` then `unzip -q`, and beside our own `unzip`
           of the local file (the extractor alone); peak RSS of ours
  naked    the install of one large file (resumable download with a
           checkpoint a second) beside `curl -o`, in a fresh process and
           with a warm limiter (the headline), and beside itself without
           checkpoints (the share they take)
  upgrade  builds A, B, C, each with 10% of the files edited (runs of
           changed bytes, some grown or shrunk), the rest identical: A
           upgraded to C through both patches beside a fresh install of C,
           time and bytes fetched (the headline: warm limiter)
  patch    an upgrade across 3 patches where every file has 10% changed
           beside a fresh install of the last build
  sparse   one upgrade step where 5% of the files change and the rest
           are identical, beside a fresh install of the new build
upgrade, patch and sparse run twice: in a fresh process ("cold": its API request
limiter starts empty and lets one request through per 1/8 s) and with the
limiter full as in a daemon that has run a while ("warm": the harness
times the perform alone).

Usage: bench/install_bench.py <build dir> [archive|naked|patch ...]
Sizes: INSTALL_BENCH_MB (default 1024 for archive, naked and upgrade, a
quarter of it for patch and sparse); an upgrade's fixed costs (a commit
per step, with its folder scan, receipt and saves; its requests) weigh
most on small builds, so try INSTALL_BENCH_MB=256 too. naked and the
upgrades take the median of INSTALL_BENCH_REPS runs (default 3). Never run during a build: bench/install_bench.sh takes the
exclusive lock."""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))

import fake_service as fs  # noqa: E402
from operate import Harness  # noqa: E402

BUILDS = next(a for a in fs.areas if a.__name__ == "vestoria_fake_builds")


REPS = int(os.environ.get("INSTALL_BENCH_REPS", "3"))


def median(values):
    return sorted(values)[len(values) // 2]


def run_timed(cmd, env=None):
    """Wall seconds and peak RSS (KiB) of one child. /usr/bin/time starts
    it from a small process: a child forked from this one would count the
    benchmark's own pages. Dirty pages of earlier runs are written out
    first, so that no run pays for another's."""
    os.sync()
    t0 = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, env=env)
    elapsed = time.monotonic() - t0
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {p.stderr[-500:]}")
    return elapsed, int(p.stderr.strip().splitlines()[-1])


def make_tree(root, mb, seed=1, file_kib=8 << 10):
    """Files of 8 MiB (or `file_kib`): half random bytes, half text, so
    deflate has work."""
    rnd = random.Random(seed)
    os.makedirs(root, exist_ok=True)
    left, i = mb << 20, 0
    while left > 0:
        n = min(file_kib << 10, left)
        half = n // 2
        with open(os.path.join(root, f"f{i:04}.bin"), "wb") as f:
            f.write(rnd.randbytes(half))
            f.write((b"level data %08d\n" % i) * ((n - half) // 20 + 1))
        left -= n
        i += 1
    return root


def edit_tree(src, dst, seed, fraction=0.1):
    """A copy of `src` where `fraction` of the files are edited as a new
    build edits them: four runs of changed bytes (10% of the file in all),
    and in every third edited file a run inserted or cut out, so that the
    rest of it moves."""
    rnd = random.Random(seed)
    shutil.copytree(src, dst)
    names = sorted(os.listdir(dst))
    for k, name in enumerate(sorted(rnd.sample(names, max(1, int(len(names) * fraction))))):
        p = os.path.join(dst, name)
        data = bytearray(open(p, "rb").read())
        run = max(1, len(data) // 40)
        for _ in range(4):
            at = rnd.randrange(max(1, len(data) - run))
            data[at:at + run] = rnd.randbytes(run)
        if k % 3 == 0:
            at = rnd.randrange(len(data))
            if k % 2 == 0:
                data[at:at] = rnd.randbytes(run // 4)
            else:
                del data[at:at + run // 4]
        open(p, "wb").write(bytes(data))
    return dst


def storage_url(service, build, type="archive"):
    f = next(f for f in build["files"] if f["type"] == type)
    return service.url(service.downloads[f"/quarn/builds/{build['id']}/files/{f['id']}/download"][0])


def fetched_bytes(service, since):
    total = 0
    for r in service.requests[since:]:
        path = r.path
        if path.startswith("/expiring/"):
            path = "/" + path.split("/", 3)[3]
        if not path.startswith("/storage/") or r.method != "GET":
            continue
        rng = r.headers.get("Range", "")
        size = os.path.getsize(service.local_path(path))
        if rng.startswith("bytes="):
            a, _, b = rng[6:].partition("-")
            total += (int(b) if b else size - 1) - int(a or 0) + 1
        else:
            total += size
    return total


class Bench:
    def __init__(self, build_dir, work):
        self.cli = os.path.join(build_dir, "vestoria-cli")
        self.harness = os.path.join(build_dir, "operate-harness")
        self.work = work
        self.service = fs.new_service(os.path.join(work, "service"))
        self.service.start()
        self.n = 0

    def harness_for(self):
        self.n += 1
        import pathlib
        tmp = pathlib.Path(self.work) / f"h{self.n}"
        tmp.mkdir()
        return Harness(tmp, self.service, path=self.harness)

    def perform(self, h, game, upload, build, name, warm=False, extra=()):
        """Wall seconds and peak RSS of one perform. `warm`: the harness
        lets its request limiter fill first, as a daemon's is, and the
        seconds are those of the perform alone (RSS None)."""
        dl = h.stage(game, upload, build, name, download_id=f"dl-{name}")
        words = [self.harness] + h.perform_words(dl) + ["--db", h.db, "--address", self.service.url("/"), *extra]
        if not warm:
            return run_timed(words, env=h.env)
        os.sync()
        p = subprocess.run(words + ["--warm-limiter"], capture_output=True, text=True, env=h.env)
        for line in reversed(p.stdout.splitlines()):
            if '"result"' in line:
                return json.loads(line)["elapsed"], None
        raise RuntimeError(f"perform failed ({p.returncode}): {p.stdout[-500:]}")

    def archive(self, mb):
        tree = make_tree(os.path.join(self.work, "tree"), mb)
        zpath = os.path.join(self.work, "build.zip")
        BUILDS.zip_tree(tree, zpath)
        b = self.service.builds
        game = b.game()
        upload = b.upload(game)
        build = b.build(upload, open(zpath, "rb").read())
        h = self.harness_for()
        ours, rss = self.perform(h, game, upload, build, "ours")
        url = storage_url(self.service, build)
        local = os.path.join(self.work, "curl.zip")
        t_curl, _ = run_timed(["curl", "-s", "-o", local, url])
        out = os.path.join(self.work, "unzipped")
        t_unzip, _ = run_timed(["unzip", "-q", "-o", local, "-d", out])
        ours_out = os.path.join(self.work, "our-unzip")
        t_lib, _ = run_timed([self.cli, "unzip", local, "--dir", ours_out])
        assert len(os.listdir(ours_out)) == len(os.listdir(tree))
        ref = t_curl + t_unzip
        print(f"archive install, {mb} MiB zip: ours {ours:.2f}s, curl -o {t_curl:.2f}s + unzip -q {t_unzip:.2f}s"
              f" = {ref:.2f}s -> {ours / ref:.2f}x; our unzip of the local file {t_lib:.2f}s;"
              f" peak RSS {rss / 1024:.0f} MiB")
        for p in (tree, out, ours_out, local, zpath):
            shutil.rmtree(p, ignore_errors=True) if os.path.isdir(p) else os.remove(p)
        shutil.rmtree(h.tmp, ignore_errors=True)

    def naked(self, mb):
        data = b"#!/bin/sh\n" + os.urandom((mb << 20) - 10)
        b = self.service.builds
        game = b.game()
        upload = b.upload(game, filename="tool.sh")
        build = b.build(upload, data)
        del data
        h = self.harness_for()
        local = os.path.join(self.work, "curl.bin")
        runs = {"ours": [], "warm": [], "curl": [], "bare": []}
        for i in range(REPS):
            t, rss = self.perform(h, game, upload, build, f"ours{i}")
            runs["ours"].append(t)
            runs["warm"].append(self.perform(h, game, upload, build, f"warm{i}", warm=True)[0])
            runs["curl"].append(run_timed(["curl", "-s", "-o", local, storage_url(self.service, build)])[0])
            os.remove(local)
            # The same perform with the operation's clock frozen: no
            # checkpoint a second, so the difference is what they cost.
            runs["bare"].append(self.perform(h, game, upload, build, f"bare{i}", warm=True,
                                             extra=["--frozen-clock"])[0])
            for name in (f"ours{i}", f"warm{i}", f"bare{i}"):
                shutil.rmtree(h.folder(name), ignore_errors=True)
        ours, warm, t_curl, bare = (median(runs[k]) for k in ("ours", "warm", "curl", "bare"))
        print(f"naked install, {mb} MiB: curl -o {mb / t_curl:.1f} MiB/s; ours (warm limiter, the perform alone)"
              f" {mb / warm:.1f} MiB/s -> {t_curl / warm:.2f}x of curl's throughput; ours in a fresh process"
              f" {mb / ours:.1f} MiB/s -> {t_curl / ours:.2f}x; peak RSS {rss / 1024:.0f} MiB;"
              f" without checkpoints (warm) {bare:.2f}s against {warm:.2f}s with"
              f" -> checkpoints {100 * (warm - bare) / warm:+.1f}% of install time (medians of {REPS})")
        shutil.rmtree(h.tmp, ignore_errors=True)

    def patch(self, mb):
        sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
        from test_operate import mutate
        import pathlib
        base = pathlib.Path(self.work) / "p"
        t1 = pathlib.Path(make_tree(base / "t1", mb))
        t2 = mutate(t1, base / "t2", 2, fraction=0.1)
        t3 = mutate(t2, base / "t3", 3, fraction=0.1)
        t4 = mutate(t3, base / "t4", 4, fraction=0.1)
        self.upgrade_vs_fresh(BUILDS.chain_files(self.cli, [t1, t2, t3, t4], base / "work"),
                              f"patch upgrade over 3 builds, {mb} MiB, ~10% changed")
        shutil.rmtree(base, ignore_errors=True)

    def upgrade(self, mb):
        """Builds A, B, C, each with 10% of the previous one's files edited
        (runs of new bytes inside, a third of them also grown or shrunk)
        and the rest identical; A is upgraded to C through both patches,
        beside a fresh install of C."""
        import pathlib
        base = pathlib.Path(self.work) / "u"
        a = pathlib.Path(make_tree(base / "a", mb, file_kib=256))
        b = edit_tree(a, base / "b", seed=11)
        c = edit_tree(b, base / "c", seed=12)
        self.upgrade_vs_fresh(BUILDS.chain_files(self.cli, [a, b, c], base / "work"),
                              f"upgrade A->C, {mb} MiB in {len(os.listdir(a))} files, 10% of files edited per build")
        shutil.rmtree(base, ignore_errors=True)

    def sparse(self, mb):
        """One upgrade step where 5% of the files change (10% of their
        bytes each), the rest identical, beside a fresh install of the new
        build; the upgrade's own log lines give the per-step split."""
        import pathlib
        base = pathlib.Path(self.work) / "s"
        t1 = pathlib.Path(make_tree(base / "t1", mb, file_kib=256))
        t2 = base / "t2"
        shutil.copytree(t1, t2)
        rnd = random.Random(5)
        names = sorted(os.listdir(t2))
        for name in rnd.sample(names, max(1, len(names) // 20)):
            p = t2 / name
            data = bytearray(p.read_bytes())
            start = rnd.randrange(len(data))
            n = len(data) // 10
            data[start:start + n] = rnd.randbytes(n)
            p.write_bytes(bytes(data))
        self.upgrade_vs_fresh(BUILDS.chain_files(self.cli, [t1, t2], base / "work"),
                              f"sparse upgrade, {mb} MiB in {len(names)} files, 5% of files changed")
        shutil.rmtree(base, ignore_errors=True)

    def upgrade_vs_fresh(self, files, label):
        """Upgrades from the first build of `files` to the last, beside a
        fresh install of the last; with a cold, then a warm limiter."""
        b = self.service.builds
        game = b.game()
        upload = b.upload(game)
        builds = b.register_chain(upload, files)
        h = self.harness_for()
        for warm in (False, True):
            tag = "warm" if warm else "cold"
            fresh_runs, up_runs = [], []
            for i in range(REPS):
                since = len(self.service.requests)
                fresh_runs.append(self.perform(h, game, upload, builds[-1], f"fresh-{tag}{i}", warm)[0])
                fresh_bytes = fetched_bytes(self.service, since)
                self.perform(h, game, upload, builds[0], f"up-{tag}{i}", warm)
                since = len(self.service.requests)
                up_runs.append(self.perform(h, game, upload, builds[-1], f"up-{tag}{i}", warm)[0])
                up_bytes = fetched_bytes(self.service, since)
                for name in (f"fresh-{tag}{i}", f"up-{tag}{i}"):
                    shutil.rmtree(h.folder(name), ignore_errors=True)
            fresh, up = median(fresh_runs), median(up_runs)
            print(f"{label} ({tag} limiter): {up:.2f}s and {up_bytes >> 10} KiB fetched; fresh install"
                  f" {fresh:.2f}s and {fresh_bytes >> 10} KiB -> time {up / fresh:.2f}x,"
                  f" bytes {up_bytes / max(fresh_bytes, 1):.3f}x (medians of {REPS})")
        shutil.rmtree(h.tmp, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    mb = int(os.environ.get("INSTALL_BENCH_MB", "1024"))
    which = sys.argv[2:] or ["archive", "naked", "upgrade", "sparse", "patch"]
    with tempfile.TemporaryDirectory(prefix="install-bench-") as work:
        bench = Bench(os.path.abspath(sys.argv[1]), work)
        try:
            for w in which:
                getattr(bench, w)(mb // 4 if w in ("patch", "sparse") else mb)
        finally:
            bench.service.stop()


if __name__ == "__main__":
    main()
