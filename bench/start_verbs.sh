#!/usr/bin/env bash
# The start verbs with a warm daemon, side by side with tmux in the same run:
# `kel new --no-attach` (a shell created and started detached, its backing
# id printed) against `tmux new-session -d` on a running server, and
# `kel up --no-attach` (the host ensured) against `tmux has-session`. Each
# figure is the wall time of one client process from start to exit. Prints
# each round, the medians and the ratios kel / tmux. The goal for
# `new --no-attach` is 150 ms. Run it on the release build.
#
# Figures of the release build on the shared 15-core machine (cores 2-14,
# load 13-16 from other engineers' builds), two runs of 9 and 15 rounds:
# new --no-attach p50 146-163 ms against tmux new-session -d 7-9 ms; up
# --no-attach p50 113-121 ms against tmux has-session 5 ms. About 100 ms of
# either is the local deploy road that every start runs: three reads and
# SHA-256 digests of the 16 MB executable in the client (run target, hand-off
# copy, installed launcher), the copy itself, and an ensure child that
# digests its image twice and checks the terminfo entry; new adds the mint
# and the detached attach child (about 40 ms). With the short-command
# runner woken by the shell's exit rather than a 10 ms slice, two paired runs
# of 11 rounds (load 15) gave new 139 and 153 ms against 186 and 165 ms
# before, and up 111 and 114 ms against 134 and 124 ms.
#
# Usage: bench/start_verbs.sh KEL_BINARY [ROUNDS]
set -eu
kel=$1
rounds=${2:-9}
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-start-verbs-XXXXXX")
sock=kel-start-verbs-$$
export KEL_HOME="$work/home"
mkdir -m 700 "$KEL_HOME"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  "$kel" kill --all localhost --yes </dev/null >/dev/null 2>&1 || true
  "$kel" daemon --stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

now_us() { echo $(($(date +%s%N) / 1000)); }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
timed() {
  local t0 t1
  t0=$(now_us)
  "$@" >/dev/null 2>&1 </dev/null || { echo "failed: $*" >&2; exit 1; }
  t1=$(now_us)
  echo $(((t1 - t0) / 1000))
}

# Warm both: the daemon and the tmux server are running before the rounds.
"$kel" up --no-attach >/dev/null
tmux -L "$sock" -f /dev/null new-session -d -s warm "sleep 3600"

: >"$work/kel-new"; : >"$work/tmux-new"; : >"$work/kel-up"; : >"$work/tmux-has"
printf '%-6s %12s %12s %12s %12s\n' round "new ms" "tmux new ms" "up ms" "tmux has ms"
for round in $(seq 1 "$rounds"); do
  a=$(timed "$kel" new --no-attach --exec -- sleep 3600)
  b=$(timed tmux -L "$sock" new-session -d "sleep 3600")
  c=$(timed "$kel" up --no-attach)
  d=$(timed tmux -L "$sock" has-session -t warm)
  echo "$a" >>"$work/kel-new"; echo "$b" >>"$work/tmux-new"
  echo "$c" >>"$work/kel-up"; echo "$d" >>"$work/tmux-has"
  printf '%-6s %12s %12s %12s %12s\n' "$round" "$a" "$b" "$c" "$d"
done
kn=$(median <"$work/kel-new"); tn=$(median <"$work/tmux-new")
ku=$(median <"$work/kel-up"); th=$(median <"$work/tmux-has")
printf 'median new --no-attach %s ms, tmux new-session -d %s ms, ratio %s (goal <= 150 ms)\n' \
  "$kn" "$tn" "$(awk -v a="$kn" -v b="$tn" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')"
printf 'median up --no-attach %s ms, tmux has-session %s ms, ratio %s\n' \
  "$ku" "$th" "$(awk -v a="$ku" -v b="$th" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')"
