# Timing helpers of the side-by-side shell benchmarks, sourced by them:
#   . "$(dirname "$0")/timing.sh"
# Figures are the wall time of whole client processes, in milliseconds.

now_us() { echo $(($(date +%s%N) / 1000)); }
# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# The wall time of one run of the command, its output dropped; a failed run
# ends the benchmark.
timed() {
  local t0 t1
  t0=$(now_us)
  "$@" >/dev/null 2>&1 </dev/null || { echo "failed: $*" >&2; exit 1; }
  t1=$(now_us)
  echo $(((t1 - t0) / 1000))
}
# A / B to one decimal, 0 when B is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'; }

# A private work folder $work holding a fresh 0700 KEL_HOME, and a tmux
# socket name $sock for the peer, both named after NAME; at exit the tmux
# server, every shell of the home and its daemon are ended and the folder
# removed. Needs $kel.
kel_and_tmux_home() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/kel-$1-XXXXXX")
  chmod 700 "$work"
  sock=kel-$1-$$
  export KEL_HOME="$work/home"
  mkdir -m 700 "$KEL_HOME"
  trap kel_and_tmux_cleanup EXIT
}
kel_and_tmux_cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  "$kel" kill --all localhost --yes </dev/null >/dev/null 2>&1 || true
  "$kel" daemon --stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
