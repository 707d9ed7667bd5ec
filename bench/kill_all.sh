#!/usr/bin/env bash
# `kel kill --all` of a home holding many shells: for each count (100, 300
# and 500 by default) a fresh home gets that many detached shells (`kel new
# --no-attach`, eight at a time), then one `kel kill --all localhost --yes`
# is timed from its start to its exit, and the home is checked empty. Prints
# each count's wall time, the time per shell and its ratio to the per-shell
# time of the first (smallest) count measured in the same run: the cost per
# shell should stay flat, within 2x. Run it on the release build.
#
# A destroy used to parse the home's documents three times beyond its
# transactions (its reservation check and two checks that the backing is no
# longer named, each reading every slot), so a shell's cost grew with the
# number of shells. One run of the debug build on the shared 15-core
# machine (load 20-25), each check now once and the reservation check from
# the daemon's committed state: 100 shells 197 ms a shell, 300 175 ms
# (0.89), 500 306 ms (1.55); before, 100 shells took 247 ms a shell and 300
# took 486 ms (1.97). What still grows is each transaction's write of the
# whole state document (about five a shell).
#
# Usage: bench/kill_all.sh KEL_BINARY [COUNT...]
set -eu
kel=$1
shift
[ $# -gt 0 ] || set -- 100 300 500
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-kill-all-XXXXXX")
cleanup() {
  if [ -d "$work/home" ]; then
    KEL_HOME="$work/home" "$kel" kill --all localhost --yes >/dev/null 2>&1 || true
    KEL_HOME="$work/home" "$kel" daemon --stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now_us() { echo $(($(date +%s%N) / 1000)); }

printf '%-7s %10s %14s %8s\n' shells "kill ms" "ms per shell" ratio
base=
for count in "$@"; do
  if [ -d "$work/home" ]; then
    KEL_HOME="$work/home" "$kel" daemon --stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work/home"
  mkdir -m 700 "$work/home"
  export KEL_HOME="$work/home" HOME="$work" SHELL=/bin/sh
  "$kel" daemon --ensure >/dev/null
  seq 1 "$count" | xargs -P 8 -I{} "$kel" new --no-attach >"$work/made" 2>"$work/made.err" || true
  made=$(grep -c . "$work/made" || true)
  if [ "$made" -ne "$count" ]; then
    echo "only $made of $count shells started" >&2
    tail -5 "$work/made.err" >&2
    exit 1
  fi
  start=$(now_us)
  status=0
  "$kel" kill --all localhost --yes >"$work/killed" 2>"$work/killed.err" || status=$?
  took_us=$(($(now_us) - start))
  if [ "$status" -ne 0 ]; then
    echo "kill --all of $count shells exited $status: $(tail -1 "$work/killed.err")" >&2
    exit 1
  fi
  left=$("$kel" kill --all localhost | grep -c '^  s[0-9]' || true)
  if [ "$left" -ne 0 ]; then
    echo "$left shells left after kill --all of $count" >&2
    exit 1
  fi
  per_us=$((took_us / count))
  [ -n "$base" ] || base=$per_us
  printf '%-7s %10d %14s %8s\n' "$count" $((took_us / 1000)) \
    "$(awk -v u="$per_us" 'BEGIN{printf "%.2f", u / 1000}')" \
    "$(awk -v u="$per_us" -v b="$base" 'BEGIN{printf "%.2f", u / b}')"
  unset KEL_HOME
done
