#!/usr/bin/env bash
# Runs the test suite on a busy machine: one busy loop per processor, at the suite's own
# priority, while ctest runs one job more than there are processors; then reports the tests that
# failed in each run. A test that passes alone but fails here waits for time instead of an event,
# bounds a duration by a fixed figure, or depends on the machine's accounts (see HACKING.md).
#
#   scripts/test-under-load.sh [-c CPUS] [-n RUNS] [-p PRESET] [-k] [-- CTEST_ARGS...]
#     -c CPUS    processors to use, as taskset takes them ("6,7", "0-3"): the busy loops and the
#                suite are pinned there (default: every processor this script may use)
#     -n RUNS    runs in a row (default 1); all of them run, the report lists each one's failures
#     -p PRESET  ctest preset (default dev; ppc64le for the target platform's suite)
#     -k         no busy loops: the same run on the machine as it is, for comparison
#     CTEST_ARGS more ctest arguments, e.g. -- -R 'ShellDaemon|SdFile'
# Exit status 0 when every run passed. Each run's ctest output is kept in
# build/PRESET/Testing/under-load-RUN.log. The tree must be built first.
set -euo pipefail
cd "$(dirname "$0")/.."

cpus=""
runs=1
preset=dev
load=1
while getopts "c:n:p:kh" opt; do
  case "$opt" in
    c) cpus="$OPTARG" ;;
    n) runs="$OPTARG" ;;
    p) preset="$OPTARG" ;;
    k) load=0 ;;
    *) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "test-under-load: -n takes a positive count" >&2; exit 2; }
[ -d "build/$preset" ] || { echo "test-under-load: build/$preset is missing: build it first" >&2; exit 2; }

# The processor list, one number per line: taskset's own reading of -c, or this process's mask.
pin=()
if [ -n "$cpus" ]; then
  taskset -c "$cpus" true || { echo "test-under-load: bad processor list '$cpus'" >&2; exit 2; }
  pin=(taskset -c "$cpus")
fi
py=/usr/bin/python3
[ -x "$py" ] || py=python3
mapfile -t cpu_list < <("${pin[@]}" "$py" -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
jobs=$((${#cpu_list[@]} + 1))

loops=()
stop_loops() {
  local p
  for p in "${loops[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${loops[@]}"; do wait "$p" 2>/dev/null || true; done
  loops=()
}
trap stop_loops EXIT
trap 'exit 130' INT TERM

if [ "$load" = 1 ]; then
  for c in "${cpu_list[@]}"; do
    taskset -c "$c" sh -c 'while :; do :; done' &
    loops+=("$!")
  done
fi

echo "test-under-load: preset $preset, processors ${cpu_list[*]}, ${#loops[@]} busy loops," \
     "ctest -j $jobs, $runs run(s); load now: $(cut -d' ' -f1-3 /proc/loadavg)"
report=()
failed_runs=0
for run in $(seq 1 "$runs"); do
  log="build/$preset/Testing/under-load-$run.log"
  mkdir -p "$(dirname "$log")"
  start=$(date +%s)
  rc=0
  "${pin[@]}" ctest --preset "$preset" -j "$jobs" --output-on-failure "$@" > "$log" 2>&1 || rc=$?
  took=$(($(date +%s) - start))
  failures=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
             sed -E 's/^[[:space:]]+[0-9]+ - //' || true)
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (ctest status $rc)")
  load_now="load $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$rc" -eq 0 ]; then
    lines=("run $run: passed in ${took} s ($load_now): $summary")
  else
    failed_runs=$((failed_runs + 1))
    lines=("run $run: FAILED in ${took} s ($load_now): $summary (log: $log)")
    while IFS= read -r line; do
      [ -n "$line" ] && lines+=("    $line")
    done <<< "$failures"
  fi
  printf '%s\n' "${lines[@]}"
  report+=("${lines[@]}")
done
stop_loops

echo "test-under-load: $((runs - failed_runs)) of $runs run(s) passed"
printf '%s\n' "${report[@]}"
[ "$failed_runs" -eq 0 ]
