#!/usr/bin/env bash
# The hook-facing verbs side by side with their peer, in one run:
#  1. `kel attention --state working` as an agent hook runs it, with the
#     daemon up, ROUNDS sequential runs: p50 and p99 wall time per run, and
#     the same for `tmux set-option -t <session> @attention working` against
#     a tmux server of its own; goal: p50 under 5 ms and within 1.5 x tmux's;
#  2. `kel presence` (a read) against the same daemon: p50; goal under 5 ms.
# Prints every figure, the peer's too, and the ratio. Run it on the release
# build (scripts/run builds it); it needs tmux.
#
# Usage: bench/attention_verbs.sh KEL_BINARY [ROUNDS]
set -eu
kel=$1
rounds=${2:-1000}
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-attention-bench-XXXXXX")
chmod 700 "$work"
mkdir -m 700 "$work/home"
export KEL_HOME="$work/home"
unset KEL_ATTENTION_HOME
sock="$work/tmux.sock"
cleanup() {
  "$kel" daemon --stop >/dev/null 2>&1 || true
  tmux -S "$sock" kill-server >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

pct() { sort -n | awk -v p="$1" '{v[NR]=$1} END {i=int(NR*p/100+0.5); if(i<1)i=1; if(i>NR)i=NR; print v[i]}'; }
ms() { awk -v us="$1" 'BEGIN {printf "%.2f", us / 1000}'; }

"$kel" daemon --ensure >/dev/null
tmux -S "$sock" new-session -d -s bench

# Times in microseconds from the shell's own clock (EPOCHREALTIME, bash 5):
# reading it starts no process, so a round measures the command alone, not
# two `date` processes around it.
run_times() {
  local out=$1
  shift
  : >"$out"
  for _ in $(seq "$rounds"); do
    local t0=${EPOCHREALTIME/[.,]/}
    # `kel presence` exits 1 when the state it reads is away: a status,
    # not a failure, so no exit status stops the rounds.
    "$@" >/dev/null 2>&1 || true
    local t1=${EPOCHREALTIME/[.,]/}
    echo $((10#$t1 - 10#$t0)) >>"$out"
  done
}

export DOD_SESSION=s1.g1
run_times "$work/kel.t" "$kel" attention --state working
run_times "$work/tmux.t" tmux -S "$sock" set-option -t bench @attention working
run_times "$work/presence.t" "$kel" presence

k50=$(pct 50 <"$work/kel.t"); k99=$(pct 99 <"$work/kel.t")
t50=$(pct 50 <"$work/tmux.t"); t99=$(pct 99 <"$work/tmux.t")
p50=$(pct 50 <"$work/presence.t")
echo "kel attention --state working: p50 $(ms "$k50") ms, p99 $(ms "$k99") ms ($rounds runs)"
echo "tmux set-option @attention:    p50 $(ms "$t50") ms, p99 $(ms "$t99") ms ($rounds runs)"
awk -v a="$k50" -v b="$t50" 'BEGIN {printf "ratio (kel / tmux, p50): %.2f (goal <= 1.5; kel p50 goal < 5 ms)\n", a / b}'
echo "kel presence (read): p50 $(ms "$p50") ms (goal < 5 ms)"
