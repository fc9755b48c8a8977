#!/bin/sh
# Build copy between two peer nodes against tar over nc and socat, inside
# namespaces of its own (see bench/p2p_copy.py). Usage:
#   VESTORIA_CLI=build/vestoria-cli [SIZE_MB=2048] [UNTHROTTLED_ONLY=1] flock -x /work/bench.lock bench/p2p_copy.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: "${VESTORIA_CLI:=$here/../build/vestoria-cli}"
export VESTORIA_CLI
unshare -rnm /usr/bin/python3 "$here/p2p_copy.py" "$tmp"
