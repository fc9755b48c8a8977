#!/bin/sh
# Instruction counts (callgrind) of `verify` and `verify --heal` (two wounded
# files) of one build of 200 files, for two executables on the same input:
# the figure a change to the checks is judged by (load does not move it).
#   bench/verify_ir.sh BEFORE_CLI AFTER_CLI
set -eu
w=${WORK:-/tmp/verify-ir}
if [ ! -d $w/build ]; then
  mkdir -p $w/build
  i=0
  while [ $i -lt 200 ]; do
    d=$w/build/d$((i / 50)); mkdir -p $d
    head -c 131072 /dev/urandom > $d/f$i.bin
    i=$((i + 1))
  done
  mkdir -p $w/build/empty1 $w/build/empty2; ln -s d0/f0.bin $w/build/link
  "$2" sign $w/build $w/build.sig > /dev/null
  (cd $w/build && zip -q -r -y ../build.zip .)
fi
ir() {  # label cli args...
  label=$1; shift
  out=$w/cg.$label.$$
  taskset -c 2-7 valgrind --tool=callgrind --callgrind-out-file=$out "$@" > /dev/null 2>&1 || true
  n=$(callgrind_annotate $out 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  rm -f $out
  echo "$label $n"
}
for who in before after; do
  cli=$1; [ $who = after ] && cli=$2
  ir "$who-verify" "$cli" verify $w/build.sig $w/build
  rm -rf $w/hurt && cp -a $w/build $w/hurt
  for f in $w/hurt/d0/f1.bin $w/hurt/d1/f60.bin; do printf X | dd of=$f bs=1 seek=1000 conv=notrunc status=none; done
  ir "$who-heal" "$cli" verify --heal archive,$w/build.zip $w/build.sig $w/hurt
done
