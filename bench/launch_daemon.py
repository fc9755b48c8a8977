#!/usr/bin/python3
"""The daemon's Launch of a tiny ELF against the ELF alone.

Measures, over N launches of one cave (N=LAUNCH_BENCH_RUNS, default 50):
Launch sent -> LaunchRunning received, and Launch sent -> reply, once with
the verdict stored on the cave and once with it cleared before every launch
(so each launch configures the folder again); beside them hyperfine of the
ELF alone and of `vestoria-cli configure <folder>`. Prints medians and what
the launch adds. Take the exclusive lock so no build runs meanwhile:

    flock -x /work/bench.lock bench/launch_daemon.py build/vestoria-cli
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from daemon_client import TCPClient, start_daemon  # noqa: E402

RUNS = int(os.environ.get("LAUNCH_BENCH_RUNS", "50"))


def hyperfine_mean(*command):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["hyperfine", "-N", "--warmup", "5", "--runs", str(max(RUNS, 20)), "--export-json",
                        out.name, "--", " ".join(command)], check=True, capture_output=True)
        return json.load(open(out.name))["results"][0]["mean"]


def main():
    cli = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/vestoria-cli")
    tmp = Path(tempfile.mkdtemp(prefix="launch-bench-"))
    folder = tmp / "library" / "game"
    folder.mkdir(parents=True)
    (tmp / "tiny.c").write_text("int main(void) { return 0; }\n")
    elf = folder / "tiny"
    subprocess.run(["cc", "-O2", "-static", "-o", str(elf), str(tmp / "tiny.c")], check=True)
    d = start_daemon(cli, tmp, "--transport", "tcp", "--keep-alive")
    db = tmp / "daemon" / "db.sqlite"
    subprocess.run(["sqlite3", str(db), f"""
        INSERT INTO profiles(id, api_key, user_id) VALUES (1, 'k', 1);
        INSERT INTO games(id, title, url) VALUES (7, 'Tiny', 'http://example.invalid/tiny');
        INSERT INTO install_locations(id, path) VALUES ('loc', '{folder.parent}');
        INSERT INTO caves(id, game_id, install_location_id, install_folder_name, verdict)
          VALUES ('c', 7, 'loc', 'game', '');"""], check=True)
    c = TCPClient(d.tcp_address)
    c.authenticate(d.secret)
    params = {"caveId": "c", "prereqsDir": str(tmp / "prereqs")}
    c.call("Launch", params)  # stores the verdict

    def measure(clear_verdict):
        running, total = [], []
        for _ in range(RUNS):
            if clear_verdict:
                subprocess.run(["sqlite3", str(db), "UPDATE caves SET verdict='' WHERE id='c'"], check=True)
            start = time.perf_counter()
            rid = c.start_call("Launch", params)
            c.read_until(lambda m: m.get("method") == "LaunchRunning")
            running.append(time.perf_counter() - start)
            c.wait_reply(rid)
            total.append(time.perf_counter() - start)
        return statistics.median(running), statistics.median(total)

    stored = measure(False)
    fresh = measure(True)
    d.stop()
    alone = hyperfine_mean(str(elf))
    configure = hyperfine_mean(cli, "configure", str(folder))
    ms = 1000.0
    print(f"ELF alone (hyperfine mean):              {alone * ms:8.2f} ms")
    print(f"configure alone (hyperfine mean):        {configure * ms:8.2f} ms")
    print(f"stored verdict: Launch -> LaunchRunning   {stored[0] * ms:8.2f} ms, -> reply {stored[1] * ms:8.2f} ms")
    print(f"  added over the ELF (reply - alone):    {(stored[1] - alone) * ms:8.2f} ms")
    print(f"re-configured:  Launch -> LaunchRunning   {fresh[0] * ms:8.2f} ms, -> reply {fresh[1] * ms:8.2f} ms")
    print(f"  re-configuring adds:                   {(fresh[1] - stored[1]) * ms:8.2f} ms "
          f"({(fresh[1] - stored[1]) / configure:.2f}x configure)")


if __name__ == "__main__":
    main()
