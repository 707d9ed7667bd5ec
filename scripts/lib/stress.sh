#!/usr/bin/env bash
# Runs the GoogleTest tests a filter names, N times over, on one core that a
# busy loop shares with them: what the sanitized build meets on a loaded CI
# machine, where a deadline a quiet machine never feels is crossed.
#
#   scripts/lib/stress.sh <build dir> <gtest filter> <runs> [core]
#
# The filter is GoogleTest's (`BusyHome.*:HostClients*-*Slow*`). Every test
# executable ctest knows is asked which of its tests the filter names; each
# that has some runs them in one process per run, with the environment and
# working directory ctest gives it, pinned to the core (the last one when
# none is given) beside a loop that never sleeps. A run that fails is kept
# whole in <build dir>/stress/core-<core>/, so runs on other cores beside it
# keep theirs; every run is made, so the table at the end gives each test's
# passes out of its runs. Exits 1 when any run failed.
set -uo pipefail
build=${1:?build dir}
filter=${2:?gtest filter}
runs=${3:?number of runs}
# The cores this caller may run on, by number (a CPU mask may leave gaps, so
# their count says nothing of which they are).
allowed=$(taskset -cp $$ | sed 's/.*: *//')
allowed_cores() {
  local part
  for part in ${allowed//,/ }; do
    if [[ "$part" == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
core=${4:-$(allowed_cores | tail -n 1)}
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "stress: runs must be a positive number, not '$runs'" >&2; exit 2; }
[[ "$core" =~ ^[0-9]+$ ]] && allowed_cores | grep -qx "$((10#$core))" ||
  { echo "stress: no core '$core' here ($allowed)" >&2; exit 2; }
core=$((10#$core))
out="$(cd "$build" && pwd)/stress/core-$core"
rm -rf "$out"
mkdir -p "$out"

# One line per test executable: executable, working directory, environment
# (as KEY=VALUE words), from ctest's own description of its entries.
ctest --test-dir "$build" --show-only=json-v1 2>/dev/null | jq -r '
  # An entry run by kel_batch_clock names its executable after the "--";
  # one whose executable is not built has no command.
  [.tests[] | select(.command != null) | {exe: (.command as $c | ($c | index("--")) as $i
                     | if ($c[0] | test("/kel_batch_clock$")) and $i != null then $c[$i + 1] else $c[0] end),
               dir: ((.properties[]? | select(.name == "WORKING_DIRECTORY") | .value) // "."),
               env: ([.properties[]? | select(.name == "ENVIRONMENT") | .value[]]
                     + [.properties[]? | select(.name == "ENVIRONMENT_MODIFICATION") | .value[]
                        | capture("^(?<k>[^=]+)=set:(?<v>.*)$") | "\(.k)=\(.v)"])}]
  | unique_by(.exe)[] | select(.exe | test("/kel_test_[a-z_0-9]+$")) | [.exe, .dir, (.env | join(" "))] | @tsv' >"$out/executables"

targets=()
while IFS=$'\t' read -r exe dir env; do
  [ -x "$exe" ] || continue
  n=$("$exe" --gtest_list_tests --gtest_filter="$filter" 2>/dev/null | grep -c '^  ')
  [ "$n" -gt 0 ] && targets+=("$exe"$'\t'"$dir"$'\t'"$env")
done <"$out/executables"
if [ "${#targets[@]}" -eq 0 ]; then
  echo "stress: no test matches '$filter'" >&2
  exit 2
fi

# The environment ctest gives every test through an include file, which its
# description of the entries leaves out (the watch hub's ready budget of a
# sanitized build among it).
if [ -r "$build/tests-environment.cmake" ]; then
  while read -r key value; do
    export "$key=$value"
  done < <(sed -n 's/^set(ENV{\([A-Z0-9_]*\)} \(.*\))$/\1 \2/p' "$build/tests-environment.cmake")
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
taskset -c "$core" sh -c 'while :; do :; done' &
busy=$!
trap 'kill "$busy" 2>/dev/null' EXIT
echo "stress: '$filter' $runs times on core $core beside a busy loop"
failed=0
for ((i = 1; i <= runs; i++)); do
  for t in "${targets[@]}"; do
    IFS=$'\t' read -r exe dir env <<<"$t"
    name=$(basename "$exe")
    log="$out/$name.$i.log"
    # ctest's own limit for one entry; a hung run is a failure, not a stall.
    (cd "$dir" && env $env timeout -k 10 1800 taskset -c "$core" "$exe" --gtest_filter="$filter" \
      --gtest_output="json:$out/$name.$i.json") >"$log" 2>&1
    status=$?
    if [ "$status" -eq 0 ]; then
      rm -f "$log"
    else
      failed=1
      echo "stress: run $i of $name failed (exit $status): $log"
    fi
  done
done
# Per test: passes out of runs; a run that died before writing its report
# counts against every test of that executable.
echo "stress: passes of $runs runs"
for t in "${targets[@]}"; do
  IFS=$'\t' read -r exe _ <<<"$t"
  name=$(basename "$exe")
  "$exe" --gtest_list_tests --gtest_filter="$filter" 2>/dev/null | awk '
    /^[^ ]/ { suite = $1; next }
    /^  / { print suite $1 }' | while read -r test; do
    pass=0
    for ((i = 1; i <= runs; i++)); do
      f="$out/$name.$i.json"
      [ -r "$f" ] || continue
      if jq -e --arg t "$test" '[.testsuites[].testsuite[] | select((.classname + "." + .name) == $t)
          | select((.failures // []) | length == 0)] | length > 0' "$f" >/dev/null 2>&1; then
        pass=$((pass + 1))
      fi
    done
    printf '  %3d/%d  %s\n' "$pass" "$runs" "$test"
  done
done
exit "$failed"
