#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang, ASan and UBSan) and fuzzes each of them
# for a while, a few at a time. For developers; CI only replays the stored corpora.
#
# Usage: scripts/fuzz.sh [SECONDS] [PARALLEL] [TARGET...]
#   SECONDS   how long each target runs (default 180)
#   PARALLEL  how many run at once (default 4, at most the processors)
#   TARGET    names of targets ("qvz_fuzz", ...); all of them when none is given
# Each target starts from its stored corpus (src/lib/.../corpus/NAME) and keeps what it finds in
# build/fuzz/run/NAME/corpus, never in the source tree; a crash, leak, time-out or memory limit
# leaves its input in build/fuzz/run/NAME/ and makes the script end with status 1. FUZZ_FLAGS
# adds options for every run (default: "-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=25").
set -euo pipefail

cd "$(dirname "$0")/.."
seconds=${1:-180}
parallel=${2:-4}
shift $(($# < 2 ? $# : 2))
procs=$(nproc)
((parallel > procs)) && parallel=$procs
flags=${FUZZ_FLAGS:--rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=25}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$parallel"

bin_dir=build/fuzz/src/lib
run_dir=build/fuzz/run
mkdir -p "$run_dir"
if (($# > 0)); then
  targets=("$@")
else
  mapfile -t targets < <(find "$bin_dir" -maxdepth 1 -type f -executable -name '*_fuzz' \
                           -printf '%f\n' | sort)
fi
((${#targets[@]} > 0)) || { echo "no fuzz targets in $bin_dir" >&2; exit 1; }

# One target's run: its log and findings under build/fuzz/run/NAME. (Run by xargs below.)
# shellcheck disable=SC2317
run_one() {
  local name=$1 dir=$run_dir/$1
  rm -rf "${dir:?}"
  mkdir -p "$dir/corpus"
  local seeds
  seeds=$(find src/lib -type d -path "*/corpus/$name" | head -n 1)
  # A finding ends the run early with a status of its own; the artifacts tell what it was.
  # shellcheck disable=SC2086
  "$bin_dir/$name" $flags -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/corpus" ${seeds:+"$seeds"} >"$dir/log" 2>&1 || true
  local found
  found=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
            -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  local execs cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -n 1 | cut -d' ' -f2)
  printf '%-24s executions=%-10s coverage=%-6s findings=%s\n' "$name" "${execs:-?}" "${cov:-?}" \
    "$found"
  ((found == 0))
}
export -f run_one
export run_dir bin_dir seconds flags

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} || status=1
if ((status != 0)); then
  echo "findings: see build/fuzz/run/*/ (crash-*, leak-*, timeout-*, oom-*) and each log" >&2
fi
exit "$status"
