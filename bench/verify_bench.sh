#!/bin/sh
# `verify` of a build against md5sum of the same files run in parallel
# (what a user would reach for), warm cache; then `heal` with 1% of the
# blocks wounded in two builds of different sizes, to show that healing
# costs what the wounded files cost; and the peak RSS of `verify` at both
# sizes.
#
#   bench/verify_bench.sh [path/to/vestoria-cli]
#   FILES=400 FILE_KIB=1024 bench/verify_bench.sh ...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/vestoria-cli}
files=${FILES:-400}
file_kib=${FILE_KIB:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A build of $2 files of $file_kib KiB in folders of 50.
make_build() {  # dir count
  mkdir -p "$1"
  i=0
  while [ "$i" -lt "$2" ]; do
    d="$1/d$((i / 50))"
    mkdir -p "$d"
    head -c "$((file_kib * 1024))" /dev/urandom > "$d/f$i.bin"
    i=$((i + 1))
  done
}

measure() {  # name, command...: prints "name seconds rss_kib"
  name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>&1 || true
  read -r secs rss < "$work/time"
  echo "$name $secs $rss"
}

make_build "$work/small" "$files"
make_build "$work/large" "$((files * 4))"
for b in small large; do
  "$cli" sign "$work/$b" "$work/$b.sig" > /dev/null
  (cd "$work/$b" && zip -q -r -y "../$b.zip" .)
done
mib=$((files * file_kib / 1024))

# Warm the cache.
cat "$work"/small/*/* > /dev/null
md5="find $work/small -type f -print0 | xargs -0 -n64 -P$(nproc) md5sum"
if command -v hyperfine > /dev/null; then
  hyperfine --warmup 1 --runs 5 "$cli verify $work/small.sig $work/small" "$md5"
fi
ours=$(measure verify "$cli" verify "$work/small.sig" "$work/small")
theirs=$(measure md5sum sh -c "$md5")
echo "$ours $theirs" | awk -v mib="$mib" '{
  printf "%-7s %8.1f MiB/s  RSS %6.1f MiB\n", $1, mib / $2, $3 / 1024
  printf "%-7s %8.1f MiB/s\n", $4, mib / $5
  printf "verify/md5sum throughput: %.2fx (goal: at least 0.8x)\n", $5 / $2
}'
big=$(measure verify-large "$cli" verify "$work/large.sig" "$work/large")
echo "$ours $big" | awk '{
  printf "verify peak RSS: %.1f MiB at 1x, %.1f MiB at 4x the build size\n", $3 / 1024, $6 / 1024
}'

# One flipped byte in every n-th file (a file is healed whole).
wound() {  # dir every
  find "$1" -type f | sort | awk -v n="$2" 'NR % n == 0' | while read -r f; do
    printf 'X' | dd of="$f" bs=1 seek=1000 conv=notrunc status=none
  done
}
# 1% of the small build's blocks, in whole files; the large build gets the
# same files' worth, so both heals should take about the same time.
per_block=$((file_kib / 64))
every=$((100 / per_block)); [ "$every" -ge 1 ] || every=1
wound "$work/small" "$every"
wound "$work/large" "$((every * 4))"
for b in small large; do
  "$cli" verify --wounds "$work/$b.wounds" "$work/$b.sig" "$work/$b" > /dev/null 2>&1 || true
done
hs=$(measure heal-small "$cli" heal "$work/small" "$work/small.wounds" "archive,$work/small.zip")
hl=$(measure heal-large "$cli" heal "$work/large" "$work/large.wounds" "archive,$work/large.zip")
echo "$hs $hl" | awk '{
  printf "heal, same wounded files, build 1x: %.2fs (RSS %.1f MiB); build 4x: %.2fs (RSS %.1f MiB)\n", $2, $3 / 1024, $5, $6 / 1024
}'
"$cli" verify "$work/small.sig" "$work/small" > /dev/null
"$cli" verify "$work/large.sig" "$work/large" > /dev/null
echo "both builds verify after healing"
