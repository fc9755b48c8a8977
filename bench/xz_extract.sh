#!/bin/sh
# `extract` of a .tar.xz beside `tar xJf` of the same file: peak RSS and
# wall time, for one-block streams (`xz -T1`) and streams of several blocks
# (`xz -T2`, as threaded xz writes them: one block per 24 MiB at -6), packed
# here from two real folders of this machine. The goal: memory that does not
# grow with the number of blocks, at no more than 1.05x the time of the
# executable given as BASE (an older build), when one is given.
#
# Method: every command pinned to CORES with taskset; ROUNDS alternating
# runs (ours, tar, BASE, ours, tar, BASE, ...), each into a fresh folder
# under OUT_DIR; a run's wall time and peak RSS (the largest process of the
# run, xz's for tar) are those of /usr/bin/time -f "%e %M"; the figures
# printed are the medians. Under tar the decoder is a process of its own (xz
# -d); ours decodes through the 7-Zip library inside the one process.
#
#   bench/xz_extract.sh [path/to/vestoria-cli]
#     FOLDERS="/usr/share/doc /usr/lib/python3.11"   the trees to pack
#     BASE=path/to/older/vestoria-cli   compared with, run for run (optional)
#     CORES=6,7         taskset list (two cores: the load of the machine is
#                       the figures' noise; say how loaded it was)
#     ROUNDS=7
#     OUT_DIR=/dev/shm  where the trees are written (tmpfs keeps the disk's
#                       noise out; give a disk folder to count it)
#     BENCH_DIR=/tmp    where the archives go
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/vestoria-cli}
folders=${FOLDERS:-"/usr/share/doc $(ls -d /usr/lib/python3.[0-9]* | head -n1)"}
cores=${CORES:-6,7}
rounds=${ROUNDS:-7}
base=${BASE:-}
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/xz-extract-XXXXXX")
out=$(mktemp -d "${OUT_DIR:-/dev/shm}/xz-extract-out-XXXXXX")
trap 'rm -rf "$work" "$out"' EXIT

n=0
for f in $folders; do
  n=$((n + 1))
  tar -cf "$work/t$n.tar" -C "$(dirname "$f")" "$(basename "$f")"
  taskset -c "$cores" xz -6 -T1 -c "$work/t$n.tar" > "$work/t$n-1.tar.xz"
  taskset -c "$cores" xz -6 -T2 -c "$work/t$n.tar" > "$work/t$n-2.tar.xz"
  rm "$work/t$n.tar"
done

run() {  # name, archive, command...: appends "name archive seconds KiB"
  name=$1; archive=$2; shift 2
  rm -rf "$out/o"; mkdir -p "$out/o"
  taskset -c "$cores" /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>&1
  read -r secs kib < "$work/time"
  echo "$name $archive $secs $kib" >> "$work/results"
}

: > "$work/results"
for a in "$work"/t*-*.tar.xz; do
  r=0
  while [ "$r" -lt "$rounds" ]; do
    run ours "$a" "$cli" extract -d "$out/o" "$a"
    run tar "$a" tar -xJf "$a" -C "$out/o"
    if [ -n "$base" ]; then run base "$a" "$base" extract -d "$out/o" "$a"; fi
    r=$((r + 1))
  done
done

echo "extract of .tar.xz beside tar xJf: medians of $rounds runs pinned to cores $cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for a in "$work"/t*-*.tar.xz; do
  blocks=$(xz -l "$a" | awk 'NR == 2 { print $2 }')
  unpacked=$(xz -l "$a" | awk 'NR == 2 { print $5, $6 }')
  for name in ours tar base; do
    grep -q "^$name $a " "$work/results" || continue
    med_s=$(awk -v n="$name" -v a="$a" '$1 == n && $2 == a { print $3 }' "$work/results" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    med_k=$(awk -v n="$name" -v a="$a" '$1 == n && $2 == a { print $4 }' "$work/results" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    echo "$(basename "$a") $blocks $unpacked $name $med_s $med_k"
  done
done | awk '
  { key = $1; t[key, $5] = $6; m[key, $5] = $7; if (!(key in seen)) { seen[key] = 1; order[++k] = key; info[key] = $2 " blocks, " $3 " " $4 } }
  END {
    printf "%-14s %-24s %10s %10s %10s %9s %9s %9s %9s\n", "archive", "stream", "ours s", "tar s", "base s", "ours MiB", "tar MiB", "base MiB", "ours/base"
    for (i = 1; i <= k; i++) {
      a = order[i]
      bs = (a, "base") in t ? sprintf("%10.2f", t[a, "base"]) : sprintf("%10s", "-")
      bm = (a, "base") in m ? sprintf("%9.1f", m[a, "base"] / 1024) : sprintf("%9s", "-")
      br = (a, "base") in t ? sprintf("%9.2f", t[a, "ours"] / t[a, "base"]) : sprintf("%9s", "-")
      printf "%-14s %-24s %10.2f %10.2f %s %9.1f %9.1f %s %s\n", a, info[a], t[a, "ours"], t[a, "tar"], bs, m[a, "ours"] / 1024, m[a, "tar"] / 1024, bm, br
    }
  }'
