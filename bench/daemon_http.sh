#!/usr/bin/env bash
# The daemon's HTTP transport against a plain Beast server giving the same
# body (bench/daemon_http/plain_server.cpp): wrk POSTing /call/Version.Get
# with 16, 64 and 256 connections, 10 s each; then HTTPS with h2load (h2,
# and HTTP/1.1 over TLS). Prints requests/s, p50/p99 and the ratios.
# Usage: bench/daemon_http.sh [build dir]   (default: build; needs
# -DVESTORIA_BENCH=ON for the daemon_http_plain_server target);
# BENCH_CLIENTS="1 16" picks the connection counts.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cli=$build/vestoria-cli
plain=$build/bench/daemon_http_plain_server
for t in wrk h2load curl python3; do
  command -v $t >/dev/null || { echo "$t is needed (scripts/setup)" >&2; exit 1; }
done
[ -x "$cli" ] && [ -x "$plain" ] || { echo "build vestoria-cli and daemon_http_plain_server in $build first" >&2; exit 1; }
dur=${BENCH_DURATION:-10s}
clients=${BENCH_CLIENTS:-16 64 256}

work=$(mktemp -d)
daemon_pid= plain_pid=
cleanup() {
  [ -n "$plain_pid" ] && kill "$plain_pid" 2>/dev/null || true
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$cli" --json --dbpath "$work/db/daemon.db" daemon >"$work/daemon.out" 2>"$work/daemon.err" &
daemon_pid=$!
for _ in $(seq 100); do grep -q listen-notification "$work/daemon.out" 2>/dev/null && break; sleep 0.05; done
read -r secret http https < <(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    m = json.loads(line)
    if m.get("type") == "vestoria-daemon/listen-notification":
        print(m["secret"], m["http"]["address"], m["https"]["address"])
' "$work/daemon.out")
export DAEMON_SECRET=$secret
printf '{}' >"$work/params.json"
curl -s "http://$http/call/Version.Get" -H "x-secret: $secret" -H "x-id: 1" -H "x-cid: bench" -d '{}' >"$work/body.json"
"$plain" "$work/body.json" >"$work/plain.port" &
plain_pid=$!
for _ in $(seq 100); do [ -s "$work/plain.port" ] && break; sleep 0.05; done
plain_addr=127.0.0.1:$(cat "$work/plain.port")
cmp -s "$work/body.json" <(curl -s "http://$plain_addr/call/Version.Get" -d '{}') ||
  { echo "the plain server gives another body" >&2; exit 1; }

# wrk: "rps p50us p99us non2xx"
run_wrk() {  # connections url
  wrk -t "$(( $1 < 4 ? $1 : 4 ))" -c "$1" -d "$dur" -s bench/daemon_http/call.lua "$2" | awk '/^RESULT/ {print $2, $3, $4, $5}'
}
# h2load: "rps"
run_h2load() {  # connections extra-args url
  h2load -c "$1" -t 4 -m 1 -D "${dur%s}" $2 -H "x-secret: $secret" -H "x-id: 1" -H "x-cid: bench" \
    -d "$work/params.json" "$3" 2>/dev/null | awk '/^finished in/ {gsub(",", ""); print $4}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "wrk POST /call/Version.Get, $dur per run ($(nproc) cores shared; exclusive bench lock held)"
printf '%-6s %12s %12s %8s %10s %10s %10s %10s %8s %8s\n' conns daemon_rps plain_rps rps_x \
  d_p50_us d_p99_us p_p50_us p_p99_us p99_x non2xx
exec 9>/work/bench.lock
flock -x 9
for c in $clients; do
  read -r drps dp50 dp99 derr < <(run_wrk "$c" "http://$http")
  read -r prps pp50 pp99 perr < <(run_wrk "$c" "http://$plain_addr")
  printf '%-6s %12s %12s %8s %10s %10s %10s %10s %8s %8s\n' "$c" "$drps" "$prps" "$(ratio "$drps" "$prps")" \
    "$dp50" "$dp99" "$pp50" "$pp99" "$(ratio "$dp99" "$pp99")" "$derr"
done
echo
echo "h2load POST /call/Version.Get, $dur per run, requests/s"
printf '%-6s %14s %14s %14s %14s\n' conns daemon_h2_tls daemon_h1_tls daemon_h1 plain_h1
for c in $clients; do
  h2=$(run_h2load "$c" "" "https://$https/call/Version.Get")
  h1s=$(run_h2load "$c" "--h1" "https://$https/call/Version.Get")
  h1=$(run_h2load "$c" "--h1" "http://$http/call/Version.Get")
  p1=$(run_h2load "$c" "--h1" "http://$plain_addr/call/Version.Get")
  printf '%-6s %14s %14s %14s %14s\n' "$c" "$h2" "$h1s" "$h1" "$p1"
done
flock -u 9
curl -s "http://$http/call/Meta.Shutdown" -H "x-secret: $secret" -H "x-id: 2" -d '{}' >/dev/null || true
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=
