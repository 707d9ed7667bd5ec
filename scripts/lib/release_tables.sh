#!/usr/bin/env bash
# Runs the tables of connections kel keeps (the e2e tests that flood and
# crowd a shell's host, its screen and agent sockets, the home broker's
# route and the daemon's own sockets while kel's own verbs run) against the
# release tree's kel: the sanitized build's processes are slower, so a
# fault of timing that only the release build's speed shows would pass
# there. Links the e2e test objects with paths that name build/release/kel
# first.
#
# Usage: scripts/lib/release_tables.sh DEBUG_BUILD_DIR JOBS
set -euo pipefail
build=$1
jobs=$2
[ -x build/release/kel ] || { echo "release tables: no build/release/kel" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target kel_test_e2e_release >/dev/null
HOME="$build/test-home" "$build/tests/kel_test_e2e_release" \
  --gtest_filter='BusyHome.AFullTableGivesTheLongestSilentPlaceToKelsOwnVerbs:BusyHome.VerbsRefusedByACrowdedHostSayWhatTheyDidNot:BusyHome.KelsOwnVerbsAreServedWhateverFloodsTheShellsSocket:BusyHome.TheBrokersRoutePlacesGiveWayToACreate:BusyHome.AScreenReadTakesThePlaceOfTheLongestSilentReader:BusyHome.FloodsPastTheBrokerAndAgentTablesLeaveAFewLinesEach:BusyHome.SlowReadersKeepTheirPlaces:ConnectionTables.*'
