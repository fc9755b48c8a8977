#!/bin/sh
# The two upload paths of push against `curl -T` into the same discarding
# loopback sink: one ResumableUpload (push_upload_bench) and the S3
# multipart path (s3_upload_bench); target: at least 0.9 of curl's
# throughput each.
#
#   bench/push_upload.sh [build folder]      (default: build)
#   SIZE=1073741824 bench/push_upload.sh build
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
size=${SIZE:-1073741824}
"$build/bench/push_upload_bench" "$size"
"$build/bench/s3_upload_bench" "$size"
