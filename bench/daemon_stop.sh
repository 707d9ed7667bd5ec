#!/usr/bin/env bash
# How long a home's daemon takes to go away when asked, side by side with a
# tmux server in the same run: `kel daemon --stop` on a fresh home with no
# shells and no clients, from the call until the daemon process and its watch
# hub are gone (exited, a zombie counts as gone), against `tmux kill-server`
# on a server holding one idle pane, until the server process is gone.
# Prints each round, the median of each and the ratio kel / tmux. The goal is
# the daemon gone within 200 ms; the figure includes the client's own start.
# Run it on the release build (scripts/run builds it).
#
# A daemon is started detached, so its parent is init: the exited process
# stays a zombie until init reaps it, which on a machine whose init reaps
# slowly takes one to two seconds and is what `kill -0` keeps seeing. The
# teardown itself waits on nothing that long: SIGTERM to exit is tens of
# milliseconds, and the stop returns when the process has exited.
#
# Usage: bench/daemon_stop.sh KEL_BINARY [ROUNDS]
set -eu
kel=$1
rounds=${2:-9}
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-daemon-stop-XXXXXX")
sock=kel-daemon-stop-$$
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  if [ -d "$work/home" ]; then KEL_HOME="$work/home" "$kel" daemon --stop >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now_us() { echo $(($(date +%s%N) / 1000)); }

# True while the pid runs (not gone, not a zombie).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Waits (at most 30 s) until every pid given is gone.
wait_gone() {
  local deadline=$(($(now_us) + 30000000)) pid
  for pid in "$@"; do
    while running "$pid"; do
      if [ "$(now_us)" -ge "$deadline" ]; then
        echo "pid $pid still running after 30 s" >&2
        exit 1
      fi
      sleep 0.001
    done
  done
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

printf '%-6s %12s %12s\n' round "kel ms" "tmux ms"
: >"$work/kel"
: >"$work/tmux"
for round in $(seq 1 "$rounds"); do
  rm -rf "$work/home"
  mkdir -m 700 "$work/home"
  export KEL_HOME="$work/home"
  "$kel" daemon --ensure >/dev/null
  daemon=$(tr -dc 0-9 <"$KEL_HOME/kel.pid")
  # The hub is started once the daemon serves; the stop ends it too.
  deadline=$(($(now_us) + 10000000))
  until [ -S "$KEL_HOME/dod/watch/hub.sock" ] && [ -s "$KEL_HOME/hub.pid" ]; do
    [ "$(now_us)" -lt "$deadline" ] || break
    sleep 0.01
  done
  hub=$(tr -dc 0-9 <"$KEL_HOME/hub.pid" 2>/dev/null || true)
  start=$(now_us)
  "$kel" daemon --stop >/dev/null
  wait_gone "$daemon" ${hub:+"$hub"}
  kel_us=$(($(now_us) - start))
  unset KEL_HOME

  tmux -L "$sock" -f /dev/null new-session -d -s keep -x 80 -y 24 "sleep 100000"
  server=$(tmux -L "$sock" display-message -p '#{pid}')
  start=$(now_us)
  tmux -L "$sock" kill-server
  wait_gone "$server"
  tmux_us=$(($(now_us) - start))

  echo "$kel_us" >>"$work/kel"
  echo "$tmux_us" >>"$work/tmux"
  printf '%-6s %12.1f %12.1f\n' "$round" "$(bc -l <<<"$kel_us/1000")" "$(bc -l <<<"$tmux_us/1000")"
done
kel_med=$(median <"$work/kel")
tmux_med=$(median <"$work/tmux")
printf 'median kel daemon --stop %.1f ms, tmux kill-server %.1f ms, ratio kel/tmux %.2f\n' \
  "$(bc -l <<<"$kel_med/1000")" "$(bc -l <<<"$tmux_med/1000")" "$(bc -l <<<"$kel_med/$tmux_med")"
