# Phase clock for the CI scripts (sourced, not run).
#
#   phase_begin NAME   starts timing a phase (ending the one still open)
#   phase_end          ends it: when KEL_PHASE_FILE names a file, appends
#                      "NAME<TAB>wall s<TAB>CPU s<TAB>status", CPU being the
#                      user+system time of the processes the script waited for
#                      meanwhile (bash's `times`)
#   phase_table FILE WALL CPU
#                      one line per phase name (repeated names added up, in
#                      the order first seen), then the total, then the tests'
#                      batches with their wall and CPU time when scripts/test
#                      left them in FILE.batches
#
# The commands between begin and end run as the script's own, so `set -e`
# still stops at the first failure; the script's EXIT trap calls phase_exit,
# which records the open phase with the failing status.
# .ci/run owns the file; scripts/test and scripts/fuzz record into it.

phase_open=""

# Children's user and system time so far as "USER SYS", as `times` prints
# them. `times` runs in this shell, not in a command substitution: a subshell
# has no children of its own.
phase_children_cpu() {
  local -n phase_out=$1
  local tmp line user sys
  tmp=$(mktemp)
  times >"$tmp"
  { read -r line; read -r user sys; } <"$tmp"
  rm -f "$tmp"
  phase_out="$user $sys"
}

# Seconds of CPU between two `phase_children_cpu` readings, and of wall time
# between two EPOCHREALTIME readings: "WALL CPU".
phase_elapsed() {
  awk -v w0="$1" -v w1="$2" -v c0="$3" -v c1="$4" '
    function sec(t,  m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
    BEGIN {
      split(c0, a, " "); split(c1, b, " ")
      printf "%.1f %.1f\n", w1 - w0, sec(b[1]) + sec(b[2]) - sec(a[1]) - sec(a[2])
    }'
}

phase_begin() {
  [ -z "$phase_open" ] || phase_end
  phase_open=$1
  phase_wall0=$EPOCHREALTIME
  phase_children_cpu phase_cpu0
}

phase_end() {
  local status=${1:-0} wall1 cpu1 wall cpu
  [ -n "$phase_open" ] || return 0
  wall1=$EPOCHREALTIME
  phase_children_cpu cpu1
  read -r wall cpu < <(phase_elapsed "$phase_wall0" "$wall1" "$phase_cpu0" "$cpu1")
  if [ -n "${KEL_PHASE_FILE:-}" ]; then
    printf '%s\t%s\t%s\t%s\n' "$phase_open" "$wall" "$cpu" "$status" >>"$KEL_PHASE_FILE"
  fi
  phase_open=""
}

# For the EXIT trap: a phase still open ended with the script's status.
phase_exit() { phase_end "${1:-1}"; }

phase_minutes() { awk -v s="$1" 'BEGIN { printf "%dm%04.1fs", int(s / 60), s - 60 * int(s / 60) }'; }

phase_table() {
  local file=$1 total_wall=$2 total_cpu=$3
  echo "ci phases (wall time; CPU = user+system of the phase's processes):"
  awk -F'\t' '
    function fmt(s) { return sprintf("%dm%04.1fs", int(s / 60), s - 60 * int(s / 60)) }
    !($1 in wall) { order[++n] = $1 }
    { wall[$1] += $2; cpu[$1] += $3; if ($4 != 0) failed[$1] = 1 }
    END {
      for (i = 1; i <= n; i++) {
        p = order[i]
        printf "  %-16s wall %9s  cpu %9s%s\n", p, fmt(wall[p]), fmt(cpu[p]), (p in failed) ? "  FAILED" : ""
      }
    }' "$file"
  printf '  %-16s wall %9s  cpu %9s\n' total "$(phase_minutes "$total_wall")" "$(phase_minutes "$total_cpu")"
  if [ -s "$file.batches" ]; then cat "$file.batches"; fi
}
