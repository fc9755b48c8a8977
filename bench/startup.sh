#!/usr/bin/env bash
# Start-up cost of the executable against /bin/true, in the same run:
# `-V` (parse, print the version) and `help` (every command declared, the
# usage text printed). Not run by the tests.
#
# With perf: ROUNDS rounds (default 7), each running /bin/true, `-V` and
# `help` in turn, each REPS times (default 50) under `perf stat`, on one
# core (CORE, default 2); prints the median over the rounds of the task
# clock and page faults, and of each round's task clock over /bin/true's.
# Beside them, with valgrind, the instructions of one run counted from the
# loader's first (callgrind): with the page faults, the figures that the
# machine's load does not move. The load average is printed before and
# after: take the time ratio from a quiet moment.
# Without perf, hyperfine's wall-clock times.
# Usage: bench/startup.sh [path/to/vestoria-cli]   (default: build/vestoria-cli)
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:-build/vestoria-cli}
if [ ! -x "$cli" ]; then
  echo "no executable at $cli; build first (scripts/build)" >&2
  exit 1
fi
rounds=${ROUNDS:-7}
reps=${REPS:-50}
core=${CORE:-2}

if ! command -v perf >/dev/null || ! perf stat -e task-clock true 2>/dev/null; then
  command -v hyperfine >/dev/null || { echo "perf or hyperfine is needed" >&2; exit 1; }
  # Both commands write to standard error; hyperfine drops the output.
  exec taskset -c "$core" hyperfine --warmup 20 --min-runs 200 -N \
    --command-name '/bin/true' '/bin/true' \
    --command-name 'vestoria-cli -V' "$cli -V" \
    --command-name 'vestoria-cli help' "$cli help"
fi

out=$(mktemp)
trap 'rm -f "$out" "$out".cg' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# "<round> <name> <task-clock ms> <page faults>" per line.
for ((r = 1; r <= rounds; r++)); do
  for name in true -V help; do
    if [ "$name" = true ]; then cmd=(/bin/true); else cmd=("$cli" "$name"); fi
    stats=$(taskset -c "$core" perf stat -x, -r "$reps" -e task-clock,page-faults \
      "${cmd[@]}" 2>&1 >/dev/null | grep -E ',(task-clock|page-faults),')
    clock=$(awk -F, '$3 == "task-clock" {print $1}' <<<"$stats")
    faults=$(awk -F, '$3 == "page-faults" {print $1}' <<<"$stats")
    echo "$r $name $clock $faults" >>"$out"
  done
done

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# "<name> <instructions>" per line, when valgrind is there.
if command -v valgrind >/dev/null; then
  for name in true -V help; do
    if [ "$name" = true ]; then cmd=(/bin/true); else cmd=("$cli" "$name"); fi
    refs=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "${cmd[@]}" 2>&1 >/dev/null |
      awk '/Collected/ {print $NF}')
    echo "$name $refs" >>"$out".cg
  done
fi

/usr/bin/python3 - "$out" "$rounds" "$reps" "$core" <<'EOF'
import statistics
import sys

path, rounds, reps, core = sys.argv[1:]
rows = [line.split() for line in open(path)]
instructions = {}
try:
    instructions = dict(line.split() for line in open(path + ".cg"))
except OSError:
    pass
clock = {}
faults = {}
for r, name, c, f in rows:
    clock.setdefault(name, {})[r] = float(c)
    faults.setdefault(name, []).append(float(f))
print(f"{rounds} rounds of {reps} runs each, on core {core}; medians over the rounds")
print(f"{'':18} {'task-clock ms':>14} {'page faults':>12} {'instructions':>13} {'x /bin/true':>12}")
for name, label in (("true", "/bin/true"), ("-V", "vestoria-cli -V"), ("help", "vestoria-cli help")):
    ratios = [clock[name][r] / clock["true"][r] for r in clock[name]]
    print(f"{label:18} {statistics.median(clock[name].values()):14.3f} "
          f"{statistics.median(faults[name]):12.0f} {instructions.get(name, '-'):>13} "
          f"{statistics.median(ratios):12.2f}")
EOF
