#!/usr/bin/env bash
# The daemon's TCP transport against a plain Asio line-echo server
# (bench/daemon_tcp/line_echo_server.cpp): the load client
# (bench/daemon_tcp/tcp_load.cpp) keeps 16, 64 and 256 authenticated
# keep-alive connections with one Version.Get in flight each, 10 s per
# round. Prints requests/s, p50/p99 and the ratios daemon/echo.
# Usage: bench/daemon_tcp.sh [build dir]   (default: build; needs
# -DVESTORIA_BENCH=ON for the daemon_tcp_* targets; BENCH_CLIENTS="1 16"
# picks the connection counts). Run it under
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
dur=${BENCH_SECONDS:-10}
clients=${BENCH_CLIENTS:-16 64 256}

work=$(mktemp -d)
daemon_pid= echo_pid=
cleanup() {
  [ -n "$echo_pid" ] && kill "$echo_pid" 2>/dev/null || true
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

HOME=$work "$cli" --json --dbpath "$work/db/daemon.db" daemon --transport tcp --keep-alive \
  >"$work/daemon.out" 2>"$work/daemon.err" &
daemon_pid=$!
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

"$echo_server" 4 >"$work/echo.addr" &
echo_pid=$!
for _ in $(seq 100); do [ -s "$work/echo.addr" ] && break; sleep 0.05; done
echo_addr=$(head -1 "$work/echo.addr")

field() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$2"; }
printf '%-8s %12s %12s %10s %10s %10s %10s %8s %8s %8s\n' clients daemon_rps echo_rps d_p50_us e_p50_us \
  d_p99_us e_p99_us rps_x p50_x p99_x
for n in $clients; do
  d=$("$load" "$tcp" "$secret" "$n" "$dur")
  e=$("$load" "$echo_addr" "$secret" "$n" "$dur")
  dr=$(field rps "$d") er=$(field rps "$e")
  d50=$(field p50_us "$d") e50=$(field p50_us "$e") d99=$(field p99_us "$d") e99=$(field p99_us "$e")
  printf '%-8s %12s %12s %10s %10s %10s %10s %8s %8s %8s\n' "$n" "$dr" "$er" "$d50" "$e50" "$d99" "$e99" \
    "$(awk -v a="$dr" -v b="$er" 'BEGIN{printf "%.2f", a/b}')" \
    "$(awk -v a="$d50" -v b="$e50" 'BEGIN{printf "%.2f", b ? a/b : 0}')" \
    "$(awk -v a="$d99" -v b="$e99" 'BEGIN{printf "%.2f", b ? a/b : 0}')"
done
