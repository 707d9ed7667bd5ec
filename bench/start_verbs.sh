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
# either was the local deploy road that every start runs; new adds the mint
# and the detached attach child (about 40 ms). With the short-command
# runner woken by the shell's exit rather than a 10 ms slice, two paired runs
# of 11 rounds (load 15) gave new 139 and 153 ms against 186 and 165 ms
# before, and up 111 and 114 ms against 134 and 124 ms.
#
# The deploy road then read the 16 MB executable five times with a SHA-256
# digest each (in the client the run target, its hand-off copy and the
# installed launcher; in the ensure child its image and, again, the same file
# as its selection) and copied it in 8 KiB pieces. Now the copy moves 256 KiB
# a call, the launcher is compared byte for byte with the hashed executable,
# and a child whose selection is its own unchanged image keeps that digest:
# three digests and about 350 read calls instead of 2,100. Before and after
# side by side (the old and the new binary alternating round by round, each
# with its own warm home, load 25-30), three runs of 11-15 rounds: new
# --no-attach p50 364 / 347 / 353 ms before, 320 / 297 / 273 ms after; up
# --no-attach 239 / 252 / 255 ms before, 196 / 179 / 189 ms after; tmux
# new-session -d 16-22 ms and has-session 13-15 ms in the same runs. What is
# left is mostly what every start must do: three digests of the image, the
# terminfo check of the ensure child, the mint, and the attach child's
# terminal probe and session host.
#
# Usage: bench/start_verbs.sh KEL_BINARY [ROUNDS]
set -eu
kel=$1
rounds=${2:-9}
. "$(dirname "$0")/timing.sh"
kel_and_tmux_home start-verbs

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
  "$kn" "$tn" "$(ratio "$kn" "$tn")"
printf 'median up --no-attach %s ms, tmux has-session %s ms, ratio %s\n' \
  "$ku" "$th" "$(ratio "$ku" "$th")"
