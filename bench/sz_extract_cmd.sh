#!/bin/sh
# `extract` of a .7z beside `7z x` of the same archive into the same disk:
# the whole command, start-up, probing and the library check included,
# since that is what a user waits for. The archives are packed here with
# `7z a -mx=5` from real folders of this machine: by default the ~105
# smallest programs of an LLVM installation (~40 MiB, like a game's tree)
# and a Python standard library (~1500 files, where a cost per entry shows).
# The goal: extract / 7z x at most 1.00.
#
# Method: every command pinned to CORES with taskset; ROUNDS alternating
# runs (ours, 7z, BASE, ours, 7z, BASE, ...), each into a fresh folder under
# BENCH_DIR whose removal is not timed; a run's time is /usr/bin/time's
# wall time ("%e"), ending when the tool exits. Printed: the medians, the
# median of the per-round ratios ours / 7z (pairing keeps it meaningful
# while the machine's load drifts), and the system calls of one run of each
# (strace -f -c), which the load does not move.
#
#   bench/sz_extract_cmd.sh [path/to/vestoria-cli]
#     FOLDERS="dir ..."   folders to pack instead of the defaults
#     BASE=path/to/older/vestoria-cli   compared with, run for run (optional)
#     CORES=6,7  ROUNDS=9  BENCH_DIR=/tmp
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/vestoria-cli}
cores=${CORES:-6,7}
rounds=${ROUNDS:-9}
base=${BASE:-}
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/sz-extract-cmd-XXXXXX")
trap 'rm -rf "$work"' EXIT

n=0
pack_tree() {  # packs $work/tree, then removes it
  n=$((n + 1))
  (cd "$work/tree" && taskset -c "$cores" 7z a -bd -mx=5 "$work/a$n.7z" . > /dev/null)
  rm -rf "$work/tree"
}
pack() {  # a folder, its links taken as what they point to (7z x refuses links that climb)
  cp -rL "$1" "$work/tree"
  pack_tree
}
if [ -n "${FOLDERS:-}" ]; then
  for f in $FOLDERS; do pack "$f"; done
else
  llvm=$(ls -d /usr/lib/llvm-*/bin | head -n1)
  mkdir "$work/tree"
  find "$llvm" -maxdepth 1 -type f -printf "%s %p\n" | sort -n | head -n 105 | cut -d' ' -f2- |
    while read -r p; do cp "$p" "$work/tree/"; done
  pack_tree
  pack "$(ls -d /usr/lib/python3.[0-9]* | head -n1)"
fi

run() {  # name, archive, command...: appends "name archive round seconds"
  name=$1; archive=$2; shift 2
  rm -rf "$work/o"; sync
  taskset -c "$cores" /usr/bin/time -f "%e" -o "$work/time" "$@" > /dev/null 2>&1
  echo "$name $archive $r $(cat "$work/time")" >> "$work/results"
}

: > "$work/results"
for a in "$work"/a*.7z; do
  r=0
  while [ "$r" -lt "$rounds" ]; do
    run ours "$a" "$cli" extract -d "$work/o" "$a"
    run 7z "$a" 7z x -bd -y "-o$work/o" "$a"
    if [ -n "$base" ]; then run base "$a" "$base" extract -d "$work/o" "$a"; fi
    r=$((r + 1))
  done
done
rm -rf "$work/o"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
calls() {  # command...: the system calls of one run ("-" without strace)
  command -v strace > /dev/null || { echo -; return; }
  rm -rf "$work/o"
  strace -f -c -o "$work/strace" "$@" > /dev/null 2>&1
  awk '$NF == "total" { print $(NF - 2) }' "$work/strace"
}

echo "extract of .7z beside 7z x: medians of $rounds alternating runs pinned to cores $cores, load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-8s %8s %6s %8s %8s %8s %9s %9s %10s %10s %10s\n" archive MiB files "ours s" "7z s" "base s" "ours/7z" "base/7z" "ours calls" "7z calls" "base calls"
for a in "$work"/a*.7z; do
  size=$(7z l "$a" | awk 'END { print $3 }')
  files=$(7z l "$a" | awk 'END { print $5 }')
  ours=$(awk -v a="$a" '$1 == "ours" && $2 == a { print $4 }' "$work/results" | median)
  sz=$(awk -v a="$a" '$1 == "7z" && $2 == a { print $4 }' "$work/results" | median)
  ratio=$(awk -v a="$a" '$2 == a { t[$1, $3] = $4; r[$3] = 1 } END { for (k in r) print t["ours", k] / t["7z", k] }' "$work/results" | median)
  c_ours=$(calls "$cli" extract -d "$work/o" "$a")
  c_7z=$(calls 7z x -bd -y "-o$work/o" "$a")
  if [ -n "$base" ]; then
    b=$(awk -v a="$a" '$1 == "base" && $2 == a { print $4 }' "$work/results" | median)
    bratio=$(awk -v a="$a" '$2 == a { t[$1, $3] = $4; r[$3] = 1 } END { for (k in r) print t["base", k] / t["7z", k] }' "$work/results" | median)
    c_base=$(calls "$base" extract -d "$work/o" "$a")
  else
    b=-; bratio=-; c_base=-
  fi
  printf "%-8s %8.1f %6s %8s %8s %8s %9.3f %9s %10s %10s %10s\n" "$(basename "$a")" "$(awk -v s="$size" 'BEGIN { print s / 1048576 }')" \
    "$files" "$ours" "$sz" "$b" "$ratio" "$bratio" "$c_ours" "$c_7z" "$c_base"
done
