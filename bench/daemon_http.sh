#!/usr/bin/env bash
# The daemon's HTTP transport beside a plain Beast server giving the same
# body (bench/daemon_http/plain_server.cpp): wrk POSTing /call/<method> over
# 16 HTTP/1.1 keep-alive connections, for two requests:
#   Version.Get  answered from memory; the peer sends the daemon's body;
#   Fetch.Caves  a read of the (empty) caves table; the peer sends the
#                daemon's body after running the daemon's own query on the
#                daemon's own database file through SQLite, prepared once
#                per thread.
# Method: the daemon, the peers and wrk all run on the same two cores
# (taskset -c 2,3; BENCH_CPUS), so the figure is what each server costs per
# round trip, not how many idle cores it can reach. Each round runs the
# daemon and its peer BENCH_SECONDS (5) each, the order alternating between
# rounds; BENCH_ROUNDS (7) rounds; printed are the medians of requests/s and
# p99 latency of each side, and the ratios daemon/peer of those medians
# (rps_x: higher is better, p99_x: lower is better). Instructions per
# request come from bench/daemon_ir.py. BENCH_H2=1 adds one h2load round
# over HTTPS (h2 and HTTP/1.1 over TLS) and plain HTTP/1.1, requests/s.
# The peer runs one io_context per thread, as the daemon is laid out (the
# faster layout of a bare server); PEER_CONTEXTS=shared runs it with one
# io_context shared by its threads instead.
# Usage: bench/daemon_http.sh [build dir]   (default: build; needs
# -DVESTORIA_BENCH=ON for the daemon_http_plain_server target);
# BENCH_CLIENTS="1 16" and BENCH_METHODS pick the connection counts and
# requests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cli=$build/vestoria-cli
plain=$build/bench/daemon_http_plain_server
for t in wrk h2load curl python3; do
  command -v $t >/dev/null || { echo "$t is needed (scripts/setup)" >&2; exit 1; }
done
[ -x "$cli" ] && [ -x "$plain" ] || { echo "build vestoria-cli and daemon_http_plain_server in $build first" >&2; exit 1; }
. bench/daemon_settings.sh

work=$(mktemp -d)
pids=()
daemon_pid=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

HOME=$work "${pin[@]}" "$cli" --json --dbpath "$work/db/daemon.db" daemon >"$work/daemon.out" 2>"$work/daemon.err" &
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

declare -A peer
for m in $methods; do
  curl -s "http://$http/call/$m" -H "x-secret: $secret" -H "x-id: 1" -H "x-cid: bench" -d '{}' >"$work/$m.json"
  if [ "$m" = Fetch.Caves ]; then
    "${pin[@]}" "$plain" "$work/$m.json" "$work/db/daemon.db" "$caves_query" >"$work/$m.port" &
  else
    "${pin[@]}" "$plain" "$work/$m.json" >"$work/$m.port" &
  fi
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$m.port" ] && break; sleep 0.05; done
  peer[$m]=127.0.0.1:$(cat "$work/$m.port")
  cmp -s "$work/$m.json" <(curl -s "http://${peer[$m]}/call/$m" -d '{}') ||
    { echo "the plain server gives another body for $m" >&2; exit 1; }
done

# wrk: "rps p50us p99us non2xx"
run_wrk() {  # method connections url
  # wrk needs a connection per thread.
  CALL_METHOD=$1 "${pin[@]}" wrk -t $(($2 < 2 ? $2 : 2)) -c "$2" -d "${dur}s" -s bench/daemon_http/call.lua "$3" |
    awk '/^RESULT/ {print $2, $3, $4, $5}'
}
median() { sort -n | awk '{a[NR] = $1} END {print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

exec 9>/work/bench.lock
flock -x 9
echo "wrk POST /call/<method>, $rounds alternating rounds of ${dur}s per side, server and client on cores $cpus; medians"
printf '%-12s %-6s %10s %10s %7s %9s %9s %7s %7s\n' method conns d_rps p_rps rps_x d_p99_us p_p99_us p99_x non2xx
for m in $methods; do
  for c in $clients; do
    : >"$work/d" && : >"$work/p"
    errors=0
    for r in $(seq "$rounds"); do
      if [ $((r % 2)) = 1 ]; then order="d p"; else order="p d"; fi
      for side in $order; do
        if [ "$side" = d ]; then url=http://$http; else url=http://${peer[$m]}; fi
        read -r rps p50 p99 bad < <(run_wrk "$m" "$c" "$url")
        echo "$rps $p99" >>"$work/$side"
        [ "$side" = d ] && errors=$((errors + bad))
      done
    done
    dr=$(cut -d' ' -f1 "$work/d" | median) pr=$(cut -d' ' -f1 "$work/p" | median)
    d99=$(cut -d' ' -f2 "$work/d" | median) p99=$(cut -d' ' -f2 "$work/p" | median)
    printf '%-12s %-6s %10s %10s %7s %9s %9s %7s %7s\n' "$m" "$c" "$dr" "$pr" "$(ratio "$dr" "$pr")" \
      "$d99" "$p99" "$(ratio "$d99" "$p99")" "$errors"
  done
done

if [ "${BENCH_H2:-0}" = 1 ]; then
  # h2load: "rps"
  run_h2load() {  # connections extra-args url
    "${pin[@]}" h2load -c "$1" -t 2 -m 1 -D "$dur" $2 -H "x-secret: $secret" -H "x-id: 1" -H "x-cid: bench" \
      -d "$work/params.json" "$3" 2>/dev/null | awk '/^finished in/ {gsub(",", ""); print $4}'
  }
  echo
  echo "h2load POST /call/Version.Get, ${dur}s per run, requests/s"
  printf '%-6s %14s %14s %14s %14s\n' conns daemon_h2_tls daemon_h1_tls daemon_h1 plain_h1
  for c in $clients; do
    h2=$(run_h2load "$c" "" "https://$https/call/Version.Get")
    h1s=$(run_h2load "$c" "--h1" "https://$https/call/Version.Get")
    h1=$(run_h2load "$c" "--h1" "http://$http/call/Version.Get")
    p1=$(run_h2load "$c" "--h1" "http://${peer[Version.Get]:-}/call/Version.Get")
    printf '%-6s %14s %14s %14s %14s\n' "$c" "$h2" "$h1s" "$h1" "$p1"
  done
fi
flock -u 9
curl -s "http://$http/call/Meta.Shutdown" -H "x-secret: $secret" -H "x-id: 2" -d '{}' >/dev/null || true
wait "$daemon_pid" 2>/dev/null || true
daemon_pid=
