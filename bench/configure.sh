#!/bin/sh
# `configure --no-filter` on a made-up folder of 50,000 files (text, JSON,
# images, data, with 1% ELF programs, 0.5% Windows programs and 1% shell
# scripts among them, 500 folders) against `find -type f -print0 | xargs -0
# file -b` on the same folder, warm cache, in one run. Goal: at least 3x
# faster (ratio file/configure >= 3). Our JSON verdict goes to /dev/null.
#
#   flock -x /work/bench.lock bench/configure.sh [path/to/vestoria-cli]
#   FILES=50000 RUNS=5 bench/configure.sh ...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/vestoria-cli}
files=${FILES:-50000}
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in gcc x86_64-w64-mingw32-gcc file hyperfine; do
  command -v $tool > /dev/null || { echo "$tool missing" >&2; exit 1; }
done
printf 'int main(void) { return 0; }\n' > "$work/m.c"
gcc -O2 -o "$work/elf" "$work/m.c"
x86_64-w64-mingw32-gcc -O2 -o "$work/pe.exe" "$work/m.c"

/usr/bin/python3 - "$work/tree" "$files" "$work/elf" "$work/pe.exe" <<'PY'
import os, random, sys, zlib
root, n, elf, pe = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read(), open(sys.argv[4], "rb").read()
rng = random.Random(7)
png = b"\x89PNG\r\n\x1a\n" + b"\0\0\0\rIHDR" + b"\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0" + bytes(4)
kinds = [
    (0.30, ".txt", lambda: ("line of game text %d\n" % rng.randrange(10**6)).encode() * rng.randrange(1, 40)),
    (0.20, ".json", lambda: b'{"id": %d, "name": "asset", "tags": ["a", "b"]}\n' % rng.randrange(10**6)),
    (0.20, ".png", lambda: png + os.urandom(rng.randrange(64, 4096))),
    (0.275, ".dat", lambda: os.urandom(rng.randrange(16, 8192))),
    (0.01, "", lambda: elf),
    (0.005, ".exe", lambda: pe),
    (0.01, ".sh", lambda: b"#!/bin/sh\nexec ./game \"$@\"\n"),
]
for i in range(n):
    d = os.path.join(root, "dir%03d" % (i % 500))
    os.makedirs(d, exist_ok=True)
    r, acc = rng.random(), 0.0
    for share, ext, make in kinds:
        acc += share
        if r < acc or share == kinds[-1][0]:
            break
    with open(os.path.join(d, "f%05d%s" % (i, ext)), "wb") as f:
        f.write(make())
PY
count=$(find "$work/tree" -type f | wc -l)
echo "folder: $count files, $(du -sh "$work/tree" | cut -f1)"

hyperfine --warmup 1 --runs "$runs" --export-json "$work/h.json" \
  -n configure "$cli --json configure --no-filter $work/tree > /dev/null" \
  -n file "find $work/tree -type f -print0 | xargs -0 file -b > /dev/null"
/usr/bin/python3 - "$work/h.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
ours, theirs = r["configure"]["median"], r["file"]["median"]
print("configure median %.3f s, find|xargs file median %.3f s" % (ours, theirs))
print("file/configure: %.2fx (goal >= 3)" % (theirs / ours))
PY
