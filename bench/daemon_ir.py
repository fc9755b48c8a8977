#!/usr/bin/env python3
"""Instructions per request (Version.Get, or METHOD) of two daemon builds,
side by side, over TCP (bench/daemon_tcp/tcp_load) and HTTP (wrk) with 1
and 16 connections: each
daemon runs under callgrind, and its instruction count under load, less an
idle daemon's over the same time, is divided by the requests served. Unlike
requests/s, the figure does not move with the machine's load (repeated runs
agree within 0.2%), so it shows a change of a percent or two.

    bench/daemon_ir.py <base vestoria-cli> <new vestoria-cli> <tcp_load>
    SECS=8 (seconds of load per run; below 4 too few requests are served)
    METHOD=Fetch.Caves (the request, params {}; default Version.Get)"""
import json, os, subprocess, sys, tempfile, time, shutil, re, signal
bins = {"base": sys.argv[1], "new": sys.argv[2]}
load = sys.argv[3]; secs = os.environ.get("SECS", "8")
method = os.environ.get("METHOD", "Version.Get")
lua = os.path.join(os.path.dirname(os.path.abspath(__file__)), "daemon_http", "call.lua")
def run(cli, transport, c):
    work = tempfile.mkdtemp(prefix="dir-")
    out = open(os.path.join(work, "out"), "w")
    p = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={work}/cg.out",
                          cli, "--json", "--dbpath", work + "/db/d.db", "daemon", "--transport", transport, "--keep-alive"],
                         stdout=out, stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=work))
    m = None
    for _ in range(1200):
        for line in open(os.path.join(work, "out")):
            try: j = json.loads(line)
            except ValueError: continue
            if j.get("type") == "vestoria-daemon/listen-notification": m = j
        if m: break
        time.sleep(0.05)
    n = 0
    if c > 0:
        if transport == "tcp":
            o = subprocess.run([load, m["tcp"]["address"], m["secret"], str(c), secs, method], capture_output=True, text=True).stdout
            n = int(re.search(r"requests=(\d+)", o).group(1))
        else:
            env = dict(os.environ, DAEMON_SECRET=m["secret"], CALL_METHOD=method)
            o = subprocess.run(["wrk", "-t", str(min(c, 4)), "-c", str(c), "-d", secs + "s", "-s", lua,
                                "http://" + m["http"]["address"]], capture_output=True, text=True, env=env).stdout
            n = int(re.search(r"(\d+) requests in", o).group(1))
    else:
        time.sleep(float(secs))  # the idle run: start-up, shutdown and timers
    p.send_signal(signal.SIGTERM)
    try: p.wait(timeout=60)
    except subprocess.TimeoutExpired: p.kill(); p.wait()
    ir = 0
    for f in os.listdir(work):
        if f.startswith("cg.out"):
            for line in open(os.path.join(work, f)):
                if line.startswith("summary:") or line.startswith("totals:"):
                    ir += int(line.split()[1]); break
    shutil.rmtree(work, ignore_errors=True)
    return ir, n
for transport in ("tcp", "http"):
    for name, cli in bins.items():
        idle, _ = run(cli, transport, 0)
        for c in (1, 16):
            ir, n = run(cli, transport, c)
            print(f"{method} {transport} c={c:2} {name:4} requests={n:6} Ir/req={(ir - idle) / max(n,1):10.0f}  (idle Ir {idle})", flush=True)
