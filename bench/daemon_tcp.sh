#!/usr/bin/env bash
# The daemon's TCP transport beside a bare Asio line server doing the same
# round trip (bench/daemon_tcp/line_echo_server.cpp), one request in flight
# on each of 16 authenticated keep-alive connections
# (bench/daemon_tcp/tcp_load.cpp), for two requests:
#   Version.Get  answered from memory; the peer echoes each line;
#   Fetch.Caves  a read of the (empty) caves table; the peer echoes each line
#                after running the daemon's own query on the daemon's own
#                database file through SQLite, prepared once per thread.
# Method: the daemon, the peers and the load client all run on the same two
# cores (taskset -c 2,3; BENCH_CPUS), so the figure is what each server
# costs per round trip, not how many idle cores it can reach. Each round runs
# the daemon and its peer BENCH_SECONDS (5) each, the order alternating
# between rounds; BENCH_ROUNDS (7) rounds; printed are the medians of
# requests/s and p99 latency of each side, and the ratios daemon/peer of
# those medians (rps_x: higher is better, p99_x: lower is better).
# Instructions per request, which the machine's load does not move, come
# from bench/daemon_ir.py.
# The peer runs one io_context per thread, as the daemon is laid out (the
# faster layout of a bare server); PEER_CONTEXTS=shared runs it with one
# io_context shared by its four threads instead.
# Usage: bench/daemon_tcp.sh [build dir]   (default: build; needs
# -DVESTORIA_BENCH=ON for the daemon_tcp_* targets; BENCH_CLIENTS="1 16"
# and BENCH_METHODS pick the connection counts and requests). Run it under
# `flock -x /work/bench.lock` on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cli=$build/vestoria-cli
echo_server=$build/bench/daemon_tcp_echo_server
load=$build/bench/daemon_tcp_load
for f in "$cli" "$echo_server" "$load"; do
  [ -x "$f" ] || { echo "build vestoria-cli, daemon_tcp_echo_server and daemon_tcp_load in $build first" >&2; exit 1; }
done
. bench/daemon_settings.sh

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

HOME=$work "${pin[@]}" "$cli" --json --dbpath "$work/db/daemon.db" daemon --transport tcp --keep-alive \
  >"$work/daemon.out" 2>"$work/daemon.err" &
pids+=($!)
for _ in $(seq 200); do grep -q listen-notification "$work/daemon.out" 2>/dev/null && break; sleep 0.05; done
read -r secret tcp < <(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    try:
        m = json.loads(line)
    except ValueError:
        continue
    if m.get("type") == "vestoria-daemon/listen-notification":
        print(m["secret"], m["tcp"]["address"])
' "$work/daemon.out")

start_peer() {  # name [database query]
  "${pin[@]}" "$echo_server" 4 "${@:2}" >"$work/$1.addr" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$1.addr" ] && break; sleep 0.05; done
}
start_peer echo
start_peer echo_db "$work/db/daemon.db" "$caves_query"
peer_of() { [ "$1" = Fetch.Caves ] && head -1 "$work/echo_db.addr" || head -1 "$work/echo.addr"; }

field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$2"; }
median() { sort -n | awk '{a[NR] = $1} END {print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "TCP, $rounds alternating rounds of ${dur}s per side, server and client on cores $cpus; medians"
printf '%-12s %-6s %10s %10s %7s %9s %9s %7s\n' method conns d_rps p_rps rps_x d_p99_us p_p99_us p99_x
for m in $methods; do
  peer=$(peer_of "$m")
  for n in $clients; do
    : >"$work/d" && : >"$work/p"
    for r in $(seq "$rounds"); do
      if [ $((r % 2)) = 1 ]; then order="d p"; else order="p d"; fi
      for side in $order; do
        if [ "$side" = d ]; then addr=$tcp; else addr=$peer; fi
        out=$("${pin[@]}" "$load" "$addr" "$secret" "$n" "$dur" "$m")
        echo "$(field rps "$out") $(field p99_us "$out")" >>"$work/$side"
      done
    done
    dr=$(cut -d' ' -f1 "$work/d" | median) pr=$(cut -d' ' -f1 "$work/p" | median)
    d99=$(cut -d' ' -f2 "$work/d" | median) p99=$(cut -d' ' -f2 "$work/p" | median)
    printf '%-12s %-6s %10s %10s %7s %9s %9s %7s\n' "$m" "$n" "$dr" "$pr" "$(ratio "$dr" "$pr")" \
      "$d99" "$p99" "$(ratio "$d99" "$p99")"
  done
done
