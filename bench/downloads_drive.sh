#!/bin/sh
# Install.Queue + Downloads.Drive of a 512 MiB zip from the fake service
# beside `curl -o` then `unzip -q` of the same URL, and an idle drive's CPU
# use; see downloads_drive.py.
#
#   flock -x /work/bench.lock bench/downloads_drive.sh [build dir]
set -eu
exec /usr/bin/python3 "$(dirname "$0")/downloads_drive.py" "${1:-build}"
