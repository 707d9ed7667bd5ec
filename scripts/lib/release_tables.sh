#!/usr/bin/env bash
# Runs the tables of connections kel keeps (the e2e tests that flood and
# crowd a shell's host, its screen and agent sockets, the home broker's
# route and the daemon's own sockets while kel's own verbs run) against the
# release tree's kel: the sanitized build's processes are slower, so a
# fault of timing that only the release build's speed shows would pass
# there. Links the e2e test objects with paths that name build/release/kel
# first.
#
# The tests wait far more than they compute, so they run side by side as
# ctest runs them: three for every two cores, each in a process of its own,
# the longest first. The daemon's socket floods, which a sanitized kel makes
# keep a core busy (ctest runs them alone there), need about a third of one
# with the release kel, and run beside the others too. Each test's output is
# shown, in the order given, once all have ended.
#
# Usage: scripts/lib/release_tables.sh DEBUG_BUILD_DIR JOBS
set -euo pipefail
build=$1
jobs=$2
[ -x build/release/kel ] || { echo "release tables: no build/release/kel" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target kel_test_e2e_release >/dev/null
bin=$build/tests/kel_test_e2e_release
tables='BusyHome.AFullTableGivesTheLongestSilentPlaceToKelsOwnVerbs:ConnectionTables.SilentFloodsOfTheDaemonsSocketsLeaveKelsVerbsServed:BusyHome.KelsOwnVerbsAreServedWhateverFloodsTheShellsSocket:BusyHome.SlowReadersKeepTheirPlaces:BusyHome.FloodsPastTheBrokerAndAgentTablesLeaveAFewLinesEach:BusyHome.AScreenReadTakesThePlaceOfTheLongestSilentReader:BusyHome.TheBrokersRoutePlacesGiveWayToACreate:BusyHome.ChallengedFloodsLeaveANativeClientItsHandshake:BusyHome.VerbsRefusedByACrowdedHostSayWhatTheyDidNot'
# gtest lists "Suite." lines, then each test indented beneath its suite.
names() {
  HOME="$build/test-home" "$bin" --gtest_list_tests --gtest_filter="$1" |
    awk '/^[^ ]/ { suite = $1; next } { print suite $1 }'
}
# The order given, not gtest's: the longest first. A name that no longer
# names a test fails the phase, so a renamed table is not left out unseen.
all=()
IFS=: read -r -a wanted <<<"$tables"
for w in "${wanted[@]}"; do
  mapfile -t got < <(names "$w")
  [ "${#got[@]}" -eq 1 ] || { echo "release tables: no test $w in $bin" >&2; exit 1; }
  all+=("${got[0]}")
done
cores=$(nproc)
slots=$((cores * 3 / 2 > 1 ? cores * 3 / 2 : 1))
out=$(mktemp -d "${TMPDIR:-/tmp}/kel-release-tables.XXXXXX")
trap 'rm -rf "$out"' EXIT
declare -A pid_of=()
failed=0
run_one() {
  HOME="$build/test-home" "$bin" --gtest_filter="$1" >"$out/$2.log" 2>&1 &
  pid_of[$2]=$!
}
# Waits for one running test; notes whether it failed.
reap_one() {
  local done_pid status=0
  wait -n -p done_pid "${pid_of[@]}" || status=$?
  for k in "${!pid_of[@]}"; do
    if [ "${pid_of[$k]}" = "$done_pid" ]; then
      unset "pid_of[$k]"
      [ "$status" -eq 0 ] || { failed=1; echo "$status" >"$out/$k.status"; }
    fi
  done
}
for i in "${!all[@]}"; do
  while [ "${#pid_of[@]}" -ge "$slots" ]; do reap_one; done
  run_one "${all[$i]}" "$i"
done
while [ "${#pid_of[@]}" -gt 0 ]; do reap_one; done
for j in "${!all[@]}"; do
  cat "$out/$j.log"
  if [ -f "$out/$j.status" ]; then echo "release tables: ${all[$j]} failed (exit $(cat "$out/$j.status"))"; fi
done
exit "$failed"
