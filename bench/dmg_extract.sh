#!/usr/bin/env bash
# `extract` of a UDZO disk image through the stand-in tool, beside `7z x` of
# the same image, and extract's own copy phase (timed from its output)
# beside `cp -a` from the attached tree. Ratios printed; not run by tests.
# Take the exclusive lock so no build runs meanwhile:
#   flock -x /work/bench.lock bench/dmg_extract.sh [cli] [size in MiB, default 1024]
# The executable must have the disk-image wiring (hdiutil beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
cli=$(readlink -f "${1:-build/vestoria-cli}")
mib=${2:-1024}
tool="$(dirname "$cli")/hdiutil"
[ -x "$cli" ] && [ -x "$tool" ] || { echo "need $cli and $tool; build vestoria-cli and hdiutil" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work VESTORIA_HDIUTIL_STATE=$work/state
mkdir -p "$work/src/Game.app/Contents/Resources"
# Half noise, half text-like, in files of 16 MiB.
set +o pipefail  # `yes` ends on a broken pipe
for i in $(seq 1 $((mib / 16))); do
  if [ $((i % 2)) = 0 ]; then head -c 16M /dev/urandom; else yes "level $i data" | head -c 16M; fi \
    >"$work/src/Game.app/Contents/Resources/pack$i.bin"
done
set -o pipefail
/usr/bin/python3 tests/tools/mkudif.py --folder "$work/src" --out "$work/g.dmg" --method zlib
now() { date +%s.%N; }
# Dirty pages of the step before are flushed first, so no step pays for another.
t() { local s; sync; s=$(now); "$@" >/dev/null 2>&1; sync; echo "$(now) - $s" | bc; }
# One extract, its phases stamped as their lines arrive (each line leaves
# in one write): mount from "Mounting..." to "Mounted!", copy from
# "Copying to (" to the end of the process and the sync after it.
phases() {
  sync
  /usr/bin/python3 - "$cli" "$work/g.dmg" "$work/o1" <<'PY'
import os, subprocess, sys, time
cli, image, out = sys.argv[1:]
start = time.monotonic()
p = subprocess.Popen([cli, "extract", image, "--dir", out], stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, text=True)
marks = {}
for line in p.stdout:
    now = time.monotonic()
    for key, text in (("mount", "Mounting..."), ("mounted", "Mounted!"), ("copy", "Copying to (")):
        if text in line:
            marks.setdefault(key, now)
if p.wait() != 0 or len(marks) != 3:
    sys.exit(f"extract failed or printed no phase lines: {sorted(marks)}")
os.sync()
end = time.monotonic()
print(f"{end - start:.3f} {marks['mounted'] - marks['mount']:.3f} {end - marks['copy']:.3f}")
PY
}
read -r ours mount copy < <(phases)
sevenz=$(t 7z x -y -o"$work/o2" "$work/g.dmg")
mkdir -p "$work/mp"
attach=$(t "$tool" attach -mountpoint "$work/mp" "$work/g.dmg")
cpa=$(t cp -a "$work/mp" "$work/o3")
"$tool" detach "$work/mp" >/dev/null
printf '%-28s %8.2f s\n' "vestoria-cli extract" "$ours" "  its mount phase" "$mount" "  its copy phase" "$copy" \
  "7z x" "$sevenz" "stand-in attach alone" "$attach" "cp -a from mount point" "$cpa"
printf 'extract / 7z x      = %.2f (target <= 2.5)\n' "$(echo "$ours / $sevenz" | bc -l)"
printf 'copy phase / cp -a  = %.2f (target <= 1.2)\n' "$(echo "$copy / $cpa" | bc -l)"
