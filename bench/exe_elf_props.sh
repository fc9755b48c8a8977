#!/bin/sh
# `exeprops` over the Windows executables and DLLs that mingw-w64 and NSIS
# install (plus a few built here with resources and manifests) against
# `x86_64-w64-mingw32-objdump -p` on the same files; `elfprops` over the
# shared libraries of /usr/lib/x86_64-linux-gnu against `readelf -dV` (and
# elfutils' own `eu-readelf -dV` when installed, the library we call doing
# that step alone). One process per file on both sides, warm cache. Goal:
# at least as fast as the tool (ratio tool/ours >= 1).
#
#   flock -x /work/bench.lock bench/exe_elf_props.sh [path/to/vestoria-cli]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/vestoria-cli}
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# PE files: what the system has (NSIS keeps its installer headers, which are
# PE files, in a folder named "Stubs"; a missing toolchain folder only
# shortens the list), and resource-laden ones built here.
find /usr/lib/gcc/*mingw32* /usr/*-w64-mingw32 /usr/share/nsis -type f \
  \( -name "*.dll" -o -name "*.exe" -o -path "*/Stubs/*" \) 2>/dev/null > "$work/pe.list" || true
cat > "$work/app.rc" <<'RC'
#include <winver.h>
1 VERSIONINFO
FILEVERSION 1,0,0,0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Acme"
      VALUE "ProductName", "Rocket"
    END
  END
END
RC
echo 'int main(void){return 0;}' > "$work/main.c"
for t in x86_64 i686; do
  "$t-w64-mingw32-windres" "$work/app.rc" -O coff -o "$work/$t.res"
  "$t-w64-mingw32-gcc" -O1 "$work/main.c" "$work/$t.res" -mwindows -o "$work/app-$t.exe"
  echo "$work/app-$t.exe" >> "$work/pe.list"
done
find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name "*.so*" > "$work/elf.list"
npe=$(wc -l < "$work/pe.list")
nelf=$(wc -l < "$work/elf.list")

# Seconds for one run over a list, best of $runs (the machine is shared).
best() {  # list, command words...
  list=$1; shift
  cat $(cat "$list") > /dev/null 2>&1 || true
  best_s=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    s=$(date +%s.%N)
    xargs -n1 "$@" < "$list" > /dev/null 2>&1 || true
    e=$(date +%s.%N)
    best_s=$(echo "$s $e $best_s" | awk '{ d = $2 - $1; if ($3 == "" || d < $3) print d; else print $3 }')
    i=$((i + 1))
  done
  echo "$best_s"
}

ours=$(best "$work/pe.list" "$cli" exeprops)
theirs=$(best "$work/pe.list" x86_64-w64-mingw32-objdump -p)
echo "$ours $theirs $npe" | awk '{
  printf "exeprops  %4d PE files  %7.3f s  (%.2f ms/file)\n", $3, $1, 1000 * $1 / $3
  printf "objdump -p               %7.3f s  (%.2f ms/file)\n", $2, 1000 * $2 / $3
  printf "objdump/exeprops: %.2fx (goal: at least 1x)\n", $2 / $1
}'

ours=$(best "$work/elf.list" "$cli" elfprops)
theirs=$(best "$work/elf.list" readelf -dV)
echo "$ours $theirs $nelf" | awk '{
  printf "elfprops  %4d ELF files %7.3f s  (%.2f ms/file)\n", $3, $1, 1000 * $1 / $3
  printf "readelf -dV              %7.3f s  (%.2f ms/file)\n", $2, 1000 * $2 / $3
  printf "readelf/elfprops: %.2fx (goal: at least 1x)\n", $2 / $1
}'
if command -v eu-readelf > /dev/null; then
  lib=$(best "$work/elf.list" eu-readelf -dV)
  echo "$ours $lib" | awk '{ printf "eu-readelf -dV (libelf alone): %.3f s, eu-readelf/elfprops: %.2fx\n", $2, $2 / $1 }'
fi
