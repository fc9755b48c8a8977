#!/bin/sh
# cp of a 256 MiB file from the loopback fake service against `curl -o` on
# the same URL: throughput side by side and the peak RSS of each.
#
#   bench/cp.sh [path/to/vestoria-cli]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/vestoria-cli}
size_mib=${SIZE_MIB:-256}
work=$(mktemp -d)
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/root"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/root/big.bin"
/usr/bin/python3 "$here/../tests/fake_service/server.py" "$work/root" > "$work/url" 2>/dev/null &
server_pid=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -s "$work/url" ] && break; sleep 0.2; done
url="$(head -n1 "$work/url")big.bin"

measure() {  # name, command...: prints seconds and peak RSS in KiB
  name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>&1
  read -r secs rss < "$work/time"
  echo "$name $secs $rss"
}

if command -v hyperfine > /dev/null; then
  hyperfine --warmup 1 --runs 3 \
    "$cli cp $url $work/out-cp.bin" \
    "curl -s -o $work/out-curl.bin $url"
fi
ours=$(measure cp "$cli" cp "$url" "$work/out-cp.bin")
theirs=$(measure curl curl -s -o "$work/out-curl.bin" "$url")
cmp "$work/out-cp.bin" "$work/root/big.bin"
echo "$ours" "$theirs" | awk -v mib="$size_mib" '{
  printf "%-6s %8.1f MiB/s  RSS %6.1f MiB\n", $1, mib / $2, $3 / 1024
  printf "%-6s %8.1f MiB/s  RSS %6.1f MiB\n", $4, mib / $5, $6 / 1024
  printf "cp/curl throughput: %.2fx\n", $5 / $2
}'
