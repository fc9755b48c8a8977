# Sourced by push_diff.sh and fetch_zip.sh: $cli (absolute), $files, a
# $work folder removed on exit, and $work/gen.py, the build-pair
# generator of diff_bench.sh (taken from it, so every script measures one
# pair): python3 gen.py <dir> <size_mib> <files> makes <dir>/old, <dir>/new.
here=$(cd "$(dirname "$0")" && pwd)
cli=$(cd "$(dirname "${1:-$here/../build/vestoria-cli}")" && pwd)/$(basename "${1:-vestoria-cli}")
files=${FILES:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -n "/<<'PY'$/,/^PY$/p" "$here/diff_bench.sh" | sed '1d;$d' > "$work/gen.py"
