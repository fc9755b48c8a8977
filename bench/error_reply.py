#!/usr/bin/python3
"""What an error reply costs the daemon beside a success reply.

Over TCP, one fresh daemon per round (ERROR_BENCH_ROUNDS, default 5):
the first error reply of the process, then N more (ERROR_BENCH_RUNS,
default 200), and N success replies of the same request with a good id
(and of `Version.Get`, which the daemon answers on the socket's thread),
timed from send to reply; the CPU time the daemon spent on its first error, and its resident
memory before and after it.
Prints medians and ratios. The error is a request that fails in its
handler (`Install.Locations.GetByID` without an id), so its reply carries
the error's resolved stack like every error reply. Run under the lock:

    flock -x /tmp/bench.lock bench/error_reply.py build/vestoria-cli
"""

import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from daemon_client import RpcError, TCPClient, start_daemon  # noqa: E402

ROUNDS = int(os.environ.get("ERROR_BENCH_ROUNDS", "5"))
RUNS = int(os.environ.get("ERROR_BENCH_RUNS", "200"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ns(pid):
    """CPU time of all the process's threads (less bent by a busy machine
    than the time to the reply)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def timed(c, method, params, want_error):
    start = time.perf_counter()
    try:
        c.call(method, params)
        failed = False
    except RpcError as e:
        failed = True
        assert "stack" in (e.data or {}), e.data
    took = time.perf_counter() - start
    assert failed == want_error, method
    return took


def one_round(cli):
    tmp = Path(tempfile.mkdtemp(prefix="error-bench-"))
    d = start_daemon(cli, tmp, "--transport", "tcp", "--keep-alive")
    try:
        c = TCPClient(d.tcp_address)
        c.authenticate(d.secret)
        folder = tmp / "library"
        folder.mkdir()
        lid = c.call("Install.Locations.Add", {"path": str(folder)})["installLocation"]["id"]
        for _ in range(20):  # the success paths warmed up first
            timed(c, "Version.Get", {}, False)
            timed(c, "Install.Locations.GetByID", {"id": lid}, False)
        before, cpu = rss_kib(d.proc.pid), cpu_ns(d.proc.pid)
        first = timed(c, "Install.Locations.GetByID", {}, True)
        after, cpu = rss_kib(d.proc.pid), cpu_ns(d.proc.pid) - cpu
        errors = [timed(c, "Install.Locations.GetByID", {}, True) for _ in range(RUNS)]
        successes = [timed(c, "Install.Locations.GetByID", {"id": lid}, False) for _ in range(RUNS)]
        versions = [timed(c, "Version.Get", {}, False) for _ in range(RUNS)]
        c.close()
        return (first, statistics.median(errors), statistics.median(successes), after - before, cpu / 1e9,
                statistics.median(versions))
    finally:
        d.stop()


def main():
    cli = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/vestoria-cli")
    rounds = [one_round(cli) for _ in range(ROUNDS)]
    first = statistics.median(r[0] for r in rounds)
    error = statistics.median(r[1] for r in rounds)
    success = statistics.median(r[2] for r in rounds)
    rss = statistics.median(r[3] for r in rounds)
    cpu = statistics.median(r[4] for r in rounds)
    version = statistics.median(r[5] for r in rounds)
    print(f"first error reply   {first * 1e3:8.2f} ms   (rounds: {', '.join(f'{r[0] * 1e3:.1f}' for r in rounds)})")
    print(f"  its CPU time      {cpu * 1e3:8.2f} ms")
    print(f"later error reply   {error * 1e3:8.3f} ms   ({error / success:.2f}x a success reply)")
    print(f"success reply       {success * 1e3:8.3f} ms   (the same request with a good id)")
    print(f"Version.Get reply   {version * 1e3:8.3f} ms   (answered on the socket's thread)")
    print(f"first error / later {first / error:8.1f}x")
    print(f"RSS added by the first error: {rss / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
