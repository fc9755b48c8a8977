#!/bin/sh
# CheckUpdate of 100 caves against a sequential curl loop over the same
# listings and the API limiter's floor; see check_update.py.
#
#   flock -x /work/bench.lock bench/check_update.sh [build dir]
set -eu
exec /usr/bin/python3 "$(dirname "$0")/check_update.py" "${1:-build}"
