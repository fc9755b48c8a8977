#!/bin/sh
# Compressed output of `diff`, `rediff`, `singlediff` and `sign` against the
# `brotli` and `zstd` command lines run on our own uncompressed output (the
# frames after the header), at brotli qualities 1 5 9 11 and zstd levels
# 1 3 19, in one run. Prints sizes and times with their ratios; with a
# second executable (a build of an earlier tree) also our time against its.
#
# The build pair is two releases of the Python 3.11 standard library found
# on this machine (the .py files, without test folders); `singlediff` runs
# on a tar of each. Each decoded output is checked against the uncompressed
# one. Columns: our size, the command line's (plus our header), their
# ratio, the earlier build's size; our time, the command-line coder's alone
# on the uncompressed frames, their ratio, the earlier build's time and ours
# against it. Times are the best of REPEAT runs (default 3).
#
#   bench/compression_bench.sh [path/to/vestoria-cli [path/to/earlier/vestoria-cli]]
#   OLD=dir NEW=dir REPEAT=3 QUALITIES="brotli:1 zstd:3" bench/compression_bench.sh ...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/vestoria-cli}
base=${2:-}
repeat=${REPEAT:-3}
qualities=${QUALITIES:-"brotli:1 brotli:5 brotli:9 brotli:11 zstd:1 zstd:3 zstd:19"}
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
cli=$(abs "$cli")
if [ -n "$base" ]; then base=$(abs "$base"); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in brotli zstd tar; do
  command -v $tool > /dev/null || { echo "$tool missing" >&2; exit 1; }
done

stdlib_pair() {
  [ -f /usr/lib/python3.11/os.py ] || return 1
  for d in /usr/local/lib/python3.11 /opt/*/lib/python3.11 "$HOME"/.pyenv/versions/3.11.*/lib/python3.11; do
    if [ -f "$d/os.py" ] && [ "$(cd "$d" && pwd -P)" != "$(cd /usr/lib/python3.11 && pwd -P)" ]; then
      echo "/usr/lib/python3.11 $d"
      return 0
    fi
  done
  return 1
}

copy_tree() {  # from to: the .py files of a standard library
  mkdir -p "$2"
  (cd "$1" && find . \( -name __pycache__ -o -name site-packages -o -name dist-packages \
      -o -name 'config-*' -o -name test -o -name tests -o -name idle_test \) -prune \
      -o -type f -name '*.py' -print0 | tar --null -T - -cf -) | tar -C "$2" -xf -
}

if [ -n "${OLD:-}" ] && [ -n "${NEW:-}" ]; then
  cp -a "$OLD" "$work/old"
  cp -a "$NEW" "$work/new"
else
  pair=$(stdlib_pair) || {
    echo "no second Python 3.11 standard library found: set OLD and NEW to two builds" >&2
    exit 1
  }
  set -- $pair
  copy_tree "$1" "$work/old"
  copy_tree "$2" "$work/new"
  echo "pair: $1 -> $2"
fi
tar --sort=name --mtime=@0 --owner=0 --group=0 -C "$work/old" -cf "$work/old.tar" .
tar --sort=name --mtime=@0 --owner=0 --group=0 -C "$work/new" -cf "$work/new.tar" .
echo "old $(du -sb "$work/old" | cut -f1) B, new $(du -sb "$work/new" | cut -f1) B in $(find "$work/new" -type f | wc -l) files"

now_ns() { date +%s%N; }

# Best wall time of $repeat runs, in seconds, into $secs; output discarded.
timed() {
  best=
  i=0
  while [ $i -lt "$repeat" ]; do
    t0=$(now_ns)
    "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    t1=$(now_ns)
    t=$((t1 - t0))
    if [ -z "$best" ] || [ $t -lt $best ]; then best=$t; fi
    i=$((i + 1))
  done
  secs=$(awk -v t="$best" 'BEGIN { printf "%.3f", t / 1e9 }')
}

size_of() { stat -c %s "$1"; }

# The frames after the header: magic (4) and a header frame shorter than 128.
body() {  # file out
  hl=$(od -An -tu1 -j4 -N1 "$1" | tr -d ' ')
  tail -c +$((4 + 1 + hl + 1)) "$1" > "$2"
}

decode() {  # algorithm file out
  body "$2" "$work/enc"
  case $1 in
    brotli) brotli -dc "$work/enc" > "$3" ;;
    zstd) zstd -qdc "$work/enc" > "$3" ;;
  esac
}

cli_coder() {  # algorithm quality in out
  case $1 in
    brotli) brotli -q "$2" -c "$3" > "$4" ;;
    zstd) zstd -q --single-thread -"$2" -c "$3" > "$4" ;;
  esac
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }'; }

# Runs one command at every quality. $1: name; $2: output file the command
# writes; $3: file of the uncompressed frames; the rest: the command after
# the executable, with @ALG@ and @Q@ for the settings.
compare() {
  name=$1 out=$2 plain=$3
  shift 3
  echo
  echo "== $name: uncompressed frames $(size_of "$plain") B"
  printf '%-10s %10s %10s %7s %10s %8s %8s %8s %8s %8s\n' coder ours_B cli_B size_x today_B ours_s \
    cli_s time_x today_s today_x
  for aq in $qualities; do
    alg=${aq%%:*} q=${aq#*:}
    if [ "$name" = rediff ] && [ "$alg" != brotli ]; then continue; fi
    args=
    for a in "$@"; do
      a=$(echo "$a" | sed "s/@ALG@/$alg/; s/@Q@/$q/")
      args="$args $a"
    done
    # shellcheck disable=SC2086
    timed "$cli" $args
    ours_s=$secs
    ours_b=$(size_of "$out")
    decode "$alg" "$out" "$work/dec"
    cmp -s "$work/dec" "$plain" || echo "  $name $aq: decoded output differs from the uncompressed frames" >&2
    # Our header against the header the command line's output would need.
    hl=$(od -An -tu1 -j4 -N1 "$out" | tr -d ' ')
    timed cli_coder "$alg" "$q" "$plain" "$work/cli"
    cli_s=$secs
    cli_b=$(($(size_of "$work/cli") + 4 + 1 + hl))
    today_s=- today_b=-
    if [ -n "$base" ]; then
      # shellcheck disable=SC2086
      timed "$base" $args
      today_s=$secs today_b=$(size_of "$out")
    fi
    printf '%-10s %10s %10s %7s %10s %8s %8s %8s %8s %8s\n' "$alg-$q" "$ours_b" "$cli_b" \
      "$(ratio "$ours_b" "$cli_b")" "$today_b" "$ours_s" "$cli_s" "$(ratio "$ours_s" "$cli_s")" \
      "$today_s" "$(ratio "$ours_s" "$today_s")"
  done
}

# Uncompressed references.
"$cli" --compression none diff "$work/old" "$work/new" "$work/none.pwr" > /dev/null 2>&1
body "$work/none.pwr" "$work/diff.plain"
"$cli" --compression none sign "$work/new" "$work/none.sig" > /dev/null 2>&1
body "$work/none.sig" "$work/sign.plain"
# singlediff takes relative paths only.
cd "$work"
"$cli" --compression none singlediff old.tar new.tar -o none.single > /dev/null 2>&1
body "$work/none.single" "$work/single.plain"
# rediff writes brotli only: its frames come from decoding the default output.
"$cli" diff "$work/old" "$work/new" "$work/rsync.pwr" > /dev/null 2>&1
"$cli" rediff --patch "$work/rsync.pwr" --old "$work/old" --new "$work/new" -o "$work/rediff.pwr" > /dev/null 2>&1
decode brotli "$work/rediff.pwr" "$work/rediff.plain"

# The .sig diff writes beside the patch is measured by `sign`; the cli's
# time for diff includes writing it.
compare diff "$work/p.pwr" "$work/diff.plain" \
  --compression @ALG@ --quality @Q@ diff "$work/old" "$work/new" "$work/p.pwr"
compare sign "$work/s.sig" "$work/sign.plain" \
  --compression @ALG@ --quality @Q@ sign "$work/new" "$work/s.sig"
compare singlediff "$work/single.pwr" "$work/single.plain" \
  --compression @ALG@ --quality @Q@ singlediff old.tar new.tar -o single.pwr
compare rediff "$work/r.pwr" "$work/rediff.plain" \
  rediff --patch "$work/rsync.pwr" --old "$work/old" --new "$work/new" -o "$work/r.pwr" \
  --rediff-quality @Q@

echo
echo "== rediff at its default quality against the rsync patch it started from (default diff)"
echo "rsync patch $(size_of "$work/rsync.pwr") B, rediff $(size_of "$work/rediff.pwr") B," \
  "ratio $(ratio "$(size_of "$work/rediff.pwr")" "$(size_of "$work/rsync.pwr")")"
