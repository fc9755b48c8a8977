#!/bin/sh
# `diff` and `apply --dir` on a generated pair of builds against the tools
# a user would pick instead, in one run: rdiff (signature + delta over a tar
# of each build, the delta compressed like our patch), xdelta3 and
# `zstd --patch-from` beside it; then applying: rdiff patch, xdelta3 -d and
# `cp -a --reflink=never` of the new build (the floor). Prints times,
# patch sizes, peak RSS and ratios; then the peak RSS of `diff` at a
# second size (the table of the memory goal).
#
#   bench/diff_bench.sh [path/to/vestoria-cli]
#   SIZE_MIB=256 FILES=2000 RSS_SIZES="256 1024" bench/diff_bench.sh ...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/vestoria-cli}
size_mib=${SIZE_MIB:-128}
files=${FILES:-1000}
rss_sizes=${RSS_SIZES:-}
quality=${QUALITY:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# old/ and new/: $files files, $size_mib MiB in all; new/ edits 10% of the
# files (inserts and deletes inside them), renames 2%, zero-fills 2%, adds
# and removes 1%.
gen() {  # dir size_mib files
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import os, random, sys
root, mib, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(42)
weights = [rng.lognormvariate(0, 1.2) for _ in range(n)]
total = sum(weights)
sizes = [max(0, int(w / total * mib * 2**20)) for w in weights]
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
old = os.path.join(root, "old"); new = os.path.join(root, "new")
for i, size in enumerate(sizes):
    rel = f"d{i % 40}/s{i % 7}/f{i}.bin"
    zero = i % 50 == 3
    data = bytes(size) if zero else rng.randbytes(size)
    write(os.path.join(old, rel), data)
    r = rng.random()
    if r < 0.01:
        continue  # removed
    if r < 0.11 and size > 0:  # edited inside
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(data) + 1)
            if rng.random() < 0.5:
                data = data[:at] + rng.randbytes(rng.randint(1, 20000)) + data[at:]
            else:
                data = data[:at] + data[at + rng.randint(1, 20000):]
    elif r < 0.13:
        rel = f"moved/{rel}"
    elif r < 0.15:
        data = bytes(len(data))
    write(os.path.join(new, rel), data)
    if rng.random() < 0.01:
        write(os.path.join(new, f"added/f{i}.bin"), rng.randbytes(rng.randint(0, 500000)))
PY
}

measure() {  # name, command...: prints "name seconds rss_kib"
  name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>&1 || echo "$name failed" >&2
  read -r secs rss < "$work/time"
  echo "$name $secs $rss"
}

size_of() { stat -c %s "$1"; }

gen "$work" "$size_mib" "$files"
tar --sort=name --mtime=@0 --owner=0 --group=0 -C "$work/old" -cf "$work/old.tar" .
tar --sort=name --mtime=@0 --owner=0 --group=0 -C "$work/new" -cf "$work/new.tar" .
tar_size=$(size_of "$work/new.tar")
cat "$work/old.tar" "$work/new.tar" > /dev/null

echo "== diff: $size_mib MiB, $files files, brotli quality $quality"
ours=$(measure diff "$cli" --compression brotli --quality "$quality" diff \
  "$work/old" "$work/new" "$work/patch.pwr")
rdiff_t=$(measure rdiff sh -c "rdiff -b 65536 signature '$work/old.tar' '$work/old.rsig' &&
  rdiff delta '$work/old.rsig' '$work/new.tar' '$work/delta' &&
  brotli -q $quality -f -o '$work/delta.br' '$work/delta'")
xd=$(measure xdelta3 xdelta3 -e -f -B "$tar_size" -s "$work/old.tar" "$work/new.tar" "$work/x.vcdiff")
zs=$(measure zstd zstd -q -f --patch-from="$work/old.tar" --long=31 "$work/new.tar" -o "$work/z.zst")
printf '%s %s\n%s %s\n%s %s\n%s %s\n' \
  "$ours" "$(size_of "$work/patch.pwr")" \
  "$rdiff_t" "$(size_of "$work/delta.br")" \
  "$xd" "$(size_of "$work/x.vcdiff")" \
  "$zs" "$(size_of "$work/z.zst")" | awk '
  { name[NR] = $1; t[NR] = $2; rss[NR] = $3; sz[NR] = $4 }
  END {
    printf "%-8s %9s %12s %10s\n", "tool", "time (s)", "patch (B)", "RSS (MiB)"
    for (i = 1; i <= NR; i++) printf "%-8s %9.2f %12d %10.1f\n", name[i], t[i], sz[i], rss[i] / 1024
    printf "diff/rdiff: time %.2fx (goal <= 1.0x), size %.2fx (goal <= 1.2x)\n", t[1] / t[2], sz[1] / sz[2]
  }'

echo "== apply --dir"
"$cli" apply "$work/patch.pwr" "$work/old" --dir "$work/warm" > /dev/null 2>&1
rm -rf "$work/warm"
a=$(measure apply "$cli" apply "$work/patch.pwr" "$work/old" --dir "$work/out")
r=$(measure rdiff-patch rdiff patch "$work/old.tar" "$work/delta" "$work/rnew.tar")
x=$(measure xdelta3-d xdelta3 -d -f -B "$tar_size" -s "$work/old.tar" "$work/x.vcdiff" "$work/xnew.tar")
c=$(measure cp-a cp -a --reflink=never "$work/new" "$work/copy")
diff -r --no-dereference "$work/new" "$work/out" > /dev/null && echo "apply output equals the new build"
printf '%s\n%s\n%s\n%s\n' "$a" "$r" "$x" "$c" | awk '
  { name[NR] = $1; t[NR] = $2; rss[NR] = $3 }
  END {
    for (i = 1; i <= NR; i++) printf "%-12s %9.2f s %10.1f MiB\n", name[i], t[i], rss[i] / 1024
    printf "apply/cp -a: %.2fx (goal <= 1.5x)\n", t[1] / t[4]
  }'

work_ip="$work/inplace"
cp -a "$work/old" "$work_ip"
ip=$(measure apply-inplace "$cli" apply "$work/patch.pwr" "$work_ip" --inplace)
echo "$ip $c" | awk '{ printf "apply --inplace: %.2f s, %.2fx of cp -a (goal <= 0.3x)\n", $2, $2 / $5 }'

if [ -n "$rss_sizes" ]; then
  echo "== peak RSS of diff"
  printf '%-10s %8s %10s\n' "build" "files" "RSS (MiB)"
  for s in $rss_sizes; do
    rm -rf "$work/old" "$work/new" "$work/out" "$work/copy" "$work_ip" "$work"/*.tar "$work"/x.* "$work"/z.*
    n=$((files * s / size_mib))
    gen "$work" "$s" "$n"
    m=$(measure diff "$cli" --compression brotli --quality "$quality" diff "$work/old" "$work/new" "$work/patch.pwr")
    echo "$m" | awk -v s="$s" -v n="$n" '{ printf "%-10s %8d %10.1f\n", s " MiB", n, $3 / 1024 }'
  done
fi
