#!/bin/sh
# `extract` (the generic path: probe, extractor, folder sink) of one tree
# packed as .tar, .tar.gz, .tar.bz2 and .zip, side by side with the tool a
# user would pick for each (tar, Info-ZIP unzip), with our plain
# extractors of the same archive (untar, unzip with one worker), and with
# the decoder alone (gzip -dc, bzip2 -dc to /dev/null). Best of ROUNDS runs
# each; a run's time ends when the tool exits. Ratios are extract's time
# over the others' (the goal: 1.10 or less over untar and unzip).
#
#   bench/extract_cmd_bench.sh [path/to/vestoria-cli]
#     SIZE_MIB=256      tree size
#     ROUNDS=3
#     BENCH_DIR=/tmp    where the archives and outputs go
#     BENCH_LOCK=path   flock it: shared while making the archives,
#                       exclusive while measuring
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/vestoria-cli}
size_mib=${SIZE_MIB:-256}
rounds=${ROUNDS:-3}
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/extract-cmd-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "${BENCH_LOCK:-}" ]; then
  exec 9>>"$BENCH_LOCK"
  flock -s 9
fi

# A game-like tree: many small files, a few of 8 MiB, text and noise.
/usr/bin/python3 - "$size_mib" "$work/src" <<'PY'
import os, random, sys
total, root = int(sys.argv[1]) << 20, sys.argv[2]
rnd = random.Random(42)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrst") for _ in range(rnd.randint(2, 9))) for _ in range(5000)]
made = i = 0
while made < total:
    size = 8 << 20 if i % 40 == 0 else 4096 + rnd.randrange(96 * 1024)
    data = os.urandom(size) if i % 3 == 0 else b" ".join(rnd.choice(words) for _ in range(size // 5))[:size]
    d = os.path.join(root, f"d{i % 17}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i}.dat"), "wb") as f:
        f.write(data)
    made += len(data)
    i += 1
PY
tar -cf "$work/a.tar" -C "$work/src" .
gzip -c "$work/a.tar" > "$work/a.tar.gz"
bzip2 -c "$work/a.tar" > "$work/a.tar.bz2"
(cd "$work/src" && zip -q -r "$work/a.zip" .)
rm -rf "$work/src"
sync

best() {  # name, command...: "name seconds", the best of the rounds
  name=$1; shift
  b=""
  r=0
  while [ "$r" -lt "$rounds" ]; do
    rm -rf "$work/o"; mkdir -p "$work/o"; sync
    /usr/bin/time -f "%e" -o "$work/time" "$@" > /dev/null 2>&1
    s=$(cat "$work/time")
    if [ -z "$b" ] || awk -v s="$s" -v b="$b" 'BEGIN { exit !(s < b) }'; then b=$s; fi
    r=$((r + 1))
  done
  rm -rf "$work/o"
  echo "$name $b"
}

if [ -n "${BENCH_LOCK:-}" ]; then flock -x 9; fi
{
  best tar.tar tar -xf "$work/a.tar" -C "$work/o"
  best tar.untar "$cli" untar -d "$work/o" "$work/a.tar"
  best tar.extract "$cli" extract -d "$work/o" "$work/a.tar"
  best gz.tar tar -xzf "$work/a.tar.gz" -C "$work/o"
  best gz.decoder sh -c 'gzip -dc "$1" > /dev/null' sh "$work/a.tar.gz"
  best gz.extract "$cli" extract -d "$work/o" "$work/a.tar.gz"
  best bz2.tar tar -xjf "$work/a.tar.bz2" -C "$work/o"
  best bz2.decoder sh -c 'bzip2 -dc "$1" > /dev/null' sh "$work/a.tar.bz2"
  best bz2.extract "$cli" extract -d "$work/o" "$work/a.tar.bz2"
  best zip.info-zip unzip -q -o "$work/a.zip" -d "$work/o"
  best zip.unzip1 "$cli" unzip --concurrency 1 -d "$work/o" "$work/a.zip"
  best zip.extract "$cli" extract -d "$work/o" "$work/a.zip"
} > "$work/results"
if [ -n "${BENCH_LOCK:-}" ]; then flock -u 9; fi
awk -v mib="$size_mib" -v rounds="$rounds" '
  { split($1, k, "."); t[$1] = $2; order[++n] = $1 }
  END {
    printf "extract of a %d MiB tree, best of %d, seconds (ratio = extract / that)\n", mib, rounds
    for (i = 1; i <= n; i++) {
      split(order[i], k, ".")
      ex = t[k[1] ".extract"]
      printf "%-6s %-9s %7.2f s  %6.1f MiB/s  ratio %5.2f\n", k[1], k[2], t[order[i]], mib / t[order[i]], ex / t[order[i]]
    }
    printf "goal: extract / untar (.tar) and extract / unzip1 (.zip) at most 1.10: %.2f, %.2f\n",
      t["tar.extract"] / t["tar.untar"], t["zip.extract"] / t["zip.unzip1"]
  }' "$work/results"
