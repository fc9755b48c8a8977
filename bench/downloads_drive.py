#!/usr/bin/python3
"""The download driver against the tools a user would pick, one run:

  install  Install.Queue (with its download row) and Downloads.Drive of a
           zip of about DRIVE_BENCH_MB MiB (default 512) in a few thousand files,
           served by the loopback fake service, until
           "Downloads.Drive.Finished"; beside `curl -o` of the same URL then
           `unzip -q`. Also the daemon's peak RSS and the relay's rate of
           "Downloads.Drive.Progress" notifications (aim: within 1.3x, under
           128 MiB, at most two a second).
  idle     the same drive left running over an empty queue for 60 s: the
           daemon's CPU time over that minute (aim: under 1% of a core).

Usage: bench/downloads_drive.py [build dir] (default build). Run it under
`flock -x /work/bench.lock`.
"""

import os
import pathlib
import random
import shutil
import subprocess
import threading
import time
import zipfile

from daemon_bench import TCPClient, logged_in_daemon  # noqa: E402  (also puts tests/e2e on the path)

MB = int(os.environ.get("DRIVE_BENCH_MB", "512"))
SMALL_KIB = 32
BIG_KIB = 4096
IDLE_SECONDS = 60


def make_zip(path, mb):
    """A zip of about `mb` MiB: 2500 small files of 32 KiB (half random,
    half text) and files of 4 MiB (mostly random bytes, some text) for the
    rest, a few folders deep. Deflate level 1."""
    rnd = random.Random(7)
    words = [bytes(rnd.choice(b"abcdefghijklmnop ") for _ in range(8)) for _ in range(512)]

    def text(n):
        return b" ".join(rnd.choice(words) for _ in range(n // 9 + 1))[:n]

    small = 2500
    # Big files are mostly random bytes, so the zip comes out near `mb`.
    big = max(1, int(mb * 1.16 - small * SMALL_KIB / 1024) // (BIG_KIB // 1024))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for i in range(small):
            half = SMALL_KIB * 512
            z.writestr(f"data/{i % 16:02d}/{i // 16:04d}/small{i}.bin", rnd.randbytes(half) + text(half))
        for i in range(big):
            n = BIG_KIB * 1024
            z.writestr(f"assets/{i % 8}/big{i}.pak", rnd.randbytes(n * 7 // 8) + text(n // 8))
    return small + big


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_drive(daemon, on_message):
    c = TCPClient(daemon.tcp_address, timeout=3600)
    c.authenticate(daemon.secret)
    rid = c.start_call("Downloads.Drive", {})

    def pump():
        while True:
            try:
                msg = c.recv()
            except (OSError, ValueError):
                return
            if msg is None or msg.get("id") == rid:
                return
            if "method" in msg:
                on_message(msg["method"], msg.get("params"), time.monotonic())

    t = threading.Thread(target=pump, daemon=True)
    t.start()
    return c, t


def main():
    with logged_in_daemon("downloads-drive-", 3600) as b:
        service, d, c, work = b.service, b.daemon, b.client, pathlib.Path(b.work)
        loc = work / "games"
        loc.mkdir()
        c.call("Install.Locations.Add", {"id": "L", "path": str(loc)})

        zip_path = work / "game.zip"
        t = time.monotonic()
        files = make_zip(zip_path, MB)
        size = os.path.getsize(zip_path)
        print(f"zip of {files} files, {size / 2**20:.0f} MiB, made in {time.monotonic() - t:.1f} s")
        builds = service.builds
        game = builds.game(title="Bench", url="https://tester.example/bench")
        upload = builds.upload(game)
        build = builds.build(upload, zip_path.read_bytes())
        upload["build"] = service.api.build_view(build)
        storage = next(p for p in service.file_headers if p.startswith(f"/storage/builds/{build['id']}/"))

        g = c.call("Fetch.Game", {"gameId": str(game["id"]), "fresh": True})["game"]
        ups = c.call("Fetch.GameUploads", {"gameId": str(game["id"]), "fresh": True})["uploads"]
        up = next(u for u in ups if u["id"] == upload["id"])

        events = []
        done = threading.Event()

        def on_message(method, params, at):
            events.append((method, at))
            if method in ("Downloads.Drive.Finished", "Downloads.Drive.Errored"):
                done.set()

        rss_before = peak_rss_kib(d.proc.pid)
        t0 = time.monotonic()
        q = c.call("Install.Queue", {"game": g, "upload": up, "build": up.get("build"),
                                     "installLocationId": "L", "queueDownload": True})
        drive, pump = run_drive(d, on_message)
        if not done.wait(3600):
            raise RuntimeError("the drive did not finish")
        ours = time.monotonic() - t0
        if any(m == "Downloads.Drive.Errored" for m, _ in events):
            raise RuntimeError("the download errored")
        rss = peak_rss_kib(d.proc.pid)

        progress = [at for m, at in events if m == "Downloads.Drive.Progress"]
        busiest = max((sum(1 for x in progress if a <= x < a + 1.0) for a in progress), default=0)
        rate = len(progress) / ours

        # The same bytes with curl, then unzip.
        theirs_dir = work / "unzipped"
        t1 = time.monotonic()
        subprocess.run(["curl", "-s", "-f", "-o", str(work / "curl.zip"), service.url(storage)], check=True)
        t_curl = time.monotonic() - t1
        subprocess.run(["unzip", "-q", str(work / "curl.zip"), "-d", str(theirs_dir)], check=True)
        theirs = time.monotonic() - t1
        same = subprocess.run(["diff", "-r", "-q", str(theirs_dir), q["installFolder"], "-x", ".vestoria"],
                              stdout=subprocess.PIPE, text=True).returncode == 0

        print(f"install: queue+drive {ours:7.2f} s   curl -o {t_curl:6.2f} s + unzip -q {theirs - t_curl:6.2f} s"
              f" = {theirs:7.2f} s   ratio {ours / theirs:5.2f}x ({'within' if ours <= 1.3 * theirs else 'OUTSIDE'}"
              f" 1.3x)   trees {'equal' if same else 'DIFFER'}")
        print(f"         daemon peak RSS {rss / 1024:6.1f} MiB (before the install {rss_before / 1024:.1f} MiB;"
              f" aim under 128)   progress notifications {len(progress)} ({rate:.2f}/s on average,"
              f" at most {busiest} in any second)")
        shutil.rmtree(theirs_dir, ignore_errors=True)
        os.unlink(work / "curl.zip")

        # An idle drive: the loop over an empty queue.
        time.sleep(2)
        cpu0, w0 = cpu_seconds(d.proc.pid), time.monotonic()
        time.sleep(IDLE_SECONDS)
        cpu = cpu_seconds(d.proc.pid) - cpu0
        wall = time.monotonic() - w0
        print(f"idle:    drive over an empty queue {wall:.0f} s: {cpu:.3f} s CPU = {100 * cpu / wall:.3f}% of a core"
              f" ({'under' if cpu / wall < 0.01 else 'OVER'} 1%)")
        c.call("Downloads.Drive.Cancel", {})
        pump.join(30)
        drive.close()
        c.close()


if __name__ == "__main__":
    main()
