#!/usr/bin/env bash
# The hook-facing verbs side by side with their peer, in one run:
#  1. `kel attention --state working` as an agent hook runs it: inside a kel
#     shell, with the shell's own environment (its surface key, its home),
#     the daemon up, ROUNDS sequential runs by a loop in that shell that
#     writes its timings to a file: p50 and p99 wall time per run; and the
#     same for `tmux set-option -t <session> @attention working` against a
#     tmux server of its own; goal: p50 under 5 ms and within 1.5 x tmux's;
#  2. `kel presence` (a read) against the same daemon: p50; goal under 5 ms.
# Prints every figure, the peer's too, and the ratio. Run it on the release
# build (scripts/run builds it); it needs tmux.
#
# Figures of the release build pinned to 3 cores of the shared 15-core
# machine (load 11-16), three runs of 1,000 rounds: kel attention in a kel
# shell p50 2.06 / 1.40 / 1.44 ms, p99 4.52 / 15.18 / 2.51 ms; tmux
# set-option p50 2.12 / 1.72 / 1.68 ms, p99 3.18 / 2.12 / 2.21 ms; ratio at
# p50 0.97 / 0.81 / 0.86; kel presence p50 1.11 / 1.18 / 1.11 ms. The 15 ms
# p99 came with one of the machine's load spikes.
#
# Usage: bench/attention_verbs.sh KEL_BINARY [ROUNDS]
set -eu

pct() { sort -n | awk -v p="$1" '{v[NR]=$1} END {i=int(NR*p/100+0.5); if(i<1)i=1; if(i>NR)i=NR; print v[i]}'; }
ms() { awk -v us="$1" 'BEGIN {printf "%.2f", us / 1000}'; }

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

# The loop a kel shell runs. A first report must be accepted, so a shell
# whose reports go nowhere measures nothing; the file appears whole, by a
# rename.
if [ "${1:-}" = --in-shell ]; then
  kel=$2 rounds=$3 out=$4
  "$kel" attention --state working >/dev/null 2>"$out.err" || exit 1
  run_times "$out.tmp" "$kel" attention --state working
  mv "$out.tmp" "$out"
  exit 0
fi

kel=$(realpath "$1")
rounds=${2:-1000}
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-attention-bench-XXXXXX")
chmod 700 "$work"
mkdir -m 700 "$work/home"
export KEL_HOME="$work/home"
unset KEL_ATTENTION_HOME
sock="$work/tmux.sock"
cleanup() {
  "$kel" kill --all localhost --yes >/dev/null 2>&1 || true
  "$kel" daemon --stop >/dev/null 2>&1 || true
  tmux -S "$sock" kill-server >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT


"$kel" daemon --ensure >/dev/null
tmux -S "$sock" new-session -d -s bench

# The kel side runs in a shell of the home, as a hook would; the shell ends
# with its loop. Bounded: a second a round is far beyond any figure.
"$kel" new --no-attach --exec -- /bin/bash "$(realpath "$0")" --in-shell "$kel" "$rounds" "$work/kel.t" \
  >/dev/null 2>"$work/new.log" || { echo "attention_verbs: no shell: $(cat "$work/new.log")" >&2; exit 1; }
end=$((SECONDS + 60 + rounds))
until [ -f "$work/kel.t" ]; do
  if ((SECONDS >= end)); then
    echo "attention_verbs: the shell's loop did not finish: $(cat "$work/kel.t.err" 2>/dev/null)" >&2
    exit 1
  fi
  sleep 0.1
done
run_times "$work/tmux.t" tmux -S "$sock" set-option -t bench @attention working
run_times "$work/presence.t" "$kel" presence

k50=$(pct 50 <"$work/kel.t"); k99=$(pct 99 <"$work/kel.t")
t50=$(pct 50 <"$work/tmux.t"); t99=$(pct 99 <"$work/tmux.t")
p50=$(pct 50 <"$work/presence.t")
echo "kel attention --state working (in a kel shell): p50 $(ms "$k50") ms, p99 $(ms "$k99") ms ($rounds runs)"
echo "tmux set-option @attention:    p50 $(ms "$t50") ms, p99 $(ms "$t99") ms ($rounds runs)"
awk -v a="$k50" -v b="$t50" 'BEGIN {printf "ratio (kel / tmux, p50): %.2f (goal <= 1.5; kel p50 goal < 5 ms)\n", a / b}'
echo "kel presence (read): p50 $(ms "$p50") ms (goal < 5 ms)"
