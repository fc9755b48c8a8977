#!/bin/sh
# `fetch` of a zip (the new build of bench/diff_bench.sh's generator,
# deflated) from the loopback fake service against `curl -o` then
# `unzip -q` of the same file (fetch_zip.py); then fetch's peak RSS at a
# second size, to show it stays flat.
#
#   bench/fetch_zip.sh [path/to/vestoria-cli]
#   SIZE_MIB=1024 FILES=1000 RSS_SIZE_MIB=256 ROUNDS=3 bench/fetch_zip.sh ...
set -eu
size_mib=${SIZE_MIB:-1024}
. "$(dirname "$0")/push_pair.sh"

run() {  # size_mib
  rm -rf "$work/old" "$work/new" "$work/build.zip"
  /usr/bin/python3 "$work/gen.py" "$work" "$1" "$files"
  (cd "$work/new" && zip -q -r -1 "$work/build.zip" .)
  rm -rf "$work/old" "$work/new"
  echo "== fetch: $1 MiB zip ($(($(stat -c %s "$work/build.zip") / 1048576)) MiB compressed), $files files"
  /usr/bin/python3 "$here/fetch_zip.py" "$cli" "$work/build.zip" "$work"
}

run "$size_mib"
if [ -n "${RSS_SIZE_MIB:-}" ]; then
  ROUNDS=1 run "$RSS_SIZE_MIB"
fi
