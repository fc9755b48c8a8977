#!/bin/sh
# `push` of the build pair of bench/diff_bench.sh (same generator, same
# seed) to the loopback fake service, against `diff` of the pair into
# local files, then `curl -T` of both files (push_diff.py). Then the peak
# RSS of push at a second size, to show it stays flat.
#
#   bench/push_diff.sh [path/to/vestoria-cli]
#   SIZE_MIB=1024 FILES=1000 RSS_SIZE_MIB=256 ROUNDS=3 bench/push_diff.sh ...
set -eu
size_mib=${SIZE_MIB:-1024}
. "$(dirname "$0")/push_pair.sh"

run() {  # size_mib
  rm -rf "$work/old" "$work/new"
  /usr/bin/python3 "$work/gen.py" "$work" "$1" "$files"
  cat "$work"/old/*/*/* "$work"/new/*/*/* > /dev/null 2>&1 || true
  echo "== push: $1 MiB, $files files"
  /usr/bin/python3 "$here/push_diff.py" "$cli" "$work/old" "$work/new" "$work"
}

run "$size_mib"
if [ -n "${RSS_SIZE_MIB:-}" ]; then
  ROUNDS=1 run "$RSS_SIZE_MIB"
fi
