#!/usr/bin/env bash
# Start-up time of the executable against /bin/true (target: under 5 ms):
# `-V` (parse, print the version) and `help` (every command declared, the
# usage text printed). Not run by the tests.
# Usage: bench/startup.sh [path/to/vestoria-cli]   (default: build/vestoria-cli)
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:-build/vestoria-cli}
if [ ! -x "$cli" ]; then
  echo "no executable at $cli; build first (scripts/build)" >&2
  exit 1
fi
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/setup)" >&2; exit 1; }
# Both commands write to standard error; hyperfine drops the output.
hyperfine --warmup 20 --min-runs 200 -N \
  --command-name '/bin/true' '/bin/true' \
  --command-name 'vestoria-cli -V' "$cli -V" \
  --command-name 'vestoria-cli help' "$cli help"
