#!/usr/bin/env bash
# Resident memory of the engine holding the first LINES lines (default
# 100,000) of the benchmark's ascii, sgr and unicode streams, uncompressed in
# tools/vt_feed (scrollback budget large enough for every row, so nothing is
# pruned), side by side with a tmux server holding the same rows in one 80x24
# pane (history-limit large enough). Prints rows, resident kB of each and the
# ratio kel / tmux. The empty vt_feed process (about 3.5 MB) is included.
# Last run: kel 70.1 / 85.1 / 126.3 MB vs tmux 42.4 / 63.0 / 207.5 MB
# (1.65 / 1.35 / 0.61). An idle session host compresses its cold pages:
# bench/host_memory.cpp measures that, side by side with tmux.
#
# Usage: bench/engine_memory.sh BENCH_BINARY VT_FEED_BINARY [LINES]
set -eu
bench=$1
feed=$2
lines=${3:-100000}
out=$(mktemp -d "${TMPDIR:-/tmp}/kel-engine-memory-XXXXXX")
sock=kel-engine-memory-$$
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT
"$bench" --write-streams "$out"
printf '%-8s %9s %10s %10s %10s %7s\n' stream rows "kel kB" "tmux rows" "tmux kB" ratio
for s in ascii sgr unicode; do
  head -n "$lines" "$out/$s.vt" >"$out/$s.part"
  kel=$("$feed" --quiet --memory --scrollback-bytes 100000000000 <"$out/$s.part" 2>&1)
  rows=$(sed -n 's/^rows \([0-9]*\) .*/\1/p' <<<"$kel")
  kel_kb=$(sed -n 's/.* rss_kb \([0-9]*\) .*/\1/p' <<<"$kel")
  # A fresh server per stream, its whole resident memory (as vt_feed's).
  tmux -L "$sock" -f /dev/null new-session -d -s keep -x 80 -y 24 "sleep 100000"
  tmux -L "$sock" set-option -g history-limit $((lines * 3))
  server=$(tmux -L "$sock" display-message -p '#{pid}')
  tmux -L "$sock" new-window -d -t keep:1 "cat '$out/$s.part'; tmux -L $sock wait-for -S fed; sleep 100000"
  tmux -L "$sock" wait-for fed
  # The server parses what the pane wrote after cat has finished: wait until
  # the history stops growing.
  last=-1
  hist=0
  for _ in $(seq 1 600); do
    hist=$(tmux -L "$sock" display-message -t keep:1 -p '#{history_size}')
    [ "$hist" = "$last" ] && break
    last=$hist
    sleep 0.2
  done
  tmux_kb=$(awk '/VmRSS/ {print $2}' "/proc/$server/status")
  tmux -L "$sock" kill-server
  printf '%-8s %9s %10s %10s %10s %7.2f\n' "$s" "$rows" "$kel_kb" "$hist" "$tmux_kb" \
    "$(awk -v a="$kel_kb" -v b="$tmux_kb" 'BEGIN { print (b > 0 ? a / b : 0) }')"
done
