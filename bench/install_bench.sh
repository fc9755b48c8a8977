#!/usr/bin/env bash
# Install-engine benchmarks (bench/install_bench.py) under the exclusive
# lock, so no figure is taken during a build.
# Usage: bench/install_bench.sh [build dir] [archive|naked|patch ...]
#        INSTALL_BENCH_MB=256 bench/install_bench.sh build
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
shift || true
lock="${BENCH_LOCK:-/work/bench.lock}"
[ -d "$(dirname "$lock")" ] || exec /usr/bin/python3 "$here/install_bench.py" "$build" "$@"
exec flock -x "$lock" /usr/bin/python3 "$here/install_bench.py" "$build" "$@"
