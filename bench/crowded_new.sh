#!/usr/bin/env bash
# `kel new --no-attach` in a home that already runs many shells, side by side
# with `tmux new-session -d` on a server that holds as many sessions, in the
# same run: at each size (50 and 500 by default) the home and the tmux server
# are filled to it, then ROUNDS creates of each are timed one after the
# other. Each figure is the wall time of one client process from start to
# exit. Prints each round, the medians at each size, the peer's too, and the
# ratio kel / tmux. A create proves its own shell's birth by asking for that
# shell alone, so its time should hardly grow with the number of shells.
# Run it on the release build (scripts/run builds it); it needs tmux.
#
# Figures of the release build on the shared machine (load 7-12), one run of
# 5 rounds: at 50 shells new --no-attach p50 104 ms against tmux
# new-session -d 11 ms (ratio 9.5); at 500 shells 287 ms against 18 ms
# (ratio 15.9).
#
# Usage: bench/crowded_new.sh KEL_BINARY [ROUNDS] [SIZES...]
set -eu
kel=$(realpath "$1")
rounds=${2:-9}
shift $(($# >= 2 ? 2 : $#))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(50 500)
. "$(dirname "$0")/timing.sh"
kel_and_tmux_home crowded-new

"$kel" daemon --ensure >/dev/null
tmux -L "$sock" -f /dev/null new-session -d -s warm "sleep 3600"
kel_count=0
tmux_count=1

for size in "${sizes[@]}"; do
  # Fill both to the size (the timed creates of a smaller size count).
  while [ "$kel_count" -lt "$size" ]; do
    "$kel" new --no-attach --exec -- sleep 3600 </dev/null >/dev/null 2>&1 || { echo "fill failed at $kel_count" >&2; exit 1; }
    kel_count=$((kel_count + 1))
  done
  while [ "$tmux_count" -lt "$size" ]; do
    tmux -L "$sock" new-session -d "sleep 3600"
    tmux_count=$((tmux_count + 1))
  done
  : >"$work/kel.$size"; : >"$work/tmux.$size"
  printf 'at %s shells\n%-6s %12s %16s\n' "$size" round "new ms" "tmux new ms"
  for round in $(seq 1 "$rounds"); do
    a=$(timed "$kel" new --no-attach --exec -- sleep 3600)
    b=$(timed tmux -L "$sock" new-session -d "sleep 3600")
    kel_count=$((kel_count + 1)); tmux_count=$((tmux_count + 1))
    echo "$a" >>"$work/kel.$size"; echo "$b" >>"$work/tmux.$size"
    printf '%-6s %12s %16s\n' "$round" "$a" "$b"
  done
done
for size in "${sizes[@]}"; do
  kn=$(median <"$work/kel.$size"); tn=$(median <"$work/tmux.$size")
  printf 'at %s shells: median new --no-attach %s ms, tmux new-session -d %s ms, ratio %s\n' "$size" "$kn" "$tn" \
    "$(ratio "$kn" "$tn")"
done
