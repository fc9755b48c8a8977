#!/bin/sh
# unzip of a zip of mixed files (text, random, zero-filled; large and small)
# made here, against Info-ZIP unzip, 7z x and bsdtar -xf: one run each, side
# by side, with peak RSS; then our unzip at a quarter of the size, to show
# RSS does not grow with the archive. Each run's time ends when the tool
# exits (its files may still be dirty in the page cache); ours and Info-ZIP
# run once more with a final sync counted, and the write rate of the
# folder's disk (dd with fdatasync) is printed beside them.
#
#   bench/unzip_bench.sh [path/to/vestoria-cli]
#     SIZE_MIB=256      archive size
#     BENCH_DIR=/tmp    where the archives and outputs go (/dev/shm: no disk)
#     BENCH_LOCK=path   flock it: shared while making the archives,
#                       exclusive while measuring
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/vestoria-cli}
size_mib=${SIZE_MIB:-256}
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/unzip-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "${BENCH_LOCK:-}" ]; then  # shared while making the archives
  exec 9>>"$BENCH_LOCK"
  flock -s 9
fi

make_zip() {  # mib, out.zip
  /usr/bin/python3 - "$1" "$work/src-$1" <<'PY'
import os, random, sys
total, root = int(sys.argv[1]) << 20, sys.argv[2]
rnd = random.Random(1)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(5000)]
n = 0
i = 0
while n < total:
    d = os.path.join(root, f"dir{i % 37}", f"sub{i % 5}")
    os.makedirs(d, exist_ok=True)
    size = rnd.choice([200, 3000, 30000, 300000, 3000000])
    kind = i % 3
    if kind == 0:
        data = os.urandom(size)
    elif kind == 1:
        data = b" ".join(rnd.choice(words) for _ in range(size // 5))[:size]
    else:
        data = bytes(size // 2) + os.urandom(size - size // 2)
    with open(os.path.join(d, f"f{i}.bin"), "wb") as f:
        f.write(data)
    n += size
    i += 1
PY
  (cd "$work/src-$1" && zip -q -r "$2" .)
  rm -rf "$work/src-$1"
}

measure() {  # name, out dir, command...: "name seconds rss_kib"
  name=$1; out=$2; shift 2
  rm -rf "$out"; mkdir -p "$out"; sync
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>&1
  sync
  read -r secs rss < "$work/time"
  echo "$name $secs $rss"
  rm -rf "$out"
}

# MB/s of writing 1 GiB (or the archive's size, when smaller) and syncing it.
disk_rate() {
  mib=$((size_mib < 1024 ? size_mib : 1024))
  LC_ALL=C dd if=/dev/zero of="$work/dd" bs=1M count="$mib" conv=fdatasync 2>&1 |
    awk -v mib="$mib" '/copied/ { for (i = 1; i <= NF; i++) if ($i == "s,") s = $(i - 1); printf "%.1f", mib / s }'
  rm -f "$work/dd"
}

make_zip "$size_mib" "$work/big.zip"
make_zip "$((size_mib / 4))" "$work/small.zip"
nproc=$(nproc)
if [ -n "${BENCH_LOCK:-}" ]; then flock -x 9; fi
{
  echo "disk $(disk_rate)"
  measure vestoria "$work/o" "$cli" unzip -d "$work/o" "$work/big.zip"
  measure info-zip "$work/o" unzip -q -o "$work/big.zip" -d "$work/o"
  measure 7z "$work/o" 7z x -y "-o$work/o" "$work/big.zip"
  measure bsdtar "$work/o" bsdtar -xf "$work/big.zip" -C "$work/o"
  measure vestoria-quarter "$work/o" "$cli" unzip -d "$work/o" "$work/small.zip"
  # The same two with the page cache's write-back counted: the disk's limit.
  measure vestoria+sync "$work/o" sh -c '"$@" && sync' sh "$cli" unzip -d "$work/o" "$work/big.zip"
  measure info-zip+sync "$work/o" sh -c '"$@" && sync' sh unzip -q -o "$work/big.zip" -d "$work/o"
} > "$work/results"
if [ -n "${BENCH_LOCK:-}" ]; then flock -u 9; fi
awk -v mib="$size_mib" -v nproc="$nproc" -v dir="$work" '
  $1 == "disk" { disk = $2; next }
  { n++; name[n] = $1; secs[n] = $2; rss[n] = $3 }
  END {
    printf "%d MiB zip in %s\n", mib, dir
    for (i = 1; i <= n; i++) {
      m = name[i] == "vestoria-quarter" ? mib / 4 : mib
      printf "%-17s %7.2f s %8.1f MiB/s  RSS %7.1f MiB\n", name[i], secs[i], m / secs[i], rss[i] / 1024
    }
    printf "disk write rate (dd, fdatasync): %s MiB/s\n", disk
    printf "speed-up over Info-ZIP: %.2fx (goal %.2fx = 0.75 x (nproc - 1), up to the disk)\n", secs[2] / secs[1], 0.75 * (nproc - 1)
    printf "speed-up with the final sync counted: %.2fx\n", secs[7] / secs[6]
    printf "RSS at %d MiB / at %d MiB: %.2f\n", mib, mib / 4, rss[1] / rss[5]
  }' "$work/results"
